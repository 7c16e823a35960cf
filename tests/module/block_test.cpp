// The block callback, through the module's descriptor, compared bit for bit
// with the scalar model: every branch, the mask, the shared offset, in-place
// buffers and writes past the block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/module_fixture.h"
#include "support/reference_model.h"
#include "support/unit_bytes.h"

namespace zelk::test {
namespace {

// Feeds blocks of audio to units made from the module and checks samples, channel histories and
// the denormal offset, mostly bit for bit against a scalar model or the input itself. Noise comes
// from fixed seeds, and outputs lie between guard zones filled with a sentinel outside the noise
// range, so a stray write shows. The offset is shared by all units and flips sign once per
// filtered frame, so tests probe it before a block, run the block, then probe again. The order of
// those calls is part of each expected value.
constexpr float kSentinel = -12345.678f;
// Samples in each guard zone, so an overrun longer than this can land outside the zones and go
// unnoticed by guardsIntact.
constexpr std::size_t kGuard = 16;

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Never empty, so that a zero-length block still gets a non-null input.
    std::vector<float> v(count == 0 ? 1 : count);
    for (float& x : v) x = dist(rng);
    return v;
}

// An output buffer of `count` samples with sentinel-filled guard zones.
struct Guarded {
    std::vector<float> storage;
    // For a count of 4 this allocates 36 floats: guards at 0 to 15 and 20 to 35, with the block's
    // samples at 16 to 19. The samples start as sentinels too, so tests can tell that nothing was
    // written.
    explicit Guarded(std::size_t count) : storage(count + 2 * kGuard, kSentinel) {}
    float* data() { return storage.data() + kGuard; }
    std::size_t size() const { return storage.size() - 2 * kGuard; }
    bool guardsIntact() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            // Walks inwards from both ends at once, so one pass covers the front and the back
            // zone.
            if (storage[i] != kSentinel || storage[storage.size() - 1 - i] != kSentinel) return false;
        }
        return true;
    }
};

// Compares bit patterns because == would take -0.0 for 0.0 and would never match two NaNs. It
// stops at the first difference, since in a recursive filter one wrong sample usually spoils those
// after it.
void expectSameBits(const float* got, const float* want, std::size_t count, const std::string& where) {
    for (std::size_t i = 0; i < count; ++i) {
        if (bitsOf(got[i]) != bitsOf(want[i])) {
            ADD_FAILURE() << where << ": sample " << i << " is " << got[i] << ", model " << want[i];
            return;
        }
    }
}

// A mono unit used only to read the module-wide offset.
float currentOffset() {
    // The probe itself moves the offset: two calls with nothing between them return opposite
    // signs. That is why tests expect -offset after a block that left it alone, and why adding or
    // dropping a call changes what later comparisons must expect.
    auto probe = makeUnit();
    return probeDenormalOffset(*probe);
}

struct Scenario {
    std::int32_t channels;
    std::uint16_t mask;
};

// Every path against the model over channel counts, masks, lengths and
// in-place buffers, three blocks per unit with a cutoff change between, so
// that histories and the shared offset carry over.
TEST(Block, EveryPathMatchesTheModelBitForBit) {
    const std::uint16_t masks[] = {0xFFFF, 0x0001, 0x0002, 0x0003, 0x003F, 0x00FF,
                                   0x5555, 0x8001, 0x7FFE, 0x0000};
    const std::uint32_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 64, 129, 600};
    unsigned seed = 1;
    // Counts from 17 up exceed the 16 bits of the mask and the 16 stored histories, so they show
    // that neither is indexed past its end.
    for (std::int32_t channels = 1; channels <= 20; ++channels) {
        for (const std::uint16_t mask : masks) {
            for (const std::uint32_t length : lengths) {
                for (const bool inPlace : {false, true}) {
                    const std::string where = std::to_string(channels) + " ch, mask " +
                                              std::to_string(mask) + ", length " +
                                              std::to_string(length) + (inPlace ? ", in place" : "");
                    auto unit = makeUnit(48000, mask);
                    ReferenceLowpass model(48000);
                    model.update();
                    // Taken once per unit, before its first block. The model then advances this
                    // variable itself, so the three blocks form one continuous sequence.
                    float offset = currentOffset();
                    const float cutoffs[] = {5000.0f, 700.0f, 17000.0f};
                    for (const float cutoff : cutoffs) {
                        unit->setParameter(0, cutoff);
                        model.targetCutoff = cutoff;
                        const std::size_t count = std::size_t(length) * std::size_t(channels);
                        const std::vector<float> in = noise(count, seed++);
                        // One spare element keeps the pointer non-null when the block has no
                        // samples.
                        std::vector<float> want(count + 1);
                        model.read(in.data(), want.data(), length, channels, mask, offset);
                        Guarded out(count);
                        // The input is copied into the guarded buffer so that the block can
                        // overwrite it while the model's input stays untouched. The end is begin()
                        // + count, not end(), because noise returns one sample for a count of 0.
                        if (inPlace) std::copy(in.begin(), in.begin() + count, out.data());
                        ASSERT_EQ(unit->read(inPlace ? out.data() : in.data(), out.data(), length,
                                             channels),
                                  0);
                        expectSameBits(out.data(), want.data(), count, where);
                        ASSERT_TRUE(out.guardsIntact()) << where;
                        const auto history = historyOf(*unit);
                        // All 16 channels are compared, including those outside the block or the
                        // mask, whose histories must not change. Each channel has two values, so
                        // channel 3 is at indexes 6 and 7.
                        for (int ch = 0; ch < 16; ++ch) {
                            ASSERT_EQ(bitsOf(history[2 * ch]), bitsOf(model.history[ch][0])) << where;
                            ASSERT_EQ(bitsOf(history[2 * ch + 1]), bitsOf(model.history[ch][1])) << where;
                        }
                    }
                    // The model has advanced offset through all three blocks, so this catches a
                    // wrong number of flips even where the samples agree. At length 3 with a
                    // filtered channel there are nine flips, which leaves the sign reversed.
                    ASSERT_EQ(currentOffset(), -offset) << where;
                }
            }
        }
    }
}

TEST(Block, PassThroughKeepsEverySampleAndFreezesState) {
    struct Case {
        float cutoff;
        std::uint16_t mask;
    };
    // gain 1.0, then no masked channel (also with gain 0.0: the mask test comes first).
    for (const Case c : {Case{22000.0f, 0xFFFF}, Case{40000.0f, 0x0003}, Case{5000.0f, 0x0000},
                         Case{0.0f, 0x0000}, Case{5000.0f, 0xFFF0}}) {
        auto unit = makeUnit(48000, 0xFFFF);
        std::vector<float> warm(4 * 32, 0.75f), sink(warm.size());
        // Fills the histories with nonzero values first; with zeros, a block that wrongly cleared
        // them would pass.
        unit->read(warm.data(), sink.data(), 32, 4);
        unit->setChannelMask(c.mask);
        unit->setParameter(0, c.cutoff);
        const auto history = historyOf(*unit);
        const float offset = currentOffset();
        std::vector<float> in = noise(4 * 100, 7);
        // Adding even a tiny offset or doing arithmetic on these two samples could change their
        // bits, so they separate a true copy from a filter with a gain of 1.
        in[5] = std::numeric_limits<float>::denorm_min();
        in[6] = -0.0f;
        Guarded out(in.size());
        unit->read(in.data(), out.data(), 100, 4);
        expectSameBits(out.data(), in.data(), in.size(), "cutoff " + std::to_string(c.cutoff));
        EXPECT_TRUE(out.guardsIntact());
        EXPECT_EQ(historyOf(*unit), history);
        EXPECT_EQ(currentOffset(), -offset) << "pass-through must not move the offset";
    }
}

TEST(Block, ZeroGainSilencesTheBlockAndClearsItsChannels) {
    for (const std::uint32_t length : {0u, 1u, 50u}) {
        auto unit = makeUnit(48000, 0x0001);  // only channel 0 is filtered
        std::vector<float> warm(3 * 32, 0.5f), sink(warm.size());
        // The warm-up filters all three channels so that each has a history to lose. The mask is
        // narrowed to channel 0 only afterwards.
        unit->setChannelMask(0xFFFF);
        unit->read(warm.data(), sink.data(), 32, 3);
        unit->setChannelMask(0x0001);
        unit->setParameter(0, 0.0f);
        const float offset = currentOffset();
        const std::vector<float> in = noise(2 * length, 3);
        Guarded out(2 * length);
        // The block has two channels but only channel 0 is in the mask. Channel 1 must be silenced
        // and cleared all the same, and the histories must be cleared even when length is 0.
        unit->read(in.data(), out.data(), length, 2);
        EXPECT_EQ(gainOf(*unit), 0.0f);
        EXPECT_EQ(feedbackOf(*unit), 1.0f);
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(bitsOf(out.data()[i]), 0u) << i;
        EXPECT_TRUE(out.guardsIntact());
        const auto history = historyOf(*unit);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bitsOf(history[i]), 0u) << "channels 0 and 1 cleared";
        EXPECT_NE(history[4], 0.0f) << "channel 2 is outside the block and keeps its state";
        EXPECT_EQ(currentOffset(), -offset);
    }
}

TEST(Block, NullInputWritesAndAppliesNothing) {
    auto unit = makeUnit();
    unit->setParameter(0, 900.0f);
    // Taken after setParameter, so the new cutoff is pending in these bytes. If the block applied
    // it, the comparison below would fail, unlike in an empty block with a valid input.
    const std::vector<std::byte> before = effectBytes(*unit);
    Guarded out(64);
    EXPECT_EQ(unit->read(nullptr, out.data(), 32, 2), 0);
    EXPECT_EQ(effectBytes(*unit), before);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out.data()[i], kSentinel);
}

// Zero frames, and (a mended fault) channel counts below 1: nothing is
// written, the offset stays, and the pending cutoff is still applied.
TEST(Block, EmptyBlocksOnlyApplyThePendingCutoff) {
    struct Case {
        std::uint32_t length;
        std::int32_t channels;
    };
    // The smallest int32 has no positive counterpart, so negating it would overflow. A negative
    // count converted to an unsigned size would become huge.
    for (const Case c : {Case{0, 1}, Case{0, 2}, Case{0, 5}, Case{64, 0}, Case{64, -3},
                         Case{64, std::numeric_limits<std::int32_t>::min()}}) {
        auto unit = makeUnit();
        std::vector<float> warm(2 * 16, 0.5f), sink(warm.size());
        unit->read(warm.data(), sink.data(), 16, 2);
        const auto history = historyOf(*unit);
        unit->setParameter(0, 2500.0f);
        const float offset = currentOffset();
        const std::vector<float> in(256, 0.25f);
        Guarded out(256);
        EXPECT_EQ(unit->read(in.data(), out.data(), c.length, c.channels), 0);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out.data()[i], kSentinel) << i;
        EXPECT_EQ(currentCutoffOf(*unit), 2500.0f);
        EXPECT_EQ(historyOf(*unit), history);
        EXPECT_EQ(currentOffset(), -offset);
    }
}

// Zero frames into a null output (an empty vector's data()), on every path:
// the block writes nothing, so it must call nothing with that pointer. The
// sanitizer build (UndefinedBehaviorSanitizer) fails on a copy or fill
// handed a null pointer, even for zero bytes.
TEST(Block, ZeroFramesIntoANullOutputOnEveryPath) {
    struct Case {
        const char* path;
        float cutoff;
        std::uint16_t mask;
        std::int32_t channels;
    };
    // Mask 0x0005 with three channels filters 0 and 2 and skips 1, so it cannot take the path for
    // a fully masked block.
    for (const Case c : {Case{"pass-through", 22000.0f, 0xFFFF, 2}, Case{"empty mask", 1000.0f, 0x0000, 2},
                         Case{"silence", 0.0f, 0xFFFF, 2}, Case{"straight line", 1000.0f, 0xFFFF, 8},
                         Case{"general", 1000.0f, 0x0005, 3}, Case{"general, 20 ch", 1000.0f, 0xFFFF, 20}}) {
        auto unit = makeUnit(48000, c.mask);
        unit->setParameter(0, c.cutoff);
        const float offset = currentOffset();
        const std::vector<float> in(64, 0.5f);
        std::vector<float> out;
        const DSPDescriptionEx& d = unit->descriptor();
        EXPECT_EQ(d.read(unit->state(), in.data(), out.data(), 0, c.channels, c.channels), 0) << c.path;
        EXPECT_EQ(currentOffset(), -offset) << c.path;
    }
}

TEST(Block, OutputChannelCountIsNotConsulted) {
    auto a = makeUnit();
    auto b = makeUnit();
    const std::vector<float> in = noise(2 * 64, 11);
    std::vector<float> outA(in.size()), outB(in.size());
    const float offset = currentOffset();
    a->read(in.data(), outA.data(), 64, 2, 2);
    // The offset has flipped 64 times: an even count, so b sees the same sign.
    b->read(in.data(), outB.data(), 64, 2, 1);
    expectSameBits(outB.data(), outA.data(), in.size(), "outChannels 1");
    // Two blocks of 64 frames make 128 flips and restore the sign; only the probe's own flip is
    // left.
    EXPECT_EQ(currentOffset(), -offset);
}

TEST(Block, UnitsShareOneOffsetSequence) {
    auto first = makeUnit();
    auto second = makeUnit();
    ReferenceLowpass modelFirst(48000), modelSecond(48000);
    float offset = currentOffset();
    // With silent input the output comes from the offset alone. Three frames are an odd number of
    // flips, so the second unit must start with the opposite sign; an even number would hide an
    // offset kept per unit.
    const std::vector<float> in(3, 0.0f);
    std::vector<float> out(3), want(3);
    first->read(in.data(), out.data(), 3, 1);  // three flips
    modelFirst.read(in.data(), want.data(), 3, 1, 0xFFFF, offset);
    expectSameBits(out.data(), want.data(), 3, "first unit");
    second->read(in.data(), out.data(), 3, 1);
    modelSecond.read(in.data(), want.data(), 3, 1, 0xFFFF, offset);
    expectSameBits(out.data(), want.data(), 3, "second unit starts where the first left off");
    // Positive only if both values are nonzero with the same sign, so the match above was not just
    // between zeros.
    EXPECT_GT(out[0] * want[0], 0.0f);
}

TEST(Block, ImpulseAndStepResponses) {
    auto unit = makeUnit();
    const float g = gainOf(*unit);
    const float f = feedbackOf(*unit);
    std::vector<float> in(8, 0.0f), out(8);
    in[0] = 1.0f;
    unit->read(in.data(), out.data(), 8, 1);
    // Two equal one-pole stages in series give g*g*(n+1)*f^n for sample n. The tolerance leaves
    // room for rounding and the offset.
    EXPECT_NEAR(out[0], g * g, 1e-6f);
    EXPECT_NEAR(out[1], 2 * g * g * f, 1e-6f);
    EXPECT_NEAR(out[2], 3 * g * g * f * f, 1e-6f);

    auto step = makeUnit();
    std::vector<float> ones(4096, 1.0f), settled(4096);
    step->read(ones.data(), settled.data(), 4096, 1);
    // Those terms sum to g*g/((1-f)*(1-f)), which is 1 when g is 1-f. The comparison is exact, so
    // the offset must vanish in rounding next to 1.0.
    EXPECT_EQ(settled.back(), 1.0f);
}

TEST(Block, NanCutoffPoisonsFilteredChannelsUntilReset) {
    auto unit = makeUnit(48000, 0x0001);
    unit->setParameter(0, std::numeric_limits<float>::quiet_NaN());
    const std::vector<float> in = noise(2 * 16, 5);
    std::vector<float> out(in.size());
    for (int block = 0; block < 2; ++block) {
        unit->read(in.data(), out.data(), 16, 2);
        for (std::size_t i = 0; i < in.size(); i += 2) {
            EXPECT_TRUE(std::isnan(out[i]));
            EXPECT_EQ(bitsOf(out[i + 1]), bitsOf(in[i + 1])) << "channel 1 is copied";
        }
    }
    EXPECT_TRUE(std::isnan(historyOf(*unit)[0]));
    unit->setParameter(0, 5000.0f);
    unit->read(in.data(), out.data(), 16, 2);
    // Adds the last samples of both channels. Channel 1 is copied and finite, so the sum is NaN
    // only if channel 0 is, although the cutoff is valid again.
    EXPECT_TRUE(std::isnan(out.back() + out[out.size() - 2])) << "history stays not-a-number";
    // A valid cutoff cannot repair the history, because each new value is computed from the old
    // one; reset has to replace it.
    unit->reset();
    unit->read(in.data(), out.data(), 16, 2);
    for (const float x : out) EXPECT_FALSE(std::isnan(x));
}

}  // namespace
}  // namespace zelk::test
