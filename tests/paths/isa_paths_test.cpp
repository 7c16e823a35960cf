// Every instruction-set path of the block filter, forced one at a time on
// the filter library itself, against the scalar model bit for bit: outputs,
// all sixteen history entries and the offset the block leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lowpass/block_filter.h"
#include "lowpass/isa.h"
#include "support/reference_model.h"

namespace zelk::test {
namespace {

using lowpass::Isa;

constexpr float kSentinel = -4321.5f;
constexpr std::size_t kGuard = 8;

const char* nameOf(Isa isa) {
    switch (isa) {
        case Isa::Scalar: return "scalar";
        case Isa::Sse2: return "sse2";
        case Isa::Avx: return "avx";
        case Isa::Neon: return "neon";
        case Isa::Simd128: return "simd128";
    }
    return "?";
}

// Noise of the given scale with a few values a copy must carry bit for bit
// and a filter must
// propagate: infinity, a subnormal, -0 and, last, a NaN with a payload. At
// most one NaN reaches any channel: which payload survives when two NaNs
// meet in one operation is the compiler's choice of operand order.
std::vector<float> input(std::size_t count, float scale, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(count + 1);
    for (float& x : v) x = dist(rng);
    if (count > 40) {
        const std::uint32_t nan = 0x7FA00001u;  // no std::bit_cast in emscripten's C++ library
        std::memcpy(&v[count - 1], &nan, sizeof nan);
        v[count - 8] = -std::numeric_limits<float>::infinity();
        v[count - 15] = std::numeric_limits<float>::denorm_min();
        v[count - 22] = -0.0f;
    }
    return v;
}

class IsaPaths : public testing::TestWithParam<Isa> {
protected:
    void SetUp() override {
        if (!lowpass::isaSupported(GetParam())) GTEST_SKIP() << nameOf(GetParam()) << " not supported here";
    }
};

TEST_P(IsaPaths, MatchScalarModelBitForBit) {
    const Isa isa = GetParam();
    const std::uint16_t masks[] = {0xFFFF, 0x0001, 0x0002, 0x0003, 0x0005, 0x003F, 0x00FF,
                                   0x00FE, 0x5555, 0xAAAA, 0x8001, 0x7FFE, 0x0F0F, 0x0080};
    const std::uint32_t lengths[] = {0, 1, 2, 3, 4, 5, 8, 17, 64, 255, 600};
    std::mt19937 rng(4);
    for (int channels = 1; channels <= 20; ++channels) {
        const int stateChannels = channels < 16 ? channels : 16;
        const std::uint32_t low = (1u << stateChannels) - 1u;
        for (const std::uint16_t rawMask : masks) {
            const std::uint32_t mask = rawMask & low;
            if (mask == 0) continue;  // pass-through, not a filter path
            for (const std::uint32_t length : lengths) {
                for (const bool inPlace : {false, true}) {
                    // At a scale of 1e-18 the offset of 1e-20 shows in every
                    // output bit pattern, so a lane with the wrong sign fails;
                    // at a scale of 1 it vanishes in rounding.
                    struct Signal {
                        float startOffset;
                        float scale;
                    };
                    for (const auto [startOffset, scale] :
                         {Signal{1e-20f, 1e-18f}, Signal{-1e-20f, 1e-18f}, Signal{1e-20f, 1.0f}}) {
                        const std::string where = std::string(nameOf(isa)) + ", " +
                                                  std::to_string(channels) + " ch, mask " +
                                                  std::to_string(mask) + ", length " +
                                                  std::to_string(length) +
                                                  (inPlace ? ", in place" : "") +
                                                  (startOffset < 0 ? ", offset -" : ", offset +") +
                                                  (scale < 1.0f ? ", tiny signal" : ", unit signal");
                        ReferenceLowpass model(48000);
                        model.currentCutoff = model.targetCutoff = 1200.0f;
                        model.update();
                        // Histories that are neither zero nor equal, so a lane
                        // reading the wrong channel's state shows.
                        lowpass::StageState history[16];
                        for (int ch = 0; ch < 16; ++ch) {
                            history[ch] = {0.01f * scale * float(ch + 1), -0.02f * scale * float(ch + 3)};
                            model.history[ch] = {history[ch].stage1, history[ch].stage2};
                        }
                        const std::size_t count = std::size_t(length) * std::size_t(channels);
                        const std::vector<float> in = input(count, scale, rng);
                        std::vector<float> want(count + 1);
                        float modelOffset = startOffset;
                        model.read(in.data(), want.data(), length, channels, rawMask, modelOffset);

                        std::vector<float> buffer(count + 2 * kGuard, kSentinel);
                        float* out = buffer.data() + kGuard;
                        if (inPlace) std::copy(in.begin(), in.begin() + count, out);
                        const float got = lowpass::filterBlock(inPlace ? out : in.data(), out, length,
                                                               channels, mask, history,
                                                               {model.gain, model.feedback},
                                                               startOffset, isa);
                        for (std::size_t i = 0; i < count; ++i) {
                            ASSERT_EQ(bitsOf(out[i]), bitsOf(want[i])) << where << ", sample " << i;
                        }
                        for (std::size_t i = 0; i < kGuard; ++i) {
                            ASSERT_EQ(buffer[i], kSentinel) << where << ": written before the block";
                            ASSERT_EQ(buffer[kGuard + count + i], kSentinel) << where << ": written past it";
                        }
                        for (int ch = 0; ch < 16; ++ch) {
                            ASSERT_EQ(bitsOf(history[ch].stage1), bitsOf(model.history[ch][0])) << where << ", ch " << ch;
                            ASSERT_EQ(bitsOf(history[ch].stage2), bitsOf(model.history[ch][1])) << where << ", ch " << ch;
                        }
                        ASSERT_EQ(bitsOf(got), bitsOf(modelOffset)) << where << ": offset left behind";
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBuiltPath, IsaPaths, testing::Values(Isa::Scalar, Isa::Sse2, Isa::Avx, Isa::Neon, Isa::Simd128),
                         [](const testing::TestParamInfo<Isa>& path) { return nameOf(path.param); });

// Blocks run on the architecture's baseline until the first create picks
// the widest path the CPU supports, once.
TEST(IsaSelection, BaselineUntilSelectedThenTheWidestSupportedPath) {
    EXPECT_EQ(lowpass::activeIsa(), lowpass::kBaselineIsa);
    lowpass::selectIsa();
    const Isa want = lowpass::isaSupported(Isa::Avx)   ? Isa::Avx
                     : lowpass::isaSupported(Isa::Neon) ? Isa::Neon
                                                        : lowpass::kBaselineIsa;
    EXPECT_EQ(lowpass::activeIsa(), want);
    lowpass::selectIsa();
    EXPECT_EQ(lowpass::activeIsa(), want);
}

}  // namespace
}  // namespace zelk::test
