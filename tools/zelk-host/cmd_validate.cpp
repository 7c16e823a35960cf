// zelk-host validate: a battery of named checks for any ZELK DSP module,
// each in a child process of its own with a time limit.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"
#include "validate/realtime_guard.h"
#include "validate/runner.h"

namespace zelk::tool {
namespace {

struct ValidateOptions {
    std::string module;
    std::string seed;
    std::string only;
    std::string timeout = "60";
    bool json = false;
    bool list = false;
};

int runValidate(const ValidateOptions& options) {
    const auto& all = validate::allChecks();
    std::vector<const validate::Check*> chosen;
    try {
        const std::regex pattern(options.only.empty() ? std::string(".") : options.only);
        for (const auto& check : all) {
            if (std::regex_search(check.name, pattern)) chosen.push_back(&check);
        }
    } catch (const std::regex_error& e) {
        throw UsageError("--only '" + options.only + "' is not a regular expression: " + e.what());
    }
    if (chosen.empty()) throw UsageError("--only '" + options.only + "' matches no check");
    if (options.list) {
        for (const auto* check : chosen) std::printf("%-24s %s\n", check->name, check->summary);
        return 0;
    }

    const std::uint64_t seed = options.seed.empty()
                                   ? (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()
                                   : parseUnsigned(options.seed, "--seed", UINT64_MAX);
    const double timeout = parseDouble(options.timeout, "--timeout");
    if (!(timeout > 0.0)) throw UsageError("--timeout must be a positive number of seconds");
    // The path is checked once here; each child loads the module itself.
    const std::filesystem::path path = modulePath(options.module);
    if (!std::filesystem::is_regular_file(path)) throw ToolError("module not found: " + path.string());

    if (!options.json) {
        std::printf("Validating %s (seed %llu; the real-time guard sees %s)\n", path.c_str(),
                    static_cast<unsigned long long>(seed), validate::realtime::coverage());
        std::fflush(stdout);
    }
    int failed = 0;
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    for (const auto* check : chosen) {
        const validate::Outcome outcome = validate::runIsolated(*check, path, seed, timeout);
        if (!outcome.passed) ++failed;
        if (options.json) {
            checks.push_back({{"name", check->name},
                              {"passed", outcome.passed},
                              {"reason", outcome.reason},
                              {"seed", seed}});
        } else if (outcome.passed) {
            std::printf("  pass  %s\n", check->name);
        } else {
            std::printf("  FAIL  %s: %s\n        reproduce: --seed %llu --only '^%s$'\n",
                        check->name, outcome.reason.c_str(),
                        static_cast<unsigned long long>(seed), check->name);
        }
        std::fflush(stdout);
    }
    const int passed = static_cast<int>(chosen.size()) - failed;
    if (options.json) {
        nlohmann::ordered_json report;
        report["module"] = path.string();
        report["seed"] = seed;
        report["passed"] = passed;
        report["failed"] = failed;
        report["checks"] = std::move(checks);
        std::printf("%s\n",
                    report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        std::printf("%d passed, %d failed\n", passed, failed);
    }
    return failed == 0 ? 0 : kExitFailure;
}

}  // namespace

Command registerValidate(CLI::App& app) {
    auto options = std::make_shared<ValidateOptions>();
    CLI::App* cmd = app.add_subcommand("validate", "Check a module against the host contract");
    addModuleOption(cmd, options->module);
    cmd->add_option("--seed", options->seed, "Seed for the random inputs (default: a fresh one)");
    cmd->add_option("--only", options->only, "Run only the checks whose name matches REGEX");
    cmd->add_option("--timeout", options->timeout, "Seconds each check may take (default 60)");
    cmd->add_flag("--json", options->json, "Report as JSON on stdout");
    cmd->add_flag("--list", options->list, "List the checks and what they test, run nothing");
    return {cmd, [options] { return runValidate(*options); }};
}

}  // namespace zelk::tool
