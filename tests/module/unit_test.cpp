// Create, parameters, reset and memory usage, through the host layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/module_fixture.h"
#include "support/reference_model.h"
#include "support/unit_bytes.h"

namespace zelk::test {
namespace {

// Applies a pending cutoff the way a host would: an empty block.
void applyPending(host::Unit& unit) {
    // With a length of zero no sample is filtered, but read still takes up the pending cutoff. The
    // two floats only give it valid pointers.
    const float in = 0.0f;
    float out = 0.0f;
    unit.read(&in, &out, 0, 1);
}

TEST(Create, StartsAtTheDefaultCutoffWithAClearHistory) {
    for (const std::int32_t rate : {48000, 44100}) {
        host::Unit unit(module(), {rate, 0xFFFF});
        // Fills everything behind the host's header with a non-zero pattern, so the cleared
        // history and the defaults checked below must have been written by create.
        std::memset(unit.bytes() + sizeof(HostUnit), 0x5A, kUnitSize - sizeof(HostUnit));
        ASSERT_EQ(unit.create(), 0);
        const host::ParameterReading r = unit.getParameter(0);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.value, 5000.0f);
        EXPECT_EQ(r.text, "5000.00");
        EXPECT_EQ(currentCutoffOf(unit), 5000.0f);
        // Comparing bits demands +0.0 exactly; a float comparison would also accept -0.0.
        for (const float h : historyOf(unit)) EXPECT_EQ(bitsOf(h), 0u);
        ReferenceLowpass model(rate);
        EXPECT_EQ(bitsOf(gainOf(unit)), bitsOf(model.gain)) << rate;
        EXPECT_EQ(bitsOf(feedbackOf(unit)), bitsOf(model.feedback)) << rate;
    }
    // These figures are literals, not model results, so a large error shared by the model and the
    // module would still show.
    EXPECT_NEAR(gainOf(*makeUnit(48000)), 0.40f, 0.01f);
    EXPECT_NEAR(gainOf(*makeUnit(44100)), 0.42f, 0.01f);
}

struct Recorded {
    HostUnit* unit = nullptr;
    std::int32_t index = -1;
    float value = 0.0f;
    int calls = 0;
};
// The callback is a plain function with no context argument, so it reports through globals. Each
// test that uses it resets them first.
Recorded gRecorded;
std::int32_t gFailWith = 0;

extern "C" std::int32_t recordingSetParameter(HostUnit* unit, std::int32_t index, float value) {
    // The right side is built from the old count before the assignment, so calls goes up by one
    // while the other members keep only the latest call.
    gRecorded = {unit, index, value, gRecorded.calls + 1};
    // A forced failure returns before forwarding, so the host's default operation never runs and
    // the parameter is not stored.
    if (gFailWith != 0) return gFailWith;
    return host::defaultMethods().setParameter(unit, index, value);
}
constexpr HostUnitMethods kRecordingMethods{recordingSetParameter};

TEST(Create, AppliesDefaultsThroughTheHostsOperation) {
    host::Unit unit(module(), {48000, 0xFFFF});
    unit.setMethods(&kRecordingMethods);
    gRecorded = {};
    gFailWith = 0;
    ASSERT_EQ(unit.create(), 0);
    EXPECT_EQ(gRecorded.calls, 1);
    EXPECT_EQ(gRecorded.unit, unit.raw());
    EXPECT_EQ(gRecorded.index, 0);
    EXPECT_EQ(gRecorded.value, 5000.0f);
}

TEST(Create, PassesOnTheHostsFailureAndTouchesNothingElse) {
    host::Unit unit(module(), {48000, 0xFFFF});
    unit.setMethods(&kRecordingMethods);
    std::memset(unit.bytes() + sizeof(HostUnit), 0x5A, kUnitSize - sizeof(HostUnit));
    // Taken after the fill and before create, so any byte that create writes on the failing path
    // shows as a difference.
    const std::vector<std::byte> before = effectBytes(unit);
    gRecorded = {};
    gFailWith = -1234567;
    EXPECT_EQ(unit.create(), -1234567);
    // Cleared at once, so the forced failure cannot carry over into a later use of the recording
    // methods.
    gFailWith = 0;
    EXPECT_EQ(gRecorded.calls, 1);
    EXPECT_EQ(effectBytes(unit), before);
}

struct CoefficientCase {
    std::int32_t rate;
    float cutoff;
    float approxGain;  // NaN: not checked beyond the model
};

TEST(Coefficients, FollowTheCutoffAtTheNextBlock) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // At each rate listed with it, a cutoff of 22000 or more gives a gain of 1, while 21999 at
    // 192000 stays just under that limit. Zero and negative cutoffs are included because they are
    // not clamped.
    const CoefficientCase cases[] = {
        {48000, 5000.0f, 0.40f},   {44100, 5000.0f, 0.42f}, {48000, 15000.0f, 0.66f},
        {48000, 16000.0f, 0.70f},  {48000, 22000.0f, 1.0f}, {48000, 1e9f, 1.0f},
        {192000, 22000.0f, 1.0f},  {192000, 21999.0f, nan}, {96000, 30000.0f, 1.0f},
        {48000, 0.0f, 0.0f},       {48000, 10.0f, nan},     {8000, 3000.0f, nan},
        {48000, -100.0f, nan},     {44100, 14037.0f, nan},
    };
    for (const CoefficientCase& c : cases) {
        auto unit = makeUnit(c.rate);
        // Read before the set, to show that setParameter stores only the target. The coefficients
        // move when applyPending runs a block.
        const float oldGain = gainOf(*unit);
        ASSERT_EQ(unit->setParameter(0, c.cutoff), 0);
        EXPECT_EQ(unit->getParameter(0).value, c.cutoff);
        EXPECT_EQ(bitsOf(gainOf(*unit)), bitsOf(oldGain)) << "set must not update coefficients";
        applyPending(*unit);

        ReferenceLowpass model(c.rate);
        // The model skips its own pending step: the cutoff is put straight into its current value
        // and update derives the coefficients.
        model.currentCutoff = c.cutoff;
        model.update();
        const std::string where = std::to_string(c.rate) + " Hz, cutoff " + std::to_string(c.cutoff);
        EXPECT_EQ(bitsOf(gainOf(*unit)), bitsOf(model.gain)) << where;
        EXPECT_EQ(bitsOf(feedbackOf(*unit)), bitsOf(model.feedback)) << where;
        // The cutoff is kept as given even where the gain has reached its limit: 30000 at 96000 Hz
        // reads back as 30000.
        EXPECT_EQ(currentCutoffOf(*unit), c.cutoff) << where;
        if (!std::isnan(c.approxGain)) {
            EXPECT_NEAR(gainOf(*unit), c.approxGain, 0.01f) << where;
        }
    }
}

TEST(Coefficients, NanCutoffGivesNanCoefficients) {
    auto unit = makeUnit();
    unit->setParameter(0, std::numeric_limits<float>::quiet_NaN());
    applyPending(*unit);
    // NaN compares unequal even to itself, so these checks use isnan instead of a comparison of
    // values.
    EXPECT_TRUE(std::isnan(gainOf(*unit)));
    EXPECT_TRUE(std::isnan(feedbackOf(*unit)));
    EXPECT_TRUE(std::isnan(unit->getParameter(0).value));
}

TEST(Parameters, OtherIndicesChangeAndWriteNothing) {
    auto unit = makeUnit();
    const std::vector<std::byte> before = effectBytes(*unit);
    for (const std::int32_t index : {1, 2, -1, 1000}) {
        // An unknown index is reported as success, so only the unchanged bytes show that the call
        // was ignored.
        EXPECT_EQ(unit->setParameter(index, 123.0f), 0);
        EXPECT_EQ(effectBytes(*unit), before);
        float value = -7.0f;
        char text[kParameterTextCapacity];
        std::memset(text, '#', sizeof text);
        // Calls the descriptor's function directly so that the test owns both outputs: -7 and the
        // '#' fill would reveal any write.
        EXPECT_EQ(unit->descriptor().getParameter(unit->state(), index, &value, text), 0);
        EXPECT_EQ(value, -7.0f);
        for (const char c : text) EXPECT_EQ(c, '#');
    }
}

struct TextCase {
    float value;
    const char* text;
};

TEST(Parameters, TextIsTwoDecimalsWithinTheHostsBuffer) {
    const TextCase cases[] = {
        {5000.0f, "5000.00"}, {10.0f, "10.00"},       {22000.0f, "22000.00"},
        {1234.567f, "1234.57"}, {0.0f, "0.00"},       {-0.5f, "-0.50"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        // 3.4e38 in full is 42 characters: cut to the buffer, terminated.
        {3.4e38f, "339999995214436424907732413799364"},
    };
    auto unit = makeUnit();
    for (const TextCase& c : cases) {
        unit->setParameter(0, c.value);
        // The host's 32 bytes, with a guard zone after them.
        char buffer[kParameterTextCapacity + 16];
        std::memset(buffer, '#', sizeof buffer);
        float value = 0.0f;
        ASSERT_EQ(unit->descriptor().getParameter(unit->state(), 0, &value, buffer), 0);
        // One byte goes to the terminator, leaving 31 characters: the 33 digits listed for 3.4e38
        // lose their last two, and the shorter texts are unchanged.
        const std::string expected = std::string(c.text).substr(0, kParameterTextCapacity - 1);
        EXPECT_EQ(std::string(buffer), expected) << c.value;
        for (std::size_t i = kParameterTextCapacity; i < sizeof buffer; ++i) {
            EXPECT_EQ(buffer[i], '#') << "byte " << i << " past the buffer, value " << c.value;
        }
    }
    unit->setParameter(0, std::numeric_limits<float>::quiet_NaN());
    const std::string nanText = unit->getParameter(0).text;
    // Whether a NaN prints with a sign depends on its sign bit and the C library, so both
    // spellings pass.
    EXPECT_TRUE(nanText == "nan" || nanText == "-nan") << nanText;
}

TEST(Parameters, GetReportsTheTargetNotTheApplied) {
    auto unit = makeUnit();
    unit->setParameter(0, 1000.0f);
    EXPECT_EQ(unit->getParameter(0).value, 1000.0f);
    // No block has run since the set, so the filter still works at the default cutoff.
    EXPECT_EQ(currentCutoffOf(*unit), 5000.0f);
}

TEST(Reset, ClearsHistoryAndKeepsCoefficients) {
    auto unit = makeUnit();
    unit->setParameter(0, 1200.0f);
    std::vector<float> in(2 * 64, 0.5f), out(in.size());
    // This block applies the 1200 cutoff and leaves signal in the history, giving reset something
    // to clear and something to keep.
    unit->read(in.data(), out.data(), 64, 2);
    const float gain = gainOf(*unit);
    const float feedback = feedbackOf(*unit);
    // Without this check, a history that was zero all along would let the test pass with a reset
    // that does nothing.
    EXPECT_NE(historyOf(*unit)[0], 0.0f);
    EXPECT_EQ(unit->reset(), 0);
    for (const float h : historyOf(*unit)) EXPECT_EQ(bitsOf(h), 0u);
    EXPECT_EQ(bitsOf(gainOf(*unit)), bitsOf(gain));
    EXPECT_EQ(bitsOf(feedbackOf(*unit)), bitsOf(feedback));
    EXPECT_EQ(currentCutoffOf(*unit), 1200.0f);
    EXPECT_EQ(unit->getParameter(0).value, 1200.0f);
}

TEST(MemoryUsed, AddsTheUnitSizeToTheEffectUnitsCounter) {
    auto unit = makeUnit();
    UsageTally tally{};
    // The counter starts 101 below the 32-bit wrap, so adding 616 gives 616 - 101 = 515. The
    // second call adds 616 again without wrapping, which shows that the function accumulates
    // rather than assigns.
    tally.counters[CategoryEffectUnits] = 0xFFFFFFFFu - 100u;  // wraps on the first call
    EXPECT_EQ(unit->getMemoryUsed(&tally), 0);
    EXPECT_EQ(tally.counters[CategoryEffectUnits], 515u);
    EXPECT_EQ(unit->getMemoryUsed(&tally), 0);
    EXPECT_EQ(tally.counters[CategoryEffectUnits], 515u + 616u);
    for (std::size_t i = 0; i < CategoryCount; ++i) {
        if (i != CategoryEffectUnits) {
            EXPECT_EQ(tally.counters[i], 0u) << i;
        }
    }
    // A null tally is accepted and still returns 0.
    EXPECT_EQ(unit->getMemoryUsed(nullptr), 0);
}

}  // namespace
}  // namespace zelk::test
