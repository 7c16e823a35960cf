// The lane kernel, written once over a small table of vector operations and
// compiled once per instruction set (lanes_sse2.cpp, lanes_avx.cpp). Its
// templates live in an unnamed namespace and take each file's own operation
// table, so no instantiation is shared between the two files and nothing
// built for AVX can be picked by the linker for the SSE2 code.
//
// A frame of `width` lanes is covered by NV registers. When width is not a
// multiple of the register size the last register starts at width - size
// and overlaps the one before: the shared lanes hold the same channel, the
// same state and the same offset, so both compute and store the same
// values. Registers never reach past the frame, so nothing outside the
// block is read or written, and in-place blocks stay exact because every
// input of a frame is loaded before any output of it is stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lowpass/lanes.h"

namespace zelk::lowpass::lanes {

// The per-register loops below are unrolled completely (NV is at most 4),
// so that each register's state stays in a register rather than an array.

namespace {

// Always inlined, so that a caller's local block record never goes through
// memory (see runAllFiltered).
template <class V, int NV, bool Select>
[[gnu::always_inline]] inline void runFrames(LaneBlock& b, Coefficients c, const int* first) noexcept {
    using R = typename V::Reg;
    R s1[NV], s2[NV], off[NV], keep[NV];
    // Without a selector the stage values come straight from the history's
    // (stage1, stage2) pairs and go back there.
    float* const pairs = &b.history[0].stage1;
    #pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) {
        if constexpr (Select) {
            s1[j] = V::load(b.stage1 + first[j]);
            s2[j] = V::load(b.stage2 + first[j]);
            off[j] = V::load(b.offsets + first[j]);
            keep[j] = V::load(b.filtered + first[j]);
        } else {
            R a, c2;
            V::loadPairs(pairs + 2 * first[j], a, c2);
            s1[j] = a;
            s2[j] = c2;
            const float odd = b.alternate ? -b.offset : b.offset;
            off[j] = (first[j] & 1) != 0 ? V::alternate(odd, b.offset) : V::alternate(b.offset, odd);
            keep[j] = off[j];  // unused
        }
    }
    const R gain = V::broadcast(c.gain);
    const R feedback = V::broadcast(c.feedback);
    const R sign = V::broadcast(-0.0f);
    const std::size_t step = static_cast<std::size_t>(b.stride);
    const float* in = b.in;
    float* out = b.out;
    // Software-pipelined by one stage (see filterFrames in block.cpp): each
    // iteration starts frame n's first stage, finishes frame n-1's second
    // stage and stores frame n-1, after loading all of frame n.
    if (b.length != 0) {
        R x[NV];
        #pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) x[j] = V::load(in + first[j]);
        #pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) {
            // stage1 = (offset + x) * gain + feedback * stage1
            s1[j] = V::add(V::mul(V::add(off[j], x[j]), gain), V::mul(feedback, s1[j]));
            off[j] = V::flipSign(off[j], sign);
        }
        for (std::uint32_t n = 1; n < b.length; ++n) {
            in += step;
            R next[NV], p[NV];
            #pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) next[j] = V::load(in + first[j]);
            #pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) p[j] = V::mul(feedback, s1[j]);
            // The multiplies that head the critical chain first in program
            // order (see filterFrames); beyond two registers they would spill.
            if constexpr (NV <= 2) {
                #pragma GCC unroll 4
                for (int j = 0; j < NV; ++j) V::issueAfter(s1[j], s2[j], p[j]);
            }
            R y[NV];
            #pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) {
                // stage2 = feedback * stage2 + gain * stage1
                s2[j] = V::add(V::mul(feedback, s2[j]), V::mul(gain, s1[j]));
                y[j] = Select ? V::select(keep[j], s2[j], x[j]) : s2[j];
            }
            #pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) V::store(out + first[j], y[j]);
            #pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) {
                s1[j] = V::add(V::mul(V::add(off[j], next[j]), gain), p[j]);
                off[j] = V::flipSign(off[j], sign);
                x[j] = next[j];
            }
            out += step;
        }
        #pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) {
            s2[j] = V::add(V::mul(feedback, s2[j]), V::mul(gain, s1[j]));
            V::store(out + first[j], Select ? V::select(keep[j], s2[j], x[j]) : s2[j]);
        }
    }
    #pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) {
        if constexpr (Select) {
            V::store(b.stage1 + first[j], s1[j]);
            V::store(b.stage2 + first[j], s2[j]);
        } else {
            V::storePairs(pairs + 2 * first[j], s1[j], s2[j]);
        }
    }
}

// Where register j starts: at j * lanes, the last one at width - lanes.
template <class V, int NV>
[[gnu::always_inline]] inline void firstLanes(int width, int* first) noexcept {
    #pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) {
        const int start = j * V::kLanes;
        first[j] = start + V::kLanes <= width ? start : width - V::kLanes;
    }
}

template <class V, int NV>
void runRegisters(LaneBlock& b, Coefficients c) noexcept {
    int first[NV];
    firstLanes<V, NV>(b.width, first);
    if (b.select) {
        runFrames<V, NV, true>(b, c, first);
    } else {
        runFrames<V, NV, false>(b, c, first);
    }
}

// The common block: every channel of the frame filtered, each with its own
// history. Its arguments come in registers, one float to a register, and
// its block record stays local, so the pointers, the coefficients and the
// offset reach the loop without a round trip through memory: at 64 frames
// the start of a block is a visible part of its cost.
template <class V, int NV>
void runAllFiltered(const float* in, float* out, std::uint32_t length, std::int32_t channels,
                    StageState* history, float offset, bool alternate, float gain, float feedback) noexcept {
    LaneBlock b;
    b.in = in;
    b.out = out;
    b.length = length;
    b.stride = channels;
    b.width = channels;
    b.select = false;
    b.history = history;
    b.offset = offset;
    b.alternate = alternate;
    int first[NV];
    firstLanes<V, NV>(channels, first);
    runFrames<V, NV, false>(b, {gain, feedback}, first);
}

}  // namespace

}  // namespace zelk::lowpass::lanes
