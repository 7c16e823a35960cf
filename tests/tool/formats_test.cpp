// zelk-host process and its formats: the extension table and the options
// that choose a format, lossy input, tags, samples that are not numbers,
// truncated input and standard input.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <cstring>
#include <limits>
#include <optional>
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

// A tenth of a second of mono silence in `format`, written by libsndfile
// with `tags` (SF_STR_* kinds); false when libsndfile cannot write it.
bool writeTagged(const std::string& path, int format, const std::vector<std::pair<int, std::string>>& tags) {
    SF_INFO info{0, 48000, 1, format, 0, 0};
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    for (const auto& [kind, text] : tags) sf_set_string(file, kind, text.c_str());
    const std::vector<short> silence(4800);
    sf_write_short(file, silence.data(), 4800);
    sf_close(file);
    return true;
}

// A tag that is not UTF-8 (an AIFF's NAME chunk holds any bytes) reaches
// Vorbis comments, which are UTF-8 by definition, with U+FFFD for the bytes
// that are not: their encoders are never handed the others.
TEST(ToolFormats, ATagThatIsNotUtf8BecomesValidInVorbisComments) {
    ScratchDir dir;
    const std::string in = dir / "in.aiff";
    ASSERT_TRUE(writeTagged(in, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, {{SF_STR_TITLE, "bad \xff\xfe title"}}));
    ASSERT_EQ(tag(in, SF_STR_TITLE), "bad \xff\xfe title");
    for (const char* output : {"out.flac", "out.ogg", "out.opus"}) {
        SCOPED_TRACE(output);
        const ToolRun run = runTool({"process", in, dir / output, "--quiet"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(tag(dir / output, SF_STR_TITLE), "bad \xef\xbf\xbd\xef\xbf\xbd title");
        EXPECT_EQ(readAudio(dir / output).frames(), 4800u);
    }
}

// Every tag kind comes through as it was, in UTF-8, into every output type
// that carries it: the kinds libsndfile keeps in a file of that type, and
// for MP3 (whose tag libsndfile would write as Latin-1, without the
// copyright) all that its reader gives back; from a file, and from a FLAC
// stream through a pipe, which the tool reads itself.
TEST(ToolFormats, EveryTagKindComesThroughInUtf8) {
    ScratchDir dir;
    const std::string in = dir / "in.flac";
    std::vector<std::pair<int, std::string>> all;
    for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind) all.emplace_back(kind, "Café ✓ №" + std::to_string(kind));
    ASSERT_TRUE(writeTagged(in, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, all));
    // The kinds a type keeps when libsndfile writes them itself.
    const auto carried = [&](int format, int kind) {
        const std::string probe = dir / "probe";
        if (!writeTagged(probe, format, {{kind, "x"}})) return false;
        return !tag(probe, kind).empty();
    };
    struct Output {
        std::string name;
        int format;  // 0: MP3, which keeps every kind its reader gives back
        bool piped = false;  // the input through a pipe, read by the tool's own FLAC reader
    };
    std::vector<Output> outputs = {{"out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                                   {"out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                                   {"out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
                                   {"out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                   {"piped.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true}};
    const bool mp3 = writable(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    if (mp3) outputs.push_back({"out.mp3", 0});
    const std::string flac = slurp(in);
    for (const auto& [output, format, piped] : outputs) {
        const ToolRun run = processFileOrPipe(piped, in, flac, {dir / output});
        ASSERT_EQ(run.status, 0) << output << ": " << run.err;
        for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind) {
            const std::string given = tag(in, kind);
            if (given.empty()) continue;
            const bool kept = format != 0 ? carried(format, kind) : kind != SF_STR_LICENSE;
            if (!kept) continue;
            EXPECT_EQ(tag(dir / output, kind), given) << output << ", tag kind " << kind;
        }
    }
    if (mp3) {
        EXPECT_EQ(tag(dir / "out.mp3", SF_STR_COPYRIGHT), "Café ✓ №2");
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

// A float WAV's samples go out as they are, and its PEAK chunk holds what
// libsndfile's own writer gives for the same writes (files are written
// whole blocks of about 1 MiB at a time): per write and channel the
// first of the largest magnitudes, kept only when larger than the one so
// far; non-numbers passed over, but a write whose first sample in a
// channel is one counts nothing there; infinity, negative peaks, and
// peaks below 1e-30 (which the header holds as 0). A stand-in module
// that copies makes the output the input.
TEST(ToolFormats, AFloatWavIsWhatLibsndfileWritesPeakChunkAndAll) {
    ScratchDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Sample {
        std::size_t frame;
        int channel;
        float value;
    };
    struct Case {
        const char* what;
        int channels;
        std::size_t frames;
        float scale;  // of the noise beneath
        std::vector<Sample> samples;
    };
    const std::vector<Case> cases = {
        {"a peak met again in a later write keeps its frame; a larger one in the third write", 2, 300000, 1.0f,
         {{10, 0, 0.9f}, {140000, 0, -0.9f}, {270000, 0, 0.95f},
          // channel 1: a non-number first in the first and second writes
          {0, 1, nan}, {50, 1, 0.8f}, {131072, 1, nan}, {131073, 1, 0.7f}, {280000, 1, 0.6f}, {290000, 1, nan}}},
        {"infinity, a negative peak, non-numbers", 3, 100000, 1.0f,
         {{7, 2, inf}, {9, 2, nan}, {99, 1, -0.99f}, {5000, 0, -inf}, {5001, 0, nan}}},
        {"peaks below 1e-30, subnormal", 1, 5000, 1e-32f, {{100, 0, 2e-40f}}},
        {"a channel silent throughout", 2, 4000, 1.0f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Audio input = noise(48000, c.channels, c.frames);
        for (float& x : input.samples) x *= c.scale;
        if (c.samples.empty()) {
            for (std::size_t f = 0; f < c.frames; ++f) input.samples[f * 2 + 1] = 0.0f;
        }
        for (const Sample& s : c.samples) input.samples[s.frame * c.channels + s.channel] = s.value;
        writeAudio(dir / "in.wav", input);
        const ToolRun run = runTool({"process", "--module", ZELK_STAND_IN_COPY, dir / "in.wav", dir / "out.wav",
                                     "--quiet"});
        ASSERT_EQ(run.status, 0) << run.err;

        // The same samples through libsndfile, in the tool's writes.
        const std::size_t chunk = (std::size_t{1} << 20) / (1024 * c.channels * sizeof(float)) * 1024;
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = c.channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open((dir / "reference.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        for (std::size_t at = 0; at < c.frames; at += chunk) {
            const std::size_t n = std::min(chunk, c.frames - at);
            sf_writef_float(file, input.samples.data() + at * c.channels, static_cast<sf_count_t>(n));
        }
        sf_close(file);
        std::string want = slurp(dir / "reference.wav");
        const std::string got = slurp(dir / "out.wav");
        const auto peak = want.find("PEAK");
        ASSERT_NE(peak, std::string::npos);
        want.replace(peak + 12, 4, 4, '\0');  // the time of writing, 0 from the tool
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(got.substr(0, peak + 16 + 8 * c.channels), want.substr(0, peak + 16 + 8 * c.channels))
            << "the headers differ";
        EXPECT_TRUE(got == want) << "the samples differ";
    }
}

// A NaN in the input turns the rest of its channel non-finite: every
// output type takes the run (no encoder aborts or fails), floating point
// keeps them, every other encoding gets 0 in their place and says so. So
// too for an infinity of either sign, which the copying stand-in hands to
// the FLAC and MP3 encoders as it is.
TEST(ToolFormats, SamplesThatAreNotNumbersIntoEveryOutputType) {
    ScratchDir dir;
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string output;
        std::vector<std::string> options;
        bool keeps;  // the output holds them as they are
        float value = kNan;              // put in at frame 1000, channel 1
        const char* module = nullptr;    // the lowpass, unless given
    };
    const bool mp3 = writable(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    std::vector<Case> cases = {
        {"out.flac", {}, false},     {"out.ogg", {}, false},
        {"out.opus", {}, false},     {"pcm.wav", {"--bits", "16"}, false},
        {"out.au", {"--bits", "24"}, false}, {"ima.wav", {"--encoding", "ima-adpcm"}, false},
        {"float.wav", {}, true},
        {"inf.flac", {}, false, kInf, ZELK_STAND_IN_COPY}, {"minus-inf.flac", {}, false, -kInf, ZELK_STAND_IN_COPY},
    };
    if (mp3) {
        cases.push_back({"out.mp3", {}, false});
        cases.push_back({"inf.mp3", {}, false, kInf, ZELK_STAND_IN_COPY});
        cases.push_back({"minus-inf.mp3", {}, false, -kInf, ZELK_STAND_IN_COPY});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Audio input = noise(48000, 2, 4800);
        input.samples[1000 * 2 + 1] = c.value;
        writeAudio(dir / "in.wav", input);
        std::vector<std::string> args = {"process", dir / "in.wav", dir / c.output};
        if (c.module != nullptr) args.insert(args.begin() + 1, {"--module", c.module});
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = runTool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("in.wav holds 1 sample that is not a number (NaN or infinite), the first at frame "
                               "1000 channel 1"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find(" written as 0") != std::string::npos, !c.keeps) << run.err;
        const Audio out = readAudio(dir / c.output);
        std::size_t nonfinite = 0;
        for (const float x : out.samples) nonfinite += std::isfinite(x) ? 0 : 1;
        if (c.keeps) {
            EXPECT_GT(nonfinite, 0u);
        } else {
            EXPECT_EQ(nonfinite, 0u);
            // Channel 0 never met the NaN: it comes through as any other run.
            EXPECT_GT(out.frames(), 4000u);
        }
        if (c.module != nullptr) {
            // The one infinity reaches the output, and only it is zeroed.
            const std::string type = c.output.substr(c.output.rfind('.') + 1);
            EXPECT_NE(run.err.find(c.output + " got 1 sample that is not a number, the first at frame 1000 "
                                              "channel 1; the " + type + " output cannot hold it, so it was "
                                              "written as 0\n"),
                      std::string::npos)
                << run.err;
            if (type == "flac") {
                EXPECT_EQ(out.samples[1000 * 2 + 1], 0.0f);
                EXPECT_NEAR(out.samples[1001 * 2 + 1], input.samples[1001 * 2 + 1], 1e-6f);
            }
        }
    }
}

// The size a RIFF, RF64 or AIFF file declares for all that follows its first
// 8 bytes (RF64: the ds64 chunk's); none for other types.
std::optional<std::uint64_t> outerSize(const std::string& bytes) {
    if (bytes.size() < 12) return std::nullopt;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at])); };
    if (bytes.compare(0, 4, "RIFF") == 0) return byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
    if (bytes.compare(0, 4, "FORM") == 0) return byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
    if (bytes.compare(0, 4, "RF64") == 0 && bytes.size() >= 28 && bytes.compare(12, 4, "ds64") == 0) {
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < 8; ++i) size |= byte(20 + i) << (8 * i);
        return size;
    }
    return std::nullopt;
}

// An input of no frames, with tags and without: the types that hold an empty
// stream get one, whose sizes agree with the file's; the encoders that write
// nothing without a frame (FLAC, MP3) are an error, not an empty file. A
// folder is not an input.
TEST(ToolFormats, AnInputOfNoFramesAndAFolder) {
    ScratchDir dir;
    writeAudio(dir / "empty.wav", Audio{48000, 1, 0, {}}, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The same with a LIST chunk after its empty data chunk: a title, "abc".
    const std::string tagged = slurp(dir / "empty.wav");
    ASSERT_EQ(tagged.size(), 44u);
    {
        std::string bytes = tagged + std::string("LIST\x10\0\0\0INFOINAM\x04\0\0\0abc\0", 24);
        bytes[4] = static_cast<char>(bytes.size() - 8);
        std::ofstream(dir / "empty-tagged.wav", std::ios::binary) << bytes;
    }
    ASSERT_EQ(tag(dir / "empty-tagged.wav", SF_STR_TITLE), "abc");
    std::vector<std::pair<std::string, bool>> cases = {
        {"out.wav", true},  {"out.rf64", true}, {"out.w64", true},  {"out.aiff", true}, {"out.caf", true},
        {"out.au", true},   {"out.ogg", true},  {"out.opus", true}, {"out.flac", false}};
    if (writable(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III)) cases.emplace_back("out.mp3", false);
    for (const char* input : {"empty.wav", "empty-tagged.wav"}) {
        for (const auto& [output, holds] : cases) {
            SCOPED_TRACE(std::string(input) + " into " + output);
            fs::remove(dir / output);
            const ToolRun run = runTool({"process", dir / input, dir / output, "--quiet"});
            if (holds) {
                EXPECT_EQ(run.status, 0) << run.err;
                const std::string written = slurp(dir / output);
                if (const auto outer = outerSize(written)) {
                    EXPECT_EQ(*outer, written.size() - 8);
                }
                EXPECT_EQ(output.ends_with(".wav") || output.ends_with(".rf64") || output.ends_with(".aiff"),
                          outerSize(written).has_value());
                // libsndfile reads it as no frames (but an Opus stream of
                // none, which it refuses), and so does the tool, from a file
                // and from a pipe: a whole stream of no frames.
                SF_INFO info{};
                SNDFILE* file = output.ends_with(".opus") ? nullptr : sf_open((dir / output).c_str(), SFM_READ, &info);
                EXPECT_TRUE(file != nullptr || output.ends_with(".opus")) << sf_strerror(nullptr);
                if (file != nullptr) {
                    EXPECT_EQ(info.frames, 0);
                    sf_close(file);
                }
                for (const bool piped : {false, true}) {
                    const ToolRun back =
                        processFileOrPipe(piped, (dir / output), written, {dir / "back.wav", "--json"});
                    EXPECT_EQ(back.status, 0) << back.err;
                    EXPECT_EQ(back.err, "");
                    if (back.status == 0) {
                        EXPECT_EQ(nlohmann::json::parse(back.out)["frames"], 0);
                    }
                }
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_NE(run.err.find("cannot hold an input of no frames"), std::string::npos) << run.err;
                EXPECT_FALSE(fs::exists(dir / output));
            }
        }
    }
    // A WAV into a pipe: its first header alone, whatever the closing
    // header would have held.
    const ToolRun piped = runProcess(
        {"/bin/sh", "-c", std::string(ZELK_HOST_TOOL) + " process \"$0\" - --type wav --quiet | cat",
         dir / "empty-tagged.wav"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.size(), 44u);
    const ToolRun back = processFileOrPipe(true, dir / "piped.wav", piped.out, {dir / "back.wav", "--json"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "");
    if (back.status == 0) {
        EXPECT_EQ(nlohmann::json::parse(back.out)["frames"], 0);
    }
    const ToolRun folder = runTool({"process", dir.path().string(), dir / "out.wav"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "zelk-host: " + dir.path().string() + " is a folder, not an audio file\n");
}

// Doubles too large for a float are numbers: the warning says what they are.
TEST(ToolFormats, DoublesBeyondFloatRangeAreNamedAsSuch) {
    ScratchDir dir;
    const std::string in = dir / "in.wav";
    SF_INFO info{0, 48000, 1, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 0, 0};
    SNDFILE* file = sf_open(in.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<double> samples(1000, 0.25);
    samples[10] = 1e300;
    samples[20] = -1e300;
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    sf_writef_double(file, samples.data(), 1000);
    sf_close(file);
    const ToolRun run = runTool({"process", in, dir / "out.wav", "--zero-nonfinite"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("in.wav holds 2 samples beyond the range of a 32-bit float (read as infinite), the "
                           "first at frame 10 channel 0; they were replaced by 0"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("not numbers"), std::string::npos) << run.err;
}

// The `fact` chunk of an IMA ADPCM WAV records the frames written, as other
// writers do, not libsndfile's count of whole blocks.
TEST(ToolFormats, ImaAdpcmWavRecordsItsLengthInTheFactChunk) {
    ScratchDir dir;
    for (const auto& [channels, frames] : {std::pair{2, 48000}, std::pair{1, 8000}, std::pair{2, 1}}) {
        SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(frames) + " frames");
        writeAudio(dir / "in.wav", noise(48000, channels, static_cast<std::size_t>(frames)),
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        ASSERT_EQ(runTool({"process", dir / "in.wav", dir / "ima.wav", "--encoding", "ima-adpcm"}).status, 0);
        const std::string bytes = slurp(dir / "ima.wav");
        const auto fact = bytes.find("fact");
        ASSERT_NE(fact, std::string::npos);
        std::uint32_t recorded = 0;
        std::memcpy(&recorded, bytes.data() + fact + 8, 4);
        EXPECT_EQ(recorded, static_cast<std::uint32_t>(frames));
    }
}

// The same input and options give the same bytes: no time of writing in a
// PEAK chunk (SOURCE_DATE_EPOCH where one is asked for), a fixed Ogg serial
// number, on files and through a pipe alike.
// An AIFF holds exactly the frames written, an odd number of 8-bit ones
// too (libsndfile would count their pad byte as one more frame): in its
// COMM chunk, its SSND size, and as libsndfile and sox read it back.
TEST(ToolFormats, AnAiffHoldsExactlyTheFramesWritten) {
    ScratchDir dir;
    const struct {
        const char* encoding;
        const char* bits;
        int channels;
    } cases[] = {{"signed-integer", "8", 1}, {"unsigned-integer", "8", 1}, {"signed-integer", "8", 3},
                 {"signed-integer", "24", 1}, {"signed-integer", "16", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + c.bits + ", " + std::to_string(c.channels) + " channels");
        writeAudio(dir / "in.wav", noise(8000, c.channels, 101), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const std::string out = dir / "out.aiff";
        const ToolRun run =
            runTool({"process", dir / "in.wav", out, "--encoding", c.encoding, "--bits", c.bits, "--quiet"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readAudio(out).frames(), 101u);
        const std::string bytes = slurp(out);
        const auto big32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
            return v;
        };
        const std::size_t comm = bytes.find("COMM");
        const std::size_t ssnd = bytes.find("SSND");
        ASSERT_NE(comm, std::string::npos);
        ASSERT_NE(ssnd, std::string::npos);
        EXPECT_EQ(big32(comm + 10), 101u);
        const std::uint32_t perFrame = static_cast<std::uint32_t>(c.channels * (std::atoi(c.bits) / 8));
        EXPECT_EQ(big32(ssnd + 4), 8 + 101 * perFrame);
        EXPECT_EQ(bytes.size(), ssnd + 16 + 101 * perFrame + (101 * perFrame) % 2);
        if (std::string(c.encoding) == "unsigned-integer") continue;  // AIFC "raw ", which sox does not read
        FILE* soxi = popen(("soxi -s '" + out + "' 2>&1").c_str(), "r");
        ASSERT_NE(soxi, nullptr);
        char said[64] = {};
        const std::size_t got = std::fread(said, 1, sizeof said - 1, soxi);
        pclose(soxi);
        EXPECT_EQ(std::string(said, got), "101\n");
    }
}

TEST(ToolFormats, OutputsAreReproducible) {
    ScratchDir dir;
    writeAudio(dir / "in.wav", noise(48000, 2, 9600));
    std::vector<std::string> types = {"wav", "aiff", "caf", "flac", "ogg", "opus", "w64"};
    if (writable(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III)) types.push_back("mp3");
    const auto peakTime = [](const std::string& bytes, bool bigEndian) -> long long {
        const auto at = bytes.find("PEAK");
        if (at == std::string::npos) return -1;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at + 12);
        return bigEndian ? (static_cast<long long>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3])
                         : (static_cast<long long>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
    };
    for (const std::string& type : types) {
        SCOPED_TRACE(type);
        const std::string first = dir / ("first." + type);
        ASSERT_EQ(runTool({"process", dir / "in.wav", first}).status, 0);
        // The second run through a pipe, but for WAV, which streams there
        // with placeholder lengths.
        ToolInvocation how;
        how.args = {"process", dir / "in.wav", "-", "--type", type, "--quiet"};
        if (type == "wav") how.stdoutFile = dir / "second.wav";
        if (type == "wav") std::ofstream(dir / "second.wav").close();
        const ToolRun piped = runToolWith(how);
        ASSERT_EQ(piped.status, 0) << piped.err;
        const std::string second = type == "wav" ? slurp(dir / "second.wav") : piped.out;
        EXPECT_TRUE(second == slurp(first)) << "a second run gives other bytes";
        EXPECT_GT(readAudio(first).frames(), 9000u);
        if (type == "wav" || type == "aiff") {
            EXPECT_EQ(peakTime(slurp(first), type == "aiff"), 0);
            how.args = {"process", dir / "in.wav", dir / ("dated." + type)};
            how.env = {"SOURCE_DATE_EPOCH=1700000000"};
            ASSERT_EQ(runToolWith(how).status, 0);
            EXPECT_EQ(peakTime(slurp(dir / ("dated." + type)), type == "aiff"), 1700000000);
        }
    }
}

// Where a FLAC file's first frame starts: past its metadata blocks.
std::size_t flacFirstFrame(const std::string& flac) {
    std::size_t at = 4;  // "fLaC"
    for (bool last = false; !last && at + 4 <= flac.size();) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(flac[at + i]));
        };
        last = (byte(0) & 0x80) != 0;
        at += 4 + (byte(1) << 16 | byte(2) << 8 | byte(3));
    }
    return at;
}

// A file cut short, read from its name and through a pipe alike: the frames
// there processed, the declared and the real counts exact. A FLAC file cut
// within its first frame holds none, as a WAV cut right after its header.
TEST(ToolFormats, TruncatedInputIsProcessedWithAWarning) {
    ScratchDir dir;
    const PipeWritesFail failedWrites;
    writeAudio(dir / "short.wav", noise(48000, 1, 48000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    fs::resize_file(dir / "short.wav", 44 + 12489 * 2);
    writeAudio(dir / "short.flac", noise(48000, 1, 48000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    fs::resize_file(dir / "short.flac", fs::file_size(dir / "short.flac") / 2);
    writeAudio(dir / "short24.flac", noise(44100, 3, 48000), SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    fs::resize_file(dir / "short24.flac", fs::file_size(dir / "short24.flac") * 2 / 3 + 5);
    writeAudio(dir / "header.wav", noise(48000, 1, 48000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    fs::resize_file(dir / "header.wav", 44);
    writeAudio(dir / "first-frame.flac", noise(48000, 1, 48000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    fs::resize_file(dir / "first-frame.flac", flacFirstFrame(slurp(dir / "first-frame.flac")) + 100);
    for (const char* input : {"short.wav", "short.flac", "short24.flac", "header.wav", "first-frame.flac"}) {
        const std::string bytes = slurp(dir / input);
        long long fromFile = -1;
        std::string fileWarning;
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string(input) + (piped ? " through a pipe" : ""));
            const ToolRun run = processFileOrPipe(piped, dir / input, bytes, {dir / "out.wav", "--json"});
            ASSERT_EQ(run.status, 0) << run.err;
            const auto report = nlohmann::json::parse(run.out);
            const long long frames = report["frames"];
            EXPECT_LT(frames, 48000);
            EXPECT_EQ(report["declared_frames"], 48000);
            EXPECT_EQ(static_cast<long long>(readAudio(dir / "out.wav").frames()), frames);
            EXPECT_NE(run.err.find("its header declares 48000 frames, " + std::to_string(frames) + " could be read"),
                      std::string::npos)
                << run.err;
            // The disk set aside for the frames expected is given back: the
            // output holds no block past its end.
            struct stat status {};
            ASSERT_EQ(stat((dir / "out.wav").c_str(), &status), 0);
            EXPECT_LE(status.st_blocks * 512, (status.st_size + 4095) / 4096 * 4096);
            // The decoder's reason in the tool's words, not libsndfile's "Error : ...".
            EXPECT_EQ(run.err.find("Error"), std::string::npos) << run.err;
            // The same words past the input's name, the decoder's reason included.
            const std::string warning = run.err.substr(std::min(run.err.find(" is truncated"), run.err.size()));
            if (piped) {
                EXPECT_EQ(frames, fromFile);
                EXPECT_EQ(warning, fileWarning);
            } else {
                fromFile = frames;
                fileWarning = warning;
            }
        }
    }
}

// Every container that declares a length is warned about when cut short,
// with the declared and the real frame counts exact: a partial last frame
// is not a frame. A file and the same bytes through a pipe alike.
TEST(ToolFormats, TruncationIsReportedExactlyForEveryContainer) {
    ScratchDir dir;
    const Audio audio = noise(48000, 2, 4800);
    const std::pair<const char*, int> containers[] = {
        {"wav", SF_FORMAT_WAV}, {"w64", SF_FORMAT_W64}, {"rf64", SF_FORMAT_RF64},
        {"aiff", SF_FORMAT_AIFF}, {"au", SF_FORMAT_AU}, {"caf", SF_FORMAT_CAF},
    };
    struct Cut {
        const char* what;
        std::uintmax_t bytes;  // taken off the end
        long long frames;      // left whole
    };
    const Cut cuts[] = {{"one byte short", 1, 4799},
                        {"one frame short", 4, 4799},
                        {"a thousand frames short", 4000, 3800},
                        {"three quarters short", 3600 * 4, 1200},
                        {"all but 3 bytes short", 4800 * 4 - 3, 0}};
    for (const auto& [extension, major] : containers) {
        const std::string whole = dir / (std::string("whole.") + extension);
        writeAudio(whole, audio, major | SF_FORMAT_PCM_16);
        const ToolRun intact = runTool({"process", whole, dir / "out.wav", "--json"});
        ASSERT_EQ(intact.status, 0) << intact.err;
        EXPECT_EQ(intact.err, "") << extension;
        const std::string bytes = slurp(whole);
        for (const Cut& cut : cuts) {
            const std::string in = dir / (std::string("cut.") + extension);
            const std::string cutBytes = bytes.substr(0, bytes.size() - cut.bytes);
            std::ofstream(in, std::ios::binary) << cutBytes;
            for (const bool piped : {false, true}) {
                SCOPED_TRACE(std::string(extension) + ", " + cut.what + (piped ? ", from a pipe" : ""));
                const ToolRun run = processFileOrPipe(piped, in, cutBytes, {dir / "out.wav", "--json"});
                ASSERT_EQ(run.status, 0) << run.err;
                const auto report = nlohmann::json::parse(run.out);
                EXPECT_EQ(report["frames"], cut.frames);
                EXPECT_EQ(report["declared_frames"], 4800);
                EXPECT_NE(run.err.find("its header declares 4800 frames, " + std::to_string(cut.frames) +
                                       " could be read"),
                          std::string::npos)
                    << run.err;
            }
        }
    }
    // CAF's "to the end of the file" (a data size of -1, the data chunk
    // last) is no truncation.
    std::string caf = slurp(dir / "whole.caf");
    const std::size_t data = caf.rfind("data");
    ASSERT_EQ(caf.size(), data + 12 + 4 + 4800 * 4);
    std::fill(caf.begin() + static_cast<std::ptrdiff_t>(data) + 4, caf.begin() + static_cast<std::ptrdiff_t>(data) + 12, '\xff');
    std::ofstream(dir / "unknown.caf", std::ios::binary) << caf;
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "CAF of unknown length, from a pipe" : "CAF of unknown length");
        const ToolRun run = processFileOrPipe(piped, dir / "unknown.caf", caf, {dir / "out.wav", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const auto report = nlohmann::json::parse(run.out);
        EXPECT_EQ(report["frames"], 4800);
        EXPECT_TRUE(report["declared_frames"].is_null());
    }
}

// An input that cannot be read at all is one line in the tool's words that
// names the file, whether it comes as a file or through a pipe; a long
// path is read as the system takes it.
TEST(ToolFormats, DamagedInputsAreRefusedInTheToolsWords) {
    ScratchDir dir;
    const PipeWritesFail failedWrites;  // a refusal may come before the whole input is written
    writeAudio(dir / "whole.wav", noise(48000, 1, 4800), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(dir / "whole.flac", noise(48000, 1, 48000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeAudio(dir / "whole.aiff", noise(48000, 1, 4800), SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    writeAudio(dir / "whole.ogg", noise(48000, 1, 4800), SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    writeAudio(dir / "whole.opus", noise(48000, 1, 4800), SF_FORMAT_OGG | SF_FORMAT_OPUS);
    const std::string wav = slurp(dir / "whole.wav");
    const std::string flac = slurp(dir / "whole.flac");
    const std::string aiff = slurp(dir / "whole.aiff");
    const std::string noData = wav.substr(0, 36);  // RIFF and fmt, no data chunk
    // STREAMINFO's rate: 20 bits from its block's byte 18.
    std::string rateZero = flac;
    rateZero[18] = rateZero[19] = '\0';
    rateZero[20] = static_cast<char>(rateZero[20] & 0x0F);
    writeAudio(dir / "whole.w64", noise(48000, 1, 4800), SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    writeAudio(dir / "long.wav", noise(48000, 1, 48000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string w64 = slurp(dir / "whole.w64");
    // A second data chunk after the first, within what a pipe holds and past it.
    const std::string secondData("data\4\0\0\0\0\0\0\0", 12);
    const std::size_t aiffSize = aiff.find("SSND") + 4;  // the SSND chunk's size field
    const std::size_t w64Size = w64.rfind("data") + 16;  // the W64 data chunk's size field
    std::string random(300, '\0');
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7919 % 251);
    // WAVs put together chunk by chunk: 8000 Hz mono unless said otherwise.
    const auto little = [](std::uint32_t value, int bytes) {
        std::string text;
        for (int i = 0; i < bytes; ++i) text += static_cast<char>((value >> (8 * i)) & 0xFF);
        return text;
    };
    const auto chunk = [&](const std::string& id, const std::string& body) { return id + little(body.size(), 4) + body; };
    const auto riff = [&](const std::string& chunks) { return "RIFF" + little(4 + chunks.size(), 4) + "WAVE" + chunks; };
    const auto fmt = [&](std::uint32_t tag, std::uint32_t rate, std::uint32_t bits) {
        return chunk("fmt ", little(tag, 2) + little(1, 2) + little(rate, 4) + little(rate * bits / 8, 4) +
                                 little(bits / 8, 2) + little(bits, 2));
    };
    const std::string samples(804, '\x11');
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // after "cannot read NAME: "
        const char* piped = nullptr;  // from a pipe, when it differs
        bool pipedToo = true;         // refused from a pipe too
    };
    const std::string cut = "it is cut short within its header";
    const Case cases[] = {
        {"header.wav", wav.substr(0, 30), cut.c_str()},
        {"no-data.wav", noData, cut.c_str()},
        {"header.aiff", aiff.substr(0, 16), cut.c_str()},                  // within FORM, before COMM
        {"sound-header.aiff", aiff.substr(0, 42), cut.c_str()},            // COMM whole, within SSND's header
        {"streaminfo.flac", flac.substr(0, 30), cut.c_str()},
        {"metadata.flac", flac.substr(0, 60), cut.c_str()},                // within the Vorbis comment
        {"first-page.ogg", slurp(dir / "whole.ogg").substr(0, 40), cut.c_str()},
        {"first-page.opus", slurp(dir / "whole.opus").substr(0, 40), cut.c_str()},
        {"data-first.wav", riff(chunk("data", samples) + fmt(1, 8000, 16)),
         "its header has no 'fmt ' chunk before its samples"},
        {"no-fmt.wav", riff(chunk("data", samples)), "its header has no 'fmt ' chunk before its samples"},
        {"rate0.wav", riff(fmt(1, 0, 16) + chunk("data", samples)), "its header gives a sample rate of 0 Hz"},
        {"float24.wav", riff(fmt(3, 8000, 24) + chunk("data", samples)),
         "its samples are 24-bit floating point, which this tool cannot decode"},
        // Within the size of the chunk of samples: no file of no samples.
        {"data-size.wav", wav.substr(0, 42), cut.c_str()},
        {"data-marker.wav", wav.substr(0, 40), cut.c_str()},
        {"ssnd-size.aiff", aiff.substr(0, aiffSize + 2), cut.c_str()},
        {"ssnd-offset.aiff", aiff.substr(0, aiffSize + 6), cut.c_str()},
        {"data-size.w64", w64.substr(0, w64Size + 4), cut.c_str()},
        {"two-data.wav", wav + secondData, "it has a second data chunk, which this tool does not read"},
        {"two-data-long.wav", slurp(dir / "long.wav") + secondData,
         "it has a second data chunk, which this tool does not read"},
        // After an odd size, its pad byte there or left out; within what a
        // pipe holds and past it.
        {"odd-two-data.wav", riff(fmt(1, 8000, 16) + chunk("data", samples.substr(0, 799)) + '\0' + chunk("data", samples)),
         "it has a second data chunk, which this tool does not read"},
        {"odd-unpadded-two-data.wav",
         riff(fmt(1, 8000, 16) + chunk("data", samples.substr(0, 799)) + chunk("data", samples)),
         "it has a second data chunk, which this tool does not read"},
        {"odd-unpadded-two-data-long.wav",
         riff(fmt(1, 8000, 16) + chunk("data", std::string(95999, '\x11')) + chunk("data", samples)),
         "it has a second data chunk, which this tool does not read"},
        {"noise.wav", random, "not an audio file this tool reads (its format is not recognised)"},
        {"empty.wav", "", "the file is empty", "it is empty"},
        // FLAC that ends within its metadata, however far in: its marker
        // alone, in its last block (which a decoder passes over, no error).
        {"magic.flac", flac.substr(0, 4), cut.c_str()},
        {"last-block.flac", flac.substr(0, flacFirstFrame(flac) - 10), cut.c_str()},
        {"rate-zero.flac", rateZero, "its header gives a sample rate of 0 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
        const ToolRun run = runTool({"process", dir / c.name, dir / "out.wav"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "zelk-host: cannot read " + (dir / c.name) + ": " + c.message + "\n");
        if (!c.pipedToo) continue;
        ToolInvocation how;
        how.args = {"process", "-", dir / "out.wav"};
        how.stdinData = &c.bytes;
        const ToolRun piped = runToolWith(how);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.err, std::string("zelk-host: cannot read standard input: ") + (c.piped ? c.piped : c.message) + "\n");
    }
    // A device of no bytes, as a named input and as standard input.
    const ToolRun null = runTool({"process", "/dev/null", dir / "out.wav"});
    EXPECT_EQ(null.status, 1);
    EXPECT_EQ(null.err, "zelk-host: cannot read /dev/null: it is empty\n");
    const ToolRun nullInput = runTool({"process", "-", dir / "out.wav"});  // standard input is /dev/null
    EXPECT_EQ(nullInput.status, 1);
    EXPECT_EQ(nullInput.err, "zelk-host: cannot read standard input: it is empty\n");
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
    // Past libsndfile's 1024 bytes: as the system takes it.
    fs::path deep = dir.path();
    for (int i = 0; i < 6; ++i) deep /= std::string(200, 'a' + i);
    fs::create_directories(deep);
    fs::copy_file(dir / "whole.wav", deep / "in.wav");
    const ToolRun longName = runTool({"process", deep / "in.wav", dir / "out.wav", "--quiet"});
    EXPECT_EQ(longName.status, 0) << longName.err;
    const ToolRun missing = runTool({"process", deep / "none.wav", dir / "out.wav", "--quiet"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "zelk-host: cannot read " + (deep / "none.wav").string() + ": No such file or directory\n");
}

// The pages of an Ogg stream: where each ends and the granule position it
// gives (the frames decoded by its end, Opus's pre-skip included).
struct OggPage {
    std::size_t end;
    long long granule;
};

std::vector<OggPage> oggPages(const std::string& bytes) {
    std::vector<OggPage> pages;
    for (std::size_t at = 0; at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0;) {
        long long granule = 0;
        std::memcpy(&granule, bytes.data() + at + 6, 8);
        const auto segments = static_cast<unsigned char>(bytes[at + 26]);
        std::size_t size = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) size += static_cast<unsigned char>(bytes[at + 27 + i]);
        at += size;
        pages.push_back({at, granule});
    }
    return pages;
}

// The page from `start` to `end` sealed again with its checksum, as libogg
// computes it: CRC-32 of polynomial 0x04c11db7, unreflected, over the page
// with the checksum's own bytes zero.
void resealOggPage(std::string& bytes, std::size_t start, std::size_t end) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(start + 22), bytes.begin() + static_cast<std::ptrdiff_t>(start + 26), '\0');
    std::uint32_t crc = 0;
    for (std::size_t i = start; i < end; ++i) {
        crc ^= std::uint32_t{static_cast<unsigned char>(bytes[i])} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    for (int i = 0; i < 4; ++i) bytes[start + 22 + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
}

// A cut-short Ogg Vorbis or Opus file is read as far as its whole pages go,
// with one warning; it declares no length. One cut in its headers is refused.
// Bytes after a whole stream that are not a page are not a cut: read
// whole, no warning, however few they are (libogg waits for 27).
TEST(ToolFormats, ACutOggStreamIsReadAsFarAsItGoes) {
    ScratchDir dir;
    writeAudio(dir / "in.wav", noise(48000, 2, 96000));
    for (const char* type : {"ogg", "opus"}) {
        const std::string whole = dir / (std::string("whole.") + type);
        ASSERT_EQ(runTool({"process", dir / "in.wav", whole, "--quiet"}).status, 0);
        const std::string bytes = slurp(whole);
        const std::vector<OggPage> pages = oggPages(bytes);
        ASSERT_GE(pages.size(), 5u) << type;
        ASSERT_EQ(pages.back().end, bytes.size());
        const bool opus = std::string(type) == "opus";
        const std::size_t headers = 2;  // pages of header packets, as libsndfile writes them
        // Opus's pre-skip: bytes 10 and 11 of its 19-byte OpusHead, the first page's packet.
        const long long preSkip = opus ? static_cast<unsigned char>(bytes[pages[0].end - 8]) << 8 |
                                             static_cast<unsigned char>(bytes[pages[0].end - 9])
                                       : 0;
        const auto framesBy = [&](std::size_t page) { return page < headers ? 0 : pages[page].granule - preSkip; };
        const std::size_t last = pages.size() - 1;
        // The last page without the flag that ends the stream; a middle
        // page left out; a byte changed in a middle page, in a header page.
        // Its position 100 frames short of its last packet's end, which
        // trims them.
        std::string noEnd = bytes;
        noEnd[pages[last - 1].end + 5] = static_cast<char>(noEnd[pages[last - 1].end + 5] & ~4);
        const long long trimmed = pages[last].granule - 100;
        std::memcpy(noEnd.data() + pages[last - 1].end + 6, &trimmed, 8);
        resealOggPage(noEnd, pages[last - 1].end, pages[last].end);
        const std::string missing = bytes.substr(0, pages[last - 2].end) + bytes.substr(pages[last - 1].end);
        std::string corrupt = bytes;
        corrupt[pages[last - 2].end + 60] = static_cast<char>(corrupt[pages[last - 2].end + 60] ^ 0x20);
        std::string corruptHeader = bytes;
        corruptHeader[pages[0].end + 40] = static_cast<char>(corruptHeader[pages[0].end + 40] ^ 0x20);
        enum class Said { Nothing, EndsEarly, Damaged };
        const struct {
            const char* what;
            std::size_t bytes;
            long long frames;  // -1: refused; -2: fewer than all, as many through a pipe
            std::string after = "";  // bytes added
            Said said = Said::EndsEarly;
            std::string changed = "";  // in place of the cut bytes
            const char* refused = "it is cut short within its header";
        } cuts[] = {
            {"at the last page", pages[last - 1].end, framesBy(last - 1)},
            {"in the last page", pages[last - 1].end + 100, framesBy(last - 1)},
            {"in a middle page", pages[last - 2].end + 100, framesBy(last - 2)},
            {"in the first audio page", pages[headers - 1].end + 100, 0},
            {"in the headers", pages[headers - 1].end - 100, -1},
            {"in its first page", pages[0].end - 10, -1},
            {"not at all, 4 bytes after it", bytes.size(), framesBy(last), "junk", Said::Nothing},
            {"not at all, 26 zero bytes after it", bytes.size(), framesBy(last), std::string(26, '\0'), Said::Nothing},
            {"not at all, 200 zero bytes after it", bytes.size(), framesBy(last), std::string(200, '\0'), Said::Nothing},
            {"in a page after it", bytes.size(), framesBy(last), bytes.substr(0, 20)},
            // Vorbis as far as the last page's position, also from a pipe;
            // libsndfile's Opus decoder stops short of a last page that does
            // not end the stream, by the pre-skip once more, wherever it is.
            {"before the flag that ends it", 0, opus ? framesBy(last) - preSkip : framesBy(last) - 100, "",
             Said::EndsEarly, noEnd},
            {"by a page left out", 0, -2, "", Said::Damaged, missing},
            {"by a page whose checksum fails", 0, -2, "", Said::Damaged, corrupt},
            {"by a header page whose checksum fails", 0, -1, "", Said::Damaged, corruptHeader,
             "its Ogg stream has a page missing or corrupt"},
        };
        for (const auto& cut : cuts) {
            const std::string in = dir / (std::string("cut.") + type);
            const std::string cutBytes = cut.changed.empty() ? bytes.substr(0, cut.bytes) + cut.after : cut.changed;
            long long fromFile = -1;
            std::ofstream(in, std::ios::binary) << cutBytes;
            // A file, and the same bytes through a pipe, read as they come.
            for (const bool piped : {false, true}) {
                SCOPED_TRACE(std::string(type) + ", cut " + cut.what + (piped ? ", from a pipe" : ""));
                const std::string shown = piped ? "standard input" : in;
                const ToolRun run = processFileOrPipe(piped, in, cutBytes, {dir / "out.wav", "--json"});
                EXPECT_EQ(run.err.find("922337"), std::string::npos) << run.err;  // no count of 2^63 - 1
                if (cut.frames == -1) {
                    EXPECT_EQ(run.status, 1);
                    EXPECT_EQ(run.err, "zelk-host: cannot read " + shown + ": " + cut.refused + "\n");
                    continue;
                }
                ASSERT_EQ(run.status, 0) << run.err;
                const auto report = nlohmann::json::parse(run.out);
                const long long frames = report["frames"];
                if (cut.frames == -2) {
                    EXPECT_LT(frames, framesBy(last));
                    EXPECT_GT(frames, 0);
                    if (piped) {
                        EXPECT_EQ(frames, fromFile);
                    }
                    fromFile = frames;
                } else {
                    EXPECT_EQ(frames, cut.frames);
                }
                const std::string read = std::to_string(frames) + " frames could be read; processed those\n";
                const std::string warning =
                    cut.said == Said::Nothing     ? ""
                    : cut.said == Said::EndsEarly ? "zelk-host: warning: " + shown + " is truncated: its Ogg stream ends early, " + read
                                                  : "zelk-host: warning: " + shown +
                                                      " is damaged: its Ogg stream has a page missing or corrupt, " + read;
                EXPECT_EQ(run.err, warning);
                EXPECT_TRUE(report["declared_frames"].is_null());
                EXPECT_EQ(readAudio(dir / "out.wav").frames(), static_cast<std::size_t>(frames));
            }
        }
        const ToolRun intact = runTool({"process", whole, dir / "out.wav", "--quiet"});
        EXPECT_EQ(intact.status, 0);
        EXPECT_EQ(intact.err, "") << type;
        EXPECT_EQ(readAudio(dir / "out.wav").frames(), 96000u) << type;
    }
}

// A run from an Ogg pipe that fails (a full output) ends at once, though
// the pipe is still open: what passes its pages on is stopped with it.
TEST(ToolFormats, AFailedRunFromAnOggPipeDoesNotWaitForItsEnd) {
    ScratchDir dir;
    writeAudio(dir / "in.wav", noise(48000, 2, 48000));
    ASSERT_EQ(runTool({"process", dir / "in.wav", dir / "in.ogg", "--quiet"}).status, 0);
    const std::string bytes = slurp(dir / "in.ogg");
    const std::string unused;
    ToolInvocation how;
    how.args = {"process", "-", "/dev/full", "--type", "wav", "--quiet"};
    how.stdinData = &unused;  // a pipe, fed here by hand and closed only once the tool has ended
    const StartedTool tool = startTool(how);
    std::string err;
    std::thread errors([&] { err = drain(tool.stderrFd); });
    // The tool may be gone before all is written: EPIPE, not SIGPIPE, here.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(tool.stdinFd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const int status = waitStatus(tool.pid);
    sigaction(SIGPIPE, &saved, nullptr);
    close(tool.stdinFd);
    errors.join();
    close(tool.stdoutFd);
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(err, "zelk-host: cannot write /dev/full: No space left on device\n");
}

// An ADPCM WAV declares its length in its `fact` chunk, else in its data
// chunk's blocks; what a cut file holds is its whole blocks and the samples
// that the bytes of a partial last one give (libsndfile decodes no partial
// MS ADPCM block). Both counts are exact. Stereo, 2048-byte blocks: 2041
// frames a block in IMA ADPCM, 2036 in MS ADPCM; 20000 frames in 10 blocks.
TEST(ToolFormats, TruncatedAdpcmIsReportedExactly) {
    ScratchDir dir;
    writeAudio(dir / "in.wav", noise(48000, 2, 20000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const struct {
        const char* what;
        const char* encoding;
        bool fact;
        std::size_t dataBytes;  // of the data chunk's 20480 left in the file
        long long frames;       // read
        long long declared;
        bool zeroFact = false;  // the `fact` chunk kept, its count 0: a writer's placeholder
    } cases[] = {
        {"IMA, whole", "ima-adpcm", true, 20480, 20000, 20000},
        {"IMA, cut at a block boundary", "ima-adpcm", true, 6 * 2048, 6 * 2041, 20000},
        {"IMA, cut in a block", "ima-adpcm", true, 6 * 2048 + 1000, 6 * 2041 + 1 + 8 * 124, 20000},
        {"IMA without fact, whole", "ima-adpcm", false, 20480, 10 * 2041, 10 * 2041},
        {"IMA without fact, cut at a block boundary", "ima-adpcm", false, 6 * 2048, 6 * 2041, 10 * 2041},
        {"IMA without fact, cut in a block", "ima-adpcm", false, 6 * 2048 + 1000, 6 * 2041 + 993, 10 * 2041},
        {"IMA with a fact of 0, whole", "ima-adpcm", true, 20480, 10 * 2041, 10 * 2041, true},
        {"IMA with a fact of 0, cut in a block", "ima-adpcm", true, 6 * 2048 + 1000, 6 * 2041 + 993, 10 * 2041, true},
        {"MS, whole", "ms-adpcm", true, 20480, 20000, 20000},
        {"MS, cut at a block boundary", "ms-adpcm", true, 6 * 2048, 6 * 2036, 20000},
        {"MS, cut in a block", "ms-adpcm", true, 6 * 2048 + 1000, 6 * 2036, 20000},
        {"MS without fact, whole", "ms-adpcm", false, 20480, 10 * 2036, 10 * 2036},
        {"MS without fact, cut at a block boundary", "ms-adpcm", false, 6 * 2048, 6 * 2036, 10 * 2036},
        {"MS without fact, cut in a block", "ms-adpcm", false, 6 * 2048 + 1000, 6 * 2036, 10 * 2036},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(runTool({"process", dir / "in.wav", dir / "adpcm.wav", "--encoding", c.encoding}).status, 0);
        std::string bytes = slurp(dir / "adpcm.wav");
        if (!c.fact) {
            const std::size_t fact = bytes.find("fact");
            ASSERT_NE(fact, std::string::npos);
            bytes.erase(fact, 12);
            const std::uint32_t riff = static_cast<std::uint32_t>(bytes.size() - 8);
            std::memcpy(bytes.data() + 4, &riff, 4);
        }
        if (c.zeroFact) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.find("fact") + 8), 4, '\0');
        const std::size_t data = bytes.find("data") + 8;
        ASSERT_EQ(bytes.size(), data + 20480);
        const std::string cut = bytes.substr(0, data + c.dataBytes);
        std::ofstream(dir / "cut.wav", std::ios::binary) << cut;
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "from a pipe" : "from a file");
            const ToolRun run = processFileOrPipe(piped, dir / "cut.wav", cut, {dir / "out.wav", "--json"});
            ASSERT_EQ(run.status, 0) << run.err;
            const auto report = nlohmann::json::parse(run.out);
            EXPECT_EQ(report["frames"], c.frames);
            EXPECT_EQ(readAudio(dir / "out.wav").frames(), static_cast<std::size_t>(c.frames));
            if (c.frames == c.declared) {
                EXPECT_EQ(run.err, "");
                EXPECT_TRUE(report["declared_frames"].is_null());
            } else {
                EXPECT_EQ(report["declared_frames"], c.declared);
                EXPECT_NE(run.err.find("its header declares " + std::to_string(c.declared) + " frames, " +
                                       std::to_string(c.frames) + " could be read; processed those"),
                          std::string::npos)
                    << run.err;
            }
        }
    }
}

// Samples of an odd number of bytes: WAV, RF64 and AIFF pad the chunk with
// a byte, W64 to 8 bytes. A complete file, pad or no pad, a chunk after it
// or not, is not truncated, and neither pad nor chunk is read as samples,
// from a file or a pipe; nor is an AIFF whose samples start after an
// offset. A byte or a frame short of the samples is truncated, with exact
// counts.
TEST(ToolFormats, AnOddDataSizeIsNotTruncation) {
    ScratchDir dir;
    const Audio audio = noise(8000, 1, 1001);  // 24-bit mono: 3003 bytes
    const struct {
        const char* what;
        const char* extension;
        int major;
        const char* marker;
        std::size_t header;  // from the marker to the first sample
        std::uint32_t offset;  // AIFF: bytes between SSND's header and the first sample
        std::size_t align;
        std::string chunk;     // one that may follow the samples
    } containers[] = {
        {"wav", "wav", SF_FORMAT_WAV, "data", 8, 0, 2, std::string("LIST\4\0\0\0INFO", 12)},
        {"rf64", "rf64", SF_FORMAT_RF64, "data", 8, 0, 2, std::string("LIST\4\0\0\0INFO", 12)},
        {"w64", "w64", SF_FORMAT_W64, "data", 24, 0, 8,
         std::string("junk\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a\x20\0\0\0\0\0\0\0abcdefgh", 32)},
        {"aiff", "aiff", SF_FORMAT_AIFF, "SSND", 16, 0, 2, std::string("ANNO\0\0\0\4abcd", 12)},
        {"aiff, an SSND offset of 3", "aiff", SF_FORMAT_AIFF, "SSND", 19, 3, 2, std::string("ANNO\0\0\0\4abcd", 12)},
    };
    const struct {
        const char* what;
        std::size_t short_;  // bytes short of the samples' end; npos: the file as written
        bool chunkAfter;     // padded to the container's alignment, and a chunk after
        long long frames;
        bool padded = true;  // with chunkAfter: false for a writer that leaves the pad byte out
        std::string after{};  // bytes after the container, outside its sizes: never samples
    } cuts[] = {{"as written", std::string::npos, false, 1001},
                {"as written, a tag after", std::string::npos, false, 1001, true,
                 "TAG" + std::string("My Song") + std::string(118, '\0')},
                {"as written, zeros after", std::string::npos, false, 1001, true, std::string(1000, '\0')},
                {"as written, junk after", std::string::npos, false, 1001, true, "\x01\x02\x03garbage!"},
                {"without a pad byte", 0, false, 1001},
                {"padded, a chunk after", 0, true, 1001},
                {"without a pad byte, a chunk after", 0, true, 1001, false},
                {"one byte short", 1, false, 1000},
                {"one frame short", 3, false, 1000}};
    for (const auto& c : containers) {
        const std::string whole = dir / (std::string("whole.") + c.extension);
        writeAudio(whole, audio, c.major | SF_FORMAT_PCM_24);
        std::string bytes = slurp(whole);
        if (c.offset > 0) {
            // The offset's bytes before the samples, counted in SSND's and FORM's sizes.
            const std::size_t ssnd = bytes.rfind("SSND");
            const auto grow = [&](std::size_t at, std::uint32_t by) {
                std::uint32_t size = 0;
                for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
                size += by;
                for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(size >> (24 - 8 * i));
            };
            grow(ssnd + 8, c.offset);
            bytes.insert(ssnd + 16, c.offset, '\0');
            grow(ssnd + 4, c.offset);
            grow(4, c.offset);
        }
        const std::size_t end = bytes.rfind(c.marker) + c.header + 3003;
        ASSERT_LE(end, bytes.size()) << c.what;
        for (const auto& cut : cuts) {
            // A pad byte left out before a chunk: WAV and AIFF readers allow for it.
            if (cut.chunkAfter && !cut.padded && c.align != 2) continue;
            const std::string in = dir / (std::string("cut.") + c.extension);
            std::string input = cut.short_ == std::string::npos ? bytes : bytes.substr(0, end - cut.short_);
            if (cut.chunkAfter) {
                if (cut.padded) input.append((c.align - input.size() % c.align) % c.align, '\x7f');
                input += c.chunk;
            }
            input += cut.after;
            std::ofstream(in, std::ios::binary) << input;
            for (const bool piped : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + ", " + cut.what + (piped ? ", from a pipe" : ""));
                const ToolRun run = processFileOrPipe(piped, in, input, {dir / "out.wav", "--json"});
                ASSERT_EQ(run.status, 0) << run.err;
                const auto report = nlohmann::json::parse(run.out);
                EXPECT_EQ(report["frames"], cut.frames);
                EXPECT_EQ(readAudio(dir / "out.wav").frames(), static_cast<std::size_t>(cut.frames));
                if (cut.frames == 1001) {
                    EXPECT_EQ(run.err, "");
                    EXPECT_TRUE(report["declared_frames"].is_null());
                } else {
                    EXPECT_EQ(report["declared_frames"], 1001);
                    EXPECT_NE(run.err.find("its header declares 1001 frames, 1000 could be read"), std::string::npos)
                        << run.err;
                }
            }
        }
    }
    // 16-bit samples of 799 bytes: a byte past the last whole frame, then
    // the pad byte or, left out, the chunk that follows at once.
    writeAudio(dir / "short.wav", noise(8000, 1, 400), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string whole = slurp(dir / "short.wav");
    const std::size_t data = whole.find("data");
    const std::string list("LIST\4\0\0\0INFO", 12);
    for (const bool padded : {true, false}) {
        std::string wav = whole.substr(0, data + 8 + 799) + (padded ? std::string(1, '\0') : "") + list;
        const std::uint32_t dataSize = 799, riffSize = static_cast<std::uint32_t>(wav.size() - 8);
        std::memcpy(wav.data() + data + 4, &dataSize, 4);
        std::memcpy(wav.data() + 4, &riffSize, 4);
        const std::string in = dir / "odd16.wav";
        std::ofstream(in, std::ios::binary) << wav;
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string("16-bit, ") + (padded ? "padded" : "without a pad byte") + ", a chunk after" +
                         (piped ? ", from a pipe" : ""));
            const ToolRun run = processFileOrPipe(piped, in, wav, {dir / "out.wav", "--json"});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(nlohmann::json::parse(run.out)["frames"], 399);
            EXPECT_EQ(run.err, "");
        }
    }
}

// An AIFF that a pipe's reader would misread front to back (samples after
// an SSND offset, GSM samples, which need to look back) gives through a
// pipe what the file gives.
TEST(ToolFormats, AnAiffThatCannotBeReadFrontToBackGivesWhatTheFileGives) {
    ScratchDir dir;
    writeAudio(dir / "in.wav", noise(8000, 1, 8000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(runTool({"process", dir / "in.wav", dir / "gsm.aiff", "--encoding", "gsm-full-rate", "--quiet"}).status,
              0);
    ASSERT_EQ(runTool({"process", dir / "in.wav", dir / "plain.aiff", "--quiet"}).status, 0);
    // The same samples one byte on, after an SSND offset of 1.
    std::string offset = slurp(dir / "plain.aiff");
    const std::size_t ssnd = offset.find("SSND");
    ASSERT_NE(ssnd, std::string::npos);
    const auto putBig = [&offset](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) offset[at + i] = static_cast<char>(value >> (24 - 8 * i));
    };
    const auto bigAt = [&offset](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(offset[at + i]);
        return value;
    };
    const std::uint32_t size = bigAt(ssnd + 4);
    ASSERT_EQ(ssnd + 8 + size, offset.size()) << "SSND is the last chunk";
    offset.insert(ssnd + 16, 1, '\0');
    offset.push_back('\0');  // the pad byte of a chunk of odd size
    putBig(ssnd + 4, size + 1);
    putBig(ssnd + 8, 1);
    putBig(4, static_cast<std::uint32_t>(offset.size() - 8));
    std::ofstream(dir / "offset.aiff", std::ios::binary) << offset;
    for (const char* name : {"gsm.aiff", "offset.aiff"}) {
        SCOPED_TRACE(name);
        const std::string bytes = slurp(dir / name);
        const ToolRun file = runTool({"process", dir / name, dir / "file.raw", "--quiet"});
        ASSERT_EQ(file.status, 0) << file.err;
        EXPECT_EQ(file.err, "");
        ToolInvocation how;
        how.args = {"process", "-", dir / "pipe.raw", "--quiet"};
        how.stdinData = &bytes;
        const ToolRun piped = runToolWith(how);
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err, "");
        EXPECT_EQ(slurp(dir / "pipe.raw"), slurp(dir / "file.raw"));
    }
}

// WAV, AU, Ogg, AIFF, FLAC and raw samples on a pipe are read front to
// back, with no copy, and WAV and AU are written to one so: with TMPDIR
// unusable, the output begins while the input is still being written, and
// it is the output of a file run, byte for byte where the input declares
// its length (Ogg and raw do not on a pipe: their samples are the same).
TEST(ToolFormats, PipesStreamWithoutACopy) {
    ScratchDir dir;
    const PipeWritesFail failedWrites;
    const std::vector<std::string> raw{"--input-type", "raw", "--input-rate", "48000", "--input-channels", "2",
                                       "--input-encoding", "signed-integer", "--input-bits", "16"};
    struct Case {
        const char* type;    // of the source
        int channels;
        int subtype;         // of the WAV it is made from
        std::vector<std::string> inputOptions;
        bool sameBytes;
        const char* input = "-";  // standard input by this name
    };
    const Case cases[] = {
        {"wav", 2, SF_FORMAT_PCM_16, {}, true},
        {"au", 2, SF_FORMAT_PCM_16, {}, true},
        {"ogg", 2, SF_FORMAT_PCM_16, {}, false},
        {"aiff", 2, SF_FORMAT_PCM_24, {}, true},
        {"flac", 2, SF_FORMAT_PCM_16, {}, true},
        {"flac", 6, SF_FORMAT_PCM_24, {}, true},
        {"raw", 2, SF_FORMAT_PCM_16, raw, false},
        {"wav", 2, SF_FORMAT_PCM_16, {}, true, "/dev/stdin"},
        {"flac", 2, SF_FORMAT_PCM_16, {}, true, "/dev/fd/0"},
        {"ogg", 2, SF_FORMAT_PCM_16, {}, false, "/proc/self/fd/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + ", " + std::to_string(c.channels) + " channels, as " + c.input);
        const std::string in = dir / "in.wav";
        writeAudio(in, noise(48000, c.channels, 96000), SF_FORMAT_WAV | c.subtype);
        const std::string source = dir / (std::string("source.") + c.type);
        ASSERT_EQ(runTool({"process", in, source, "--quiet", "--param", "cutoff=22000"}).status, 0);
        const std::string outType = std::string(c.type) == "wav" ? "wav" : "au";
        std::vector<std::string> args{"process", "-", "-", "--type", outType, "--quiet"};
        args.insert(args.end(), c.inputOptions.begin(), c.inputOptions.end());
        ToolInvocation direct;
        direct.args = args;
        direct.args[1] = source;
        const ToolRun fromFile = runToolWith(direct);
        ASSERT_EQ(fromFile.status, 0) << fromFile.err;
        const std::string bytes = slurp(source);
        const std::string unused;
        ToolInvocation how;
        how.args = args;
        how.args[1] = c.input;
        how.env = {"TMPDIR=" + (dir / "no-such-folder")};
        how.stdinData = &unused;  // a pipe, fed here by hand
        const StartedTool tool = startTool(how);
        std::string err;
        std::thread errors([&] { err = drain(tool.stderrFd); });
        std::promise<void> firstBytes;
        bool early = false;  // set by the reader before it keeps its promise
        std::string out;
        std::thread reader([&] {
            char buffer[65536];
            bool told = false;
            for (ssize_t n; (n = read(tool.stdoutFd, buffer, sizeof buffer)) != 0;) {
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                out.append(buffer, static_cast<std::size_t>(n));
                if (!told) {
                    early = true;
                    firstBytes.set_value();
                }
                told = true;
            }
            if (!told) firstBytes.set_value();
            close(tool.stdoutFd);
        });
        // Half the input, the pipe kept open: output must come before the rest.
        const std::size_t half = bytes.size() / 2;
        for (std::size_t done = 0; done < half;) {
            const ssize_t n = write(tool.stdinFd, bytes.data() + done, half - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        const bool came = firstBytes.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(came && early) << "no output before the input ended";
        for (std::size_t done = half; done < bytes.size();) {
            const ssize_t n = write(tool.stdinFd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(tool.stdinFd);
        reader.join();
        errors.join();
        EXPECT_EQ(waitStatus(tool.pid), 0) << err;
        if (c.sameBytes) {
            EXPECT_TRUE(out == fromFile.out) << "the output differs from a file run's";
        } else {
            std::ofstream(dir / ("piped." + outType), std::ios::binary) << out;
            std::ofstream(dir / ("direct." + outType), std::ios::binary) << fromFile.out;
            EXPECT_EQ(readAudio(dir / ("piped." + outType)).samples, readAudio(dir / ("direct." + outType)).samples);
        }
    }
}

// FLAC through a pipe is decoded as libsndfile decodes the same bytes in a
// file: every sample the same float (n-bit samples scaled by 2^-(n-1)),
// the same tags and the same report. A total of 0 in STREAMINFO (unknown)
// is read to the end of the stream; sizes libsndfile does not read are
// refused alike.
TEST(ToolFormats, FlacThroughAPipeIsDecodedAsLibsndfileDecodesTheFile) {
    ScratchDir dir;
    const PipeWritesFail failedWrites;
    struct Case {
        const char* what;
        int subtype;
        int channels;
        // Changes to STREAMINFO: bytes 21 to 25 hold the sample size (less
        // one) in the high nibble of 21, the total of frames in the rest.
        bool unknownTotal;
        bool twelveBits;
        // After the whole stream: a copy of it, or other bytes. Neither is
        // read nor warned about.
        enum { Nothing, Copy, Junk } after = Nothing;
    };
    const Case cases[] = {
        {"8-bit mono", SF_FORMAT_PCM_S8, 1, false, false},
        {"16-bit stereo", SF_FORMAT_PCM_16, 2, false, false},
        {"24-bit, 6 channels", SF_FORMAT_PCM_24, 6, false, false},
        {"16-bit, total unknown", SF_FORMAT_PCM_16, 2, true, false},
        {"12-bit", SF_FORMAT_PCM_16, 1, false, true},
        {"16-bit, a copy of it after it", SF_FORMAT_PCM_16, 2, false, false, Case::Copy},
        {"16-bit, other bytes after it", SF_FORMAT_PCM_16, 2, false, false, Case::Junk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Audio audio = noise(44100, c.channels, 5000);
        audio.samples[0] = -1.0f;  // full scale both ways
        audio.samples[1] = 0.9999999f;
        const std::string in = dir / "in.flac";
        writeTagged(in, audio, SF_FORMAT_FLAC | c.subtype);
        const Audio decoded = readAudio(in);  // by libsndfile, before any change to the header
        std::string bytes = slurp(in);
        ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
        if (c.unknownTotal) {
            bytes[21] = static_cast<char>(bytes[21] & 0xF0);
            std::fill(bytes.begin() + 22, bytes.begin() + 26, '\0');
        }
        if (c.twelveBits) bytes[21] = static_cast<char>((bytes[21] & 0x0F) | 0xB0);
        if (c.after == Case::Copy) bytes += bytes;
        for (int i = 0; c.after == Case::Junk && i < 3000; ++i) bytes += static_cast<char>(i * 7919 % 251);
        std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;
        // The stand-in module copies its input: the output is what was read.
        ToolRun runs[2];
        for (const bool piped : {false, true}) {
            ToolInvocation how;
            const std::string out = dir / (piped ? "piped.wav" : "file.wav");
            how.args = {"process", "--module", ZELK_STAND_IN_SLOW, piped ? "-" : in, out, "--json",
                        "--encoding", "floating-point", "--block", "65536"};
            if (piped) how.stdinData = &bytes;
            runs[piped] = runToolWith(how);
        }
        if (c.twelveBits) {
            for (const ToolRun& run : runs) {
                EXPECT_EQ(run.status, 1);
                EXPECT_NE(run.err.find(": its samples are in an encoding this tool cannot decode, or its header is damaged\n"),
                          std::string::npos)
                    << run.err;
            }
            continue;
        }
        ASSERT_EQ(runs[0].status, 0) << runs[0].err;
        ASSERT_EQ(runs[1].status, 0) << runs[1].err;
        EXPECT_EQ(runs[0].err, "");
        EXPECT_EQ(runs[1].err, "");
        EXPECT_EQ(readAudio(dir / "file.wav").samples, decoded.samples);
        EXPECT_EQ(readAudio(dir / "piped.wav").samples, decoded.samples);
        EXPECT_EQ(tag(dir / "piped.wav", SF_STR_TITLE), "Night Train");
        EXPECT_EQ(tag(dir / "piped.wav", SF_STR_ARTIST), "The Testers");
        auto reports = std::pair{nlohmann::json::parse(runs[0].out), nlohmann::json::parse(runs[1].out)};
        for (auto* report : {&reports.first, &reports.second}) {
            for (const char* key : {"input", "output", "seconds"}) report->erase(key);
        }
        EXPECT_EQ(reports.first, reports.second);
        EXPECT_EQ(reports.second["frames"], 5000);
        EXPECT_EQ(reports.second["channels"], c.channels);
        EXPECT_EQ(reports.second["rate"], 44100);
    }
}

// A WAV on a pipe whose samples go on past the length in its header (sox
// writing past 2 GiB to a pipe leaves its placeholder, 0x7ffff000 bytes)
// is read to the end of the stream; a chunk after the data is not samples.
TEST(ToolFormats, AWavFromAPipeIsReadPastAShortHeader) {
    ScratchDir dir;
    // Two channels as WAV, eight as WAVE_FORMAT_EXTENSIBLE, as sox writes them.
    std::string wholes[2];
    for (int i = 0; i < 2; ++i) {
        writeAudio(dir / "whole.wav", noise(48000, i == 0 ? 2 : 8, 3000),
                   (i == 0 ? SF_FORMAT_WAV : SF_FORMAT_WAVEX) | SF_FORMAT_PCM_16);
        wholes[i] = slurp(dir / "whole.wav");
    }
    const auto withDataSize = [&](int i, std::uint32_t bytesPerChannel, const std::string& after) {
        std::string wav = wholes[i];
        const std::size_t data = wav.find("data");
        const std::uint32_t bytes = bytesPerChannel == 0x7ffff000 ? bytesPerChannel : bytesPerChannel * (i == 0 ? 1 : 4);
        std::memcpy(wav.data() + data + 4, &bytes, 4);
        return wav + after;
    };
    struct Case {
        const char* what;
        int which;  // 0: WAV, 1: extensible
        std::string bytes;
        const char* warning;  // "" for none
    };
    const std::string list("LIST\x04\0\0\0INFO", 12);
    const std::string warning =
        "standard input's header declares 1000 frames, but its samples went on to 3000; processed them all";
    const Case cases[] = {
        {"a header of 1000 frames", 0, withDataSize(0, 4000, ""), warning.c_str()},
        {"a streaming writer's placeholder", 0, withDataSize(0, 0x7ffff000, ""), ""},
        {"a chunk after the data", 0, withDataSize(0, 12000, list), ""},
        {"extensible, a header of 1000 frames", 1, withDataSize(1, 4000, ""), warning.c_str()},
        {"extensible, a streaming writer's placeholder", 1, withDataSize(1, 0x7ffff000, ""), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolInvocation how;
        how.args = {"process", "-", dir / "out.wav", "--quiet", "--param", "cutoff=22000"};
        how.stdinData = &c.bytes;
        const ToolRun run = runToolWith(how);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("warning") != std::string::npos, *c.warning != '\0') << run.err;
        EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        std::ofstream(dir / "whole.wav", std::ios::binary) << wholes[c.which];
        ASSERT_EQ(runTool({"process", dir / "whole.wav", dir / "direct.wav", "--quiet", "--param", "cutoff=22000"}).status, 0);
        const Audio out = readAudio(dir / "out.wav");
        EXPECT_EQ(out.frames(), 3000u);
        EXPECT_EQ(out.samples, readAudio(dir / "direct.wav").samples);
    }
}

// A data size of 0 with samples after it to the end is what some streaming
// writers leave: read to the end with a warning, from a file and a pipe
// alike. A chunk after the 0 is no samples.
TEST(ToolFormats, ASizeOfZeroWithSamplesAfterIsReadOn) {
    ScratchDir dir;
    const std::string list("LIST\x04\0\0\0INFO", 12);
    const struct {
        const char* what;
        const char* extension;
        int major;
        std::size_t (*sizeAt)(const std::string&);  // the data size field
        int width;
        bool chunkAfter;
    } cases[] = {
        {"WAV", "wav", SF_FORMAT_WAV, [](const std::string& b) { return b.find("data") + 4; }, 4, false},
        {"AU", "au", SF_FORMAT_AU, [](const std::string&) { return std::size_t{8}; }, 4, false},
        {"RF64, in ds64", "rf64", SF_FORMAT_RF64, [](const std::string&) { return std::size_t{28}; }, 8, false},
        {"WAV, a chunk after the 0", "wav", SF_FORMAT_WAV, [](const std::string& b) { return b.find("data") + 4; }, 4,
         true},
    };
    for (const auto& c : cases) {
        const std::string whole = dir / (std::string("whole.") + c.extension);
        writeAudio(whole, noise(48000, 2, 3000), c.major | SF_FORMAT_PCM_16);
        ASSERT_EQ(runTool({"process", whole, dir / "direct.wav", "--quiet"}).status, 0);
        std::string bytes = slurp(whole);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(c.sizeAt(bytes)), c.width, '\0');
        if (c.chunkAfter) bytes.insert(bytes.find("data") + 8, list);
        const std::string in = dir / (std::string("zero.") + c.extension);
        std::ofstream(in, std::ios::binary) << bytes;
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (piped ? ", from a pipe" : ""));
            const ToolRun run = processFileOrPipe(piped, in, bytes, {dir / "out.wav", "--json"});
            ASSERT_EQ(run.status, 0) << run.err;
            const auto report = nlohmann::json::parse(run.out);
            if (c.chunkAfter) {
                EXPECT_EQ(report["frames"], 0);
                EXPECT_EQ(run.err, "");
                continue;
            }
            EXPECT_EQ(report["frames"], 3000);
            EXPECT_EQ(run.err, "zelk-host: warning: " + (piped ? std::string("standard input") : in) +
                                   "'s header declares 0 frames, but its samples went on to 3000; processed them all\n");
            EXPECT_EQ(readAudio(dir / "out.wav").samples, readAudio(dir / "direct.wav").samples);
        }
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
    EXPECT_NE(run.err.find("Processed standard input -> standard output\n"), std::string::npos) << run.err;

    // A WAV into a pipe from a tagged input: the header rewritten at the
    // first samples has grown by the tags, and none of it follows the
    // first header, whose placeholders say "to the end of the stream".
    writeTagged(dir / "tagged.wav", noise(48000, 2, 5000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(runTool({"process", dir / "tagged.wav", dir / "tagged-direct.wav", "--bits", "16"}).status, 0);
    ASSERT_EQ(tag(dir / "tagged-direct.wav", SF_STR_TITLE), "Night Train");
    const ToolRun tagged = runProcess(
        {"/bin/sh", "-c", std::string(ZELK_HOST_TOOL) + " process \"$0\" - --type wav --bits 16 --quiet | cat",
         dir / "tagged.wav"});
    ASSERT_EQ(tagged.status, 0) << tagged.err;
    EXPECT_EQ(tagged.out.size(), 44u + 5000u * 2u * 2u);
    std::ofstream(dir / "tagged-piped.wav", std::ios::binary) << tagged.out;
    EXPECT_EQ(readAudio(dir / "tagged-piped.wav").samples, readAudio(dir / "tagged-direct.wav").samples);

    // Standard input by its names under /dev and /proc is "-": a pipe, a
    // file, or empty (/dev/null).
    for (const char* name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
        for (const char* given : {"a pipe", "a file", "nothing"}) {
            SCOPED_TRACE(std::string(name) + ", " + given);
            ToolInvocation named;
            named.args = {"process", name, dir / "named.wav"};
            if (std::string(given) == "a pipe") named.stdinData = &flac;
            if (std::string(given) == "a file") named.stdinFile = dir / "in.flac";
            const ToolRun namedRun = runToolWith(named);
            if (std::string(given) == "nothing") {
                EXPECT_EQ(namedRun.status, 1);
                EXPECT_EQ(namedRun.err, "zelk-host: cannot read standard input: it is empty\n");
                continue;
            }
            ASSERT_EQ(namedRun.status, 0) << namedRun.err;
            EXPECT_TRUE(namedRun.out.starts_with("Processed standard input -> " + (dir / "named.wav") + "\n"))
                << namedRun.out;
            EXPECT_EQ(readAudio(dir / "named.wav").samples, readAudio(dir / "direct.wav").samples);
        }
    }

    // Every warning names "-" for what it is: a loud float input cut to
    // 16 bits (fewer bits, clipping) with a NaN (not numbers out).
    Audio loud = noise(48000, 1, 4000);
    for (float& x : loud.samples) x *= 8.0f;
    loud.samples[10] = std::numeric_limits<float>::quiet_NaN();
    writeAudio(dir / "loud.wav", loud);
    const std::string loudBytes = slurp(dir / "loud.wav");
    how.args = {"process", "-", "-", "--bits", "16", "--quiet"};
    how.stdinData = &loudBytes;
    const ToolRun warned = runToolWith(how);
    ASSERT_EQ(warned.status, 0) << warned.err;
    for (const char* said : {"standard output keeps 16-bit", "standard input holds 1 sample that is not a number",
                             "standard output got ", "clipped in standard output\n"}) {
        EXPECT_NE(warned.err.find(said), std::string::npos) << said << " in\n" << warned.err;
    }
    EXPECT_EQ(warned.err.find(" - "), std::string::npos) << warned.err;
    EXPECT_EQ(warned.err.find("-\n"), std::string::npos) << warned.err;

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
