// One fixed run of blocks whose output bits are pinned by a digest, so that
// every build (Linux, the Windows DLL under Wine, any SIMD path) is held to
// the very same bits, not only to a model compiled alongside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/module_fixture.h"
#include "support/reference_model.h"

namespace zelk::test {
namespace {

// Digest of the run below, as the Linux build of the module produces it.
constexpr std::uint64_t kPinnedDigest = 0xe9312e2ab594c076ull;

// Samples in [-1, 1) from a fixed integer sequence, exact in float.
class Source {
public:
    float next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(static_cast<std::int32_t>(state_ >> 40) - (1 << 23)) / 8388608.0f;
    }

private:
    std::uint64_t state_ = 1;
};

class Digest {
public:
    void add(const float* samples, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t bits = bitsOf(samples[i]);
            for (int b = 0; b < 4; ++b) {
                value_ = (value_ ^ ((bits >> (8 * b)) & 0xFFu)) * 0x100000001b3ull;
            }
        }
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0xcbf29ce484222325ull;
};

// Leaves the module-wide offset positive, whatever ran before.
void setOffsetPositive() {
    for (int tries = 0; tries < 2; ++tries) {
        auto probe = makeUnit(48000, 0xFFFF);
        if (probeDenormalOffset(*probe) > 0.0f) return;
    }
    FAIL() << "the module-wide offset does not alternate";
}

TEST(PinnedOutput, EveryBuildGivesTheSameBits) {
    setOffsetPositive();
    Source source;
    Digest digest;
    struct Run {
        std::int32_t rate;
        std::int32_t channels;
        std::uint16_t mask;
    };
    const Run runs[] = {{8000, 1, 0xFFFF},  {44100, 2, 0xFFFF}, {48000, 6, 0x0015},
                        {96000, 16, 0xFFFF}, {192000, 20, 0x5555}};
    // Below and above each rate's knee, pass-through, and back.
    const float cutoffs[] = {10.0f, 440.0f, 5000.0f, 14500.0f, 21999.0f, 22000.0f, 1000.0f};
    for (const Run& run : runs) {
        auto unit = makeUnit(run.rate, run.mask);
        for (const float cutoff : cutoffs) {
            unit->setParameter(0, cutoff);
            for (const std::uint32_t frames : {1u, 7u, 256u}) {
                const std::size_t count = std::size_t(frames) * std::size_t(run.channels);
                std::vector<float> in(count), out(count);
                for (float& x : in) x = source.next();
                // A huge sample, then silence.
                if (frames == 256u) {
                    in[0] = 1.0e30f;
                    for (std::size_t i = count / 2; i < count; ++i) in[i] = 0.0f;
                }
                ASSERT_EQ(unit->read(in.data(), out.data(), frames, run.channels), 0);
                digest.add(out.data(), count);
            }
        }
    }
    EXPECT_EQ(digest.value(), kPinnedDigest) << std::hex << "digest 0x" << digest.value();
}

}  // namespace
}  // namespace zelk::test
