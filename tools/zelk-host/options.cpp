/*
 * Turns a --module value into the path of a module file and loads it. modulePath makes the choice:
 * an empty value goes to the tool's own folders, a bare name to the search path, and anything else
 * is taken as given. moduleFile and loadModule both go through it and turn the host library's
 * HostError into ToolError, which main reports with exit status 1.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace zelk::tool {

namespace {

// The base name only: host::moduleFileName makes the file name that is looked for.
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
    // When the link cannot be resolved, self is empty and the current folder stands in for the
    // tool's.
    const std::filesystem::path dir = ec ? std::filesystem::current_path() : self.parent_path();
    // Worked out on the text alone, without asking whether the folder exists: /opt/bin gives
    // /opt/lib/zelk.
    return {dir, (dir / ".." / "lib" / "zelk").lexically_normal()};
}

bool searchPathIsSet() {
    const char* value = std::getenv("ZELK_MODULE_PATH");
    // The null test must come first, since an unset variable has no first character to read.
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
    // getenv is not null here, because searchPathIsSet has just tested it.
    std::string where = searchPathIsSet()
                            ? "ZELK_MODULE_PATH is '" + std::string(std::getenv("ZELK_MODULE_PATH")) + "'"
                            : "looked in " + joinFolders(folders);
    std::error_code ec;
    // The lookup found nothing although the current folder has such a file, so the message shows
    // how to write it as a path.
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

std::string dottedVersion(std::uint32_t version) {
    // 0x00010203 gives "1.2.3": the shift by 8 leaves 0x0102, and the mask drops the major number
    // from it.
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFFu) + "." +
           std::to_string(version & 0xFFu);
}

std::shared_ptr<host::Module> loadModule(const std::string& path) {
    try {
        return host::Module::load(modulePath(path));
    } catch (const host::HostError& e) {
        throw ToolError(e.what());
    }
}

void finishStandardOutput(host::ModuleStdoutAside& aside) {
    // finish returns an errno value, with 0 for success.
    const int error = aside.finish();
    if (error != 0) throw ToolError(std::string("cannot write standard output: ") + std::strerror(error));
}

}  // namespace zelk::tool
