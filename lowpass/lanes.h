// Channels filtered side by side in SIMD lanes. Lane i holds channel i of
// every frame, so the interleaved samples load straight into registers and
// each lane runs exactly the scalar filter step: the same operations in the
// same order, so every output and history value is bit for bit the scalar
// one. Lanes of channels that are not filtered carry their input through
// unchanged (a bitwise select), whatever their lane computed.
#pragma once

#include <cstdint>

#include "lowpass/block_filter.h"

namespace zelk::lowpass {

struct LaneBlock {
    const float* in;
    float* out;
    std::uint32_t length;  // frames
    std::int32_t stride;   // samples per frame
    int width;             // lanes 0 to width-1 are used; 2 <= width <= min(stride, 16)
    bool select;           // some used lane is copied rather than filtered

    // Without `select`, every used lane is filtered: lane i reads and writes
    // history[i] itself and starts with `offset`, negated on odd lanes when
    // `alternate` is set; the offset is negated after every frame.
    StageState* history;
    float offset;
    bool alternate;

    // With `select`, per lane: the stage values (read at the start, written
    // back at the end), the offset at the first frame, and a selector: all
    // bits set when the lane is filtered, all clear when it is copied (kept
    // as floats so that it loads like the other rows).
    float stage1[kMaxChannels];
    float stage2[kMaxChannels];
    float offsets[kMaxChannels];
    float filtered[kMaxChannels];
};

// Run the block with four lanes to a register (SSE2, NEON, SIMD128) or eight (AVX;
// the caller checks the CPU supports it). Each architecture builds its own.
// The runFiltered* forms take the common block directly: 2 to 16 channels,
// all filtered (as a LaneBlock without `select`, width equal to stride).
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr bool kHasLanes = true;
void runLanesSse2(LaneBlock& block, Coefficients c) noexcept;
void runLanesAvx(LaneBlock& block, Coefficients c) noexcept;
void runFilteredSse2(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                     StageState* history, float offset, bool alternate, float gain, float feedback) noexcept;
void runFilteredAvx(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                    StageState* history, float offset, bool alternate, float gain, float feedback) noexcept;
#elif defined(__aarch64__)
inline constexpr bool kHasLanes = true;
void runLanesNeon(LaneBlock& block, Coefficients c) noexcept;
void runFilteredNeon(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                     StageState* history, float offset, bool alternate, float gain, float feedback) noexcept;
#elif defined(__wasm_simd128__)
inline constexpr bool kHasLanes = true;
void runLanesSimd128(LaneBlock& block, Coefficients c) noexcept;
void runFilteredSimd128(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                        StageState* history, float offset, bool alternate, float gain, float feedback) noexcept;
#else
inline constexpr bool kHasLanes = false;
#endif

}  // namespace zelk::lowpass
