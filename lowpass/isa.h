// The instruction sets the block filter can run on, and the one it uses.
// Each architecture has a baseline every CPU of it runs (SSE2 on x86-64,
// NEON on AArch64; on wasm32, SIMD128 when the module is built with it: an
// engine without it refuses the whole module, not one function, so there is
// nothing to detect). The first unit's create detects whether something
// wider is there; the block callback only reads the choice, with one relaxed
// load, so no detection ever runs in it, and nothing runs at load time.
#pragma once

#include <atomic>

namespace zelk::lowpass {

enum class Isa : int {
    Scalar = 1,  // one channel after another, one sample at a time
    Sse2 = 2,    // x86-64: channels side by side, four to a register (the baseline)
    Avx = 3,     // x86-64: eight to a register, chosen only when the CPU and OS support it
    Neon = 4,    // AArch64: four to a register (the baseline)
    Simd128 = 5, // wasm32 built with SIMD128: four to a register (the baseline)
};

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr Isa kBaselineIsa = Isa::Sse2;
#elif defined(__aarch64__)
inline constexpr Isa kBaselineIsa = Isa::Neon;
#elif defined(__wasm_simd128__)
inline constexpr Isa kBaselineIsa = Isa::Simd128;
#else
inline constexpr Isa kBaselineIsa = Isa::Scalar;
#endif

// The instruction set blocks run on: the baseline until selectIsa() has run.
extern constinit std::atomic<Isa> selectedIsa;
static_assert(std::atomic<Isa>::is_always_lock_free);

inline Isa activeIsa() noexcept { return selectedIsa.load(std::memory_order_relaxed); }

// Detects the widest instruction set this CPU and OS support and makes it
// the active one. Only the first call detects; later ones return at once.
// Units created on several threads at once may each detect; they all store
// the same value.
void selectIsa() noexcept;

// Whether this CPU and OS can run `isa` (false for another architecture's).
bool isaSupported(Isa isa) noexcept;

}  // namespace zelk::lowpass
