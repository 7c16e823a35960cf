// CPU feature detection with cpuid and xgetbv. No library helper is used:
// the compiler's own one registers a start-up constructor, and the module
// must run no code of its own when it is loaded.
#include "lowpass/isa.h"

#include <atomic>
#include <cpuid.h>

namespace zelk::lowpass {
namespace {

bool cpuHasAvx() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kOsXsave = 1u << 27;
    constexpr unsigned kAvx = 1u << 28;
    if ((ecx & kOsXsave) == 0 || (ecx & kAvx) == 0) return false;
    // The OS must save the SSE and AVX register state (XCR0 bits 1 and 2).
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
    (void)hi;
    return (lo & 0x6u) == 0x6u;
}

}  // namespace

constinit std::atomic<int> detectedIsa{0};

Isa detectIsa() noexcept {
    // Units on several threads may race here; they all store the same value.
    const Isa isa = cpuHasAvx() ? Isa::Avx : Isa::Sse2;
    detectedIsa.store(static_cast<int>(isa), std::memory_order_relaxed);
    return isa;
}

bool isaSupported(Isa isa) noexcept { return isa != Isa::Avx || cpuHasAvx(); }

}  // namespace zelk::lowpass
