// The lane kernel on AVX, eight channels to a register. Only this file's
// own functions are compiled for AVX, and only after every header is in, so
// no inline function shared with other files is ever built with it (g++
// takes a target pragma, clang an attribute applied to every function of
// the region; both mark each function, so they hold at every optimisation
// level, inlined or not). Blocks
// of fewer than eight channels run the SSE2 kernel. Fused multiply-add is
// never enabled: each lane runs the separate multiplies and adds.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "lowpass/lanes.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif

#include "lowpass/lanes_kernel.h"

namespace zelk::lowpass {
namespace {

struct Avx {
    using Reg = __m256;
    static constexpr int kLanes = 8;
    static Reg load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    static void store(float* p, Reg v) noexcept { _mm256_storeu_ps(p, v); }
    // From the register, not through memory: the coefficients arrive in a
    // register, and a store and reload would delay the block's first frame.
    static Reg broadcast(float v) noexcept {
        const __m128 x = _mm_set1_ps(v);
        return _mm256_insertf128_ps(_mm256_castps128_ps256(x), x, 1);
    }
    static Reg add(Reg a, Reg b) noexcept { return _mm256_add_ps(a, b); }
    static Reg mul(Reg a, Reg b) noexcept { return _mm256_mul_ps(a, b); }
    static Reg flipSign(Reg v, Reg sign) noexcept { return _mm256_xor_ps(v, sign); }
    // Emits nothing; the uses of a and b that follow come after `after`'s inputs.
    static void issueAfter(Reg& a, Reg& b, Reg after) noexcept {
        __asm__("" : "+x"(a), "+x"(b) : "x"(after));
    }
    // Where `mask` is all ones take `a`, elsewhere `b`, bit for bit.
    static Reg select(Reg mask, Reg a, Reg b) noexcept { return _mm256_blendv_ps(b, a, mask); }
    // Lanes a, b, a, b, ...
    static Reg alternate(float a, float b) noexcept { return _mm256_setr_ps(a, b, a, b, a, b, a, b); }
    // Eight (stage1, stage2) pairs to a register of stage1s and one of
    // stage2s, and back. 128-bit halves, so that the loads at the start of a
    // block take few steps and match the stores of the block before.
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const Reg lo = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)),
                                            _mm_loadu_ps(p + 8), 1);  // pairs 0, 1, 4, 5
        const Reg hi = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)),
                                            _mm_loadu_ps(p + 12), 1);  // pairs 2, 3, 6, 7
        s1 = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        s2 = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept {
        const Reg lo = _mm256_unpacklo_ps(s1, s2);  // pairs 0, 1, 4, 5
        const Reg hi = _mm256_unpackhi_ps(s1, s2);  // pairs 2, 3, 6, 7
        _mm_storeu_ps(p, _mm256_castps256_ps128(lo));
        _mm_storeu_ps(p + 4, _mm256_castps256_ps128(hi));
        _mm_storeu_ps(p + 8, _mm256_extractf128_ps(lo, 1));
        _mm_storeu_ps(p + 12, _mm256_extractf128_ps(hi, 1));
    }
};

void runAvx(LaneBlock& block, Coefficients c) noexcept {
    if (block.width <= 8) {
        lanes::runRegisters<Avx, 1>(block, c);
    } else {
        lanes::runRegisters<Avx, 2>(block, c);
    }
}

void filteredAvx(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                 StageState* history, float offset, bool alternate, float gain, float feedback) noexcept {
    if (channels <= 8) {
        lanes::runAllFiltered<Avx, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
    } else {
        lanes::runAllFiltered<Avx, 2>(in, out, length, channels, history, offset, alternate, gain, feedback);
    }
}

}  // namespace
}  // namespace zelk::lowpass

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace zelk::lowpass {

void runLanesAvx(LaneBlock& block, Coefficients c) noexcept {
    if (block.width < 8) {
        runLanesSse2(block, c);
    } else {
        runAvx(block, c);
    }
}

void runFilteredAvx(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                    StageState* history, float offset, bool alternate, float gain, float feedback) noexcept {
    if (channels < 8) {
        runFilteredSse2(in, out, length, channels, history, offset, alternate, gain, feedback);
    } else {
        filteredAvx(in, out, length, channels, history, offset, alternate, gain, feedback);
    }
}

}  // namespace zelk::lowpass
