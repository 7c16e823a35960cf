// A stand-in module whose descriptor is broken in one way, chosen at build
// time, for the host layer's refusals. With no FAKE_* switch it is a
// correct two-parameter module that does nothing.
#include <cstdint>

#include "host/contract.h"
#include "plugin/export.h"

namespace {

using namespace zelk;

std::int32_t ok(DSPState*) noexcept { return 0; }
std::int32_t read(DSPState*, const float*, float*, std::uint32_t, std::int32_t, std::int32_t) noexcept {
    return 0;
}
std::int32_t setParameter(DSPState*, std::int32_t, float) noexcept { return 0; }
std::int32_t getParameter(DSPState*, std::int32_t, float*, char*) noexcept { return 0; }
std::int32_t memoryUsed(DSPState*, UsageTally*) noexcept { return 0; }

constexpr DSPParameterDesc kParameters[] = {
    {10.0f, 22000.0f, 5000.0f, "Cutoff freq", "hz", "first"},
    {0.1f, 10.0f, 0.7f, "Cutoff q", "", "second"},
};

DSPDescriptionEx gDescription;

DSPDescriptionEx* build() noexcept {
    gDescription = {};
    gDescription.create = ok;
    gDescription.reset = ok;
    gDescription.read = read;
    gDescription.parameterCount = 2;
    gDescription.parameters = kParameters;
    gDescription.setParameter = setParameter;
    gDescription.getParameter = getParameter;
    gDescription.getMemoryUsed = memoryUsed;
    gDescription.unitSize = sizeof(HostUnit);
#if defined(FAKE_NULL_READ)
    gDescription.read = nullptr;
#elif defined(FAKE_SMALL_UNIT)
    gDescription.unitSize = sizeof(HostUnit) - 1;
#endif
    return &gDescription;
}

}  // namespace

#if defined(FAKE_NO_EXPORT)
ZELK_EXPORT DSPDescriptionEx* SomethingElse() { return build(); }
#else
ZELK_EXPORT DSPDescriptionEx* ZELKGetDSPDescriptionEx() { return build(); }
#endif
