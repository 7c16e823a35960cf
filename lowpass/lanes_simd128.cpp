// The lane kernel on WebAssembly SIMD128 (wasm_simd128.h), four channels to
// a register; two and three channels use the low lanes of one register.
// Only the base instruction set's separate multiplies and adds are used:
// SIMD128 has no fused multiply-add, and the relaxed-SIMD extension, whose
// multiply-add may or may not be fused, is never enabled.
#include <wasm_simd128.h>

#include "lowpass/lanes_kernel.h"

#if defined(__wasm_relaxed_simd__)
#error "the lane kernel must not be built with relaxed SIMD"
#endif

namespace zelk::lowpass {
namespace {

struct Simd128 {
    using Reg = v128_t;
    static constexpr int kLanes = 4;
    static Reg load(const float* p) noexcept { return wasm_v128_load(p); }
    static void store(float* p, Reg v) noexcept { wasm_v128_store(p, v); }
    static Reg broadcast(float v) noexcept { return wasm_f32x4_splat(v); }
    static Reg add(Reg a, Reg b) noexcept { return wasm_f32x4_add(a, b); }
    static Reg mul(Reg a, Reg b) noexcept { return wasm_f32x4_mul(a, b); }
    static Reg flipSign(Reg v, Reg sign) noexcept { return wasm_v128_xor(v, sign); }
    // The engine schedules the machine code itself; there is no register
    // class to pin values to, so this orders nothing.
    static void issueAfter(Reg&, Reg&, Reg) noexcept {}
    // Bitwise: where `mask` is all ones take `a`, elsewhere `b`, bit for bit.
    static Reg select(Reg mask, Reg a, Reg b) noexcept { return wasm_v128_bitselect(a, b, mask); }
    // Lanes a, b, a, b.
    static Reg alternate(float a, float b) noexcept { return wasm_f32x4_make(a, b, a, b); }
    // Four (stage1, stage2) pairs to a register of stage1s and one of stage2s, and back.
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const Reg lo = wasm_v128_load(p), hi = wasm_v128_load(p + 4);
        s1 = wasm_i32x4_shuffle(lo, hi, 0, 2, 4, 6);
        s2 = wasm_i32x4_shuffle(lo, hi, 1, 3, 5, 7);
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept {
        wasm_v128_store(p, wasm_i32x4_shuffle(s1, s2, 0, 4, 1, 5));
        wasm_v128_store(p + 4, wasm_i32x4_shuffle(s1, s2, 2, 6, 3, 7));
    }
};

// Two lanes: 64-bit loads and stores, the upper lanes zero.
struct Simd128Two : Simd128 {
    static constexpr int kLanes = 2;
    static Reg load(const float* p) noexcept { return wasm_v128_load64_zero(p); }
    static void store(float* p, Reg v) noexcept { wasm_v128_store64_lane(p, v, 0); }
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const Reg both = wasm_v128_load(p);
        s1 = wasm_i32x4_shuffle(both, both, 0, 2, 0, 2);
        s2 = wasm_i32x4_shuffle(both, both, 1, 3, 1, 3);
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept {
        wasm_v128_store(p, wasm_i32x4_shuffle(s1, s2, 0, 4, 1, 5));
    }
};

// Three lanes: a 64-bit and a 32-bit access each way, the top lane zero.
struct Simd128Three : Simd128 {
    static constexpr int kLanes = 3;
    static Reg load(const float* p) noexcept {
        return wasm_v128_load32_lane(p + 2, wasm_v128_load64_zero(p), 2);
    }
    static void store(float* p, Reg v) noexcept {
        wasm_v128_store64_lane(p, v, 0);
        wasm_v128_store32_lane(p + 2, v, 2);
    }
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const Reg lo = wasm_v128_load(p);
        const Reg hi = wasm_v128_load64_zero(p + 4);
        s1 = wasm_i32x4_shuffle(lo, hi, 0, 2, 4, 6);
        s2 = wasm_i32x4_shuffle(lo, hi, 1, 3, 5, 7);
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept {
        wasm_v128_store(p, wasm_i32x4_shuffle(s1, s2, 0, 4, 1, 5));
        wasm_v128_store64_lane(p + 4, wasm_i32x4_shuffle(s1, s2, 2, 6, 3, 7), 0);
    }
};

}  // namespace

void runLanesSimd128(LaneBlock& block, Coefficients c) noexcept {
    using lanes::runRegisters;
    switch ((block.width + 3) / 4) {
        case 1:
            if (block.width == 2) return runRegisters<Simd128Two, 1>(block, c);
            if (block.width == 3) return runRegisters<Simd128Three, 1>(block, c);
            return runRegisters<Simd128, 1>(block, c);
        case 2: return runRegisters<Simd128, 2>(block, c);
        case 3: return runRegisters<Simd128, 3>(block, c);
        default: return runRegisters<Simd128, 4>(block, c);
    }
}

void runFilteredSimd128(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                        StageState* history, float offset, bool alternate, float gain,
                        float feedback) noexcept {
    using lanes::runAllFiltered;
    switch ((channels + 3) / 4) {
        case 1:
            if (channels == 2) return runAllFiltered<Simd128Two, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
            if (channels == 3) return runAllFiltered<Simd128Three, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
            return runAllFiltered<Simd128, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
        case 2: return runAllFiltered<Simd128, 2>(in, out, length, channels, history, offset, alternate, gain, feedback);
        case 3: return runAllFiltered<Simd128, 3>(in, out, length, channels, history, offset, alternate, gain, feedback);
        default: return runAllFiltered<Simd128, 4>(in, out, length, channels, history, offset, alternate, gain, feedback);
    }
}

}  // namespace zelk::lowpass
