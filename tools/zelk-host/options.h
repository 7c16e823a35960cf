// What zelk-host's commands share on the command line: the two kinds of
// failure and their exit statuses, and the module a --module value names.
// Numbers and parameter values are parsed by the host library
// (hostlib/values.h, hostlib/parameters.h), audio files are the audio
// library's; this holds only what is the command line's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostlib/host.h"
#include "hostlib/module_stdout.h"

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

// A module's version as every command shows it, in text and JSON alike:
// "1.1.0" (major, minor, patch: the top 16 bits, then a byte each).
std::string dottedVersion(std::uint32_t version);

// Loads `path`, or the default module when it is empty.
std::shared_ptr<host::Module> loadModule(const std::string& path);

// Closes the real standard output once a command that kept it aside from
// the module is done (descriptor 1 stays on standard error). Throws
// ToolError when a write to it failed.
void finishStandardOutput(host::ModuleStdoutAside& aside);

}  // namespace zelk::tool
