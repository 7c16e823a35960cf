// Records shared by a ZELK host and a DSP module, with their fixed byte
// layout. Everything in this header crosses the binary boundary: plain
// structs, plain C function pointers, no virtual tables.
#pragma once

#include <cstddef>
#include <cstdint>

// The records take the natural layout of the target from the same
// declarations: the offsets asserted below are those of the 64-bit targets
// (x86-64, AArch64) and, where pointers are 32 bits wide, of wasm32.
#if defined(__wasm32__)
#define ZELK_CONTRACT_WASM32 1
#else
#define ZELK_CONTRACT_WASM32 0
#endif

namespace zelk {

struct DSPState;
struct HostUnit;
struct UsageTally;

// Every callback returns a signed 32-bit result; 0 is success.
constexpr std::int32_t kResultOk = 0;

// Capacity, terminator included, of the text buffer a host hands to the
// get-parameter callback.
constexpr std::size_t kParameterTextCapacity = 32;

extern "C" {
using DSPCreateCallback = std::int32_t (*)(DSPState* state);
using DSPResetCallback = std::int32_t (*)(DSPState* state);
using DSPReadCallback = std::int32_t (*)(DSPState* state, const float* in, float* out,
                                         std::uint32_t length, std::int32_t inChannels,
                                         std::int32_t outChannels);
using DSPSetParameterCallback = std::int32_t (*)(DSPState* state, std::int32_t index,
                                                 float value);
using DSPGetParameterCallback = std::int32_t (*)(DSPState* state, std::int32_t index,
                                                 float* value, char* text);
using DSPGetMemoryUsedCallback = std::int32_t (*)(DSPState* state, UsageTally* tally);
using HostSetParameterFn = std::int32_t (*)(HostUnit* unit, std::int32_t index, float value);
using DSPGetDescriptionFn = struct DSPDescriptionEx* (*)();
}

// One row of a module's parameter table, 56 bytes (52 on 32-bit wasm32).
struct DSPParameterDesc {
    float minValue;
    float maxValue;
    float defaultValue;
    char name[16];
    char label[20];
    const char* description;
};
static_assert(offsetof(DSPParameterDesc, minValue) == 0);
static_assert(offsetof(DSPParameterDesc, maxValue) == 4);
static_assert(offsetof(DSPParameterDesc, defaultValue) == 8);
static_assert(offsetof(DSPParameterDesc, name) == 12);
static_assert(offsetof(DSPParameterDesc, label) == 28);
#if ZELK_CONTRACT_WASM32
static_assert(offsetof(DSPParameterDesc, description) == 48);
static_assert(sizeof(DSPParameterDesc) == 52);
#else
static_assert(offsetof(DSPParameterDesc, description) == 48);
static_assert(sizeof(DSPParameterDesc) == 56);
#endif

// The module's descriptor, 232 bytes (148 on wasm32). Fields named
// reserved* belong to the host engine and stay zero in this module; their
// names give their 64-bit offsets.
struct DSPDescriptionEx {
    char name[32];
    std::uint32_t version;
    std::uint32_t reserved36;
    DSPCreateCallback create;
    void* reserved48;
    DSPResetCallback reset;
    DSPReadCallback read;
    void* reserved72;
    std::int32_t parameterCount;
    std::uint32_t reserved84;
    const DSPParameterDesc* parameters;
    DSPSetParameterCallback setParameter;
    DSPGetParameterCallback getParameter;
    void* reserved112[6];
    std::uint32_t reserved160;
    std::int32_t effectKind;
    std::int32_t unitSize;
    std::int32_t field172;
    void* reserved176[5];
    DSPGetMemoryUsedCallback getMemoryUsed;
    void* reserved224;
};
static_assert(offsetof(DSPDescriptionEx, name) == 0);
static_assert(offsetof(DSPDescriptionEx, version) == 32);
#if ZELK_CONTRACT_WASM32
static_assert(offsetof(DSPDescriptionEx, create) == 40);
static_assert(offsetof(DSPDescriptionEx, reset) == 48);
static_assert(offsetof(DSPDescriptionEx, read) == 52);
static_assert(offsetof(DSPDescriptionEx, parameterCount) == 60);
static_assert(offsetof(DSPDescriptionEx, parameters) == 68);
static_assert(offsetof(DSPDescriptionEx, setParameter) == 72);
static_assert(offsetof(DSPDescriptionEx, getParameter) == 76);
static_assert(offsetof(DSPDescriptionEx, effectKind) == 108);
static_assert(offsetof(DSPDescriptionEx, unitSize) == 112);
static_assert(offsetof(DSPDescriptionEx, field172) == 116);
static_assert(offsetof(DSPDescriptionEx, getMemoryUsed) == 140);
static_assert(sizeof(DSPDescriptionEx) == 148);
#else
static_assert(offsetof(DSPDescriptionEx, create) == 40);
static_assert(offsetof(DSPDescriptionEx, reset) == 56);
static_assert(offsetof(DSPDescriptionEx, read) == 64);
static_assert(offsetof(DSPDescriptionEx, parameterCount) == 80);
static_assert(offsetof(DSPDescriptionEx, parameters) == 88);
static_assert(offsetof(DSPDescriptionEx, setParameter) == 96);
static_assert(offsetof(DSPDescriptionEx, getParameter) == 104);
static_assert(offsetof(DSPDescriptionEx, effectKind) == 164);
static_assert(offsetof(DSPDescriptionEx, unitSize) == 168);
static_assert(offsetof(DSPDescriptionEx, field172) == 172);
static_assert(offsetof(DSPDescriptionEx, getMemoryUsed) == 216);
static_assert(sizeof(DSPDescriptionEx) == 232);
#endif

// Per-unit state handed to every callback. Bytes 0-15 (0-7 on wasm32) are
// the host's.
struct DSPState {
    void* hostData[2];
    std::uint16_t channelMask;  // bit i set: interleaved channel i is filtered
    std::uint16_t reserved18[3];
};
#if ZELK_CONTRACT_WASM32
static_assert(offsetof(DSPState, channelMask) == 8);
static_assert(sizeof(DSPState) == 16);
#else
static_assert(offsetof(DSPState, channelMask) == 16);
static_assert(sizeof(DSPState) == 24);
#endif

// The host engine's system record; a module reads only the output rate.
struct HostSystem {
    std::byte reserved0[1832];
    std::int32_t outputRate;  // mixing rate in Hz
    std::uint32_t reserved1836;
};
static_assert(offsetof(HostSystem, outputRate) == 1832);
static_assert(sizeof(HostSystem) == 1840);

// Memory tally by category; modules add their unit sizes to
// CategoryEffectUnits with 32-bit wrap-around.
enum UsageCategory : std::size_t { CategoryEffectUnits = 14, CategoryCount = 32 };
struct UsageTally {
    std::uint32_t counters[CategoryCount];
};

// The host unit's table of operations. Entry 0 sets a parameter; a host
// passes the value on to the module's set-parameter callback.
struct HostUnitMethods {
    HostSetParameterFn setParameter;
};
static_assert(offsetof(HostUnitMethods, setParameter) == 0);

// The first 472 bytes (372 on wasm32) of every unit, filled by the host
// before the first callback. A module's unit record extends it.
struct HostUnit {
    const HostUnitMethods* methods;
    std::byte reserved8[32];
    HostSystem* system;
    std::byte reserved48[8];
    DSPState state;
    std::byte reserved80[88];
    DSPDescriptionEx descriptionCopy;
    std::byte reserved400[72];

    static HostUnit* fromState(DSPState* s) noexcept {
        return reinterpret_cast<HostUnit*>(reinterpret_cast<std::byte*>(s) -
                                           offsetof(HostUnit, state));
    }
};
static_assert(offsetof(HostUnit, methods) == 0);
#if ZELK_CONTRACT_WASM32
static_assert(offsetof(HostUnit, system) == 36);
static_assert(offsetof(HostUnit, state) == 48);
static_assert(offsetof(HostUnit, descriptionCopy) == 152);
static_assert(offsetof(HostUnit, descriptionCopy) + offsetof(DSPDescriptionEx, parameterCount) ==
              212);
static_assert(offsetof(HostUnit, descriptionCopy) + offsetof(DSPDescriptionEx, parameters) == 220);
static_assert(offsetof(HostUnit, descriptionCopy) + offsetof(DSPDescriptionEx, unitSize) == 264);
static_assert(sizeof(HostUnit) == 372);
#else
static_assert(offsetof(HostUnit, system) == 40);
static_assert(offsetof(HostUnit, state) == 56);
static_assert(offsetof(HostUnit, descriptionCopy) == 168);
static_assert(offsetof(HostUnit, descriptionCopy) + offsetof(DSPDescriptionEx, parameterCount) ==
              248);
static_assert(offsetof(HostUnit, descriptionCopy) + offsetof(DSPDescriptionEx, parameters) == 256);
static_assert(offsetof(HostUnit, descriptionCopy) + offsetof(DSPDescriptionEx, unitSize) == 336);
static_assert(sizeof(HostUnit) == 472);
#endif

// From a callback's state address to its unit.
inline HostUnit* UnitFromState(DSPState* state) noexcept { return HostUnit::fromState(state); }

}  // namespace zelk

// Name of the one export of every ZELK DSP module.
#define ZELK_DESCRIPTION_EXPORT "ZELKGetDSPDescriptionEx"
