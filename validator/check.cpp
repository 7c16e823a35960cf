/*
 * Gives checks their shared tools: a Context that loads the module and supplies seeded random
 * input, buffers that reveal stray or missing writes, and wrappers around the unit's calls. The
 * wrappers turn an unexpected result code into a CheckFailure through fail(), so a check can be
 * written as a straight run of calls. Random values come from the context's single generator, so
 * the seed and the order of draws together decide a check's input.
 */
#include "validator/check.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "text/counts.h"

namespace zelk::validate {

Context::Context(std::filesystem::path path, std::uint64_t seed)
    : path_(std::move(path)), rng_(seed) {}

// Loads on first use and keeps the module, so units made from one context share it. A load error
// becomes a CheckFailure, and since nothing is stored then, a later call tries again.
std::shared_ptr<host::Module> Context::module() {
    if (!module_) {
        try {
            module_ = host::Module::load(path_);
        } catch (const host::HostError& e) {
            throw CheckFailure(e.what());
        }
    }
    return module_;
}

std::unique_ptr<host::Unit> Context::unit(std::int32_t rate, std::uint16_t mask) {
    auto unit = std::make_unique<host::Unit>(module(), host::UnitOptions{rate, mask});
    const std::int32_t result = unit->create();
    // A unit is handed out only after create succeeded, so callers need not test for that.
    if (result != kResultOk) fail("create returned %d at %d Hz", result, rate);
    return unit;
}

float Context::uniform(float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng_);
}

std::vector<float> Context::noise(std::size_t count, float amplitude) {
    std::vector<float> v(count);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    // Each sample advances the shared generator, so changing count shifts the values of later
    // draws too.
    for (float& x : v) x = d(rng_);
    return v;
}

// Always throws. Text beyond 4095 characters is cut off, and va_end has to run before the throw
// leaves the function.
void fail(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw CheckFailure(text);
}

std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Compares bits because == would treat 0.0 and -0.0 as equal and would never match a NaN.
bool isSentinel(float value) { return bitsOf(value) == GuardedBuffer::kSentinelBits; }

bool close(float a, float b) {
    // Equal bits settle matching infinities, whose difference below would be NaN and compare
    // false.
    if (bitsOf(a) == bitsOf(b)) return true;
    // Two NaNs count as close even when their bits differ.
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::fabs(static_cast<double>(a) - static_cast<double>(b)) <= 1e-15;
}

// The payload sits between two guard zones of kGuard floats, so its element 0 is storage_[kGuard].
GuardedBuffer::GuardedBuffer(std::size_t size) : storage_(size + 2 * kGuard), size_(size) {
    fillSentinel();
}

GuardedBuffer::GuardedBuffer(const std::vector<float>& contents) : GuardedBuffer(contents.size()) {
    // Overwrites only the payload; the guards keep the sentinel set by the delegated constructor.
    std::copy(contents.begin(), contents.end(), data());
}

void GuardedBuffer::fillSentinel() {
    float sentinel;
    std::memcpy(&sentinel, &kSentinelBits, sizeof sentinel);
    // The payload is filled as well as the guards, which is what lets firstUnwritten() spot
    // samples nobody wrote.
    std::fill(storage_.begin(), storage_.end(), sentinel);
}

// Searches outwards from the payload on both sides at once, so the damage nearest to it is
// reported, the front side first on a tie. Positions are relative to the payload: -1 is the float
// just before it, and with a size of 64 the third float behind it is 66. `where` may be null and
// is left unset when the guards are whole.
bool GuardedBuffer::guardsIntact(std::ptrdiff_t* where) const {
    for (std::size_t i = 0; i < kGuard; ++i) {
        if (!isSentinel(storage_[kGuard - 1 - i])) {
            if (where) *where = -static_cast<std::ptrdiff_t>(i) - 1;
            return false;
        }
        if (!isSentinel(storage_[kGuard + size_ + i])) {
            if (where) *where = static_cast<std::ptrdiff_t>(size_ + i);
            return false;
        }
    }
    return true;
}

// Returns size_ when nothing is left unwritten. A sample written with exactly the sentinel's bits
// counts as unwritten.
std::size_t GuardedBuffer::firstUnwritten() const {
    for (std::size_t i = 0; i < size_; ++i) {
        if (isSentinel(data()[i])) return i;
    }
    return size_;
}

const std::vector<std::int32_t>& sampleRates() {
    static const std::vector<std::int32_t> rates = {8000,  11025, 16000, 22050, 32000, 44100,
                                                    48000, 88200, 96000, 176400, 192000};
    return rates;
}

// Hands back the result code unjudged, for callers that want to examine it; callRead() fails on
// anything but success. The one channel count serves for both input and output.
std::int32_t rawRead(host::Unit& unit, const float* in, float* out, std::uint32_t length,
                     std::int32_t channels) {
    return unit.descriptor().read(unit.state(), in, out, length, channels, channels);
}

void callRead(host::Unit& unit, const float* in, float* out, std::uint32_t length,
              std::int32_t channels) {
    const std::int32_t r = rawRead(unit, in, out, length, channels);
    if (r != kResultOk) {
        // Null is tested before in-place, so a call with both pointers null is described as null
        // input.
        fail("read(%s input, %s, %s in and out) returned %d", in == nullptr ? "null" : in == out ? "in-place" : "separate",
             text::counted(length, "frame").c_str(), text::counted(channels, "channel").c_str(), r);
    }
}

void setParameter(host::Unit& unit, std::int32_t index, float value) {
    if (const std::int32_t r = unit.setParameter(index, value); r != kResultOk) {
        // Nine significant digits are enough to identify any float exactly, so the failing value
        // can be reproduced.
        fail("set-parameter(%d, %.9g) returned %d", index, static_cast<double>(value), r);
    }
}

host::ParameterReading getParameter(host::Unit& unit, std::int32_t index) {
    const host::ParameterReading reading = unit.getParameter(index);
    if (reading.result != kResultOk) fail("get-parameter(%d) returned %d", index, reading.result);
    return reading;
}

void checkedReset(host::Unit& unit) {
    if (const std::int32_t r = unit.reset(); r != kResultOk) fail("reset returned %d", r);
}

void randomParameters(Context& context, host::Unit& unit) {
    const DSPDescriptionEx& d = unit.descriptor();
    // Going through the parameters in index order keeps the draws repeatable for a given seed.
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        const DSPParameterDesc& row = d.parameters[i];
        const float value = context.uniform(0, 3) == 0 ? row.defaultValue
                                                       : context.uniform(row.minValue, row.maxValue);
        setParameter(unit, i, value);
    }
}

std::uint16_t randomMask(Context& context) {
    switch (context.uniform(0, 3)) {
        case 0: return 0xFFFF;
        case 1: return 0;
        default: return static_cast<std::uint16_t>(context.uniform(0, 0xFFFF));
    }
}

std::string describeBlock(std::uint32_t length, int channels, std::uint16_t mask,
                          std::int32_t rate) {
    char text[128];
    // The temporary strings behind c_str() live until the end of this statement, long enough for
    // snprintf to copy them. The mask is padded to four digits, so 5 appears as 0x0005.
    std::snprintf(text, sizeof text, "%s x %s, mask 0x%04x, %d Hz", text::counted(length, "frame").c_str(),
                  text::counted(channels, "channel").c_str(), mask, rate);
    return text;
}

}  // namespace zelk::validate
