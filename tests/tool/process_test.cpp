// zelk-host info and process on small generated files: the main path, the
// output format, and every refusal leaving the files as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/reference_model.h"
#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// The index runs over the interleaved samples, not over frames, so neighbouring channels hold
// different values: in stereo, frame 10 takes indices 20 and 21. The peak stays below 0.8, which
// leaves 16-bit formats room without clipping. In mono the second sine turns 2.9 radians per
// sample, close to the limit of pi, so a lowpass has something to remove.
std::vector<float> tone(std::size_t frames, int channels) {
    std::vector<float> v(frames * channels);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = 0.5f * std::sin(0.05f * static_cast<float>(i)) + 0.3f * std::sin(2.9f * static_cast<float>(i));
    }
    return v;
}

TEST(ToolInfo, DescribesTheDefaultModule) {
    ScratchDir dir;
    const ToolRun run = runTool({"info"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Each text is searched for on its own, so neither the order nor the layout of the output is
    // fixed here.
    for (const char* text : {"ZELK Lowpass Simple", "Cutoff freq", "616", "10 to 22000 hz",
                             "5000", "Lowpass cutoff frequency in hz."}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << " in\n" << run.out;
    }
}

TEST(ToolProcess, FiltersAFileExactlyAsTheModuleDoes) {
    ScratchDir dir;
    const std::vector<float> in = tone(3000, 2);
    // Float samples reach the tool without being rounded to integers, which the bit comparison
    // below depends on.
    writeAudio(dir / "in.wav", Audio{44100, 2, 0, in}, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const ToolRun run = runTool({"process", dir / "in.wav", dir / "out.wav",
                                 "--param", "CUTOFF=800", "--block", "100"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("3000"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("800.00"), std::string::npos) << run.out;

    // A fresh process starts the shared offset at its initial value.
    ReferenceLowpass model(44100);
    model.targetCutoff = 800.0f;
    float offset = 1e-20f;
    std::vector<float> want(in.size());
    // The step equals the --block value above, giving 30 full blocks with no remainder. The
    // pointers advance by two samples per frame, so the block at frame 100 starts at sample 200.
    // The model and the offset live outside the loop because one run spans all the blocks.
    for (std::size_t frame = 0; frame < 3000; frame += 100) {
        model.read(in.data() + 2 * frame, want.data() + 2 * frame, 100, 2, 0xFFFF, offset);
    }
    const Audio out = readAudio(dir / "out.wav");
    EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(out.rate, 44100);
    ASSERT_EQ(out.samples.size(), want.size());
    // Comparing bit patterns is stricter than comparing floats, since 0.0 and -0.0 would otherwise
    // count as equal.
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(bitsOf(out.samples[i]), bitsOf(want[i])) << "sample " << i;
    }
    // A temporary file still in the directory after a successful run fails here.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_TRUE(entry.path().filename() == "in.wav" || entry.path().filename() == "out.wav")
            << "left behind: " << entry.path();
    }
}

TEST(ToolProcess, WritesTheInputsFormatOrTheOneTheExtensionNames) {
    ScratchDir dir;
    writeAudio(dir / "in.wav", Audio{48000, 1, 0, tone(500, 1)}, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    struct Case {
        const char* name;
        int format;
    };
    for (const Case c : {Case{"same.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                         Case{"other.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                         Case{"other.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}}) {
        const ToolRun run = runTool({"process", dir / "in.wav", dir / c.name});
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        // The libsndfile format word holds both container and sample encoding, so one comparison
        // covers both: other.flac must change the first and keep the second.
        EXPECT_EQ(readAudio(dir / c.name).format, c.format) << c.name;
    }
}

TEST(ToolProcess, ChannelsBeyondSixteenPassThroughWithAWarning) {
    ScratchDir dir;
    const std::vector<float> in = tone(200, 20);
    writeAudio(dir / "in.wav", Audio{48000, 20, 0, in}, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const ToolRun run = runTool({"process", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("warning"), std::string::npos) << run.err;
    const Audio out = readAudio(dir / "out.wav");
    ASSERT_EQ(out.samples.size(), in.size());
    for (std::size_t frame = 0; frame < 200; ++frame) {
        // Channels count from zero, so 16 to 19 are the last four of the twenty.
        for (std::size_t ch = 16; ch < 20; ++ch) {
            ASSERT_EQ(bitsOf(out.samples[frame * 20 + ch]), bitsOf(in[frame * 20 + ch]));
        }
        // Channel 3 is the control: a tool that merely copied its input would satisfy the check
        // above but fail here.
        ASSERT_NE(out.samples[frame * 20 + 3], in[frame * 20 + 3]);
    }
}

// Every refusal: one line on stderr, its exit status, and no file written
// or changed.
TEST(ToolProcess, RefusesBadInputAndLeavesFilesAlone) {
    ScratchDir dir;
    const std::string in = dir / "in.wav";
    const std::string out = dir / "out.wav";
    writeAudio(in, Audio{48000, 1, 0, tone(300, 1)}, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The link has another name but leads to the same file, so comparing path strings would not
    // catch it.
    fs::create_symlink(in, dir / "link.wav");
    std::ofstream(dir / "garbage.wav") << "not audio";
    // The marker text makes truncation or overwriting of an existing output visible. The temporary
    // stream closes at the end of the statement, so the text is on disk before the tool runs.
    std::ofstream(out) << "keep me";
    const std::string original = slurp(in);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Status 2 goes with mistakes in the command line, status 1 with files or modules that cannot
    // be used.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Some values sit just past a limit: 0x10000 is one above the largest sixteen-bit mask. NaN
    // parses as a number but compares false with both bounds, so a test for "below or above" alone
    // would accept it.
    const Case cases[] = {
        {{"process", in, out, "--param", "bogus=1"}, 2, "unknown parameter"},
        {{"process", in, out, "--param", "cutoff=12abc"}, 2, "malformed number"},
        {{"process", in, out, "--param", "cutoff="}, 2, "malformed number"},
        {{"process", in, out, "--param", "cutoff"}, 2, "NAME=VALUE"},
        {{"process", in, out, "--param", "cutoff=5"}, 2, "10 to 22000"},
        {{"process", in, out, "--param", "cutoff=nan"}, 2, "10 to 22000"},
        {{"process", in, out, "--param", "1=100"}, 2, "index 1"},
        {{"process", "--module", ZELK_FAKE_GOOD, in, out, "--param", "cut=1"}, 2, "ambiguous"},
        {{"process", in, out, "--mask", "0x10000"}, 2, "--mask"},
        {{"process", in, out, "--mask", "twelve"}, 2, "malformed number"},
        {{"process", in, out, "--block", "0"}, 2, "--block"},
        {{"process", in, out, "--frobnicate"}, 2, "frobnicate"},
        {{"process", in, in}, 2, "is the input file itself"},
        {{"process", in, dir / "link.wav"}, 2, "is the input file itself"},
        {{"process", fifo, fifo}, 2, "is the input: the same pipe or FIFO"},
        {{"process", dir / "missing.wav", out}, 1, "cannot read"},
        {{"process", dir / "garbage.wav", out}, 1, "cannot read"},
        {{"process", in, (dir.path() / "no-such-dir" / "x.wav").string()}, 1, "cannot write"},
        {{"process", "--module", dir / "garbage.wav", in, out}, 1, "cannot load module"},
        {{"process", "--module", dir / "none.so", in, out}, 1, "module not found"},
    };
    // All cases share the same files, so their contents are checked after each run to tie any
    // damage to the case that caused it.
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.args);
        const std::string where = c.args.back() + " / " + c.message;
        EXPECT_EQ(run.status, c.status) << where << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << where << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << where << ": " << run.err;
        EXPECT_EQ(slurp(out), "keep me") << where;
        EXPECT_EQ(slurp(in), original) << where;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    // Directory iteration has no specified order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fifo", "garbage.wav", "in.wav", "link.wav", "out.wav"}));
}

}  // namespace
}  // namespace zelk::test
