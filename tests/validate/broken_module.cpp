// A module with one deliberate fault, chosen by ZELK_FAULT at build time,
// wrapped around the lowpass effect's own callbacks: the validator must
// fail it on that fault's check and on no other.
#include <cstdlib>
#include <cstring>

#include "host/contract.h"
#include "lowpass/callbacks.h"
#include "lowpass/unit.h"
#include "plugin/export.h"
#include "plugin/parameters.h"

#define FAULT_OVERRUN 1      // writes one sample past the block
#define FAULT_ALLOCATES 2    // allocates in the block callback
#define FAULT_IGNORES_MASK 3 // filters every channel whatever the mask
#define FAULT_ZERO_CRASH 4   // crashes on a zero-length block
#define FAULT_IN_PLACE 5     // in place differs from out of place
#define FAULT_STARTUP 6      // runs code of its own when loaded

#ifndef ZELK_FAULT
#error "ZELK_FAULT names the fault to build"
#endif

namespace {

std::int32_t BrokenRead(zelk::DSPState* state, const float* in, float* out, std::uint32_t length,
                        std::int32_t inChannels, std::int32_t outChannels) noexcept {
#if ZELK_FAULT == FAULT_ZERO_CRASH
    if (length == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
#elif ZELK_FAULT == FAULT_ALLOCATES
    void* volatile scratch = std::malloc(64);
    std::free(scratch);
#elif ZELK_FAULT == FAULT_IGNORES_MASK
    const std::uint16_t mask = state->channelMask;
    state->channelMask = 0xFFFF;
    const std::int32_t r = LowpassRead(state, in, out, length, inChannels, outChannels);
    state->channelMask = mask;
    return r;
#endif
    const std::int32_t result = LowpassRead(state, in, out, length, inChannels, outChannels);
#if ZELK_FAULT == FAULT_OVERRUN
    if (in != nullptr && length > 0) out[std::size_t(length) * std::size_t(inChannels)] = 0.0f;
#elif ZELK_FAULT == FAULT_IN_PLACE
    if (in == out && length > 0) out[0] = out[0] * 0.5f + 0.25f;
#endif
    return result;
}

zelk::DSPDescriptionEx gDescription;

#if ZELK_FAULT == FAULT_STARTUP
volatile int gLoaded = 0;
__attribute__((constructor)) void OnLoad() { gLoaded = 1; }
#endif

}  // namespace

ZELK_EXPORT zelk::DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
    std::memset(&gDescription, 0, sizeof gDescription);
    std::strcpy(gDescription.name, "Broken Lowpass");
    gDescription.version = 1;
    gDescription.create = LowpassCreate;
    gDescription.reset = LowpassReset;
    gDescription.read = BrokenRead;
    gDescription.parameterCount = zelk::plugin::kParameterCount;
    gDescription.parameters = zelk::plugin::kParameters;
    gDescription.setParameter = LowpassSetParameter;
    gDescription.getParameter = LowpassGetParameter;
    gDescription.unitSize = static_cast<std::int32_t>(sizeof(zelk::lowpass::LowpassSimpleUnit));
    gDescription.getMemoryUsed = LowpassGetMemoryUsed;
    return &gDescription;
}
