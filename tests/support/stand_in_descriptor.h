// The descriptor of a test's stand-in module, from what the stand-in is
// about: its name, the callbacks it gives, its parameter table and unit
// size. Every other field is zero, and a callback it does not give is one
// that does nothing (writes nothing) and succeeds.
//
// A stand-in rebuilds its module-wide descriptor on every call:
//
//     DSPDescriptionEx gDescription;
//     ZELK_EXPORT DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
//         gDescription = zelk::test::describe({.name = "Barrier", .read = read});
//         return &gDescription;
//     }
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/contract.h"

namespace zelk::test {

inline std::int32_t succeed(DSPState*) noexcept { return kResultOk; }
inline std::int32_t readNothing(DSPState*, const float*, float*, std::uint32_t, std::int32_t,
                                std::int32_t) noexcept {
    return kResultOk;
}
inline std::int32_t setNothing(DSPState*, std::int32_t, float) noexcept { return kResultOk; }
inline std::int32_t getNothing(DSPState*, std::int32_t, float*, char*) noexcept { return kResultOk; }
inline std::int32_t useNoMemory(DSPState*, UsageTally*) noexcept { return kResultOk; }

// A parameter table and its length, taken from the array itself.
struct ParameterTable {
    constexpr ParameterTable() = default;
    template <std::size_t N>
    constexpr ParameterTable(const DSPParameterDesc (&table)[N]) noexcept  // implicit: `.parameters = kTable`
        : rows(table), count(static_cast<std::int32_t>(N)) {}

    const DSPParameterDesc* rows = nullptr;
    std::int32_t count = 0;
};

struct StandIn {
    const char* name = "";
    DSPCreateCallback create = succeed;
    DSPResetCallback reset = succeed;
    DSPReadCallback read = readNothing;
    DSPSetParameterCallback setParameter = setNothing;
    DSPGetParameterCallback getParameter = getNothing;
    DSPGetMemoryUsedCallback getMemoryUsed = useNoMemory;
    ParameterTable parameters = {};
    std::size_t unitSize = sizeof(HostUnit);
};

constexpr DSPDescriptionEx describe(const StandIn& s) noexcept {
    DSPDescriptionEx d{};
    for (std::size_t i = 0; s.name[i] != '\0' && i + 1 < sizeof d.name; ++i) d.name[i] = s.name[i];
    d.create = s.create;
    d.reset = s.reset;
    d.read = s.read;
    d.parameterCount = s.parameters.count;
    d.parameters = s.parameters.rows;
    d.setParameter = s.setParameter;
    d.getParameter = s.getParameter;
    d.unitSize = static_cast<std::int32_t>(s.unitSize);
    d.getMemoryUsed = s.getMemoryUsed;
    return d;
}

}  // namespace zelk::test
