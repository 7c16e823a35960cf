// The block filter's arithmetic: two identical one-pole lowpass stages in
// series per channel, over interleaved 32-bit float samples. These
// functions know nothing of host records; the unit decides which to run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lowpass/coefficients.h"
#include "lowpass/isa.h"

namespace zelk::lowpass {

inline constexpr int kMaxChannels = 16;

// One channel's filter state.
struct StageState {
    float stage1;
    float stage2;
};

// Module-wide offset added to every filtered input sample. Its sign flips
// as the filter runs so that the recursions never decay into subnormal
// numbers; the alternation lies at half the sample rate, where the lowpass
// attenuates most. Shared by all units, on any number of threads: it sits
// alone on its cache line (128 bytes, also covering the neighbouring line
// that x86 cores fetch in pairs), so that a block storing it disturbs no
// other data, and a block that leaves it unchanged does not store it.
inline constexpr float kDenormalOffsetStart = 1e-20f;
inline constexpr std::size_t kOffsetLineBytes = 128;
struct alignas(kOffsetLineBytes) SharedOffset {
    std::atomic<float> value;
};
static_assert(sizeof(SharedOffset) == kOffsetLineBytes);
extern constinit SharedOffset denormalOffset;
static_assert(std::atomic<float>::is_always_lock_free);

// Orders the instructions around it without emitting any: the compiler must
// place every use of `a` and `b` that follows after everything `after` needs.
// The values are untouched; only the compiler's scheduling sees it. The
// register constraint is the architecture's floating-point register class;
// elsewhere it does nothing. The vector kernels have their own, in their
// operation tables (lanes_*.cpp), each built for its own instruction set.
inline void issueAfter(float& a, float& b, float after) noexcept {
#if defined(__x86_64__) || defined(_M_X64)
    __asm__("" : "+x"(a), "+x"(b) : "x"(after));
#elif defined(__aarch64__)
    __asm__("" : "+w"(a), "+w"(b) : "w"(after));
#else
    (void)a;
    (void)b;
    (void)after;
#endif
}

// One sample through both stages: the offset and input are summed first.
inline float filterSample(float x, float offset, StageState& s, Coefficients c) noexcept {
    s.stage1 = (offset + x) * c.gain + c.feedback * s.stage1;
    s.stage2 = c.feedback * s.stage2 + c.gain * s.stage1;
    return s.stage2;
}

// Every one of `channels` interleaved channels filtered, frame by frame.
// All channels of a frame share one offset, negated after each frame.
// Returns the offset as the block leaves it.
float filterInterleaved(int channels, const float* in, float* out, std::uint32_t length,
                        StageState* history, Coefficients c, float offset) noexcept;

// One channel at `stride` over the whole block, the offset negated after
// every sample. Returns the offset as the channel leaves it.
float filterStrided(const float* in, float* out, std::uint32_t length, std::int32_t stride,
                    StageState& history, Coefficients c, float offset) noexcept;

// One channel at `stride` copied unchanged, four frames at a time.
void copyStrided(const float* in, float* out, std::uint32_t length, std::int32_t stride) noexcept;

// A block with at least one filtered channel. `mask` holds only bits of
// channels 0 to min(channels, 16) - 1, at least one of them set. Runs the
// straight-line order when `channels` is 1, 2, 6 or 8 and all are masked,
// else the general channel-after-channel order; `isa` chooses how it is
// computed, never what: every output, history value and the returned
// offset are the same on every instruction set. Returns the offset as the
// block leaves it (the given one when length is 0).
float filterBlock(const float* in, float* out, std::uint32_t length, int channels,
                  std::uint32_t mask, StageState* history, Coefficients c, float offset,
                  Isa isa) noexcept;

}  // namespace zelk::lowpass
