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
    // Emits nothing; the uses of a and b that follow come after `after`'s inputs.
    static void issueAfter(Reg& a, Reg& b, Reg after) noexcept {
        __asm__("" : "+x"(a), "+x"(b) : "x"(after));
    }
    // Bitwise: where `mask` is all ones take `a`, elsewhere `b`, bit for bit.
    static Reg select(Reg mask, Reg a, Reg b) noexcept {
        return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
    }
    // Lanes a, b, a, b.
    static Reg alternate(float a, float b) noexcept { return _mm_setr_ps(a, b, a, b); }
    // Four (stage1, stage2) pairs to a register of stage1s and one of stage2s, and back.
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const Reg lo = _mm_loadu_ps(p), hi = _mm_loadu_ps(p + 4);
        s1 = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        s2 = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept {
        _mm_storeu_ps(p, _mm_unpacklo_ps(s1, s2));
        _mm_storeu_ps(p + 4, _mm_unpackhi_ps(s1, s2));
    }
};

// Two lanes: 64-bit loads and stores, the upper lanes zero.
struct Sse2Two : Sse2 {
    static constexpr int kLanes = 2;
    static Reg load(const float* p) noexcept {
        return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
    }
    static void store(float* p, Reg v) noexcept { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const Reg both = _mm_loadu_ps(p);
        s1 = _mm_shuffle_ps(both, both, _MM_SHUFFLE(2, 0, 2, 0));
        s2 = _mm_shuffle_ps(both, both, _MM_SHUFFLE(3, 1, 3, 1));
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept { _mm_storeu_ps(p, _mm_unpacklo_ps(s1, s2)); }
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
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const Reg lo = _mm_loadu_ps(p);
        const Reg hi = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p + 4));
        s1 = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        s2 = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept {
        _mm_storeu_ps(p, _mm_unpacklo_ps(s1, s2));
        _mm_storel_pi(reinterpret_cast<__m64*>(p + 4), _mm_unpackhi_ps(s1, s2));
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

void runFilteredSse2(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                     StageState* history, float offset, bool alternate, float gain, float feedback) noexcept {
    using lanes::runAllFiltered;
    switch ((channels + 3) / 4) {
        case 1:
            if (channels == 2) return runAllFiltered<Sse2Two, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
            if (channels == 3) return runAllFiltered<Sse2Three, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
            return runAllFiltered<Sse2, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
        case 2: return runAllFiltered<Sse2, 2>(in, out, length, channels, history, offset, alternate, gain, feedback);
        case 3: return runAllFiltered<Sse2, 3>(in, out, length, channels, history, offset, alternate, gain, feedback);
        default: return runAllFiltered<Sse2, 4>(in, out, length, channels, history, offset, alternate, gain, feedback);
    }
}

}  // namespace zelk::lowpass
