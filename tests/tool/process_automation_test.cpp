// zelk-host process with automation, a tail, and its end-of-run report.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/reference_model.h"
#include "tool/tool_harness.h"

namespace {

using zelk::test::Audio;
using zelk::test::runTool;
using zelk::test::ScratchDir;

struct StepCase {
    std::string block;
    std::size_t firstFiltered;  // the first frame of the first block that starts after 0.1 s
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << "block " << c.block; }

class AutomationStep : public ::testing::TestWithParam<StepCase> {};

// The cutoff holds at 22000 Hz (pass-through) until 0.1 s and then falls:
// frames up to the first block starting after 0.1 s come out exactly as
// they went in, and that block is filtered from its first frame.
TEST_P(AutomationStep, TakesEffectAtTheFirstBlockAfterTheChange) {
    const ScratchDir dir;
    const Audio input = zelk::test::noise(8000, 1, 1600);
    zelk::test::writeAudio(dir / "in.wav", input);
    const auto run = runTool({"process", dir / "in.wav", dir / "out.wav", "--block", GetParam().block,
                              "--automate", "cutoff=0:22000,0.1:22000,0.1125:10"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio output = zelk::test::readAudio(dir / "out.wav");
    ASSERT_EQ(output.samples.size(), input.samples.size());
    const std::size_t first = GetParam().firstFiltered;
    for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(output.samples[i], input.samples[i]) << i;
    EXPECT_NE(output.samples[first], input.samples[first]);
}

INSTANTIATE_TEST_SUITE_P(Blocks, AutomationStep,
                         ::testing::Values(StepCase{"100", 900}, StepCase{"300", 900},
                                           StepCase{"50", 850}, StepCase{"7", 805},
                                           StepCase{"1", 801}),
                         [](const auto& p) { return "block" + p.param.block; });

// A ramp from 1000 to 2000 Hz over a second, blocks of 0.1 s, then half a
// second of tail: bit for bit what the reference model gives when the
// cutoff moves 100 Hz per block and silence follows the input.
TEST(Automation, RampAndTailMatchTheReferenceModel) {
    const ScratchDir dir;
    const Audio input = zelk::test::noise(8000, 2, 12000);
    zelk::test::writeAudio(dir / "in.wav", input);
    const auto run = runTool({"process", dir / "in.wav", dir / "out.wav", "--block", "800",
                              "--automate", "cutoff=0:1000,1:2000", "--tail", "0.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Audio output = zelk::test::readAudio(dir / "out.wav");
    ASSERT_EQ(output.frames(), 12000u + 4000u);

    zelk::test::ReferenceLowpass model(8000);
    float offset = 1e-20f;
    std::vector<float> in = input.samples;
    in.resize(output.samples.size(), 0.0f);
    std::vector<float> expected(in.size());
    for (std::size_t frame = 0, k = 0; frame < output.frames(); frame += 800, ++k) {
        model.targetCutoff = static_cast<float>(std::min<std::size_t>(1000 + 100 * k, 2000));
        model.read(in.data() + 2 * frame, expected.data() + 2 * frame, 800, 2, 0xFFFF, offset);
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(zelk::test::bitsOf(output.samples[i]), zelk::test::bitsOf(expected[i])) << i;
    }
    EXPECT_NE(output.samples[2 * 12000], 0.0f);  // the tail rings out
    EXPECT_NE(run.out.find("of which tail 4000 (0.500 s)"), std::string::npos) << run.out;
}

// Levels per channel, and every sample beyond full scale counted when the
// output stores integers; a float output keeps them and says so.
TEST(Report, ShowsLevelsPerChannelAndCountsClippedSamples) {
    const ScratchDir dir;
    Audio input{48000, 2, 0, std::vector<float>(2 * 4800)};
    for (std::size_t f = 0; f < 4800; ++f) {
        input.samples[2 * f] = 0.5f;                        // -6.02 dBFS peak and RMS
        input.samples[2 * f + 1] = f < 3 ? -1.5f : 0.25f;   // three samples beyond full scale
    }
    zelk::test::writeAudio(dir / "in.wav", input);

    const auto clipped = runTool({"process", dir / "in.wav", dir / "out.flac", "--param", "cutoff=22000"});
    ASSERT_EQ(clipped.status, 0) << clipped.err;
    EXPECT_NE(clipped.err.find("warning: 3 output samples were beyond full scale"), std::string::npos)
        << clipped.err;
    EXPECT_NE(clipped.out.find("0        -6.02 dBFS       -6.02 dBFS       -6.02 dBFS       "
                               "-6.02 dBFS        0\n"),
              std::string::npos)
        << clipped.out;
    EXPECT_NE(clipped.out.find("1        3.52 dBFS"), std::string::npos) << clipped.out;
    EXPECT_NE(clipped.out.find("  3\n"), std::string::npos) << clipped.out;

    const auto kept = runTool({"process", dir / "in.wav", dir / "out.wav", "--param", "cutoff=22000"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.err, "");  // no warning, and no progress line off a terminal
    EXPECT_NE(kept.out.find("none possible (floating-point output)"), std::string::npos);
    EXPECT_EQ(zelk::test::readAudio(dir / "out.wav").samples[1], -1.5f);

    const auto quiet = runTool({"process", dir / "in.wav", dir / "q.flac", "--quiet"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
}

struct BadProcess {
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const BadProcess& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << a << ' ';
}

class ProcessRefuses : public ::testing::TestWithParam<BadProcess> {};

TEST_P(ProcessRefuses, WithUsageErrorAndNoOutput) {
    const ScratchDir dir;
    zelk::test::writeAudio(dir / "in.wav", zelk::test::noise(8000, 1, 100));
    std::vector<std::string> args{"process", dir / "in.wav", dir / "out.wav"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto run = runTool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"});
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, ProcessRefuses,
    ::testing::Values(
        BadProcess{{"--automate", "cutoff"}, "is not NAME=T:V"},
        BadProcess{{"--automate", "cutoff=0:100,1"}, "'1' for 'Cutoff freq' is not TIME:VALUE"},
        BadProcess{{"--automate", "cutoff=0:100,"}, "is not TIME:VALUE"},
        BadProcess{{"--automate", "cutoff=1:100,1:200"}, "must increase (1 follows 1)"},
        BadProcess{{"--automate", "cutoff=-1:100"}, "not negative"},
        BadProcess{{"--automate", "cutoff=0:5"}, "outside its range"},
        BadProcess{{"--automate", "cutoff=0:x"}, "malformed number 'x'"},
        BadProcess{{"--automate", "q=0:100"}, "q"},
        BadProcess{{"--automate", "cutoff=0:100", "--automate", "cut=0:200"}, "automated more than once"},
        BadProcess{{"--automate", "cutoff=0:100", "--param", "cutoff=300"}, "both set with --param"},
        BadProcess{{"--tail", "-0.5"}, "not negative"},
        BadProcess{{"--tail", "1s"}, "malformed number '1s'"},
        BadProcess{{"--tail", "inf"}, "finite"},
        BadProcess{{"--tail", "4000"}, "too long"}));

}  // namespace
