// zelk-host list: every module on the module search path, one line each,
// and a one-line note for each module file that cannot be used.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostlib/module_stdout.h"
#include "text/printable.h"
#include "hostlib/parameters.h"
#include "commands.h"
#include "options.h"

namespace zelk::tool {
namespace {

struct ListOptions {
    bool json = false;
};

// The entries of one folder named as module files, by name: a folder or a
// dangling link so named is kept, so that it is noted rather than passed
// over. `error` is set when the folder cannot be read.
std::vector<std::filesystem::path> moduleFiles(const std::filesystem::path& folder, std::error_code& error) {
    const std::string suffix = host::moduleFileName("");
    std::vector<std::filesystem::path> files;
    std::filesystem::directory_iterator entry(folder, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (entry->path().filename().string().ends_with(suffix)) files.push_back(entry->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Where a folder of the search path came from, for its notes.
std::string folderOrigin(bool fromEnvironment) {
    return fromEnvironment ? " on ZELK_MODULE_PATH" : " (one of the tool's module folders)";
}

int runList(const ListOptions& options) {
    // What a module prints as it loads goes to stderr, never into the list.
    host::ModuleStdoutAside aside;
    FILE* const out = aside.data();
    const bool fromEnvironment = searchPathIsSet();
    nlohmann::ordered_json modules = nlohmann::ordered_json::array();
    std::set<std::filesystem::path> seen;
    for (const std::filesystem::path& folder : moduleSearchPath()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            if (fromEnvironment) {
                std::fprintf(stderr, "zelk-host: note: %s on ZELK_MODULE_PATH is not a folder\n",
                             text::printable(folder.string()).c_str());
            }
            continue;
        }
        std::error_code unreadable;
        const std::vector<std::filesystem::path> files = moduleFiles(folder, unreadable);
        if (unreadable) {
            std::fprintf(stderr, "zelk-host: note: %s%s cannot be read (%s); its modules are not listed\n",
                         text::printable(folder.string()).c_str(), folderOrigin(fromEnvironment).c_str(),
                         unreadable.message().c_str());
        }
        for (const std::filesystem::path& file : files) {
            if (!seen.insert(std::filesystem::weakly_canonical(file, ec)).second) continue;
            std::shared_ptr<host::Module> module;
            try {
                module = host::Module::load(file);
            } catch (const host::HostError& e) {
                std::fprintf(stderr, "zelk-host: skipped: %s\n", e.what());
                continue;
            }
            const DSPDescriptionEx& d = module->descriptor();
            const std::string name = host::fieldText(d.name);
            if (options.json) {
                modules.push_back({{"module", file.string()},
                                   {"name", name},
                                   {"version", dottedVersion(d.version)},
                                   {"version_number", d.version},
                                   {"parameters", d.parameterCount}});
            } else {
                std::fprintf(out, "%s: %s, version %s, %d parameter%s\n", text::printable(file.string()).c_str(),
                             text::printable(name).c_str(), dottedVersion(d.version).c_str(), d.parameterCount,
                            d.parameterCount == 1 ? "" : "s");
            }
        }
    }
    if (options.json) {
        std::fprintf(out, "%s\n", modules.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    finishStandardOutput(aside);
    return 0;
}

}  // namespace

Command registerList(CLI::App& app) {
    auto options = std::make_shared<ListOptions>();
    CLI::App* cmd = app.add_subcommand(
        "list", "List the modules on the search path (ZELK_MODULE_PATH, else the tool's own)");
    cmd->add_flag("--json", options->json, "Print the list as JSON");
    return {cmd, [options] { return runList(*options); }};
}

}  // namespace zelk::tool
