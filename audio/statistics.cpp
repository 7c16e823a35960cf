#include "audio/statistics.h"

#include <algorithm>
#include <cmath>

namespace zelk::audio {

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
