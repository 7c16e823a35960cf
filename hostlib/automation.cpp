/*
 * Turns a typed NAME=T:V,... string into a list of timed points and evaluates that list at a given
 * moment. parseAutomation resolves the name through the module, then checks and appends the points
 * one by one. It returns at least one point, with strictly increasing times, and valueAt relies on
 * both.
 */
#include "hostlib/automation.h"

#include <limits>

#include "hostlib/parameters.h"
#include "hostlib/values.h"

namespace zelk::host {

float Automation::valueAt(double seconds) const {
    if (seconds <= points.front().seconds) return points.front().value;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const AutomationPoint& a = points[i - 1];
        const AutomationPoint& b = points[i];
        if (seconds < b.seconds) {
            // Increasing times keep the divisor above zero. With points (0, 0) and (2, 10), 0.5
            // seconds gives t = 0.25 and the value 2.5.
            const double t = (seconds - a.seconds) / (b.seconds - a.seconds);
            const double from = a.value;
            return static_cast<float>(from + (static_cast<double>(b.value) - from) * t);
        }
    }
    return points.back().value;
}

Automation parseAutomation(const Module& module, const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        throw ValueError("automation '" + text + "' is not NAME=T:V,T:V,...");
    }
    Automation automation{};
    try {
        automation.index = module.findParameter(text.substr(0, eq));
    } catch (const HostError& e) {
        throw ValueError(e.what());
    }
    const std::string name = displayName(module, automation.index);
    const std::string list = text.substr(eq + 1);
    std::size_t start = 0;
    std::string previous;
    for (;;) {
        const auto comma = list.find(',', start);
        // Without a further comma the count is huge and substr stops at the end of the list. An
        // empty list or a trailing comma yields an empty point, which the colon test rejects.
        const std::string point = list.substr(start, comma - start);
        const auto colon = point.find(':');
        if (colon == std::string::npos) {
            throw ValueError("automation point '" + point + "' for '" + name + "' is not TIME:VALUE");
        }
        const std::string time = point.substr(0, colon);
        const double seconds = parseDuration(time, "automation time of '" + name + "'",
                                             {true, std::numeric_limits<double>::infinity()});
        const std::string typed = point.substr(colon + 1);
        const float value = parseFloat(typed, "'" + name + "'");
        // A repeated time is refused as well, since it would give valueAt a segment of zero
        // length.
        if (!automation.points.empty() && !(seconds > automation.points.back().seconds)) {
            throw ValueError("automation times for '" + name + "' must increase (" + time +
                             " follows " + previous + ")");
        }
        previous = time;
        checkRange(module, automation.index, value, typed);
        automation.points.push_back({seconds, value});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return automation;
}

}  // namespace zelk::host
