// The block callback's work: pending cutoff, pass-through, silence, the
// straight-line paths for 1, 2, 6 and 8 channels and the general path.
#include <cstddef>
#include <cstring>

#include "lowpass/lanes.h"
#include "lowpass/unit.h"

namespace zelk::lowpass {

constinit SharedOffset denormalOffset{kDenormalOffsetStart};

namespace {

// The frames in order, software-pipelined by one stage: an iteration
// finishes frame n-1's second stage after starting frame n's first. The
// multiply feedback * stage1 heads the critical chain, and two more
// multiplies wait for the same stage1; on a core with two multipliers one
// of the three is delayed, so it must not be that one. Per sample the
// operations and their order are exactly those of filterSample; a frame's
// inputs are all read before its outputs are written, and each output
// depends only on the input at its own index, so in-place blocks give the
// same result.
template <int N>
float filterFrames(const float* in, float* out, std::uint32_t length, StageState* history,
                   Coefficients c, float offset) noexcept {
    if (length == 0) return offset;
    float s1[N], s2[N];
    for (int ch = 0; ch < N; ++ch) {
        s1[ch] = history[ch].stage1;
        s2[ch] = history[ch].stage2;
    }
    for (int ch = 0; ch < N; ++ch) s1[ch] = (offset + in[ch]) * c.gain + c.feedback * s1[ch];
    offset = -offset;
    for (std::uint32_t n = 1; n < length; ++n) {
        in += N;
        float x[N], p[N];
        for (int ch = 0; ch < N; ++ch) x[ch] = in[ch];
        for (int ch = 0; ch < N; ++ch) p[ch] = c.feedback * s1[ch];
        // Keep those multiplies first in program order: the core issues the
        // oldest ready work first, and they head the critical chain. (With
        // many channels the pinned registers would spill, and throughput, not
        // this chain, sets the pace anyway.)
        if constexpr (N <= 2) {
            for (int ch = 0; ch < N; ++ch) issueAfter(s1[ch], s2[ch], p[ch]);
        }
        for (int ch = 0; ch < N; ++ch) {
            s2[ch] = c.feedback * s2[ch] + c.gain * s1[ch];
            out[ch] = s2[ch];
        }
        for (int ch = 0; ch < N; ++ch) s1[ch] = (offset + x[ch]) * c.gain + p[ch];
        offset = -offset;
        out += N;
    }
    for (int ch = 0; ch < N; ++ch) {
        s2[ch] = c.feedback * s2[ch] + c.gain * s1[ch];
        out[ch] = s2[ch];
        history[ch] = {s1[ch], s2[ch]};
    }
    return offset;
}

// Channels 0 to count-1 of the mask, as a bit set.
constexpr std::uint32_t lowBits(int count) noexcept {
    return count >= 32 ? ~0u : (1u << count) - 1u;
}

}  // namespace

float filterInterleaved(int channels, const float* in, float* out, std::uint32_t length,
                        StageState* history, Coefficients c, float offset) noexcept {
    switch (channels) {
        case 1: return filterFrames<1>(in, out, length, history, c, offset);
        case 2: return filterFrames<2>(in, out, length, history, c, offset);
        case 6: return filterFrames<6>(in, out, length, history, c, offset);
        case 8: return filterFrames<8>(in, out, length, history, c, offset);
        default: return offset;
    }
}

float filterStrided(const float* in, float* out, std::uint32_t length, std::int32_t stride,
                    StageState& history, Coefficients c, float offset) noexcept {
    StageState s = history;
    const std::size_t step = static_cast<std::size_t>(stride);
    for (std::uint32_t n = 0; n < length; ++n) {
        *out = filterSample(*in, offset, s, c);
        offset = -offset;
        in += step;
        out += step;
    }
    history = s;
    return offset;
}

void copyStrided(const float* in, float* out, std::uint32_t length, std::int32_t stride) noexcept {
    const std::size_t step = static_cast<std::size_t>(stride);
    std::uint32_t n = 0;
    for (; n + 4 <= length; n += 4) {
        out[0] = in[0];
        out[step] = in[step];
        out[2 * step] = in[2 * step];
        out[3 * step] = in[3 * step];
        in += 4 * step;
        out += 4 * step;
    }
    for (; n < length; ++n) {
        *out = *in;
        in += step;
        out += step;
    }
}

namespace {

// Channels `first` to stride-1, never filtered, copied in one pass over the
// block, frame by frame.
void copyColumns(const float* in, float* out, std::uint32_t length, std::int32_t stride,
                 int first) noexcept {
    const std::size_t step = static_cast<std::size_t>(stride);
    const std::size_t count = step - static_cast<std::size_t>(first);
    in += first;
    out += first;
    for (std::uint32_t n = 0; n < length; ++n) {
        std::size_t k = 0;
        for (; k + 4 <= count; k += 4) {
            const float a = in[k], b = in[k + 1], c = in[k + 2], d = in[k + 3];
            out[k] = a;
            out[k + 1] = b;
            out[k + 2] = c;
            out[k + 3] = d;
        }
        for (; k < count; ++k) out[k] = in[k];
        in += step;
        out += step;
    }
}

// The straight-line and general orders one channel and one sample at a time.
float filterBlockScalar(const float* in, float* out, std::uint32_t length, int channels,
                        std::uint32_t mask, bool straightLine, StageState* history,
                        Coefficients c, float offset) noexcept {
    if (straightLine) return filterInterleaved(channels, in, out, length, history, c, offset);
    for (int ch = 0; ch < channels; ++ch) {
        if (ch < kMaxChannels && (mask & (1u << ch)) != 0) {
            offset = filterStrided(in + ch, out + ch, length, channels, history[ch], c, offset);
        } else {
            copyStrided(in + ch, out + ch, length, channels);
        }
    }
    return offset;
}

// The common block, 2 to 16 channels all filtered, straight to the kernel
// (the orders and signs as in filterBlockLanes below). Inlined into the
// block callback: at 64 frames every instruction between one block's last
// frame and the next one's first shows in the cost per sample.
[[gnu::always_inline]] inline float filterAllLanes(const float* in, float* out, std::uint32_t length,
                                                   int channels, bool straightLine,
                                                   StageState* history, Coefficients c,
                                                   float offset, Isa isa) noexcept {
    const bool oddLength = (length & 1u) != 0;
    const bool alternate = !straightLine && oddLength;
#if defined(__x86_64__) || defined(_M_X64)
    if (isa == Isa::Avx) {
        runFilteredAvx(in, out, length, channels, history, offset, alternate, c.gain, c.feedback);
    } else {
        runFilteredSse2(in, out, length, channels, history, offset, alternate, c.gain, c.feedback);
    }
#elif defined(__aarch64__)
    (void)isa;
    runFilteredNeon(in, out, length, channels, history, offset, alternate, c.gain, c.feedback);
#elif defined(__wasm_simd128__)
    (void)isa;
    runFilteredSimd128(in, out, length, channels, history, offset, alternate, c.gain, c.feedback);
#else
    (void)in, (void)out, (void)history, (void)c, (void)isa;
#endif
    // Straight-line: length negations. General: length per channel.
    const bool negated = straightLine ? oddLength : alternate && (channels & 1) != 0;
    return negated ? -offset : offset;
}

// The same orders with channels 0 to 15 side by side in SIMD lanes. In the
// straight-line order every channel of frame n sees offset * (-1)^n. In the
// general order the k-th filtered channel starts where the k-1 before it
// left the offset, after k * length negations, so it sees
// offset * (-1)^(k * length + n): each lane starts with its own sign and
// all lanes flip together, which gives the channel-after-channel result.
float filterBlockLanes(const float* in, float* out, std::uint32_t length, int channels,
                       std::uint32_t mask, bool straightLine, StageState* history,
                       Coefficients c, float offset, Isa isa) noexcept {
    const bool oddLength = (length & 1u) != 0;
    // The k-th filtered channel starts negated when k * length is odd.
    const bool alternate = !straightLine && oddLength;
    LaneBlock block;
    block.in = in;
    block.out = out;
    block.length = length;
    block.stride = channels;
    block.width = channels < kMaxChannels ? channels : kMaxChannels;
    block.history = history;
    block.offset = offset;
    block.alternate = alternate;
    block.select = !straightLine && (mask & lowBits(block.width)) != lowBits(block.width);
    bool odd = false;  // whether the next filtered channel starts negated
    if (!block.select) {
        // Every used lane filtered: the kernel reads and writes the history.
        if (block.alternate) odd = (block.width & 1) != 0;
    } else {
        const float copied = 0.0f;
        // All bits set (std::bit_cast is missing from emscripten's C++ library).
        const std::uint32_t allBits = ~0u;
        float selected;
        std::memcpy(&selected, &allBits, sizeof selected);
        for (int ch = 0; ch < block.width; ++ch) {
            if ((mask & (1u << ch)) != 0) {
                block.stage1[ch] = history[ch].stage1;
                block.stage2[ch] = history[ch].stage2;
                block.offsets[ch] = odd ? -offset : offset;
                block.filtered[ch] = selected;
                if (oddLength) odd = !odd;
            } else {
                block.stage1[ch] = 0.0f;
                block.stage2[ch] = 0.0f;
                block.offsets[ch] = offset;
                block.filtered[ch] = copied;
            }
        }
    }
#if defined(__x86_64__) || defined(_M_X64)
    if (isa == Isa::Avx) {
        runLanesAvx(block, c);
    } else {
        runLanesSse2(block, c);
    }
#elif defined(__aarch64__)
    (void)isa;
    runLanesNeon(block, c);
#elif defined(__wasm_simd128__)
    (void)isa;
    runLanesSimd128(block, c);
#else
    (void)isa;
#endif
    if (block.select) {
        for (int ch = 0; ch < block.width; ++ch) {
            if ((mask & (1u << ch)) != 0) history[ch] = {block.stage1[ch], block.stage2[ch]};
        }
    }
    if (block.width < channels) copyColumns(in, out, length, channels, block.width);
    // Straight-line: length negations. General: length per filtered channel,
    // so `odd` now tells whether their total is odd.
    const bool negated = straightLine ? oddLength : odd;
    return negated ? -offset : offset;
}

}  // namespace

namespace {

// filterBlock's work, inlined into the block callback as well: the scalar
// paths, the common block where every channel is filtered, or the lanes
// with some channels copied (or beyond the sixteenth).
[[gnu::always_inline]] inline float filterAny(const float* in, float* out, std::uint32_t length,
                                              int channels, std::uint32_t mask, StageState* history,
                                              Coefficients c, float offset, Isa isa) noexcept {
    const bool full = mask == lowBits(channels);
    const bool straightLine = (channels == 1 || channels == 2 || channels == 6 || channels == 8) && full;
    // One channel is a single recurrence: there is nothing to put side by side.
    if (isa == Isa::Scalar || channels == 1 || !kHasLanes) {
        return filterBlockScalar(in, out, length, channels, mask, straightLine, history, c, offset);
    }
    if (full && channels <= kMaxChannels) {
        return filterAllLanes(in, out, length, channels, straightLine, history, c, offset, isa);
    }
    return filterBlockLanes(in, out, length, channels, mask, straightLine, history, c, offset, isa);
}

}  // namespace

float filterBlock(const float* in, float* out, std::uint32_t length, int channels,
                  std::uint32_t mask, StageState* history, Coefficients c, float offset,
                  Isa isa) noexcept {
    return filterAny(in, out, length, channels, mask, history, c, offset, isa);
}

std::int32_t LowpassSimpleUnit::read(const float* in, float* out, std::uint32_t length,
                                     std::int32_t inChannels, std::int32_t /*outChannels*/) noexcept {
    if (in == nullptr) return kResultOk;

    const float target = targetCutoff.load(std::memory_order_relaxed);
    if (target != currentCutoff) {  // also true for NaN, so NaN updates every block
        currentCutoff = target;
        updateCoefficients(currentCutoff);
    }

    // A channel count below 1 is a block with no channels.
    const int channels = inChannels > 0 ? inChannels : 0;
    const std::size_t samples = static_cast<std::size_t>(length) * static_cast<std::size_t>(channels);
    const int stateChannels = channels < kMaxChannels ? channels : kMaxChannels;
    const std::uint32_t mask = state.channelMask & lowBits(stateChannels);

    // With no sample to write, `out` may be null (an empty vector's data()):
    // no copy or fill is called then, and no filter runs.
    if (gain == 1.0f || mask == 0) {
        if (samples != 0) std::memmove(out, in, samples * sizeof(float));
        return kResultOk;
    }
    if (gain == 0.0f) {
        if (samples != 0) std::memset(out, 0, samples * sizeof(float));
        clearHistory(stateChannels);
        return kResultOk;
    }
    if (length == 0) return kResultOk;  // the offset and the histories stay

    // A block that negates the offset an even number of times leaves it as
    // it found it and does not store it, so units on several threads only
    // read its cache line and keep their copies of it.
    auto& offsetValue = denormalOffset.value;
    const float offset = offsetValue.load(std::memory_order_relaxed);
    const float after =
        filterAny(in, out, length, channels, mask, history, coefficients(), offset, activeIsa());
    if (after != offset) offsetValue.store(after, std::memory_order_relaxed);
    return kResultOk;
}

}  // namespace zelk::lowpass
