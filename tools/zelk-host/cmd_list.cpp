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

// The module files of one folder, by name.
std::vector<std::filesystem::path> moduleFiles(const std::filesystem::path& folder) {
    const std::string suffix = host::moduleFileName("");
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code typeError;
        if (entry.is_regular_file(typeError) && entry.path().filename().string().ends_with(suffix)) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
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
        for (const std::filesystem::path& file : moduleFiles(folder)) {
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
