// The effect's parameter table: constant data, never written.
#pragma once

#include "host/contract.h"

namespace zelk::plugin {

enum ParameterIndex : int { kCutoff = 0, kParameterCount };

inline constexpr DSPParameterDesc kParameters[kParameterCount] = {
    {10.0f, 22000.0f, 5000.0f, "Cutoff freq", "hz",
     "Lowpass cutoff frequency in hz.  1.0 to 22000.0.  Default = 5000.0"},
};

}  // namespace zelk::plugin
