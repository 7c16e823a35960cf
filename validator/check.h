// The validator library: named checks for any module, the runner that
// gives each check a process of its own (runner.h), the ELF reader that
// looks at the file before it is loaded (elf_reader.h) and the real-time
// guard around the block callback (realtime_guard.h). It uses the host
// library (hostlib/), libelf and libseccomp; the tool's `validate` command
// only parses its options and reports.
//
// The checks: each is a named function that runs in a child process of its
// own and either returns (passed) or throws CheckFailure with a one-line
// reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostlib/host.h"

namespace zelk::validate {

class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a check is given: the module's path, the module loaded through the
// host layer, and a random source seeded for this check alone.
class Context {
public:
    Context(std::filesystem::path path, std::uint64_t seed);

    const std::filesystem::path& path() const { return path_; }
    // The module, loaded on first use; a load failure fails the check.
    std::shared_ptr<host::Module> module();
    // The module if it has been loaded, else null.
    std::shared_ptr<host::Module> loaded() const { return module_; }
    const DSPDescriptionEx& descriptor() { return module()->descriptor(); }
    std::mt19937_64& rng() { return rng_; }

    // A created unit; a failing create fails the check.
    std::unique_ptr<host::Unit> unit(std::int32_t rate = 48000, std::uint16_t mask = 0xFFFF);

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    float uniform(float lo, float hi);
    std::vector<float> noise(std::size_t count, float amplitude = 1.0f);

private:
    std::filesystem::path path_;
    std::shared_ptr<host::Module> module_;
    std::mt19937_64 rng_;
};

using CheckFn = void (*)(Context&);

struct Check {
    const char* name;
    const char* summary;
    CheckFn run;
};

// Every check, in the order they run.
const std::vector<Check>& allChecks();

// Throws CheckFailure with printf-style text.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A float buffer with guard zones before and after it, all filled with a
// sentinel pattern that no module computes, so reads show what was
// written and what was not.
class GuardedBuffer {
public:
    static constexpr std::size_t kGuard = 64;
    static constexpr std::uint32_t kSentinelBits = 0x7FA5A5A5u;  // a quiet NaN

    explicit GuardedBuffer(std::size_t size);
    GuardedBuffer(const std::vector<float>& contents);

    float* data() { return storage_.data() + kGuard; }
    const float* data() const { return storage_.data() + kGuard; }
    std::size_t size() const { return size_; }
    float& operator[](std::size_t i) { return data()[i]; }
    float operator[](std::size_t i) const { return data()[i]; }
    std::vector<float> contents() const { return {data(), data() + size_}; }

    void fillSentinel();
    // Index, relative to data(), of the first guard sample changed
    // (negative before the buffer), or 0 with `intact` set.
    bool guardsIntact(std::ptrdiff_t* where = nullptr) const;
    // The first sample still holding the sentinel, or size() if none.
    std::size_t firstUnwritten() const;

private:
    std::vector<float> storage_;
    std::size_t size_;
};

bool isSentinel(float value);
std::uint32_t bitsOf(float value);
// Equal bits, both NaN, or within the denormal offset's reach (1e-15).
bool close(float a, float b);

// Output rates the checks choose among.
const std::vector<std::int32_t>& sampleRates();

// The callbacks, called on a unit: a non-zero result fails the check,
// naming the call, its arguments and the value.
void callRead(host::Unit& unit, const float* in, float* out, std::uint32_t length,
              std::int32_t channels);
void setParameter(host::Unit& unit, std::int32_t index, float value);
host::ParameterReading getParameter(host::Unit& unit, std::int32_t index);
void checkedReset(host::Unit& unit);

// The block callback, called directly, for threads that must not throw.
std::int32_t rawRead(host::Unit& unit, const float* in, float* out, std::uint32_t length,
                     std::int32_t channels);

// Every parameter set to a random in-range value (or its default).
void randomParameters(Context& context, host::Unit& unit);

// Random mask of 16 bits.
std::uint16_t randomMask(Context& context);

std::string describeBlock(std::uint32_t length, int channels, std::uint16_t mask,
                          std::int32_t rate);

}  // namespace zelk::validate
