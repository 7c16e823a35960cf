// zelk-host bundle: a module as an LV2 bundle and as a LADSPA library.
// The bundle library does the work (bridges/bundle/); this command parses
// the options, finds the module and the bridges, and reports.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/signals.h"
#include "bridges/bundle/bundle.h"
#include "hostlib/values.h"
#include "text/printable.h"
#include "commands.h"
#include "options.h"

namespace zelk::tool {
namespace {

namespace fs = std::filesystem;

// The longest --timeout: a day.
constexpr double kMaxTimeoutSeconds = 86400.0;

struct BundleOptions {
    std::string module;
    std::string lv2;
    std::string ladspa;
    std::string timeout = "30";
    bool force = false;
    CLI::App* cmd = nullptr;
};

// The generic bridge binaries lie in ../lib/zelk/bridges/ from the tool,
// in the build tree as when installed.
fs::path bridgeFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ((ec ? fs::current_path() : self.parent_path()) / ".." / "lib" / "zelk" / "bridges").lexically_normal();
}

void report(const bundle::Result& result) {
    for (const std::string& note : result.trial.notes) std::fprintf(stderr, "zelk-host: %s\n", text::printable(note).c_str());
    for (const bundle::Written& w : result.written) {
        std::printf("%s %s\n", w.format.c_str(), text::printable(w.path.string()).c_str());
        for (const bundle::Plugin& p : w.plugins) {
            std::printf("  %s  %s\n", text::printable(p.identity).c_str(), text::printable(p.name).c_str());
        }
    }
    if (!result.trial.inPlaceSafe) std::printf("The module is not safe in place: the bridges give it separate buffers.\n");
    // Written out before the commit: when it cannot be, nothing is put in place.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw ToolError(std::string("cannot write the report: ") + std::strerror(errno) + "; nothing was changed");
    }
}

int runBundle(const BundleOptions& options) {
    for (const char* name : {"--module", "--lv2", "--ladspa"}) {
        const CLI::Option* option = options.cmd->get_option(name);
        if (option->count() > 0 && option->as<std::string>().empty()) {
            throw UsageError(std::string("bundle: ") + name + " is empty; give a " +
                             (std::string(name) == "--module" ? "module file" : "folder"));
        }
    }
    if (options.lv2.empty() && options.ladspa.empty()) {
        throw UsageError("bundle: give --lv2 DIR, --ladspa DIR or both");
    }
    bundle::Request request;
    request.trialSeconds = host::parseDuration(options.timeout, "--timeout", {false, kMaxTimeoutSeconds});
    // A signal ends the run with 128 plus its number; the library holds
    // signals back while it stages and commits.
    audio::installSignalHandlers();
    request.moduleFile = moduleFile(options.module);
    request.lv2Folder = options.lv2;
    request.ladspaFolder = options.ladspa;
    request.bridgeFolder = bridgeFolder();
    request.force = options.force;
    request.waiting = [](const fs::path& dir) {
        std::fprintf(stderr, "zelk-host: waiting for another zelk-host bundle run to finish in %s\n",
                     text::printable(dir.string()).c_str());
    };
    request.report = report;
    try {
        bundle::makeBundles(request);
    } catch (const bundle::BundleError& e) {
        throw ToolError(text::printable(e.what()));
    }
    return 0;
}

}  // namespace

Command registerBundle(CLI::App& app) {
    auto options = std::make_shared<BundleOptions>();
    CLI::App* cmd = app.add_subcommand(
        "bundle", "Write a module as an LV2 bundle and/or a LADSPA library (mono, stereo, 5.1, 7.1)");
    options->cmd = cmd;
    addModuleOption(cmd, options->module);
    cmd->add_option("--lv2", options->lv2, "Folder to write the LV2 bundle M.lv2 into");
    cmd->add_option("--ladspa", options->ladspa,
                    "Folder to write the LADSPA library M_ladspa.so (and its folder M_ladspa) into");
    cmd->add_option("--timeout", options->timeout,
                    "Seconds the module's trial may take in its own process (default 30, at most a day)");
    cmd->add_flag("--force", options->force,
                  "Replace a bundle folder or library of the same name that zelk-host bundle did not write");
    return {cmd, [options] { return runBundle(*options); }};
}

}  // namespace zelk::tool
