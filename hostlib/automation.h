// A parameter that changes over time: points (seconds, value) joined by
// straight lines, held at the first value before the first point and at the
// last after the last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/host.h"

namespace zelk::host {

struct AutomationPoint {
    double seconds;
    float value;
};

struct Automation {
    std::int32_t index;
    std::vector<AutomationPoint> points;

    // The value at `seconds`, interpolated in double and rounded to float.
    float valueAt(double seconds) const;
};

// "NAME=T:V,T:V,..." with NAME an index or a name prefix, times in seconds,
// increasing and not negative, values inside the row's range. Throws
// ValueError.
Automation parseAutomation(const Module& module, const std::string& text);

}  // namespace zelk::host
