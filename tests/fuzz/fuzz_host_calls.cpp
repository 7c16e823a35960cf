// libFuzzer target: the input becomes a sequence of host calls on a few
// units of the built module, each checked against the scalar model bit
// for bit, on buffers with guard zones. Any difference aborts the run.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hostlib/host.h"
#include "support/reference_model.h"

namespace {

using zelk::test::bitsOf;

// The first argument after the condition must be a string literal, since it is joined to the
// prefix at compile time. The do-while makes the macro one statement, so it can stand under an if
// without braces. The abort is what libFuzzer reports as a crash, keeping the input.
#define REQUIRE(cond, ...)                                          \
    do {                                                            \
        if (!(cond)) {                                              \
            std::fprintf(stderr, "fuzz_host_calls: " __VA_ARGS__); \
            std::fprintf(stderr, "\n");                             \
            std::abort();                                           \
        }                                                           \
    } while (0)

// Counted in floats, on each side of the samples.
constexpr std::size_t kGuard = 16;
// As a float this is a signalling NaN. Arithmetic on it gives a quiet NaN with other bits, so
// finding this exact pattern means that the place was not written.
constexpr std::uint32_t kSentinel = 0x7FA5A5A5u;
// Several units of one module take turns, so state leaking from one to another shows up as a
// difference from its model.
constexpr int kUnits = 3;

const std::shared_ptr<zelk::host::Module>& module() {
    // Loaded on the first call and kept for the whole run, across inputs.
    static const auto loaded = zelk::host::Module::load(ZELK_FUZZ_MODULE);
    return loaded;
}

// The module-wide offset as the model follows it, found once.
float& offset() {
    // Like the module, the value outlives a single input. The probe unit is gone once the lambda
    // returns.
    static float value = [] {
        auto probe = zelk::host::makeUnit(module(), {48000, 0xFFFF});
        return zelk::test::probeDenormalOffset(*probe);
    }();
    return value;
}

float sentinel() {
    float f;
    // Copies the bits; a conversion would give the number 0x7FA5A5A5 instead of the pattern.
    std::memcpy(&f, &kSentinel, sizeof f);
    return f;
}

// Stricter than == for zeros, as 0.0f and -0.0f differ in their bits, and looser for NaNs, whose
// payloads may differ.
bool same(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

// The two must stay in step: whatever changes the unit's state has to be repeated on its model, or
// later comparisons fail.
struct Slot {
    std::unique_ptr<zelk::host::Unit> unit;
    std::unique_ptr<zelk::test::ReferenceLowpass> model;
};

// Once the input is used up, the provider returns the lowest value of a range, so this takes case
// 0 with zero bits and gives 0.0f.
float anyFloat(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: {  // any bit pattern: NaNs, infinities, subnormals
            const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        case 1: return in.ConsumeFloatingPointInRange(10.0f, 22000.0f);
        case 2: {
            // 21999.998f is the float just below 22000.0f, so both sides of that value are tried.
            constexpr float special[] = {0.0f, -0.0f, 22000.0f, 21999.998f, 15278.875f, 1e-30f,
                                         INFINITY, -INFINITY, NAN, 5000.0f, -1.0f, 3.4e38f};
            return special[in.ConsumeIntegralInRange<std::size_t>(0, std::size(special) - 1)];
        }
        default: return in.ConsumeFloatingPoint<float>();
    }
}

std::int32_t anyRate(FuzzedDataProvider& in) {
    constexpr std::int32_t rates[] = {8000, 22050, 44100, 48000, 69115, 96000, 192000};
    if (in.ConsumeBool()) return rates[in.ConsumeIntegralInRange<std::size_t>(0, std::size(rates) - 1)];
    return in.ConsumeIntegralInRange<std::int32_t>(1, 400000);
}

// Also used in mid-run to replace a unit. Both halves are renewed together with the same rate, so
// neither keeps old history or an old cutoff.
void create(Slot& slot, FuzzedDataProvider& in) {
    const std::int32_t rate = anyRate(in);
    slot.unit = zelk::host::makeUnit(module(), {rate, 0xFFFF});
    slot.model = std::make_unique<zelk::test::ReferenceLowpass>(rate);
}

void block(Slot& slot, FuzzedDataProvider& in) {
    // Half the blocks have at most 16 frames, to favour the short lengths. Zero is allowed: then
    // there are no samples and the two guard zones touch. Each draw has its own statement because
    // their order decides how a saved input is decoded.
    const std::uint32_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 16)
                                                  : in.ConsumeIntegralInRange<std::uint32_t>(0, 3000);
    const int channels = in.ConsumeIntegralInRange(1, 32);
    const auto mask = in.ConsumeIntegral<std::uint16_t>();
    const bool inPlace = in.ConsumeBool();
    const bool nullInput = in.ConsumeIntegralInRange(0, 15) == 0;
    const std::size_t samples = std::size_t(length) * std::size_t(channels);

    std::vector<float> source(samples);
    // 0 is silence, 1 takes each sample from the input, 2 is a sine at full level and 3 the same
    // sine scaled by 1e-30.
    const int signal = in.ConsumeIntegralInRange(0, 3);
    for (std::size_t i = 0; i < samples; ++i) {
        if (signal == 0) source[i] = 0.0f;
        else if (signal == 1) source[i] = anyFloat(in);
        else source[i] = std::sin(0.01f * static_cast<float>(i)) * (signal == 2 ? 1.0f : 1e-30f);
    }

    // Layout: 16 sentinels, the samples, 16 sentinels.
    std::vector<float> input(samples + 2 * kGuard, sentinel());
    std::vector<float> output(samples + 2 * kGuard, sentinel());
    std::copy(source.begin(), source.end(), input.begin() + kGuard);
    float* inPtr = input.data() + kGuard;
    float* outPtr = inPlace ? inPtr : output.data() + kGuard;

    slot.unit->setChannelMask(mask);
    slot.unit->read(nullInput ? nullptr : inPtr, outPtr, length, channels);

    // Starts as the output buffer does, so samples the model leaves alone must be left alone by
    // the unit. In place, that buffer already holds the source, which matters when the input
    // pointer is null and nothing has to replace it.
    std::vector<float> want(samples, sentinel());
    if (inPlace && nullInput) want = source;
    // The model reads source and not input, which an in-place call has already overwritten.
    slot.model->read(nullInput ? nullptr : source.data(), want.data(), length, channels, mask,
                     offset());

    for (const auto* buffer : {&input, &output}) {
        for (std::size_t g = 0; g < kGuard; ++g) {
            REQUIRE(bitsOf((*buffer)[g]) == kSentinel && bitsOf((*buffer)[kGuard + samples + g]) == kSentinel,
                    "write outside the block (%u frames x %d channels)", length, channels);
        }
    }
    for (std::size_t i = 0; i < samples; ++i) {
        // The second half is needed because same() accepts any two NaNs: an unwritten sample,
        // still the sentinel, would otherwise pass where the model gives a NaN.
        REQUIRE(same(outPtr[i], want[i]) && (bitsOf(outPtr[i]) == kSentinel) == (bitsOf(want[i]) == kSentinel),
                "sample %zu (frame %zu channel %zu) is %08x, the model gives %08x "
                "(%u frames x %d channels, mask 0x%04x, %s)",
                i, i / channels, i % channels, bitsOf(outPtr[i]), bitsOf(want[i]), length, channels,
                mask, inPlace ? "in place" : "out of place");
        // Compared by bits, since the input may hold NaNs, which are unequal to themselves.
        if (!inPlace) REQUIRE(bitsOf(inPtr[i]) == bitsOf(source[i]), "input sample %zu changed", i);
    }
}

void getParameter(Slot& slot, FuzzedDataProvider& in) {
    const std::int32_t index = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::int32_t>();
    // Three equal parts: the middle one goes to the call, and the outer two must keep their 0x5A
    // fill.
    char text[3 * zelk::kParameterTextCapacity];
    std::memset(text, 0x5A, sizeof text);
    char* hostText = text + zelk::kParameterTextCapacity;
    float value = sentinel();
    const std::int32_t r = slot.unit->descriptor().getParameter(slot.unit->state(), index, &value, hostText);
    REQUIRE(r == 0, "get-parameter returned %d", r);
    for (std::size_t b = 0; b < zelk::kParameterTextCapacity; ++b) {
        REQUIRE(text[b] == 0x5A && text[b + 2 * zelk::kParameterTextCapacity] == 0x5A,
                "get-parameter wrote outside the text buffer");
    }
    // An index other than 0 still returns 0 but must leave both the value and the text untouched.
    if (index != 0) {
        REQUIRE(bitsOf(value) == kSentinel, "get-parameter %d wrote a value", index);
        for (std::size_t b = 0; b < zelk::kParameterTextCapacity; ++b) {
            REQUIRE(hostText[b] == 0x5A, "get-parameter %d wrote text", index);
        }
        return;
    }
    const float want = slot.model->targetCutoff;
    // By bits and not with same(): even a NaN must read back with the payload it was set with.
    REQUIRE(bitsOf(value) == bitsOf(want), "cutoff reads %08x, was set to %08x", bitsOf(value), bitsOf(want));
    char wantText[zelk::kParameterTextCapacity];
    // snprintf cuts the text to the capacity less one and terminates it, so a value too long for
    // the buffer must be cut at the same place by the unit.
    std::snprintf(wantText, sizeof wantText, "%.02f", static_cast<double>(want));
    // Must come before strcmp, which would run past the buffer if there were no terminator.
    REQUIRE(std::memchr(hostText, '\0', zelk::kParameterTextCapacity) != nullptr, "text not terminated");
    REQUIRE(std::strcmp(hostText, wantText) == 0, "text '%s', want '%s'", hostText, wantText);
}

void memoryUsed(Slot& slot, FuzzedDataProvider& in) {
    if (in.ConsumeBool()) {
        REQUIRE(slot.unit->getMemoryUsed(nullptr) == 0, "memory usage with no tally failed");
        return;
    }
    zelk::UsageTally tally{};
    // Arbitrary starting counts show that the call adds to the tally and doesn't overwrite it.
    for (auto& c : tally.counters) c = in.ConsumeIntegral<std::uint32_t>();
    const zelk::UsageTally before = tally;
    REQUIRE(slot.unit->getMemoryUsed(&tally) == 0, "memory usage failed");
    for (std::size_t c = 0; c < zelk::CategoryCount; ++c) {
        // Only the effect units' counter grows, by 616. The sum wraps as unsigned: from 0xFFFFFFFF
        // it becomes 615.
        const std::uint32_t want = before.counters[c] + (c == zelk::CategoryEffectUnits ? 616u : 0u);
        REQUIRE(tally.counters[c] == want, "counter %zu is %u, want %u", c, tally.counters[c], want);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Slot slots[kUnits];
    // Every slot is filled before the first step, so no step meets an empty one. An empty input
    // still creates the three units.
    for (Slot& slot : slots) create(slot, in);
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        Slot& slot = slots[in.ConsumeIntegralInRange(0, kUnits - 1)];
        // 5 and 6 fall to the default, so audio blocks get two of the seven choices.
        switch (in.ConsumeIntegralInRange(0, 6)) {
            case 0: create(slot, in); break;
            case 1: {
                const std::int32_t index = in.ConsumeIntegralInRange(0, 3) == 0
                                               ? in.ConsumeIntegral<std::int32_t>() : 0;
                const float value = anyFloat(in);
                // Setting an unknown index must also return 0. The model is left alone then, so a
                // cutoff changed by mistake shows in a later step.
                REQUIRE(slot.unit->setParameter(index, value) == 0, "set-parameter failed");
                if (index == 0) slot.model->targetCutoff = value;
                break;
            }
            case 2: getParameter(slot, in); break;
            case 3:
                REQUIRE(slot.unit->reset() == 0, "reset failed");
                // Only the history is cleared. The target cutoff stays, so the unit must keep its
                // setting through a reset.
                for (auto& h : slot.model->history) h = {0.0f, 0.0f};
                break;
            case 4: memoryUsed(slot, in); break;
            default: block(slot, in); break;
        }
    }
    return 0;
}
