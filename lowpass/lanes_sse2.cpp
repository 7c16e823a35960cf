// The lane kernel on SSE2, four channels to a register; two and three
// channels use the low lanes of one register.
#include <emmintrin.h>

#include "lowpass/lanes_kernel.h"

namespace zelk::lowpass {
namespace {

struct Sse2 {
    using Reg = __m128;
    static constexpr int kLanes = 4;
    static Reg load(const float* p) noexcept { return _mm_loadu_ps(p); }
    static void store(float* p, Reg v) noexcept { _mm_storeu_ps(p, v); }
    static Reg broadcast(float v) noexcept { return _mm_set1_ps(v); }
    static Reg add(Reg a, Reg b) noexcept { return _mm_add_ps(a, b); }
    static Reg mul(Reg a, Reg b) noexcept { return _mm_mul_ps(a, b); }
    static Reg flipSign(Reg v, Reg sign) noexcept { return _mm_xor_ps(v, sign); }
    // Bitwise: where `mask` is all ones take `a`, elsewhere `b`, bit for bit.
    static Reg select(Reg mask, Reg a, Reg b) noexcept {
        return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
    }
};

// Two lanes: 64-bit loads and stores, the upper lanes zero.
struct Sse2Two : Sse2 {
    static constexpr int kLanes = 2;
    static Reg load(const float* p) noexcept {
        return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
    }
    static void store(float* p, Reg v) noexcept { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }
};

// Three lanes: a 64-bit and a 32-bit access each way, the top lane zero.
struct Sse2Three : Sse2 {
    static constexpr int kLanes = 3;
    static Reg load(const float* p) noexcept {
        const Reg low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
        return _mm_movelh_ps(low, _mm_load_ss(p + 2));
    }
    static void store(float* p, Reg v) noexcept {
        _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
        _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
    }
};

}  // namespace

void runLanesSse2(LaneBlock& block, Coefficients c) noexcept {
    using lanes::runRegisters;
    switch ((block.width + 3) / 4) {
        case 1:
            if (block.width == 2) return runRegisters<Sse2Two, 1>(block, c);
            if (block.width == 3) return runRegisters<Sse2Three, 1>(block, c);
            return runRegisters<Sse2, 1>(block, c);
        case 2: return runRegisters<Sse2, 2>(block, c);
        case 3: return runRegisters<Sse2, 3>(block, c);
        default: return runRegisters<Sse2, 4>(block, c);
    }
}

}  // namespace zelk::lowpass
