// zelk-host validate: a battery of named checks for any ZELK DSP module,
// each in a child process of its own with a time limit.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "hostlib/values.h"
#include "text/printable.h"
#include "validator/realtime_guard.h"
#include "validator/runner.h"
#include "commands.h"
#include "options.h"

namespace zelk::tool {
namespace {

// The longest --timeout: a day.
constexpr double kMaxTimeoutSeconds = 86400.0;
// --memory's bounds, and the most checks at once.
constexpr std::uint64_t kMinMemory = std::uint64_t{16} << 20;
constexpr std::uint64_t kMaxMemory = std::uint64_t{1} << 40;
constexpr std::uint64_t kMaxJobs = 256;

struct ValidateOptions {
    std::string module;
    std::string seed;
    std::string only;
    std::string timeout = "60";
    std::string repeat = "1";
    std::string memory = "1G";
    std::string jobs;
    bool json = false;
    bool list = false;
    bool inProcess = false;
};

// `text` quoted for a POSIX shell when it needs to be.
std::string shellQuoted(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+=:,@%^", c) != nullptr;
    });
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// This program's own path, for a command one can paste.
std::string toolPath() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("zelk-host") : self.string();
}

std::string reproduceCommand(const std::filesystem::path& module, std::uint64_t seed,
                             const std::string& check) {
    return shellQuoted(toolPath()) + " validate --module " +
           shellQuoted(std::filesystem::absolute(module).lexically_normal().string()) +
           " --seed " + std::to_string(seed) + " --only " + shellQuoted("^" + check + "$");
}

// The seed of round `round` after `first`: one splitmix64 step per round.
std::uint64_t roundSeed(std::uint64_t first, std::uint64_t round) {
    std::uint64_t z = first + round * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return round == 0 ? first : z ^ (z >> 31);
}

// The checks --only chooses, in the battery's order.
std::vector<const validate::Check*> chooseChecks(const std::string& only) {
    std::vector<const validate::Check*> chosen;
    try {
        const std::regex pattern(only.empty() ? std::string(".") : only);
        for (const auto& check : validate::allChecks()) {
            if (std::regex_search(check.name, pattern)) chosen.push_back(&check);
        }
    } catch (const std::regex_error& e) {
        throw UsageError("--only '" + only + "' is not a regular expression: " + e.what());
    }
    if (chosen.empty()) throw UsageError("--only '" + only + "' matches no check");
    return chosen;
}

void printList(const std::vector<const validate::Check*>& chosen, bool json) {
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto* check : chosen) list.push_back({{"name", check->name}, {"summary", check->summary}});
        std::printf("%s\n", list.dump(2).c_str());
    } else {
        for (const auto* check : chosen) std::printf("%-24s %s\n", check->name, check->summary);
    }
}

// What a run of the battery is: the checks, the seeds, the limits and the
// module's file, every option checked.
struct ValidatePlan {
    std::vector<const validate::Check*> chosen;
    std::uint64_t firstSeed = 0;
    validate::Limits limits;
    unsigned jobs = 1;
    std::uint64_t rounds = 0;
    std::filesystem::path path;
};

ValidatePlan makePlan(const ValidateOptions& options, std::vector<const validate::Check*> chosen) {
    ValidatePlan plan;
    plan.chosen = std::move(chosen);
    plan.firstSeed = options.seed.empty()
                         ? (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()
                         : host::parseUnsigned(options.seed, "--seed", UINT64_MAX);
    plan.limits.timeoutSeconds = host::parseDuration(options.timeout, "--timeout", {false, kMaxTimeoutSeconds});
    plan.limits.memoryBytes = host::parseSize(options.memory, "--memory", kMinMemory, kMaxMemory);
    plan.jobs = options.jobs.empty()
                    ? validate::defaultJobs(plan.limits.memoryBytes)
                    : static_cast<unsigned>(host::parseUnsigned(options.jobs, "--jobs", kMaxJobs));
    if (plan.jobs == 0) throw UsageError("--jobs 0: at least one check must run at a time");
    plan.rounds = host::parseUnsigned(options.repeat, "--repeat", 1000000);
    if (plan.rounds == 0) throw UsageError("--repeat 0: the battery must run at least once");
    if (options.inProcess && (plan.chosen.size() != 1 || plan.rounds != 1)) {
        throw UsageError("--in-process runs one check once: pick one with --only (" +
                         std::to_string(plan.chosen.size()) + " match) and leave --repeat out");
    }
    // The path is checked once here, as every command checks it; each child
    // loads the module itself, so that none of its code runs in this process.
    plan.path = moduleFile(options.module);
    return plan;
}

// The tally of every check run, and the JSON rows when JSON is asked for.
struct Results {
    int failed = 0;
    int runs = 0;
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    // Warnings printed so far: each is printed once, for the first check
    // that saw it.
    std::set<std::string> warned;
};

// One check's outcome, as a line (pass, or FAIL with the reason and a
// command that reproduces it, and any warning) or as a JSON row.
void record(Results& results, const ValidatePlan& plan, const validate::Check& check, std::uint64_t seed,
            std::uint64_t round, const validate::Outcome& outcome, bool json) {
    ++results.runs;
    if (!outcome.passed) ++results.failed;
    if (json) {
        results.checks.push_back({{"name", check.name},
                                  {"passed", outcome.passed},
                                  {"reason", outcome.reason},
                                  {"warnings", outcome.warnings},
                                  {"seed", seed},
                                  {"round", round + 1},
                                  {"reproduce", reproduceCommand(plan.path, seed, check.name)}});
        return;
    }
    // A reason may quote the module's own text (its parameters' names,
    // its symbols): escaped for the terminal, exact in JSON.
    if (outcome.passed) {
        std::printf("  pass  %s\n", check.name);
    } else {
        std::printf("  FAIL  %s: %s\n        reproduce: %s\n", check.name,
                    text::printable(outcome.reason).c_str(),
                    reproduceCommand(plan.path, seed, check.name).c_str());
    }
    for (const std::string& warning : outcome.warnings) {
        if (!results.warned.insert(warning).second) continue;
        std::printf("  warn  %s: %s\n", check.name, text::printable(warning).c_str());
    }
    std::fflush(stdout);
}

// Every round of the chosen checks, each check isolated and up to --jobs
// at once (or one in this process with --in-process), reported in the
// battery's order.
Results runBattery(const ValidatePlan& plan, const ValidateOptions& options) {
    Results results;
    std::vector<validate::Task> tasks;
    std::vector<std::uint64_t> rounds;
    for (std::uint64_t round = 0; round < plan.rounds; ++round) {
        for (const auto* check : plan.chosen) {
            tasks.push_back({check, roundSeed(plan.firstSeed, round)});
            rounds.push_back(round);
        }
    }
    const auto report = [&](std::size_t i, const validate::Outcome& outcome) {
        const std::uint64_t round = rounds[i];
        if (plan.rounds > 1 && !options.json && i % plan.chosen.size() == 0) {
            std::printf("round %llu of %llu (seed %llu)\n", static_cast<unsigned long long>(round + 1),
                        static_cast<unsigned long long>(plan.rounds),
                        static_cast<unsigned long long>(tasks[i].runSeed));
        }
        record(results, plan, *tasks[i].check, tasks[i].runSeed, round, outcome, options.json);
    };
    if (options.inProcess) {
        report(0, validate::runInProcess(*tasks[0].check, plan.path, tasks[0].runSeed));
    } else {
        validate::runIsolated(tasks, plan.path, plan.limits, plan.jobs, report);
    }
    return results;
}

// The memory limit each check runs under, in words for the report.
std::string memoryWords(const ValidatePlan& plan, bool inProcess) {
    if (inProcess) return "with no memory limit";
    if (const char* refused = validate::memoryLimitRefused(); *refused != '\0') {
        return std::string("with no memory limit (") + refused + ")";
    }
    const std::uint64_t bytes = plan.limits.memoryBytes;
    char text[64];
    if (bytes % (std::uint64_t{1} << 30) == 0) {
        std::snprintf(text, sizeof text, "within %llu GiB of memory", static_cast<unsigned long long>(bytes >> 30));
    } else {
        std::snprintf(text, sizeof text, "within %llu MiB of memory", static_cast<unsigned long long>(bytes >> 20));
    }
    return text;
}

void printSummary(const ValidatePlan& plan, Results& results, const char* isolation, bool json) {
    const int passed = results.runs - results.failed;
    if (json) {
        nlohmann::ordered_json report;
        report["module"] = plan.path.string();
        report["seed"] = plan.firstSeed;
        report["rounds"] = plan.rounds;
        report["isolation"] = isolation;
        report["guard"] = validate::realtime::coverage();
        report["memory"] = memoryWords(plan, false);
        report["jobs"] = plan.jobs;
        report["passed"] = passed;
        report["failed"] = results.failed;
        report["checks"] = std::move(results.checks);
        std::printf("%s\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        std::printf("%d passed, %d failed\n", passed, results.failed);
    }
}

// The command: choose the checks, plan the run, run the battery, report.
int runValidate(const ValidateOptions& options) {
    // 1. Plan: the checks --only chooses (--list only lists them), every
    //    option, the module's file.
    std::vector<const validate::Check*> chosen = chooseChecks(options.only);
    if (options.list) {
        printList(chosen, options.json);
        return 0;
    }
    const ValidatePlan plan = makePlan(options, std::move(chosen));
    // 2. Run: each check in a process of its own, reported as it ends.
    if (!options.inProcess) validate::prepareRunner();
    const char* const isolation =
        options.inProcess ? "this process, without isolation or time limit" : validate::isolation();
    if (!options.json) {
        std::printf("Validating %s (seed %llu; each check runs in %s, %s; %u at a time; the real-time "
                    "guard sees %s)\n",
                    plan.path.c_str(), static_cast<unsigned long long>(plan.firstSeed), isolation,
                    memoryWords(plan, options.inProcess).c_str(), options.inProcess ? 1u : plan.jobs,
                    validate::realtime::coverage());
        std::fflush(stdout);
    }
    Results results = runBattery(plan, options);
    // 3. Report: the tally; any failed check fails the command.
    printSummary(plan, results, isolation, options.json);
    return results.failed == 0 ? 0 : kExitFailure;
}

}  // namespace

Command registerValidate(CLI::App& app) {
    auto options = std::make_shared<ValidateOptions>();
    CLI::App* cmd = app.add_subcommand("validate", "Check a module against the host contract");
    addModuleOption(cmd, options->module);
    cmd->add_option("--seed", options->seed, "Seed for the random inputs (default: a fresh one)");
    cmd->add_option("--only", options->only, "Run only the checks whose name matches REGEX");
    cmd->add_option("--timeout", options->timeout,
                    "Seconds each check may take, up to its process's exit (default 60, at most a day)");
    cmd->add_option("--repeat", options->repeat, "Run the battery N times, each with a fresh seed");
    cmd->add_option("--memory", options->memory,
                    "Address space each check's process may take, as bytes or with K, M, G (default 1G)");
    cmd->add_option("--jobs", options->jobs,
                    "Checks run side by side (default: the number of processors, or fewer where the "
                    "available memory holds fewer checks at their --memory)");
    cmd->add_flag("--json", options->json, "Report as JSON on stdout");
    cmd->add_flag("--list", options->list, "List the checks and what they test, run nothing");
    cmd->add_flag("--in-process", options->inProcess,
                  "Run the one check --only picks in this process, for a debugger");
    return {cmd, [options] { return runValidate(*options); }};
}

}  // namespace zelk::tool
