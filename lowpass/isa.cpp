// CPU feature detection. On x86-64 with cpuid and xgetbv; no library helper
// is used: the compiler's own one registers a start-up constructor, and the
// module must run no code of its own when it is loaded. On AArch64 NEON is
// part of the architecture, so there is nothing to detect.
#include "lowpass/isa.h"

#include <atomic>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif

namespace zelk::lowpass {
namespace {

#if defined(__x86_64__) || defined(_M_X64)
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

Isa widestIsa() noexcept { return cpuHasAvx() ? Isa::Avx : Isa::Sse2; }
#else
Isa widestIsa() noexcept { return kBaselineIsa; }
#endif

// Kept apart from the choice itself: it is read only by create.
constinit std::atomic<bool> detected{false};

}  // namespace

constinit std::atomic<Isa> selectedIsa{kBaselineIsa};

void selectIsa() noexcept {
    if (detected.load(std::memory_order_relaxed)) return;
    selectedIsa.store(widestIsa(), std::memory_order_relaxed);
    detected.store(true, std::memory_order_relaxed);
}

bool isaSupported(Isa isa) noexcept {
    switch (isa) {
        case Isa::Scalar: return true;
#if defined(__x86_64__) || defined(_M_X64)
        case Isa::Sse2: return true;
        case Isa::Avx: return cpuHasAvx();
#elif defined(__aarch64__)
        case Isa::Neon: return true;
#elif defined(__wasm_simd128__)
        case Isa::Simd128: return true;
#endif
        default: return false;
    }
}

}  // namespace zelk::lowpass
