// The lowpass effect's C callbacks, as the descriptor lists them.
#pragma once

#include <cstdint>

#include "host/contract.h"

extern "C" {
std::int32_t LowpassCreate(zelk::DSPState* state) noexcept;
std::int32_t LowpassReset(zelk::DSPState* state) noexcept;
// Samples are interleaved, and the unit sizes both buffers by `inChannels`, ignoring
// `outChannels`: 64 frames of 2 channels mean 128 floats in `out`. A null `in` returns kResultOk
// and leaves `out` as it was.
std::int32_t LowpassRead(zelk::DSPState* state, const float* in, float* out, std::uint32_t length,
                         std::int32_t inChannels, std::int32_t outChannels) noexcept;
std::int32_t LowpassSetParameter(zelk::DSPState* state, std::int32_t index, float value) noexcept;
std::int32_t LowpassGetParameter(zelk::DSPState* state, std::int32_t index, float* value,
                                 char* text) noexcept;
std::int32_t LowpassGetMemoryUsed(zelk::DSPState* state, zelk::UsageTally* tally) noexcept;
}
