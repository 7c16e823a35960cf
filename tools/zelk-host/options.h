// Option values shared by zelk-host's commands, parsed strictly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostlib/host.h"

namespace zelk::tool {

// A mistake on the command line: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any other failure (a file, the module): exit status 1.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The folders the tool looks in for its own module: its own folder (the
// build tree) and ../lib/zelk beside it (an installed tree).
std::vector<std::filesystem::path> toolModuleFolders();

// True when ZELK_MODULE_PATH is set and not empty.
bool searchPathIsSet();

// The folders a bare --module name is looked up in: ZELK_MODULE_PATH when
// it is set and not empty, else the tool's own folders.
std::vector<std::filesystem::path> moduleSearchPath();

// The lowpass module in the first of the tool's folders that holds it.
// Throws ToolError naming the folders when none does.
std::filesystem::path defaultModulePath();

// The module a --module value names: the default module when it is empty,
// a bare name looked up on the search path, any other path as given.
// Throws ToolError when a bare name is not found.
std::filesystem::path modulePath(const std::string& path);

// The module file a --module value names, as modulePath gives it, checked
// as loadModule checks it (a folder, a missing file) but not loaded.
// Throws ToolError.
std::filesystem::path moduleFile(const std::string& path);

// Loads `path`, or the default module when it is empty.
std::shared_ptr<host::Module> loadModule(const std::string& path);

// The whole of `text` as a float; "12abc", "" and " 1" are refused.
float parseFloat(const std::string& text, const std::string& what);
double parseDouble(const std::string& text, const std::string& what);

// What a duration option may be: never negative, 0 itself only when
// `zero` is set, and at most `most` seconds (infinity: any finite value).
struct DurationBounds {
    bool zero;
    double most;
};

// The whole of `text` as a number of seconds within `bounds`; anything else
// is a usage error naming `what`: a malformed number, one that is not
// finite, below the least allowed or above the most. Every duration option
// (--timeout, --tail, automation times) goes through this.
double parseDuration(const std::string& text, const std::string& what, DurationBounds bounds);

// A decimal or 0x-prefixed hexadecimal unsigned value of at most `max`.
std::uint64_t parseUnsigned(const std::string& text, const std::string& what, std::uint64_t max);

struct ParameterValue {
    std::int32_t index;
    float value;
};

// "NAME=VALUE" with NAME an index or a name prefix; the value must lie in
// the row's range.
ParameterValue parseAssignment(const host::Module& module, const std::string& text);

// Row `index`'s value checked against its range; `typed`, when given, is
// the value as written on the command line, which the error echoes.
void checkRange(const host::Module& module, std::int32_t index, float value,
                const std::string& typed = {});

// The parameter row's name as text.
std::string parameterName(const DSPParameterDesc& row);

// Text from a module made safe for a terminal: control characters (C0,
// DEL and C1) and bytes that are not UTF-8 become \xNN escapes, and a
// backslash becomes "\\". JSON output keeps the text exact instead.
std::string printable(const std::string& text);

// Row `index`'s name, printable, for messages.
std::string displayName(const host::Module& module, std::int32_t index);

// Formats a float for people: shortest form that reads back the same.
std::string formatFloat(float value);

}  // namespace zelk::tool
