// The instruction sets the block filter can run on, and the one it uses.
// Detection runs on the first block that needs it, never at load time, and
// its result is cached.
#pragma once

#include <atomic>

namespace zelk::lowpass {

enum class Isa : int {
    Scalar = 1,  // one channel after another, one sample at a time
    Sse2 = 2,    // channels side by side, four to a register (x86-64 baseline)
    Avx = 3,     // eight to a register, chosen only when the CPU and OS support it
};

// 0 until the first detection, then the detected Isa.
extern constinit std::atomic<int> detectedIsa;
Isa detectIsa() noexcept;

// The instruction set the filter uses: detected once, then cached.
inline Isa activeIsa() noexcept {
    const int isa = detectedIsa.load(std::memory_order_relaxed);
    return isa != 0 ? static_cast<Isa>(isa) : detectIsa();
}

// Whether this CPU and OS can run `isa`.
bool isaSupported(Isa isa) noexcept;

}  // namespace zelk::lowpass
