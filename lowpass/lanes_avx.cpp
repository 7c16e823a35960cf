// The lane kernel on AVX, eight channels to a register. Only this file's
// own functions are compiled for AVX, and only after every header is in, so
// no inline function shared with other files is ever built with it. Blocks
// of fewer than eight channels run the SSE2 kernel. Fused multiply-add is
// never enabled: each lane runs the separate multiplies and adds.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "lowpass/lanes.h"

#pragma GCC push_options
#pragma GCC target("avx")

#include "lowpass/lanes_kernel.h"

namespace zelk::lowpass {
namespace {

struct Avx {
    using Reg = __m256;
    static constexpr int kLanes = 8;
    static Reg load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    static void store(float* p, Reg v) noexcept { _mm256_storeu_ps(p, v); }
    static Reg broadcast(float v) noexcept { return _mm256_set1_ps(v); }
    static Reg add(Reg a, Reg b) noexcept { return _mm256_add_ps(a, b); }
    static Reg mul(Reg a, Reg b) noexcept { return _mm256_mul_ps(a, b); }
    static Reg flipSign(Reg v, Reg sign) noexcept { return _mm256_xor_ps(v, sign); }
    // Where `mask` is all ones take `a`, elsewhere `b`, bit for bit.
    static Reg select(Reg mask, Reg a, Reg b) noexcept { return _mm256_blendv_ps(b, a, mask); }
};

void runAvx(LaneBlock& block, Coefficients c) noexcept {
    if (block.width <= 8) {
        lanes::runRegisters<Avx, 1>(block, c);
    } else {
        lanes::runRegisters<Avx, 2>(block, c);
    }
}

}  // namespace
}  // namespace zelk::lowpass

#pragma GCC pop_options

namespace zelk::lowpass {

void runLanesAvx(LaneBlock& block, Coefficients c) noexcept {
    if (block.width < 8) {
        runLanesSse2(block, c);
    } else {
        runAvx(block, c);
    }
}

}  // namespace zelk::lowpass
