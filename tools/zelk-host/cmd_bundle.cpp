// zelk-host bundle: a module as an LV2 bundle and as a LADSPA library.
//
// For a module file M.so:
//   --lv2 DIR     writes DIR/M.lv2/ with manifest.ttl, M.ttl, the bridge
//                 M_lv2.so and a copy of M.so;
//   --ladspa DIR  writes DIR/M_ladspa.so (the bridge) and a copy of M.so.
// Every file is written under a temporary name and renamed into place once
// all are complete, so a failure leaves what was there before.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridges/common/naming.h"
#include "bridges/lv2/turtle.h"
#include "commands.h"
#include "options.h"

namespace zelk::tool {
namespace {

namespace fs = std::filesystem;

struct BundleOptions {
    std::string module;
    std::string lv2;
    std::string ladspa;
};

// The generic bridge binaries, in ../lib/zelk/bridges/ from the tool, in
// the build tree as when installed.
fs::path bridgeBinary(const std::string& name) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path dir = ((ec ? fs::current_path() : self.parent_path()) / ".." / "lib" / "zelk" / "bridges")
                             .lexically_normal();
    if (!fs::is_regular_file(dir / name, ec)) throw ToolError("bridge " + (dir / name).string() + " not found");
    return dir / name;
}

std::string uniqueSuffix() {
    std::random_device device;
    return ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(device() % 1000000u);
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) throw ToolError("cannot write " + path.string());
}

void copyFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw ToolError("cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
}

// Files and folders built under temporary names; commit() renames them all
// into place, and anything not committed is removed.
class Staging {
public:
    ~Staging() {
        std::error_code ec;
        for (const auto& [temp, final] : entries_) fs::remove_all(temp, ec);
    }
    // A temporary path beside `final`; the caller writes it.
    fs::path add(const fs::path& final) {
        const fs::path temp = final.parent_path() / ("." + final.filename().string() + uniqueSuffix());
        entries_.push_back({temp, final});
        return temp;
    }
    void commit() {
        for (const auto& [temp, final] : entries_) {
            std::error_code ec;
            if (fs::is_directory(final, ec)) {
                // A bundle folder is replaced whole: the old one is moved
                // aside first, and removed once the new one is in place.
                const fs::path old = final.parent_path() / ("." + final.filename().string() + uniqueSuffix());
                fs::rename(final, old, ec);
                if (ec) throw ToolError("cannot replace " + final.string() + ": " + ec.message());
                fs::rename(temp, final, ec);
                if (ec) {
                    fs::rename(old, final, ec);
                    throw ToolError("cannot write " + final.string());
                }
                fs::remove_all(old, ec);
            } else {
                fs::rename(temp, final, ec);
                if (ec) throw ToolError("cannot write " + final.string() + ": " + ec.message());
            }
        }
        entries_.clear();
    }

private:
    std::vector<std::pair<fs::path, fs::path>> entries_;
};

fs::path outputFolder(const std::string& dir, const char* option) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
        throw ToolError(std::string(option) + ": cannot create folder " + dir);
    }
    return fs::path(dir);
}

int runBundle(const BundleOptions& options) {
    if (options.lv2.empty() && options.ladspa.empty()) {
        throw UsageError("bundle: give --lv2 DIR, --ladspa DIR or both");
    }
    const fs::path modulePathValue = modulePath(options.module);
    const auto module = loadModule(options.module);
    const std::string stem = modulePathValue.stem().string();
    const std::string moduleFile = modulePathValue.filename().string();
    std::string turtle;
    try {
        turtle = bridge::pluginTurtle(module->descriptor(), stem);
    } catch (const std::invalid_argument& e) {
        throw ToolError("module " + modulePathValue.string() + ": " + e.what());
    }

    Staging staging;
    std::vector<std::string> report;
    if (!options.lv2.empty()) {
        const fs::path bundle = outputFolder(options.lv2, "--lv2") / (stem + ".lv2");
        const fs::path temp = staging.add(bundle);
        std::error_code ec;
        fs::create_directory(temp, ec);
        if (ec) throw ToolError("cannot create " + temp.string() + ": " + ec.message());
        writeText(temp / "manifest.ttl", bridge::manifestTurtle(stem));
        writeText(temp / (stem + ".ttl"), turtle);
        copyFile(bridgeBinary("zelk_lv2_bridge.so"), temp / (stem + std::string(bridge::kLv2Suffix) + ".so"));
        copyFile(modulePathValue, temp / moduleFile);
        report.push_back("LV2 bundle " + bundle.string());
        for (const bridge::Layout& layout : bridge::layouts()) {
            report.push_back("  " + bridge::lv2Uri(stem, layout) + "  " +
                             bridge::pluginName(module->descriptor(), layout));
        }
    }
    if (!options.ladspa.empty()) {
        const fs::path dir = outputFolder(options.ladspa, "--ladspa");
        const fs::path library = dir / (stem + std::string(bridge::kLadspaSuffix) + ".so");
        copyFile(bridgeBinary("zelk_ladspa_bridge.so"), staging.add(library));
        copyFile(modulePathValue, staging.add(dir / moduleFile));
        report.push_back("LADSPA library " + library.string());
        for (const bridge::Layout& layout : bridge::layouts()) {
            const std::string label = bridge::ladspaLabel(stem, layout);
            report.push_back("  " + label + "  id " + std::to_string(bridge::ladspaUniqueId(label)) +
                             "  " + bridge::pluginName(module->descriptor(), layout));
        }
    }
    staging.commit();
    for (const std::string& line : report) std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

Command registerBundle(CLI::App& app) {
    auto options = std::make_shared<BundleOptions>();
    CLI::App* cmd = app.add_subcommand(
        "bundle", "Write a module as an LV2 bundle and/or a LADSPA library (mono, stereo, 5.1, 7.1)");
    addModuleOption(cmd, options->module);
    cmd->add_option("--lv2", options->lv2, "Folder to write the LV2 bundle M.lv2 into");
    cmd->add_option("--ladspa", options->ladspa, "Folder to write the LADSPA library M_ladspa.so into");
    return {cmd, [options] { return runBundle(*options); }};
}

}  // namespace zelk::tool
