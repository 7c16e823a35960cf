#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace zelk::tool {

namespace {

constexpr char kDefaultModule[] = "dsp_lowpass_simple64";

std::string joinFolders(const std::vector<std::filesystem::path>& folders) {
    std::string text;
    for (const std::filesystem::path& folder : folders) {
        text += (text.empty() ? "" : ", ") + folder.string();
    }
    return text;
}

}  // namespace

std::vector<std::filesystem::path> toolModuleFolders() {
    std::error_code ec;
    // The tool's real location, through any link to it.
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::current_path() : self.parent_path();
    return {dir, (dir / ".." / "lib" / "zelk").lexically_normal()};
}

bool searchPathIsSet() {
    const char* value = std::getenv("ZELK_MODULE_PATH");
    return value != nullptr && *value != '\0';
}

std::vector<std::filesystem::path> moduleSearchPath() {
    return searchPathIsSet() ? host::searchPathFromEnvironment() : toolModuleFolders();
}

std::filesystem::path defaultModulePath() {
    const std::vector<std::filesystem::path> folders = toolModuleFolders();
    const std::filesystem::path found =
        host::findOnSearchPath(host::moduleFileName(kDefaultModule), folders);
    if (found.empty()) {
        throw ToolError("module not found: " + host::moduleFileName(kDefaultModule) +
                        " is neither beside the tool nor installed (looked in " +
                        joinFolders(folders) + "); name one with --module");
    }
    return found;
}

std::filesystem::path modulePath(const std::string& path) {
    if (path.empty()) return defaultModulePath();
    if (!host::isBareName(path)) return path;
    const std::vector<std::filesystem::path> folders = moduleSearchPath();
    const std::filesystem::path found = host::findOnSearchPath(path, folders);
    if (!found.empty()) return found;
    std::string where = searchPathIsSet()
                            ? "ZELK_MODULE_PATH is '" + std::string(std::getenv("ZELK_MODULE_PATH")) + "'"
                            : "looked in " + joinFolders(folders);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) where += "; for the file in this folder write ./" + path;
    throw ToolError("module not found: '" + path + "' is not on the module path (" + where + ")");
}

std::filesystem::path moduleFile(const std::string& path) {
    const std::filesystem::path file = modulePath(path);
    try {
        host::requireModuleFile(file);
    } catch (const host::HostError& e) {
        throw ToolError(e.what());
    }
    return file;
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
    if (text.empty() || end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        throw UsageError("malformed number '" + text + "' for " + what);
    }
    if (ec == std::errc::result_out_of_range) {
        // Too large in magnitude, or so small that it is not even a
        // subnormal: which one decides the words.
        long double wide = 0;
        const auto widened = std::from_chars(first, last, wide);
        const bool large = widened.ec == std::errc() ? std::fabs(wide) > 1 : true;
        throw UsageError(text + " for " + what + " is " + (large ? "beyond" : "below") +
                         " the range of a " + std::to_string(8 * sizeof(T)) + "-bit float");
    }
    return value;
}

float parseFloat(const std::string& text, const std::string& what) {
    return parseReal<float>(text, what);
}

double parseDouble(const std::string& text, const std::string& what) {
    return parseReal<double>(text, what);
}

double parseDuration(const std::string& text, const std::string& what, DurationBounds bounds) {
    const double value = parseReal<double>(text, what);
    if (!std::isfinite(value) || value < 0.0 || (!bounds.zero && !(value > 0.0))) {
        throw UsageError(what + " " + text + " must be a finite number of seconds" +
                         (bounds.zero ? ", not negative" : " above 0"));
    }
    if (value > bounds.most) {
        char most[32];
        std::snprintf(most, sizeof most, "%g", bounds.most);
        throw UsageError(what + " " + text + " is too long (at most " + most + " seconds)");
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

std::string printable(const std::string& text) {
    std::string out;
    const auto escape = [&out](unsigned char byte) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // A UTF-8 sequence passes when it is well formed and not a C1
        // control (U+0080 to U+009F); anything else is escaped byte by byte.
        const std::size_t length = byte >= 0xf0 && byte <= 0xf4   ? 4
                                   : byte >= 0xe0                 ? 3
                                   : byte >= 0xc2 && byte <= 0xdf ? 2
                                                                  : 0;
        bool valid = length > 0 && byte < 0xf5 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        }
        if (valid && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) valid = false;
        if (valid && byte == 0xe0 && static_cast<unsigned char>(text[i + 1]) < 0xa0) valid = false;
        if (valid && byte == 0xed && static_cast<unsigned char>(text[i + 1]) >= 0xa0) valid = false;
        if (valid && byte == 0xf0 && static_cast<unsigned char>(text[i + 1]) < 0x90) valid = false;
        if (valid && byte == 0xf4 && static_cast<unsigned char>(text[i + 1]) >= 0x90) valid = false;
        if (!valid) {
            escape(byte);
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string displayName(const host::Module& module, std::int32_t index) {
    return printable(parameterName(module.descriptor().parameters[index]));
}

void checkRange(const host::Module& module, std::int32_t index, float value,
                const std::string& typed) {
    const DSPParameterDesc& row = module.descriptor().parameters[index];
    if (!(value >= row.minValue && value <= row.maxValue)) {
        const std::string shown = typed.empty() ? formatFloat(value) : typed;
        throw UsageError("value " + shown + " for '" + printable(parameterName(row)) +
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
    const std::string name = displayName(module, index);
    const std::string typed = text.substr(eq + 1);
    const float value = parseFloat(typed, "'" + name + "'");
    checkRange(module, index, value, typed);
    return {index, value};
}

}  // namespace zelk::tool
