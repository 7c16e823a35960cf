// Thin trampolines: from the host's state pointer to the unit, then to the
// unit's operation.
#include "lowpass/callbacks.h"

#include "lowpass/unit.h"

using zelk::lowpass::LowpassSimpleUnit;

extern "C" {

// The unit is looked up from `state` on each call, so nothing is kept here between callbacks.
// Being noexcept, an escaping exception ends the process instead of unwinding into the host.
std::int32_t LowpassCreate(zelk::DSPState* state) noexcept {
    return LowpassSimpleUnit::fromState(state)->create();
}

std::int32_t LowpassReset(zelk::DSPState* state) noexcept {
    return LowpassSimpleUnit::fromState(state)->reset();
}

std::int32_t LowpassRead(zelk::DSPState* state, const float* in, float* out, std::uint32_t length,
                         std::int32_t inChannels, std::int32_t outChannels) noexcept {
    // A changed cutoff is picked up at the start of read, before any sample is processed, so one
    // block runs with one set of coefficients.
    return LowpassSimpleUnit::fromState(state)->read(in, out, length, inChannels, outChannels);
}

std::int32_t LowpassSetParameter(zelk::DSPState* state, std::int32_t index, float value) noexcept {
    return LowpassSimpleUnit::fromState(state)->setParameter(index, value);
}

// `value` and `text` are handed on as they are; this layer neither reads nor writes through them.
std::int32_t LowpassGetParameter(zelk::DSPState* state, std::int32_t index, float* value,
                                 char* text) noexcept {
    return LowpassSimpleUnit::fromState(state)->getParameter(index, value, text);
}

std::int32_t LowpassGetMemoryUsed(zelk::DSPState* state, zelk::UsageTally* tally) noexcept {
    return LowpassSimpleUnit::fromState(state)->getMemoryUsed(tally);
}

}  // extern "C"
