// Stand-in modules that a user might point `zelk-host bundle` at, one per
// compile definition: each block averages every sample with the one before
// it in its channel, times the first parameter, plus the second if any.
//   ZELK_HOSTILE_UNSAFE       reads the previous frame from the input buffer
//                             after writing the output: wrong in place
//   ZELK_HOSTILE_NO_CREATE    create fails
//   ZELK_HOSTILE_STEREO_ONLY  a block on anything but 2 channels fails
//   ZELK_HOSTILE_NAMED        a UTF-8 name and three parameters whose
//                             names and descriptions hold UTF-8, control
//                             characters and invalid bytes
//   ZELK_HOSTILE_SHIFTY       every call of the entry point gives a
//                             different parameter range
//   ZELK_HOSTILE_DELAY        instead a 600-frame delay (times the first
//                             parameter) that writes its output, then
//                             keeps the block's input as history: wrong in
//                             place only across blocks
//   ZELK_HOSTILE_CRASH        a block crashes (SIGSEGV)
//   ZELK_HOSTILE_HANG         a block never returns
#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "host/contract.h"
#include "plugin/export.h"
#include "tests/support/stand_in_descriptor.h"

namespace {

using namespace zelk;

constexpr std::uint32_t kDelay = 600;

struct AveragingUnit {
    HostUnit host;
    float previous[16];
    float parameter[3];
    float history[kDelay * 16];  // ZELK_HOSTILE_DELAY: the last kDelay input frames
};

AveragingUnit* unitOf(DSPState* state) noexcept { return reinterpret_cast<AveragingUnit*>(UnitFromState(state)); }

std::int32_t create(DSPState* state) noexcept {
#ifdef ZELK_HOSTILE_NO_CREATE
    (void)state;
    return -1;
#else
    AveragingUnit* unit = unitOf(state);
    for (float& p : unit->previous) p = 0.0f;
    for (float& h : unit->history) h = 0.0f;
    unit->parameter[0] = 1.0f;
    unit->parameter[1] = 0.0f;
    unit->parameter[2] = 0.0f;
    return 0;
#endif
}

std::int32_t reset(DSPState* state) noexcept {
    for (float& p : unitOf(state)->previous) p = 0.0f;
    for (float& h : unitOf(state)->history) h = 0.0f;
    return 0;
}

std::int32_t read(DSPState* state, const float* in, float* out, std::uint32_t length, std::int32_t channels,
                  std::int32_t) noexcept {
#ifdef ZELK_HOSTILE_STEREO_ONLY
    if (channels != 2) return -1;
#endif
    if (in == nullptr || channels < 1 || channels > 16) return 0;
    AveragingUnit* unit = unitOf(state);
    const auto ch = static_cast<std::uint32_t>(channels);
#if defined(ZELK_HOSTILE_CRASH)
    if (length > 0) raise(SIGSEGV);
#elif defined(ZELK_HOSTILE_HANG)
    for (;;) pause();
#elif defined(ZELK_HOSTILE_DELAY)
    // Output first: frame f is input frame f - kDelay, from the history
    // while that lies before the block.
    for (std::uint32_t f = 0; f < length; ++f) {
        for (std::uint32_t c = 0; c < ch; ++c) {
            const float x = f >= kDelay ? in[(f - kDelay) * ch + c] : unit->history[(kDelay - f - 1) * 16 + c];
            out[f * ch + c] = x * unit->parameter[0];
        }
    }
    // Then the history from the input, newest first (in place, the input
    // is gone by now).
    for (std::uint32_t k = kDelay; k-- > 0;) {
        for (std::uint32_t c = 0; c < ch; ++c) {
            float& h = unit->history[k * 16 + c];
            h = k < length ? in[(length - 1 - k) * ch + c] : unit->history[(k - length) * 16 + c];
        }
    }
    return 0;
#endif
    for (std::uint32_t f = 0; f < length; ++f) {
        for (std::uint32_t c = 0; c < ch; ++c) {
            const float x = in[f * ch + c];
#ifdef ZELK_HOSTILE_UNSAFE
            const float before = f == 0 ? unit->previous[c] : in[(f - 1) * ch + c];
#else
            const float before = unit->previous[c];
            unit->previous[c] = x;
#endif
            out[f * ch + c] = 0.5f * (x + before) * unit->parameter[0] + unit->parameter[1];
        }
    }
#ifdef ZELK_HOSTILE_UNSAFE
    // In place, this is the output of the last frame, not its input.
    if (length > 0) {
        for (std::uint32_t c = 0; c < ch; ++c) unit->previous[c] = in[(length - 1) * ch + c];
    }
#endif
    return 0;
}

std::int32_t setParameter(DSPState* state, std::int32_t index, float value) noexcept {
    if (index >= 0 && index < 3) unitOf(state)->parameter[index] = value;
    return 0;
}

std::int32_t getParameter(DSPState* state, std::int32_t index, float* value, char* text) noexcept {
    *value = index >= 0 && index < 3 ? unitOf(state)->parameter[index] : 0.0f;
    text[0] = '\0';
    return 0;
}

#ifdef ZELK_HOSTILE_NAMED
constexpr const char* kName = "Tiefpa\xc3\x9f F\xc3\xaflter\x1b[31m";
constexpr DSPParameterDesc kParameters[] = {
    {0.1f, 2.0f, 1.0f, "Ga\xc3\xafn", "dB\n", "gain \"quoted\" \\ with a\r\nnew line"},
    {-1.0f, 1.0f, 0.0f, "Bias\t\xff", "", "invalid \xc0\xaf bytes \xed\xa0\x80 and \xc2\x85 C1"},
    {0.0f, 1.0f, 0.5f, "Unused", "%", nullptr},
};
#else
constexpr const char* kName = "Averaging";
DSPParameterDesc kParameters[] = {{0.1f, 2.0f, 1.0f, "Gain", "", "how loud"}};
#endif

DSPDescriptionEx gDescription;

}  // namespace

ZELK_EXPORT DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
#ifdef ZELK_HOSTILE_SHIFTY
    kParameters[0].maxValue += 1.0f;
#endif
    gDescription = test::describe({.name = kName,
                                   .create = create,
                                   .reset = reset,
                                   .read = read,
                                   .setParameter = setParameter,
                                   .getParameter = getParameter,
                                   .parameters = kParameters,
                                   .unitSize = sizeof(AveragingUnit)});
    return &gDescription;
}
