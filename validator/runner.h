// Runs each check in a child process of its own, so a module that
// crashes, hangs or eats memory fails that check and nothing else, and
// whatever the module starts is stopped with the check. Independent checks
// run side by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "validator/check.h"

namespace zelk::validate {

struct Outcome {
    bool passed = false;
    std::string reason;                 // empty when passed
    std::vector<std::string> warnings;  // what the check saw that fails nothing
};

// What each check's process may take.
struct Limits {
    double timeoutSeconds = 60.0;
    // The address space of the check's process, in bytes; 0 for none.
    std::uint64_t memoryBytes = std::uint64_t{1} << 30;
};

// One check to run, with the seed of its round.
struct Task {
    const Check* check;
    std::uint64_t runSeed;
};

// How each check's process is isolated, in words for the report. Where the
// system allows it, the check runs in a PID namespace of its own whose
// pid 1 is a keeper that runs no module code: when the keeper dies, the
// kernel kills every process of the namespace, and the keeper dies with
// the validator however the validator dies, whatever the module does to
// its own process. Else in a process group of its own, with the reaper
// below. Decided once, by a trial in a child.
const char* isolation();

// Whether a memory limit can be put on a check here: not in a sanitizer
// build, whose shadow memory needs terabytes of address space. Empty when
// it can, else why not.
const char* memoryLimitRefused();

// The number of checks run side by side by default: the processors this
// process may run on, but no more than the memory available holds checks
// of `memoryBytes` each (at least one).
unsigned defaultJobs(std::uint64_t memoryBytes);

// Makes this process the reaper of every process its checks leave behind
// and routes SIGINT, SIGTERM and SIGHUP to the runner, which then kills
// the running checks with all they started and ends this process by the
// same signal. Call once, before the first runIsolated.
void prepareRunner();

// Runs every task on the module at `path`, each in a child process in a
// process group of its own (and namespaces of its own, as isolation()
// says), with the check's own seed, up to `jobs` at once. A check passes
// when its process reports so and exits with status 0 within the time
// limit; at the limit, or once it has exited, its whole group is killed
// and so is every process it left behind. `done` is called once for each
// task, in the order of `tasks`, as soon as it and every task before it
// have ended.
void runIsolated(const std::vector<Task>& tasks, const std::filesystem::path& path, const Limits& limits,
                 unsigned jobs, const std::function<void(std::size_t, const Outcome&)>& done);

// Runs `check` in this process, for a debugger: no isolation, no limit.
Outcome runInProcess(const Check& check, const std::filesystem::path& path, std::uint64_t seed);

// The seed a check's random source starts from: the run's seed mixed with
// the check's name, so --only leaves every check's inputs unchanged.
std::uint64_t checkSeed(std::uint64_t runSeed, const std::string& name);

}  // namespace zelk::validate
