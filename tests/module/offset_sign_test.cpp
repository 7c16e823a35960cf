// The shared offset's sign, sample by sample, through the module. With
// signals near 1e-18 the offset of 1e-20 shows in every output and history
// bit pattern, so each filtered channel must see exactly the sign the
// channel-after-channel order gives it; at ordinary levels it vanishes in
// rounding and a wrong sign would pass unseen.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/module_fixture.h"
#include "support/reference_model.h"
#include "support/unit_bytes.h"

namespace zelk::test {
namespace {

std::vector<float> faint(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1e-18f, 1e-18f);
    std::vector<float> v(count == 0 ? 1 : count);
    for (float& x : v) x = dist(rng);
    return v;
}

TEST(OffsetSign, FaintSignalsMatchTheModelOnEveryPath) {
    const std::uint16_t masks[] = {0xFFFF, 0x0001, 0x0006, 0x5555, 0x7FFE};
    const std::uint32_t lengths[] = {1, 2, 3, 5, 64, 129};
    unsigned seed = 11;
    for (std::int32_t channels = 1; channels <= 20; ++channels) {
        for (const std::uint16_t mask : masks) {
            for (const std::uint32_t length : lengths) {
                const std::string where = std::to_string(channels) + " ch, mask " +
                                          std::to_string(mask) + ", length " + std::to_string(length);
                auto unit = makeUnit(48000, mask);
                ReferenceLowpass model(48000);
                float offset = probeDenormalOffset(*makeUnit());
                // Three blocks, the last in place, so signs and histories carry over.
                for (int block = 0; block < 3; ++block) {
                    const bool inPlace = block == 2;
                    const std::size_t count = std::size_t(length) * std::size_t(channels);
                    const std::vector<float> in = faint(count, seed++);
                    std::vector<float> want(count + 1), out(count + 1);
                    model.read(in.data(), want.data(), length, channels, mask, offset);
                    if (inPlace) std::copy(in.begin(), in.end(), out.begin());
                    ASSERT_EQ(unit->read(inPlace ? out.data() : in.data(), out.data(), length, channels), 0);
                    for (std::size_t i = 0; i < count; ++i) {
                        ASSERT_EQ(bitsOf(out[i]), bitsOf(want[i])) << where << ", block " << block << ", sample " << i;
                    }
                    const auto history = historyOf(*unit);
                    for (int ch = 0; ch < 16; ++ch) {
                        ASSERT_EQ(bitsOf(history[2 * ch]), bitsOf(model.history[ch][0])) << where << ", ch " << ch;
                        ASSERT_EQ(bitsOf(history[2 * ch + 1]), bitsOf(model.history[ch][1])) << where << ", ch " << ch;
                    }
                }
                ASSERT_EQ(probeDenormalOffset(*makeUnit()), -offset) << where;
            }
        }
    }
}

}  // namespace
}  // namespace zelk::test
