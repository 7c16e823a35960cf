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
    // A sample that is not a number turns its channel's sum into one; the
    // squares of finite floats, however many are added, stay far below the
    // largest double: the sums tell whether the block held a non-number.
    bool finite() const { return std::isfinite(sumIn) && std::isfinite(sumOut); }
    void store(ChannelReport& r, bool countClips) const {
        r.in.peak = peakIn;
        r.in.sumSquares = sumIn;
        r.out.peak = peakOut;
        r.out.sumSquares = sumOut;
        if (countClips) r.clipped += clipped;
    }
};

// Two neighbouring channels' running levels, one channel in each lane of a
// pair of doubles: per lane the very comparisons and additions of
// accumulate() in the same order (a float widened to double is exact, and
// so is the peak taken among the widened magnitudes), the two channels'
// sums in one instruction.
using Doubles = double __attribute__((vector_size(16)));
using Lanes64 = std::int64_t __attribute__((vector_size(16)));

inline Doubles widen(const float* x) { return Doubles{static_cast<double>(x[0]), static_cast<double>(x[1])}; }

inline Doubles magnitude(Doubles v) {
    return reinterpret_cast<Doubles>(reinterpret_cast<Lanes64>(v) & Lanes64{INT64_MAX, INT64_MAX});
}

struct RunningPair {
    Doubles peakIn, peakOut, sumIn, sumOut;
    Lanes64 clipped = {0, 0};

    explicit RunningPair(const ChannelReport* r)
        : peakIn{r[0].in.peak, r[1].in.peak},
          peakOut{r[0].out.peak, r[1].out.peak},
          sumIn{r[0].in.sumSquares, r[1].in.sumSquares},
          sumOut{r[0].out.sumSquares, r[1].out.sumSquares} {}
    static void accumulate(Doubles& peak, Doubles& sum, Doubles v) {
        const Doubles m = magnitude(v);
        peak = peak < m ? m : peak;
        sum += v * v;
    }
    void add(const float* x, const float* y) {
        const Doubles out = widen(y);
        accumulate(peakIn, sumIn, widen(x));
        accumulate(peakOut, sumOut, out);
        clipped -= magnitude(out) > Doubles{1.0, 1.0};  // a true comparison is -1
    }
    bool finite() const {
        return std::isfinite(sumIn[0]) && std::isfinite(sumIn[1]) && std::isfinite(sumOut[0]) &&
               std::isfinite(sumOut[1]);
    }
    void store(ChannelReport* r, bool countClips) const {
        for (int lane = 0; lane < 2; ++lane) {
            r[lane].in.peak = static_cast<float>(peakIn[lane]);
            r[lane].in.sumSquares = sumIn[lane];
            r[lane].out.peak = static_cast<float>(peakOut[lane]);
            r[lane].out.sumSquares = sumOut[lane];
            if (countClips) r[lane].clipped += clipped[lane];
        }
    }
};

// The levels in and out of `count` channels from `first` on (1, 2 or 4:
// two pairs side by side, their sums independent chains that the processor
// overlaps) over `frames` interleaved frames, kept only when every sample
// of those channels was a number: false, with nothing kept, otherwise.
bool addLevels(ChannelReport* report, const float* in, const float* out, std::size_t frames,
               std::size_t stride, std::size_t first, std::size_t count, bool countClips) {
    if (count == 1) {
        Running a(report[0]);
        for (std::size_t f = 0; f < frames; ++f) a.add(in[f * stride + first], out[f * stride + first]);
        if (!a.finite()) return false;
        a.store(report[0], countClips);
        return true;
    }
    if (count == 2) {
        RunningPair ab(report);
        for (std::size_t f = 0; f < frames; ++f) ab.add(&in[f * stride + first], &out[f * stride + first]);
        if (!ab.finite()) return false;
        ab.store(report, countClips);
        return true;
    }
    RunningPair ab(report);
    RunningPair cd(report + 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t at = f * stride + first;
        ab.add(&in[at], &out[at]);
        cd.add(&in[at + 2], &out[at + 2]);
    }
    if (!ab.finite() || !cd.finite()) return false;
    ab.store(report, countClips);
    cd.store(report + 2, countClips);
    return true;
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

void ChannelStatistics::zeroNonfinite(float* in, std::size_t frames, std::int64_t firstFrame) {
    const std::size_t channels = report_.size();
    const std::size_t count = frames * channels;
    if (allFinite(in, count)) return;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isfinite(in[i])) continue;
        ChannelReport& r = report_[i % channels];
        ++r.nonfiniteIn;
        firstIn_.note(firstFrame + static_cast<std::int64_t>(i / channels), i % channels);
        in[i] = 0.0f;
    }
}

void ChannelStatistics::addBlock(const float* in, const float* out, std::size_t frames,
                                 std::int64_t firstFrame) {
    const std::size_t channels = report_.size();
    // Channels of numbers only, the usual case, up to four at a time without
    // a branch per sample; from the first group holding NaN or infinity on,
    // sample by sample. The channels before it held none, so the first
    // non-number found is still the block's first.
    std::size_t ch = 0;
    while (ch < channels) {
        const std::size_t count = channels - ch >= 4 ? 4 : channels - ch >= 2 ? 2 : 1;
        if (!addLevels(&report_[ch], in, out, frames, channels, ch, count, countClips_)) break;
        ch += count;
    }
    if (ch >= channels) return;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int64_t frame = firstFrame + static_cast<std::int64_t>(f);
        for (std::size_t c = ch; c < channels; ++c) {
            const float x = in[f * channels + c];
            const float y = out[f * channels + c];
            ChannelReport& r = report_[c];
            if (std::isfinite(x)) {
                r.in.add(x);
            } else {
                ++r.nonfiniteIn;
                firstIn_.note(frame, c);
            }
            if (std::isfinite(y)) {
                r.out.add(y);
                if (countClips_ && std::fabs(y) > 1.0f) ++r.clipped;
            } else {
                ++r.nonfiniteOut;
                firstOut_.note(frame, c);
            }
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
