#include "audio/statistics.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zelk::audio {
namespace {

// True when none of the `count` samples is NaN or infinite. An exponent of
// all ones, plus one in its lowest bit, carries into the top bit; anything
// else does not. Ands, adds and ors only, four samples at a time.
bool allFinite(const float* x, std::size_t count) {
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    Lanes carried4 = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Lanes bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        carried4 |= (bits & 0x7f800000u) + 0x00800000u;
    }
    std::uint32_t carried = carried4[0] | carried4[1] | carried4[2] | carried4[3];
    for (; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        carried |= (bits & 0x7f800000u) + 0x00800000u;
    }
    return (carried & 0x80000000u) == 0;
}

// Peak and sum of squares of one sample: what Level::add does, and the
// block loops below in registers.
inline void accumulate(float& peak, double& sum, float v) {
    const float magnitude = std::fabs(v);
    peak = peak < magnitude ? magnitude : peak;
    sum += static_cast<double>(v) * static_cast<double>(v);
}

// One channel's running levels, held in registers while a block is measured.
struct Running {
    float peakIn, peakOut;
    double sumIn, sumOut;
    std::int64_t clipped = 0;

    explicit Running(const ChannelReport& r)
        : peakIn(r.in.peak), peakOut(r.out.peak), sumIn(r.in.sumSquares), sumOut(r.out.sumSquares) {}
    void add(float x, float y) {
        accumulate(peakIn, sumIn, x);
        accumulate(peakOut, sumOut, y);
        clipped += std::fabs(y) > 1.0f;
    }
    void store(ChannelReport& r, bool countClips) const {
        r.in.peak = peakIn;
        r.in.sumSquares = sumIn;
        r.out.peak = peakOut;
        r.out.sumSquares = sumOut;
        if (countClips) r.clipped += clipped;
    }
};

// The levels in and out of channel `first` (and `first` + 1 when `pair`)
// over `frames` interleaved frames of numbers only: per channel the same
// comparisons and additions in the same order as sample by sample, the two
// channels' sums as independent chains that the processor overlaps.
void addLevels(ChannelReport* report, const float* in, const float* out, std::size_t frames,
               std::size_t stride, std::size_t first, bool pair, bool countClips) {
    Running a(report[0]);
    if (!pair) {
        for (std::size_t f = 0; f < frames; ++f) a.add(in[f * stride + first], out[f * stride + first]);
        a.store(report[0], countClips);
        return;
    }
    Running b(report[1]);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t at = f * stride + first;
        a.add(in[at], out[at]);
        b.add(in[at + 1], out[at + 1]);
    }
    a.store(report[0], countClips);
    b.store(report[1], countClips);
}

}  // namespace

void Level::add(float x) { accumulate(peak, sumSquares, x); }

double Level::rms(std::int64_t frames) const {
    return frames > 0 ? std::sqrt(sumSquares / static_cast<double>(frames)) : 0.0;
}

void Position::note(std::int64_t f, std::size_t ch) {
    if (!found()) {
        frame = f;
        channel = ch;
    }
}

ChannelStatistics::ChannelStatistics(std::size_t channels, bool countClips)
    : report_(channels), countClips_(countClips) {}

void ChannelStatistics::scanInput(float* in, std::size_t frames, std::int64_t firstFrame, bool zero) {
    const std::size_t channels = report_.size();
    const std::size_t count = frames * channels;
    if (allFinite(in, count)) return;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isfinite(in[i])) continue;
        ChannelReport& r = report_[i % channels];
        ++r.nonfiniteIn;
        firstIn_.note(firstFrame + static_cast<std::int64_t>(i / channels), i % channels);
        if (zero) in[i] = 0.0f;
    }
}

void ChannelStatistics::addBlock(const float* in, const float* out, std::size_t frames,
                                 std::int64_t firstFrame) {
    const std::size_t channels = report_.size();
    const std::size_t count = frames * channels;
    // Blocks of numbers only, the usual case, channel by channel without a
    // branch per sample; a block holding NaN or infinity sample by sample.
    if (allFinite(in, count) && allFinite(out, count)) {
        std::size_t ch = 0;
        for (; ch + 2 <= channels; ch += 2) addLevels(&report_[ch], in, out, frames, channels, ch, true, countClips_);
        if (ch < channels) addLevels(&report_[ch], in, out, frames, channels, ch, false, countClips_);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        ChannelReport& r = report_[i % channels];
        if (std::isfinite(in[i])) r.in.add(in[i]);
        if (std::isfinite(out[i])) {
            r.out.add(out[i]);
            if (countClips_ && std::fabs(out[i]) > 1.0f) ++r.clipped;
        } else {
            ++r.nonfiniteOut;
            firstOut_.note(firstFrame + static_cast<std::int64_t>(i / channels), i % channels);
        }
    }
}

std::int64_t ChannelStatistics::clipped() const {
    std::int64_t total = 0;
    for (const ChannelReport& r : report_) total += r.clipped;
    return total;
}

std::int64_t ChannelStatistics::nonfiniteIn() const {
    std::int64_t total = 0;
    for (const ChannelReport& r : report_) total += r.nonfiniteIn;
    return total;
}

std::int64_t ChannelStatistics::nonfiniteOut() const {
    std::int64_t total = 0;
    for (const ChannelReport& r : report_) total += r.nonfiniteOut;
    return total;
}

}  // namespace zelk::audio
