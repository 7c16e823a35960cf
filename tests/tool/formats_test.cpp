// zelk-host process and its formats: the extension table and the options
// that choose a format, lossy input, tags, samples that are not numbers,
// truncated input and standard input.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

void writeTagged(const std::string& path, const Audio& audio, int format) {
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_set_string(file, SF_STR_TITLE, "Night Train");
    sf_set_string(file, SF_STR_ARTIST, "The Testers");
    sf_writef_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.frames()));
    sf_close(file);
}

std::string tag(const std::string& path, int kind) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return "(unreadable)";
    const char* text = sf_get_string(file, kind);
    std::string result = text != nullptr ? text : "";
    sf_close(file);
    return result;
}

bool writable(int format) {
    SF_INFO info{};
    info.format = format;
    info.channels = 2;
    info.samplerate = 48000;
    return sf_format_check(&info) != 0;
}

TEST(ToolFormats, TheExtensionTableAndTheFormatOptions) {
    ScratchDir dir;
    const std::string in = dir / "in.wav";
    writeTagged(in, noise(48000, 2, 2000), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const bool mp3 = writable(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    struct Case {
        std::string output;
        std::vector<std::string> options;
        int format;           // read back; 0 for a refusal
        const char* message;  // in stderr: the refusal or a warning; "" for none
    };
    const std::vector<Case> cases = {
        {"a.wav", {}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, ""},
        {"a.w64", {}, SF_FORMAT_W64 | SF_FORMAT_PCM_24, ""},
        {"a.rf64", {}, SF_FORMAT_RF64 | SF_FORMAT_PCM_24, ""},
        {"a.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, ""},
        {"a.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, ""},
        {"a.oga", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, ""},
        {"a.opus", {}, SF_FORMAT_OGG | SF_FORMAT_OPUS, ""},
        {"a.mp3", {}, mp3 ? SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III : 0, mp3 ? "" : "does not write"},
        {"a.AIFF", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, ""},
        {"a.aif", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, ""},
        {"a.caf", {}, SF_FORMAT_CAF | SF_FORMAT_PCM_24, ""},
        {"a.au", {}, SF_FORMAT_AU | SF_FORMAT_PCM_24, ""},
        {"no-extension", {}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, ""},
        {"b.wav", {"--type", "flac"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, ""},
        {"c.wav", {"--encoding", "floating-point"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, ""},
        {"c.flac", {"--bits", "16"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "fewer bits than the input's 24-bit"},
        {"d.wav", {"--bits", "8"}, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "fewer bits"},
        {"e.au", {"--encoding", "u-law"}, SF_FORMAT_AU | SF_FORMAT_ULAW, "fewer bits"},
        {"a.xyz", {}, 0, "unknown output type '.xyz'"},
        {"f.wav", {"--type", "xyz"}, 0, "unknown --type 'xyz'"},
        {"g.flac", {"--encoding", "floating-point"}, 0, "flac cannot hold floating-point samples"},
        {"h.wav", {"--encoding", "bogus"}, 0, "unknown --encoding 'bogus'"},
        {"i.wav", {"--bits", "12"}, 0, "wav cannot hold 12-bit samples"},
        // The type is checked before --bits is read.
        {"j.wav", {"--type", "xyz", "--bits", "0"}, 0, "unknown --type 'xyz'"},
        {"k.xyz", {"--bits", "abc"}, 0, "unknown output type '.xyz'"},
        {"l.wav", {"--bits", "0"}, 0, "--bits takes a whole number from 1 to 64, not 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args{"process", in, dir / c.output};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = runTool(args);
        if (c.format == 0) {
            EXPECT_EQ(run.status, 2) << run.err;
            EXPECT_FALSE(fs::exists(dir / c.output));
        } else {
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(readAudio(dir / c.output).format, c.format);
        }
        if (*c.message == '\0') {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
    }
    // Raw samples: no header, the input's encoding.
    ASSERT_EQ(runTool({"process", in, dir / "a.raw"}).status, 0);
    EXPECT_EQ(fs::file_size(dir / "a.raw"), 2000u * 2 * 3);
    // The report names the format written.
    const ToolRun run = runTool({"process", in, dir / "r.flac", "--bits", "16"});
    EXPECT_NE(run.out.find("format:    flac, 16-bit signed-integer"), std::string::npos) << run.out;
}

TEST(ToolFormats, LossyInputIsWrittenAsPcm) {
    ScratchDir dir;
    writeAudio(dir / "in.ogg", noise(48000, 2, 4800), SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    std::vector<std::string> inputs{"in.ogg"};
    if (writable(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III)) {
        writeAudio(dir / "in.mp3", noise(48000, 2, 4800), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
        inputs.push_back("in.mp3");
    }
    for (const std::string& input : inputs) {
        for (const auto& [output, format] : {std::pair{"out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                             std::pair{"out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}}) {
            const ToolRun run = runTool({"process", dir / input, dir / output});
            ASSERT_EQ(run.status, 0) << input << " -> " << output << ": " << run.err;
            EXPECT_EQ(readAudio(dir / output).format, format) << input << " -> " << output;
        }
    }
}

TEST(ToolFormats, TagsAreCopiedWhereTheFormatHoldsThem) {
    ScratchDir dir;
    writeTagged(dir / "in.flac", noise(48000, 1, 1000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    for (const char* output : {"out.flac", "out.wav", "out.ogg"}) {
        ASSERT_EQ(runTool({"process", dir / "in.flac", dir / output}).status, 0) << output;
        EXPECT_EQ(tag(dir / output, SF_STR_TITLE), "Night Train") << output;
        EXPECT_EQ(tag(dir / output, SF_STR_ARTIST), "The Testers") << output;
    }
}

TEST(ToolFormats, SamplesThatAreNotNumbersAreCountedAndCanBeZeroed) {
    ScratchDir dir;
    Audio input = noise(48000, 2, 3000);
    input.samples[100 * 2 + 1] = std::numeric_limits<float>::quiet_NaN();
    input.samples[200 * 2 + 0] = std::numeric_limits<float>::infinity();
    writeAudio(dir / "in.wav", input);
    Audio zeroed = input;
    zeroed.samples[100 * 2 + 1] = 0.0f;
    zeroed.samples[200 * 2 + 0] = 0.0f;
    writeAudio(dir / "zeroed.wav", zeroed);

    const ToolRun carried = runTool({"process", dir / "in.wav", dir / "carried.wav", "--json"});
    ASSERT_EQ(carried.status, 0) << carried.err;
    EXPECT_NE(carried.err.find("2 samples that are not numbers (NaN or infinite), the first at frame 100 "
                               "channel 1; the filter carries them on"),
              std::string::npos)
        << carried.err;
    const auto report = nlohmann::json::parse(carried.out);
    EXPECT_EQ(report["nonfinite_in"], 2);
    EXPECT_EQ(report["levels"][0]["nonfinite_in"], 1);
    EXPECT_EQ(report["levels"][1]["nonfinite_in"], 1);
    // The filter's memory carries them to every later sample of the channel.
    EXPECT_GE(report["levels"][0]["nonfinite_out"], 3000 - 200);
    EXPECT_GE(report["levels"][1]["nonfinite_out"], 3000 - 100);

    const ToolRun repaired =
        runTool({"process", dir / "in.wav", dir / "repaired.wav", "--json", "--zero-nonfinite"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_NE(repaired.err.find("replaced by 0 before the module"), std::string::npos) << repaired.err;
    const auto fixed = nlohmann::json::parse(repaired.out);
    EXPECT_EQ(fixed["nonfinite_in"], 2);
    EXPECT_EQ(fixed["nonfinite_out"], 0);
    EXPECT_EQ(fixed["zero_nonfinite"], true);
    ASSERT_EQ(runTool({"process", dir / "zeroed.wav", dir / "from-zeroed.wav"}).status, 0);
    EXPECT_EQ(readAudio(dir / "repaired.wav").samples, readAudio(dir / "from-zeroed.wav").samples);
}

TEST(ToolFormats, TruncatedInputIsProcessedWithAWarning) {
    ScratchDir dir;
    writeAudio(dir / "short.wav", noise(48000, 1, 48000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    fs::resize_file(dir / "short.wav", 44 + 12489 * 2);
    writeAudio(dir / "short.flac", noise(48000, 1, 48000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    fs::resize_file(dir / "short.flac", fs::file_size(dir / "short.flac") / 2);
    for (const char* input : {"short.wav", "short.flac"}) {
        SCOPED_TRACE(input);
        const ToolRun run = runTool({"process", dir / input, dir / "out.wav", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto report = nlohmann::json::parse(run.out);
        const long long frames = report["frames"];
        EXPECT_LT(frames, 48000);
        EXPECT_EQ(report["declared_frames"], 48000);
        EXPECT_EQ(static_cast<long long>(readAudio(dir / "out.wav").frames()), frames);
        EXPECT_NE(run.err.find("its header declares 48000 frames, " + std::to_string(frames) + " could be read"),
                  std::string::npos)
            << run.err;
    }
}

TEST(ToolFormats, StandardInputAndOutputThroughPipes) {
    ScratchDir dir;
    writeAudio(dir / "in.flac", noise(48000, 2, 5000), SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    ASSERT_EQ(runTool({"process", dir / "in.flac", dir / "direct.wav"}).status, 0);
    const std::string flac = slurp(dir / "in.flac");
    ToolInvocation how;
    how.args = {"process", "-", "-", "--type", "wav"};
    how.stdinData = &flac;
    const ToolRun run = runToolWith(how);
    ASSERT_EQ(run.status, 0) << run.err;
    std::ofstream(dir / "piped.wav", std::ios::binary) << run.out;
    EXPECT_EQ(readAudio(dir / "piped.wav").samples, readAudio(dir / "direct.wav").samples);
    EXPECT_NE(run.err.find("Processed - -> -"), std::string::npos) << run.err;

    // A FIFO named as the input, as `<(...)` in a shell gives one.
    const std::string fifo = dir / "fifo.flac";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < flac.size();) {
            const ssize_t n = write(fd, flac.data() + done, flac.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    const ToolRun fromFifo = runTool({"process", fifo, dir / "from-fifo.wav"});
    // Should the tool not have opened it, the writer is let go all the same.
    const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    close(release);
    ASSERT_EQ(fromFifo.status, 0) << fromFifo.err;
    EXPECT_EQ(readAudio(dir / "from-fifo.wav").samples, readAudio(dir / "direct.wav").samples);
}

}  // namespace
}  // namespace zelk::test
