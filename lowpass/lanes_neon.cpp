// The lane kernel on NEON (AArch64), four channels to a register; two and
// three channels use the low lanes of one register. Only separate multiplies
// and adds are used: no intrinsic that is, or may become, a fused
// multiply-add (vfmaq_f32, vmlaq_f32 and the like), and the build keeps the
// compiler from contracting the ones written here.
#include <arm_neon.h>

#include "lowpass/lanes_kernel.h"

namespace zelk::lowpass {
namespace {

struct Neon {
    using Reg = float32x4_t;
    static constexpr int kLanes = 4;
    static Reg load(const float* p) noexcept { return vld1q_f32(p); }
    static void store(float* p, Reg v) noexcept { vst1q_f32(p, v); }
    static Reg broadcast(float v) noexcept { return vdupq_n_f32(v); }
    static Reg add(Reg a, Reg b) noexcept { return vaddq_f32(a, b); }
    static Reg mul(Reg a, Reg b) noexcept { return vmulq_f32(a, b); }
    static Reg flipSign(Reg v, Reg sign) noexcept {
        return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(v), vreinterpretq_u32_f32(sign)));
    }
    // Emits nothing; the uses of a and b that follow come after `after`'s inputs.
    static void issueAfter(Reg& a, Reg& b, Reg after) noexcept {
        __asm__("" : "+w"(a), "+w"(b) : "w"(after));
    }
    // Bitwise: where `mask` is all ones take `a`, elsewhere `b`, bit for bit.
    static Reg select(Reg mask, Reg a, Reg b) noexcept {
        return vbslq_f32(vreinterpretq_u32_f32(mask), a, b);
    }
    // Lanes a, b, a, b.
    static Reg alternate(float a, float b) noexcept {
        const float lanes[4] = {a, b, a, b};
        return vld1q_f32(lanes);
    }
    // Four (stage1, stage2) pairs to a register of stage1s and one of
    // stage2s, and back: the structure load and store deinterleave them.
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const float32x4x2_t pairs = vld2q_f32(p);
        s1 = pairs.val[0];
        s2 = pairs.val[1];
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept { vst2q_f32(p, (float32x4x2_t{{s1, s2}})); }
};

// Two lanes: 64-bit loads and stores, the upper lanes zero.
struct NeonTwo : Neon {
    static constexpr int kLanes = 2;
    static Reg load(const float* p) noexcept { return vcombine_f32(vld1_f32(p), vdup_n_f32(0.0f)); }
    static void store(float* p, Reg v) noexcept { vst1_f32(p, vget_low_f32(v)); }
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const float32x2x2_t pairs = vld2_f32(p);
        s1 = vcombine_f32(pairs.val[0], vdup_n_f32(0.0f));
        s2 = vcombine_f32(pairs.val[1], vdup_n_f32(0.0f));
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept {
        vst2_f32(p, (float32x2x2_t{{vget_low_f32(s1), vget_low_f32(s2)}}));
    }
};

// Three lanes: a 64-bit and a 32-bit access each way, the top lane zero.
struct NeonThree : Neon {
    static constexpr int kLanes = 3;
    static Reg load(const float* p) noexcept {
        return vld1q_lane_f32(p + 2, vcombine_f32(vld1_f32(p), vdup_n_f32(0.0f)), 2);
    }
    static void store(float* p, Reg v) noexcept {
        vst1_f32(p, vget_low_f32(v));
        vst1q_lane_f32(p + 2, v, 2);
    }
    static void loadPairs(const float* p, Reg& s1, Reg& s2) noexcept {
        const float32x2x2_t pairs = vld2_f32(p);
        s1 = vld1q_lane_f32(p + 4, vcombine_f32(pairs.val[0], vdup_n_f32(0.0f)), 2);
        s2 = vld1q_lane_f32(p + 5, vcombine_f32(pairs.val[1], vdup_n_f32(0.0f)), 2);
    }
    static void storePairs(float* p, Reg s1, Reg s2) noexcept {
        vst2_f32(p, (float32x2x2_t{{vget_low_f32(s1), vget_low_f32(s2)}}));
        vst1q_lane_f32(p + 4, s1, 2);
        vst1q_lane_f32(p + 5, s2, 2);
    }
};

}  // namespace

void runLanesNeon(LaneBlock& block, Coefficients c) noexcept {
    using lanes::runRegisters;
    switch ((block.width + 3) / 4) {
        case 1:
            if (block.width == 2) return runRegisters<NeonTwo, 1>(block, c);
            if (block.width == 3) return runRegisters<NeonThree, 1>(block, c);
            return runRegisters<Neon, 1>(block, c);
        case 2: return runRegisters<Neon, 2>(block, c);
        case 3: return runRegisters<Neon, 3>(block, c);
        default: return runRegisters<Neon, 4>(block, c);
    }
}

void runFilteredNeon(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                     StageState* history, float offset, bool alternate, float gain, float feedback) noexcept {
    using lanes::runAllFiltered;
    switch ((channels + 3) / 4) {
        case 1:
            if (channels == 2) return runAllFiltered<NeonTwo, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
            if (channels == 3) return runAllFiltered<NeonThree, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
            return runAllFiltered<Neon, 1>(in, out, length, channels, history, offset, alternate, gain, feedback);
        case 2: return runAllFiltered<Neon, 2>(in, out, length, channels, history, offset, alternate, gain, feedback);
        case 3: return runAllFiltered<Neon, 3>(in, out, length, channels, history, offset, alternate, gain, feedback);
        default: return runAllFiltered<Neon, 4>(in, out, length, channels, history, offset, alternate, gain, feedback);
    }
}

}  // namespace zelk::lowpass
