/*
 * Turns NAME=VALUE text into a parameter index and a number checked against the range in the
 * module's own descriptor.
 */
#include "hostlib/parameters.h"

#include "hostlib/values.h"
#include "text/printable.h"

namespace zelk::host {

std::string parameterName(const DSPParameterDesc& row) {
    return fieldText(row.name);
}

// `index` is not checked here, so it must already lie within the descriptor's table.
std::string displayName(const Module& module, std::int32_t index) {
    return text::printable(parameterName(module.descriptor().parameters[index]));
}

void checkRange(const Module& module, std::int32_t index, float value,
                const std::string& typed) {
    const DSPParameterDesc& row = module.descriptor().parameters[index];
    // Negated so that NaN, which fails both comparisons, is refused too; the bounds themselves
    // pass.
    if (!(value >= row.minValue && value <= row.maxValue)) {
        const std::string shown = typed.empty() ? formatFloat(value) : typed;
        throw ValueError("value " + shown + " for '" + text::printable(parameterName(row)) +
                         "' is outside its range " + formatFloat(row.minValue) + " to " +
                         formatFloat(row.maxValue));
    }
}

ParameterValue parseAssignment(const Module& module, const std::string& text) {
    // The first '=' splits: "a=b=1" gives the name "a" and the value text "b=1".
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        throw ValueError("parameter '" + text + "' is not NAME=VALUE");
    }
    std::int32_t index;
    try {
        index = module.findParameter(text.substr(0, eq));
    } catch (const HostError& e) {
        // A failed lookup thus reaches the caller as the same type as an out-of-range value.
        throw ValueError(e.what());
    }
    const std::string name = displayName(module, index);
    const std::string typed = text.substr(eq + 1);
    const float value = parseFloat(typed, "'" + name + "'");
    checkRange(module, index, value, typed);
    return {index, value};
}

}  // namespace zelk::host
