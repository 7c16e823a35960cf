// A stand-in module broken in one way, chosen at build time, for the host
// layer's refusals and the tool's checks of callback results. With no
// FAKE_* switch it is a correct two-parameter module that does nothing.
#include <cstdint>
#include <cstring>

#if defined(FAKE_DESCRIPTOR_AT_PAGE_END)
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif
#endif

#include "host/contract.h"
#include "plugin/export.h"
#include "tests/support/stand_in_descriptor.h"

namespace {

using namespace zelk;

// The result a failing callback returns.
[[maybe_unused]] constexpr std::int32_t kFailure = -1;

#if defined(FAKE_UNDEFINED_SYMBOL) || defined(FAKE_MISSING_LIBRARY)
}  // namespace
// Defined nowhere (undefined_symbol), or in a library the loader cannot
// find (missing_library): the loader refuses the module either way.
extern "C" std::int32_t zelk_fake_absent_function();
namespace {
std::int32_t create(DSPState*) noexcept { return zelk_fake_absent_function(); }
#elif defined(FAKE_CREATE_FAILS)
std::int32_t create(DSPState*) noexcept { return -3; }
#elif defined(FAKE_CREATE_POSITIVE)
// Any result but 0 is a failure, positive ones too.
std::int32_t create(DSPState*) noexcept { return 2; }
#else
std::int32_t create(DSPState*) noexcept { return 0; }
#endif
#if defined(FAKE_RESET_FAILS)
std::int32_t reset(DSPState*) noexcept { return kFailure; }
#else
std::int32_t reset(DSPState*) noexcept { return 0; }
#endif
std::int32_t read(DSPState*, const float*, float*, std::uint32_t, std::int32_t, std::int32_t) noexcept {
#if defined(FAKE_READ_FAILS)
    return kFailure;
#else
    return 0;
#endif
}
std::int32_t setParameter(DSPState*, std::int32_t, float) noexcept {
#if defined(FAKE_SET_FAILS)
    return kFailure;
#else
    return 0;
#endif
}
std::int32_t getParameter(DSPState*, std::int32_t, float* value, char* text) noexcept {
    *value = 0.0f;
    text[0] = '\0';
#if defined(FAKE_GET_FAILS)
    return kFailure;
#else
    return 0;
#endif
}
std::int32_t memoryUsed(DSPState*, UsageTally*) noexcept {
#if defined(FAKE_MEMORY_FAILS)
    return kFailure;
#else
    return 0;
#endif
}

constexpr DSPParameterDesc kParameters[] = {
    {10.0f, 22000.0f, 5000.0f, "Cutoff freq", "hz", "first"},
    {0.1f, 10.0f, 0.7f, "Cutoff q", "", "second"},
};

DSPParameterDesc gParameters[2];
DSPDescriptionEx gDescription;

// An address no process maps: the first page.
template <typename T>
T unmapped(std::uintptr_t address) {
    T pointer;
    static_assert(sizeof pointer == sizeof address);
    std::memcpy(&pointer, &address, sizeof pointer);
    return pointer;
}

DSPDescriptionEx* build() noexcept {
    std::memcpy(gParameters, kParameters, sizeof gParameters);
    gDescription = test::describe({.create = create,
                                   .reset = reset,
                                   .read = read,
                                   .setParameter = setParameter,
                                   .getParameter = getParameter,
                                   .getMemoryUsed = memoryUsed,
                                   .parameters = gParameters});
#if defined(FAKE_NULL_READ)
    gDescription.read = nullptr;
#elif defined(FAKE_SMALL_UNIT)
    gDescription.unitSize = sizeof(HostUnit) - 1;
#elif defined(FAKE_HUGE_UNIT)
    gDescription.unitSize = 0x7fffffff;
#elif defined(FAKE_HUGE_COUNT)
    gDescription.parameterCount = 100000000;
#elif defined(FAKE_BAD_TABLE)
    gDescription.parameters = unmapped<const DSPParameterDesc*>(0x10);
#elif defined(FAKE_BAD_DESCRIPTION)
    gParameters[1].description = unmapped<const char*>(0x1);
#elif defined(FAKE_UNTERMINATED_NAME)
    std::memset(gDescription.name, 'A', sizeof gDescription.name);
#elif defined(FAKE_UNTERMINATED_PARAMETER)
    std::memset(gParameters[1].name, 'q', sizeof gParameters[1].name);
#elif defined(FAKE_LONG_DESCRIPTION)
    // Readable, but with no terminator within the host's limit.
    static char endless[80000];
    std::memset(endless, 'x', sizeof endless - 1);
    gParameters[0].description = endless;
#elif defined(FAKE_BAD_CALLBACK)
    gDescription.reset = unmapped<DSPResetCallback>(0x8);
#elif defined(FAKE_NO_PARAMETERS)
    gDescription.parameterCount = 0;
    gDescription.parameters = nullptr;
#elif defined(FAKE_COUNT_AT_LIMIT) || defined(FAKE_COUNT_PAST_LIMIT)
    // The host's limit on rows, and one past it.
#if defined(FAKE_COUNT_AT_LIMIT)
    static DSPParameterDesc rows[4096];
#else
    static DSPParameterDesc rows[4097];
#endif
    for (DSPParameterDesc& row : rows) row = kParameters[0];
    gDescription.parameters = rows;
    gDescription.parameterCount = static_cast<std::int32_t>(sizeof rows / sizeof rows[0]);
#elif defined(FAKE_UNIT_AT_LIMIT)
    gDescription.unitSize = 64 << 20;
#elif defined(FAKE_UNIT_PAST_LIMIT)
    gDescription.unitSize = (64 << 20) + 1;
#elif defined(FAKE_DESCRIPTION_AT_LIMIT)
    // The longest description the host reads: 65535 bytes and the NUL.
    static char longest[65536];
    std::memset(longest, 'x', sizeof longest - 1);
    gParameters[0].description = longest;
#elif defined(FAKE_PREFIX_NAMES)
    // "Cut" is a row's whole name and a prefix of another's.
    std::strcpy(gParameters[1].name, "Cut");
#elif defined(FAKE_CONTROL_TEXT)
    // Text that would clear the screen and ring the bell if printed raw.
    std::strcpy(gDescription.name, "Evil\x1b[2J\x07");
    std::strcpy(gParameters[0].label, "hz\r\n");
    gParameters[0].description = "line one\nline two \xc2\x9b""31m \xff \\";
#endif
    return &gDescription;
}

}  // namespace

#if defined(FAKE_NO_EXPORT)
ZELK_EXPORT DSPDescriptionEx* SomethingElse() { return build(); }
#elif defined(FAKE_BAD_DESCRIPTOR)
ZELK_EXPORT DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
    build();
    return unmapped<DSPDescriptionEx*>(0x1);
}
#elif defined(FAKE_DESCRIPTOR_AT_PAGE_END)
// The record ends where a readable page ends and an unreadable one begins.
ZELK_EXPORT DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
    static DSPDescriptionEx* const record = [] {
#if defined(_WIN32)
        const std::size_t page = 4096;
        auto* base = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old = 0;
        VirtualProtect(base + page, page, PAGE_NOACCESS, &old);
#else
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        auto* base = static_cast<char*>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + page, page, PROT_NONE);
#endif
        return reinterpret_cast<DSPDescriptionEx*>(base + page - sizeof(DSPDescriptionEx));
    }();
    *record = *build();
    return record;
}
#else
ZELK_EXPORT DSPDescriptionEx* ZELKGetDSPDescriptionEx() { return build(); }
#endif
