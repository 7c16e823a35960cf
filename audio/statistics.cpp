#include "audio/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zelk::audio {
namespace {

// True when none of the `count` samples is NaN or infinite: one pass over
// the bits, without a branch per sample.
bool allFinite(const float* x, std::size_t count) {
    std::uint32_t special = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        special |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return special == 0;
}

// Peak and sum of squares of channel `channel` of `frames` interleaved
// frames, all numbers: the same comparisons and the same additions, in
// the same order, as Level::add sample by sample.
void addLevels(Level& level, const float* x, std::size_t frames, std::size_t channels, std::size_t channel) {
    float peak = level.peak;
    double sum = level.sumSquares;
    for (std::size_t f = 0; f < frames; ++f) {
        const float v = x[f * channels + channel];
        const float magnitude = std::fabs(v);
        peak = peak < magnitude ? magnitude : peak;
        sum += static_cast<double>(v) * static_cast<double>(v);
    }
    level.peak = peak;
    level.sumSquares = sum;
}

std::int64_t countClipped(const float* x, std::size_t frames, std::size_t channels, std::size_t channel) {
    std::int64_t clipped = 0;
    for (std::size_t f = 0; f < frames; ++f) clipped += std::fabs(x[f * channels + channel]) > 1.0f;
    return clipped;
}

}  // namespace

void Level::add(float x) {
    peak = std::max(peak, std::fabs(x));
    sumSquares += static_cast<double>(x) * static_cast<double>(x);
}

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
        for (std::size_t ch = 0; ch < channels; ++ch) {
            ChannelReport& r = report_[ch];
            addLevels(r.in, in, frames, channels, ch);
            addLevels(r.out, out, frames, channels, ch);
            if (countClips_) r.clipped += countClipped(out, frames, channels, ch);
        }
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
