// Runs each check in a child process of its own, so a module that
// crashes or hangs fails that check and nothing else, and whatever the
// module starts is stopped with the check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "validator/check.h"

namespace zelk::validate {

struct Outcome {
    bool passed = false;
    std::string reason;  // empty when passed
};

// How each check's process is isolated, in words for the report: as pid 1
// of a PID namespace of its own where the system allows it (when it dies,
// the kernel kills every process of the namespace, so nothing it started
// outlives it, even a SIGKILL to the validator), else in a process group of
// its own, with the reaper below. Decided once, by a trial in a child.
const char* isolation();

// Makes this process the reaper of every process its checks leave behind
// and routes SIGINT, SIGTERM and SIGHUP to the runner, which then kills
// the running check with all it started and ends this process by the same
// signal. Call once, before the first runIsolated.
void prepareRunner();

// Runs `check` on the module at `path` with the check's own seed in a
// child process in a process group of its own (and namespaces of its
// own, as isolation() says). The check passes when the
// child reports so and has exited within `timeoutSeconds`; at the time
// limit, or once the child has exited, its whole group is killed and so is
// every process it left behind.
Outcome runIsolated(const Check& check, const std::filesystem::path& path, std::uint64_t seed,
                    double timeoutSeconds);

// Runs `check` in this process, for a debugger: no isolation, no limit.
Outcome runInProcess(const Check& check, const std::filesystem::path& path, std::uint64_t seed);

// The seed a check's random source starts from: the run's seed mixed with
// the check's name, so --only leaves every check's inputs unchanged.
std::uint64_t checkSeed(std::uint64_t runSeed, const std::string& name);

}  // namespace zelk::validate
