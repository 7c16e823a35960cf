#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace zelk::tool {

std::filesystem::path defaultModulePath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::current_path() : self.parent_path();
    return dir / host::moduleFileName("dsp_lowpass_simple64");
}

std::filesystem::path modulePath(const std::string& path) {
    return path.empty() ? defaultModulePath() : std::filesystem::path(path);
}

std::shared_ptr<host::Module> loadModule(const std::string& path) {
    try {
        return host::Module::load(modulePath(path));
    } catch (const host::HostError& e) {
        throw ToolError(e.what());
    }
}

template <typename T>
T parseReal(const std::string& text, const std::string& what) {
    T value{};
    const char* first = text.data();
    const char* last = first + text.size();
    if (!text.empty() && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || end != last) {
        throw UsageError("malformed number '" + text + "' for " + what);
    }
    return value;
}

float parseFloat(const std::string& text, const std::string& what) {
    return parseReal<float>(text, what);
}

double parseDouble(const std::string& text, const std::string& what) {
    return parseReal<double>(text, what);
}

double parseDuration(const std::string& text, const std::string& what, double maxSeconds) {
    const double value = parseReal<double>(text, what);
    if (!std::isfinite(value) || !(value > 0.0) || value > maxSeconds) {
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", maxSeconds);
        throw UsageError(what + " " + text + " must be a number of seconds above 0 and at most " +
                         bound);
    }
    return value;
}

std::uint64_t parseUnsigned(const std::string& text, const std::string& what, std::uint64_t max) {
    int base = 10;
    const char* first = text.data();
    const char* last = first + text.size();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        first += 2;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, base);
    if (text.empty() || ec == std::errc::invalid_argument || end != last) {
        throw UsageError("malformed number '" + text + "' for " + what);
    }
    if (ec == std::errc::result_out_of_range || value > max) {
        throw UsageError(what + " " + text + " is out of range (at most " + std::to_string(max) + ")");
    }
    return value;
}

std::string parameterName(const DSPParameterDesc& row) {
    return std::string(row.name, strnlen(row.name, sizeof row.name));
}

std::string formatFloat(float value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

void checkRange(const host::Module& module, std::int32_t index, float value) {
    const DSPParameterDesc& row = module.descriptor().parameters[index];
    if (!(value >= row.minValue && value <= row.maxValue)) {
        throw UsageError("value " + formatFloat(value) + " for '" + parameterName(row) +
                         "' is outside its range " + formatFloat(row.minValue) + " to " +
                         formatFloat(row.maxValue));
    }
}

ParameterValue parseAssignment(const host::Module& module, const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        throw UsageError("parameter '" + text + "' is not NAME=VALUE");
    }
    std::int32_t index;
    try {
        index = module.findParameter(text.substr(0, eq));
    } catch (const host::HostError& e) {
        throw UsageError(e.what());
    }
    const std::string name = parameterName(module.descriptor().parameters[index]);
    const float value = parseFloat(text.substr(eq + 1), "'" + name + "'");
    checkRange(module, index, value);
    return {index, value};
}

}  // namespace zelk::tool
