// Per-channel statistics of interleaved float samples, block by block:
// peak and RMS of what went in and came out, samples beyond full scale,
// and samples that are not numbers (NaN or infinite) with where the first
// was seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::audio {

// Peak and sum of squares of one channel's samples.
struct Level {
    float peak = 0.0f;
    double sumSquares = 0.0;

    void add(float x);
    double rms(std::int64_t frames) const;
};

struct ChannelReport {
    Level in;
    Level out;
    std::int64_t clipped = 0;       // output samples beyond full scale
    std::int64_t nonfiniteIn = 0;   // NaN and infinite samples read
    std::int64_t nonfiniteOut = 0;  // and written
};

// Where the first sample that is not a number was seen.
struct Position {
    std::int64_t frame = -1;
    std::size_t channel = 0;
    bool found() const { return frame >= 0; }
    void note(std::int64_t f, std::size_t ch);
};

class ChannelStatistics {
public:
    // `countClips`: the output stores integers, so samples beyond full
    // scale are clipped and counted.
    ChannelStatistics(std::size_t channels, bool countClips);

    // Replaces the input samples of a block that are not numbers by 0,
    // counting them, before the block is processed. `firstFrame` is the
    // block's first frame in the whole stream.
    void zeroNonfinite(float* in, std::size_t frames, std::int64_t firstFrame);
    // Adds a processed block, what went in and what came out: levels are
    // of the samples that are numbers, the others are counted (on the input
    // side none are left once zeroNonfinite() has run).
    void addBlock(const float* in, const float* out, std::size_t frames, std::int64_t firstFrame);

    const std::vector<ChannelReport>& channels() const { return report_; }
    bool countsClips() const { return countClips_; }
    const Position& firstNonfiniteIn() const { return firstIn_; }
    const Position& firstNonfiniteOut() const { return firstOut_; }
    // Totals over every channel.
    std::int64_t clipped() const;
    std::int64_t nonfiniteIn() const;
    std::int64_t nonfiniteOut() const;

private:
    std::vector<ChannelReport> report_;
    bool countClips_;
    Position firstIn_;
    Position firstOut_;
};

}  // namespace zelk::audio
