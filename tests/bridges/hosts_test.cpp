// The bundles of the lowpass module in hosts this project did not write:
// each host (lv2apply, ecasound, sox, applyplugin, GStreamer, Ardour)
// filters audio through the bridge, and its output must equal `zelk-host
// process` on the same input, cutoff and rate; lv2ls, lv2info,
// sord_validate, analyseplugin and Audacity's scan describe the plugins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridges/common/naming.h"
#include "bridges/host_harness.h"

namespace zelk::test {
namespace {

const std::string kStem = "dsp_lowpass_simple64";
const std::string kBundle = std::string(ZELK_LV2_DIR) + "/" + kStem + ".lv2";
const std::string kLadspaLibrary = kStem + "_ladspa.so";

// How a host's output file holds the samples, and so what is compared.
enum class Output {
    Float,  // 32-bit float WAV: every sample's bits
    Int32,  // sox carries samples as 32-bit integers: trunc(2^31 x), clipped
    Int16,  // applyplugin writes 16-bit WAV only: the top 16 bits of llrint(2^31 x)
    Raw,    // GStreamer's raw 32-bit float stream: every sample's bits
};

// GStreamer's element name for a plugin: its URI or label with every run
// of other characters than letters and digits one '-'.
std::string gstName(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (keep) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    return out;
}

struct HostCase {
    const char* host;
    const char* format;
    int channels;
    Output output;
};

void PrintTo(const HostCase& c, std::ostream* os) {
    *os << c.host << " " << c.format << " " << c.channels << " ch";
}

std::string layoutKey(int channels) {
    for (const bridge::Layout& layout : bridge::layouts()) {
        if (layout.channels == channels) return layout.key;
    }
    return "?";
}

// The host's command line for input `in`, output `out` and the cutoff.
std::vector<std::string> hostCommand(const HostCase& c, const std::string& in, const std::string& out,
                                     int rate, const std::string& cutoff) {
    const std::string key = layoutKey(c.channels);
    const std::string uri = "urn:zelk:" + kStem + ":" + key;
    const std::string label = kStem + "_" + key;
    const std::string host = c.host;
    const std::string format = c.format;
    if (host == "lv2apply") return {"lv2apply", "-i", in, "-o", out, "-c", "cutoff_freq", cutoff, uri};
    if (host == "sox") {
        return {"sox", "-V1", in, "-e", "signed", "-b", "32", out, "ladspa", kLadspaLibrary, label, cutoff};
    }
    if (host == "applyplugin") return {"applyplugin", in, out, kLadspaLibrary, label, cutoff};
    if (host == "gst-launch-1.0") {
        // The cutoff as the element's property; raw output, since GStreamer's
        // LADSPA element gives its surround streams no channel positions.
        const std::string element =
            format == "lv2" ? gstName(uri) : "ladspa-" + gstName(kLadspaLibrary) + "-" + gstName(label);
        return {"gst-launch-1.0", "-q", "filesrc", "location=" + in, "!", "wavparse", "!", "audioconvert", "!",
                element, "cutoff-freq=" + cutoff, "!", "filesink", "location=" + out};
    }
    // ecasound, with the chain's format stated so it keeps 32-bit floats.
    const std::string chainFormat =
        "-f:f32_le," + std::to_string(c.channels) + "," + std::to_string(rate);
    const std::string effect =
        format == "lv2" ? "-elv2:" + uri + "," + cutoff : "-el:" + label + "," + cutoff;
    return {"ecasound", "-q", chainFormat, "-i", in, "-o", out, effect};
}

class HostTable : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTable, OutputEqualsZelkHostProcess) {
    const HostCase& c = GetParam();
    // A different rate per channel count, so the host's rate reaches the
    // unit; lengths that are no multiple of any block size.
    const int rate = c.channels == 1 ? 44100 : c.channels == 2 ? 48000 : c.channels == 6 ? 96000 : 22050;
    const std::string cutoff = c.channels == 8 ? "3000" : "800";
    const ScratchDir dir;
    const Audio input =
        testSignal(rate, c.channels, static_cast<std::size_t>(rate / 5 + 37), 11u + c.channels);
    writeFloatWav(dir / "in.wav", input);

    const HostRun reference =
        run({ZELK_HOST_TOOL, "process", dir / "in.wav", dir / "ref.wav", "--param", "cutoff=" + cutoff,
             "--module", kBundle + "/" + kStem + ".so", "--quiet"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    // GStreamer's registry in the scratch folder, made for these bundles.
    const HostRun hosted = run(hostCommand(c, dir / "in.wav", dir / "out.wav", rate, cutoff), ZELK_LV2_DIR,
                               ZELK_LADSPA_DIR, {"GST_REGISTRY=" + dir / "gst-registry.bin"});
    ASSERT_EQ(hosted.status, 0) << hosted.command << "\n" << hosted.out << hosted.err;

    SF_INFO refInfo, outInfo;
    const std::vector<float> expected = readSamples<float>(dir / "ref.wav", refInfo);
    ASSERT_EQ(expected.size(), input.samples.size());
    std::size_t mismatches = 0, first = 0;
    double firstGot = 0.0;
    auto count = [&](std::size_t i, bool equal, double got) {
        if (!equal && mismatches++ == 0) {
            first = i;
            firstGot = got;
        }
    };
    std::size_t size = 0;
    if (c.output == Output::Float) {
        const std::vector<float> got = readSamples<float>(dir / "out.wav", outInfo);
        EXPECT_EQ(outInfo.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
        size = got.size();
        for (std::size_t i = 0; i < std::min(size, expected.size()); ++i) {
            count(i, std::memcmp(&got[i], &expected[i], sizeof(float)) == 0, got[i]);
        }
    } else if (c.output == Output::Raw) {
        const std::string bytes = slurp(dir / "out.wav");
        std::vector<float> got(bytes.size() / sizeof(float));
        std::memcpy(got.data(), bytes.data(), got.size() * sizeof(float));
        outInfo.channels = c.channels;
        outInfo.samplerate = rate;
        size = got.size();
        for (std::size_t i = 0; i < std::min(size, expected.size()); ++i) {
            count(i, std::memcmp(&got[i], &expected[i], sizeof(float)) == 0, got[i]);
        }
    } else if (c.output == Output::Int32) {
        const std::vector<int> got = readSamples<int>(dir / "out.wav", outInfo);
        size = got.size();
        for (std::size_t i = 0; i < std::min(size, expected.size()); ++i) {
            const double scaled = static_cast<double>(expected[i]) * 2147483648.0;
            const auto want = static_cast<int>(std::fmax(-2147483648.0, std::fmin(2147483647.0, std::trunc(scaled))));
            count(i, got[i] == want, got[i]);
        }
    } else {
        const std::vector<short> got = readSamples<short>(dir / "out.wav", outInfo);
        EXPECT_EQ(outInfo.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        size = got.size();
        for (std::size_t i = 0; i < std::min(size, expected.size()); ++i) {
            // applyplugin rounds 2^31 x to a 32-bit integer (llrintf, clipped)
            // and libsndfile keeps its top 16 bits.
            const long long rounded = std::llrint(static_cast<double>(expected[i]) * 2147483648.0);
            const long long clipped = std::max(-2147483648LL, std::min(2147483647LL, rounded));
            count(i, got[i] == static_cast<short>(clipped >> 16), got[i]);
        }
    }
    EXPECT_EQ(outInfo.channels, c.channels);
    EXPECT_EQ(outInfo.samplerate, rate);
    EXPECT_EQ(size, expected.size()) << hosted.command;
    EXPECT_EQ(mismatches, 0u) << hosted.command << "\nfirst differing sample " << first << " of "
                              << expected.size() << ": " << firstGot << " where zelk-host has "
                              << (mismatches > 0 ? expected[first] : 0.0f);
}

// (host, format, channels): every host and format in every layout.
const HostCase kCases[] = {
    {"lv2apply", "lv2", 1, Output::Float},     {"lv2apply", "lv2", 2, Output::Float},
    {"lv2apply", "lv2", 6, Output::Float},     {"lv2apply", "lv2", 8, Output::Float},
    {"ecasound", "lv2", 1, Output::Float},     {"ecasound", "lv2", 2, Output::Float},
    {"ecasound", "lv2", 6, Output::Float},     {"ecasound", "lv2", 8, Output::Float},
    {"ecasound", "ladspa", 1, Output::Float},  {"ecasound", "ladspa", 2, Output::Float},
    {"ecasound", "ladspa", 6, Output::Float},  {"ecasound", "ladspa", 8, Output::Float},
    {"sox", "ladspa", 1, Output::Int32},       {"sox", "ladspa", 2, Output::Int32},
    {"sox", "ladspa", 6, Output::Int32},       {"sox", "ladspa", 8, Output::Int32},
    {"applyplugin", "ladspa", 1, Output::Int16}, {"applyplugin", "ladspa", 2, Output::Int16},
    {"applyplugin", "ladspa", 6, Output::Int16}, {"applyplugin", "ladspa", 8, Output::Int16},
    {"gst-launch-1.0", "lv2", 1, Output::Raw},    {"gst-launch-1.0", "lv2", 2, Output::Raw},
    {"gst-launch-1.0", "lv2", 6, Output::Raw},    {"gst-launch-1.0", "lv2", 8, Output::Raw},
    {"gst-launch-1.0", "ladspa", 1, Output::Raw}, {"gst-launch-1.0", "ladspa", 2, Output::Raw},
    {"gst-launch-1.0", "ladspa", 6, Output::Raw}, {"gst-launch-1.0", "ladspa", 8, Output::Raw},
};

INSTANTIATE_TEST_SUITE_P(Bridges, HostTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostCase>& param) {
                             const std::string host = param.param.host;
                             return (host == "gst-launch-1.0" ? "gstreamer" : host) + "_" + param.param.format + "_" +
                                    std::to_string(param.param.channels) + "ch";
                         });

// lv2ls and lv2info see the four plugins, their ports, ranges and units.
TEST(Lv2Description, HostsListAndDescribeThePlugins) {
    const HostRun ls = run({"lv2ls"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::set<std::string> uris;
    for (const char* key : {"mono", "stereo", "5_1", "7_1"}) {
        EXPECT_NE(ls.out.find("urn:zelk:" + kStem + ":" + key + "\n"), std::string::npos) << ls.out;
    }

    const HostRun info = run({"lv2info", "urn:zelk:" + kStem + ":7_1"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("ZELK Lowpass Simple (7.1)"), std::string::npos) << info.out;
    for (const char* symbol : {"in_left", "in_lfe", "in_side_right", "out_rear_left", "out_side_right"}) {
        EXPECT_NE(info.out.find(std::string("Symbol:      ") + symbol + "\n"), std::string::npos) << symbol;
    }
    EXPECT_NE(info.out.find("port-groups#lowFrequencyEffects"), std::string::npos);
    EXPECT_NE(info.out.find("Group:       urn:zelk:" + kStem + ":7_1#input"), std::string::npos);
    const std::regex cutoff(
        "Port 16:[^]*Symbol: +cutoff_freq\n[^]*Name: +Cutoff freq\n\\s*Minimum: +10\\.0+\n"
        "\\s*Maximum: +22000\\.0+\n\\s*Default: +5000\\.0+\n\\s*Properties: .*port-props#logarithmic");
    EXPECT_TRUE(std::regex_search(info.out, cutoff)) << info.out;
    EXPECT_NE(info.out.find("Has latency:       yes, reported by port 17"), std::string::npos);

    // Units are not printed by lv2info; its Turtle dump of the plugin has them.
    const ScratchDir dir;
    const HostRun dump = run({"lv2info", "-p", dir / "plugin.ttl", "urn:zelk:" + kStem + ":mono"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    const std::string turtle = slurp(dir / "plugin.ttl");
    EXPECT_NE(turtle.find("units#unit> <http://lv2plug.in/ns/extensions/units#hz>"), std::string::npos)
        << turtle;
}

// The bundle's Turtle validates against the LV2 schemas from lv2-dev, and
// only those: other vendors' bundles under /usr/lib/lv2 have their own errors.
TEST(Lv2Description, BundleValidatesAgainstTheSchemas) {
    std::vector<std::string> args = {"sord_validate"};
    const HostRun schemas = run({"dpkg-query", "-L", "lv2-dev"});
    ASSERT_EQ(schemas.status, 0) << schemas.err;
    std::istringstream files(schemas.out);
    for (std::string line; std::getline(files, line);) {
        if (line.rfind("/usr/lib/lv2/", 0) == 0 && line.size() > 4 && line.compare(line.size() - 4, 4, ".ttl") == 0 &&
            std::filesystem::is_regular_file(line)) {
            args.push_back(line);
        }
    }
    ASSERT_GT(args.size(), 20u) << "no LV2 schemas under /usr/lib/lv2 (package lv2-dev)";
    args.push_back(kBundle + "/manifest.ttl");
    args.push_back(kBundle + "/" + kStem + ".ttl");
    const HostRun validate = run(args);
    EXPECT_EQ(validate.status, 0) << validate.out << validate.err;
    EXPECT_NE((validate.out + validate.err).find("Found 0 errors"), std::string::npos)
        << validate.out << validate.err;
}

// analyseplugin describes each label, with its derived unique ID.
TEST(LadspaDescription, AnalysepluginDescribesEveryLabel) {
    const HostRun all = run({"analyseplugin", kLadspaLibrary});
    ASSERT_EQ(all.status, 0) << all.err;
    for (const bridge::Layout& layout : bridge::layouts()) {
        const std::string label = bridge::ladspaLabel(kStem, layout);
        const HostRun one = run({"analyseplugin", kLadspaLibrary, label});
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_NE(one.out.find("Plugin Label: \"" + label + "\""), std::string::npos) << one.out;
        EXPECT_NE(one.out.find("Plugin Unique ID: " + std::to_string(bridge::ladspaUniqueId(label))),
                  std::string::npos)
            << one.out;
        EXPECT_NE(one.out.find(std::string("Plugin Name: \"ZELK Lowpass Simple (") + layout.title + ")\""),
                  std::string::npos);
        EXPECT_NE(one.out.find("\"Cutoff freq (hz)\" input, control, 10 to 22000, default 3212.31, "
                               "logarithmic"),
                  std::string::npos)
            << one.out;
        std::size_t audio = 0;
        for (std::size_t at = one.out.find(", audio"); at != std::string::npos;
             at = one.out.find(", audio", at + 1)) {
            ++audio;
        }
        EXPECT_EQ(audio, 2u * static_cast<std::size_t>(layout.channels)) << one.out;
    }
}

// The module inside the bundle passes the validator unchanged (every check
// but the timed one).
TEST(BundledModule, PassesZelkHostValidate) {
    for (const std::string& module :
         {kBundle + "/" + kStem + ".so", std::string(ZELK_LADSPA_DIR) + "/" + kStem + "_ladspa/" + kStem + ".zelk"}) {
        const HostRun validate =
            run({ZELK_HOST_TOOL, "validate", "--module", module, "--only", "^(?!realtime\\.tail$)"});
        EXPECT_EQ(validate.status, 0) << module << "\n" << validate.out << validate.err;
    }
}


// Any module bundles: a two-parameter stand-in under a file name with a
// space is listed, described and validated with the names derived from
// its descriptor, and an identity that keeps the file names apart.
TEST(AnyModule, BundlesWithDerivedNames) {
    const ScratchDir dir;
    std::filesystem::copy_file(ZELK_FAKE_GOOD, dir / "two param.so");
    const HostRun bundle = run({ZELK_HOST_TOOL, "bundle", "--module", dir / "two param.so", "--lv2",
                                dir / "lv2", "--ladspa", dir / "ladspa"});
    ASSERT_EQ(bundle.status, 0) << bundle.err;

    const std::string id = bridge::identityFrom("two param");
    EXPECT_EQ(id, "two_param_bfd87b68");
    const HostRun ls = run({"lv2ls"}, dir / "lv2", dir / "ladspa");
    EXPECT_EQ(ls.out, "urn:zelk:" + id + ":5_1\nurn:zelk:" + id + ":7_1\nurn:zelk:" + id + ":mono\nurn:zelk:" + id +
                          ":stereo\n");
    const HostRun info = run({"lv2info", "urn:zelk:" + id + ":stereo"}, dir / "lv2", dir / "ladspa");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("two%20param_lv2.so"), std::string::npos) << info.out;
    const std::regex second(
        R"(Symbol: +cutoff_q\n\s*Name: +Cutoff q\n\s*Minimum: +0\.10*\n\s*Maximum: +10\.0+\n)"
        R"(\s*Default: +0\.70*\n)");
    EXPECT_TRUE(std::regex_search(info.out, second)) << info.out;

    const HostRun analyse = run({"analyseplugin", "two param_ladspa.so", id + "_stereo"}, dir / "lv2",
                                dir / "ladspa");
    ASSERT_EQ(analyse.status, 0) << analyse.err;
    EXPECT_NE(analyse.out.find("\"Cutoff q\" input, control, 0.1 to 10, default 1\n"), std::string::npos)
        << analyse.out;
    EXPECT_NE(analyse.out.find("Plugin Unique ID: " + std::to_string(bridge::ladspaUniqueId(id + "_stereo"))),
              std::string::npos);
}

// Installed under a prefix (`make install` runs cmake --install, which
// installs this component with the others), the plugins load
// from lib/lv2 and lib/ladspa there and still agree with zelk-host.
TEST(Installed, PluginsRunFromThePrefix) {
    const ScratchDir prefix;
    const HostRun install = run({ZELK_CMAKE, "--install", ZELK_BUILD_DIR, "--prefix", prefix.path().string(),
                                 "--component", "bridges"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string lv2 = prefix / "lib/lv2";
    const std::string ladspa = prefix / "lib/ladspa";
    const HostRun ls = run({"lv2ls"}, lv2, ladspa);
    EXPECT_NE(ls.out.find("urn:zelk:" + kStem + ":stereo\n"), std::string::npos) << ls.out << ls.err;

    // The tool in the prefix's bin/ (copied there if the install has not
    // put it there) finds the installed bare bridges.
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::copy_file(ZELK_HOST_TOOL, prefix / "bin/zelk-host",
                               std::filesystem::copy_options::overwrite_existing);
    const ScratchDir dir;
    const HostRun bundle = run({prefix / "bin/zelk-host", "bundle", "--module", ZELK_DEFAULT_MODULE,
                                "--ladspa", dir / "ladspa", "--lv2", dir / "lv2"});
    EXPECT_EQ(bundle.status, 0) << bundle.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "ladspa/dsp_lowpass_simple64_ladspa.so"));

    writeFloatWav(dir / "in.wav", testSignal(48000, 2, 4801, 3));
    const HostRun reference = run({ZELK_HOST_TOOL, "process", dir / "in.wav", dir / "ref.wav", "--param",
                                   "cutoff=2000", "--quiet"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const HostRun lv2apply = run({"lv2apply", "-i", dir / "in.wav", "-o", dir / "lv2.wav", "-c", "cutoff_freq",
                                  "2000", "urn:zelk:" + kStem + ":stereo"},
                                 lv2, ladspa);
    ASSERT_EQ(lv2apply.status, 0) << lv2apply.err;
    const HostRun ecasound = run({"ecasound", "-q", "-f:f32_le,2,48000", "-i", dir / "in.wav", "-o",
                                  dir / "eca.wav", "-el:" + kStem + "_stereo,2000"},
                                 lv2, ladspa);
    ASSERT_EQ(ecasound.status, 0) << ecasound.err;
    SF_INFO info;
    const std::vector<float> expected = readSamples<float>(dir / "ref.wav", info);
    for (const char* out : {"lv2.wav", "eca.wav"}) {
        const std::vector<float> got = readSamples<float>(dir / out, info);
        ASSERT_EQ(got.size(), expected.size()) << out;
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0) << out;
    }
}

// A bridge whose module is missing says so in one line, in the host, and
// offers nothing (LADSPA) or fails at instantiate (LV2).
TEST(MissingModule, BridgesSaySoInOneLine) {
    const ScratchDir dir;
    std::filesystem::create_directories(dir / "lv2");
    std::filesystem::copy(ZELK_LADSPA_DIR, dir / "ladspa", std::filesystem::copy_options::recursive);
    std::filesystem::remove(dir / ("ladspa/" + kStem + "_ladspa/" + kStem + ".zelk"));
    std::filesystem::copy(kBundle, dir / ("lv2/" + kStem + ".lv2"),
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove(dir / ("lv2/" + kStem + ".lv2/" + kStem + ".so"));
    writeFloatWav(dir / "in.wav", testSignal(48000, 2, 100, 1));

    const HostRun sox = run({"sox", dir / "in.wav", dir / "out.wav", "ladspa", kLadspaLibrary,
                             kStem + "_stereo", "800"},
                            dir / "lv2", dir / "ladspa");
    EXPECT_NE(sox.status, 0);
    EXPECT_NE(sox.err.find("zelk ladspa bridge: module not found: " + dir / "ladspa/" + kStem + "_ladspa/" + kStem +
                           ".zelk\n"),
              std::string::npos)
        << sox.err;
    const HostRun lv2apply = run({"lv2apply", "-i", dir / "in.wav", "-o", dir / "out.wav",
                                  "urn:zelk:" + kStem + ":stereo"},
                                 dir / "lv2", dir / "ladspa");
    EXPECT_NE(lv2apply.status, 0);
    EXPECT_NE(lv2apply.err.find("zelk lv2 bridge: urn:zelk:" + kStem + ":stereo: module not found: "),
              std::string::npos)
        << lv2apply.err;
}


// ---- Ardour ------------------------------------------------------------------

struct ArdourCase {
    const char* format;  // "lv2" or "ladspa"
    const char* layout;
    int channels;
    const char* cutoff;
};

void PrintTo(const ArdourCase& c, std::ostream* os) { *os << c.format << " " << c.layout; }

const ArdourCase kArdourCases[] = {
    {"lv2", "mono", 1, "800"},  {"lv2", "stereo", 2, "1000"}, {"lv2", "5_1", 6, "2000"},
    {"lv2", "7_1", 8, "3000"},  {"ladspa", "stereo", 2, "1000"},
};

constexpr int kArdourFrames = 48000;

// One headless Ardour session renders every case (a session takes Ardour
// a few seconds to set up, a render far less); each test compares one.
class ArdourRender : public ::testing::TestWithParam<ArdourCase> {
public:
    static void SetUpTestSuite() {
        session_ = new ScratchDir;
        std::vector<std::string> argv = {"ardour7-lua", ZELK_ARDOUR_SCRIPT, *session_ / "session",
                                         std::to_string(kArdourFrames)};
        for (const ArdourCase& c : kArdourCases) {
            const bridge::Layout* layout = bridge::layoutByKey(c.layout);
            const std::string label = bridge::ladspaLabel(kStem, *layout);
            const std::string id = std::string(c.format) == "lv2" ? bridge::lv2Uri(kStem, *layout)
                                                                 : std::to_string(bridge::ladspaUniqueId(label));
            argv.push_back(std::string(c.format) + ":" + id + ":" + std::to_string(c.channels) + ":" + c.cutoff);
        }
        // Ardour's configuration and caches go into the scratch folder.
        const ProcessRun ardour = runProcess(
            argv, {"LV2_PATH=" ZELK_LV2_DIR, "LADSPA_PATH=" ZELK_LADSPA_DIR, "XDG_CONFIG_HOME=" + *session_ / "config",
                   "XDG_CACHE_HOME=" + *session_ / "cache", "XDG_DATA_HOME=" + *session_ / "data"});
        log_ = new std::string(ardour.out + ardour.err);
        status_ = ardour.status;
        files_ = new std::vector<std::vector<std::pair<std::string, std::string>>>(std::size(kArdourCases));
        std::istringstream lines(ardour.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string word, in, out;
            std::size_t index = 0, channel = 0;
            if (fields >> word >> index >> channel >> in >> out && word == "render" && index < files_->size()) {
                (*files_)[index].emplace_back(in, out);
            }
        }
    }
    static void TearDownTestSuite() {
        delete files_;
        delete log_;
        delete session_;
    }

protected:
    static inline ScratchDir* session_ = nullptr;
    static inline std::string* log_ = nullptr;
    static inline int status_ = -1;
    static inline std::vector<std::vector<std::pair<std::string, std::string>>>* files_ = nullptr;
};

// Ardour 7 (ardour7-lua, the Dummy backend) renders each plugin through a
// bounce: the rendered samples equal `zelk-host process` on Ardour's own
// input region, bit for bit.
TEST_P(ArdourRender, BounceEqualsZelkHostProcess) {
    ASSERT_EQ(status_, 0) << *log_;
    const ArdourCase& c = GetParam();
    std::size_t index = 0;
    while (index < std::size(kArdourCases) && (std::string(kArdourCases[index].format) != c.format ||
                                               std::string(kArdourCases[index].layout) != c.layout)) {
        ++index;
    }
    ASSERT_LT(index, std::size(kArdourCases));
    const auto& files = (*files_)[index];
    ASSERT_EQ(files.size(), static_cast<std::size_t>(c.channels)) << *log_;
    const auto channels = static_cast<std::size_t>(c.channels);
    Audio input{48000, c.channels, {}};
    std::vector<float> rendered;
    input.samples.resize(channels * kArdourFrames);
    rendered.resize(channels * kArdourFrames);
    for (std::size_t ch = 0; ch < channels; ++ch) {
        SF_INFO info;
        const std::vector<float> in = readSamples<float>(files[ch].first, info);
        const std::vector<float> out = readSamples<float>(files[ch].second, info);
        ASSERT_EQ(in.size(), static_cast<std::size_t>(kArdourFrames)) << files[ch].first;
        ASSERT_EQ(out.size(), static_cast<std::size_t>(kArdourFrames)) << files[ch].second;
        for (std::size_t f = 0; f < in.size(); ++f) {
            input.samples[f * channels + ch] = in[f];
            rendered[f * channels + ch] = out[f];
        }
    }
    const ScratchDir dir;
    writeFloatWav(dir / "in.wav", input);
    const HostRun reference = run({ZELK_HOST_TOOL, "process", dir / "in.wav", dir / "ref.wav", "--module",
                                   kBundle + "/" + kStem + ".so", "--param", std::string("cutoff=") + c.cutoff, "--quiet"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    SF_INFO info;
    const std::vector<float> expected = readSamples<float>(dir / "ref.wav", info);
    ASSERT_EQ(expected.size(), rendered.size());
    std::size_t differences = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        differences += std::memcmp(&expected[i], &rendered[i], sizeof(float)) != 0;
    }
    std::printf("Ardour %s %s at %s Hz: %zu frames of %zu channels compared, differences: %zu\n", c.format, c.layout,
                c.cutoff, static_cast<std::size_t>(kArdourFrames), channels, differences);
    EXPECT_EQ(differences, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ArdourRender, ::testing::ValuesIn(kArdourCases),
                         [](const ::testing::TestParamInfo<ArdourCase>& p) {
                             return std::string(p.param.format) + "_" + p.param.layout;
                         });


// ---- Audacity ----------------------------------------------------------------

// The sections of Audacity's plugin registry whose Path names one of the
// project's plugins, or anything in a LADSPA library's module folder: Path
// and Valid of each.
std::vector<std::pair<std::string, std::string>> audacityEntries(const std::string& registry) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream in(slurp(registry));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[", 0) == 0) {
            entries.emplace_back();
        } else if (!entries.empty() && line.rfind("Path=", 0) == 0) {
            entries.back().first = line.substr(5);
        } else if (!entries.empty() && line.rfind("Valid=", 0) == 0) {
            entries.back().second = line.substr(6);
        }
    }
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& e : entries) {
        const bool plugin = e.first.rfind("urn:zelk:" + kStem + ":", 0) == 0 ||
                            e.first.rfind(std::string(ZELK_LADSPA_DIR) + "/" + kLadspaLibrary + ";", 0) == 0;
        if (plugin || e.first.find(std::string(ZELK_LADSPA_DIR) + "/" + kStem + "_ladspa/") == 0) ours.push_back(e);
    }
    return ours;
}

// Audacity 3.2 scans for plugins when it starts (here under Xvfb, with its
// configuration in a scratch home): every plugin of the bundles is
// registered as valid, and the module copy beside the LADSPA library is
// not taken for a plugin.
TEST(Audacity, ScanRegistersEveryPluginAsValid) {
    const ScratchDir home;
    const std::string registry = home / ".config/audacity/pluginregistry.cfg";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        const std::string log = home / "audacity.log";
        freopen(log.c_str(), "w", stdout);
        freopen(log.c_str(), "a", stderr);
        freopen("/dev/null", "r", stdin);
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        setenv("LV2_PATH", ZELK_LV2_DIR, 1);
        setenv("LADSPA_PATH", ZELK_LADSPA_DIR, 1);
        execlp("xvfb-run", "xvfb-run", "-a", "audacity", static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    // Until the registry holds all eight plugins with their validity, or
    // Audacity has ended, or a minute has passed.
    std::vector<std::pair<std::string, std::string>> entries;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        entries = audacityEntries(registry);
        const bool complete = entries.size() >= 8 && std::all_of(entries.begin(), entries.end(), [](const auto& e) {
                                  return !e.second.empty();
                              });
        if (complete) break;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        kill(-pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    std::string listed;
    for (const auto& [path, valid] : entries) listed += path + " Valid=" + valid + "\n";
    EXPECT_EQ(entries.size(), 8u) << listed << slurp(home / "audacity.log");
    for (const auto& [path, valid] : entries) {
        EXPECT_EQ(valid, "1") << path;
        EXPECT_EQ(path.find("_ladspa/"), std::string::npos) << path;
    }
}

}  // namespace
}  // namespace zelk::test
