// Runs each check in a child process of its own, so a module that
// crashes or hangs fails that check and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "check.h"

namespace zelk::validate {

struct Outcome {
    bool passed = false;
    std::string reason;  // empty when passed
};

// Runs `check` on the module at `path` with the check's own seed, killing
// it after `timeoutSeconds`.
Outcome runIsolated(const Check& check, const std::filesystem::path& path, std::uint64_t seed,
                    double timeoutSeconds);

// The seed a check's random source starts from: the run's seed mixed with
// the check's name, so --only leaves every check's inputs unchanged.
std::uint64_t checkSeed(std::uint64_t runSeed, const std::string& name);

}  // namespace zelk::validate
