// A module that shows what its host did: each block writes, in alternate
// samples, how many set-parameter calls the unit has had and the last value
// set, and fails when that value is -1. The bridge tests bundle it to see
// when a bridge passes a control on and what it does with a failed block.
#include <cstdint>

#include "host/contract.h"
#include "plugin/export.h"
#include "tests/support/stand_in_descriptor.h"

namespace {

using namespace zelk;

// The unit: the host's part, then the tally.
struct CountingUnit {
    HostUnit host;
    std::int32_t calls;
    float last;
};

CountingUnit* unitOf(DSPState* state) noexcept {
    return reinterpret_cast<CountingUnit*>(UnitFromState(state));
}

std::int32_t create(DSPState* state) noexcept {
    unitOf(state)->calls = 0;
    unitOf(state)->last = 0.0f;
    return 0;
}
std::int32_t read(DSPState* state, const float* in, float* out, std::uint32_t length,
                  std::int32_t channels, std::int32_t) noexcept {
    if (in == nullptr) return 0;
    const CountingUnit* unit = unitOf(state);
    const std::uint32_t n = length * static_cast<std::uint32_t>(channels);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = (i % 2 == 0) ? static_cast<float>(unit->calls) : unit->last;
    // At the bottom of the range the block reports failure.
    return unit->last == -1.0f ? -1 : 0;
}
std::int32_t setParameter(DSPState* state, std::int32_t, float value) noexcept {
    unitOf(state)->calls += 1;
    unitOf(state)->last = value;
    return 0;
}
std::int32_t getParameter(DSPState* state, std::int32_t, float* value, char* text) noexcept {
    *value = unitOf(state)->last;
    text[0] = '\0';
    return 0;
}

constexpr DSPParameterDesc kParameters[] = {{-1.0f, 1.0f, 0.0f, "Level", "", "what was set"}};

DSPDescriptionEx gDescription;

}  // namespace

ZELK_EXPORT DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
    gDescription = test::describe({.name = "Counting",
                                   .create = create,
                                   .read = read,
                                   .setParameter = setParameter,
                                   .getParameter = getParameter,
                                   .parameters = kParameters,
                                   .unitSize = sizeof(CountingUnit)});
    return &gDescription;
}
