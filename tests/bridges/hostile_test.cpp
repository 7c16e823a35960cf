// `zelk-host bundle` pointed at folders and modules as users point it: a
// foreign plugin of the same name, file names of every kind, colliding
// names, modules that are not safe in place, fail create, take only two
// channels or are swapped after bundling, and concurrent runs. Each
// result is checked in third-party hosts: lv2ls, lv2info, sord_validate,
// lv2apply, analyseplugin and applyplugin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridges/common/naming.h"
#include "bridges/host_harness.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

const std::string kHostile = ZELK_HOSTILE_DIR;

// A scratch folder with lv2/ and ladspa/ plugin folders in it.
class Scene {
public:
    std::string lv2() const { return dir_ / "lv2"; }
    std::string ladspa() const { return dir_ / "ladspa"; }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    // A copy of `module` in the scene, under `name`.
    std::string place(const std::string& module, const std::string& name) const {
        fs::copy_file(module, dir_ / name, fs::copy_options::overwrite_existing);
        return dir_ / name;
    }
    HostRun bundle(const std::string& module, std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv = {ZELK_HOST_TOOL, "bundle", "--module", module, "--lv2", lv2(),
                                         "--ladspa", ladspa()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv, lv2(), ladspa());
    }
    HostRun host(const std::vector<std::string>& argv) const { return run(argv, lv2(), ladspa()); }
    std::set<std::string> entries(const std::string& folder) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }

private:
    ScratchDir dir_;
};

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The stereo plugin of the module bundled from `stem`, in lv2apply and in
// applyplugin, against `zelk-host process` on the bundle's module copy
// (`param` is the first control's symbol and `value` its value).
void expectHostsAgree(const Scene& s, const std::string& stem, const std::string& layout, int channels,
                      const std::string& param, const std::string& value) {
    const std::string id = bridge::identityFrom(stem);
    writeFloatWav(s / "in.wav", testSignal(48000, channels, 3001, 5));
    const std::string moduleCopy = s.lv2() + "/" + stem + ".lv2/" + stem + ".so";
    const HostRun reference = run({ZELK_HOST_TOOL, "process", s / "in.wav", s / "ref.wav", "--module", moduleCopy,
                                   "--param", "0=" + value, "--quiet"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const HostRun lv2 = s.host({"lv2apply", "-i", s / "in.wav", "-o", s / "lv2.wav", "-c", param, value,
                                "urn:zelk:" + id + ":" + layout});
    ASSERT_EQ(lv2.status, 0) << lv2.command << "\n" << lv2.err;
    const HostRun ladspa = s.host({"applyplugin", s / "in.wav", s / "ladspa.wav", stem + "_ladspa.so",
                                   id + "_" + layout, value});
    ASSERT_EQ(ladspa.status, 0) << ladspa.command << "\n" << ladspa.err;
    SF_INFO info;
    const std::vector<float> expected = readSamples<float>(s / "ref.wav", info);
    const std::vector<float> got = readSamples<float>(s / "lv2.wav", info);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0) << "lv2apply " << stem;
    const std::vector<short> got16 = readSamples<short>(s / "ladspa.wav", info);
    ASSERT_EQ(got16.size(), expected.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const long long rounded = std::llrint(static_cast<double>(expected[i]) * 2147483648.0);
        const long long clipped = std::max(-2147483648LL, std::min(2147483647LL, rounded));
        differ += got16[i] != static_cast<short>(clipped >> 16);
    }
    EXPECT_EQ(differ, 0u) << "applyplugin " << stem;
}

// sord_validate against lv2-dev's schema bundles only.
HostRun validateBundle(const std::string& bundle) {
    const ProcessRun files = runProcess({"dpkg-query", "-L", "lv2-dev"}, {});
    std::vector<std::string> args = {"sord_validate"};
    std::istringstream list(files.out);
    for (std::string line; std::getline(list, line);) {
        if (line.rfind("/usr/lib/lv2/", 0) == 0 && line.size() > 4 && line.compare(line.size() - 4, 4, ".ttl") == 0 &&
            fs::is_regular_file(line)) {
            args.push_back(line);
        }
    }
    for (const auto& e : fs::directory_iterator(bundle)) {
        if (e.path().extension() == ".ttl") args.push_back(e.path().string());
    }
    return run(args);
}

// ---- File names ---------------------------------------------------------------

struct NameCase {
    const char* file;  // the module file's name
    const char* stem;  // the stem the bundle is named by
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.file << '"'; }

class ModuleFileNames : public ::testing::TestWithParam<NameCase> {};

// Any file name gives a bundle that hosts load and that filters as
// `zelk-host process` does, with a valid description and its own identity.
TEST_P(ModuleFileNames, GiveAWorkingBundle) {
    const NameCase& c = GetParam();
    const Scene s;
    const HostRun bundle = s.bundle(s.place(ZELK_DEFAULT_MODULE, c.file));
    ASSERT_EQ(bundle.status, 0) << bundle.err;
    const std::string stem = c.stem;
    EXPECT_EQ(s.entries(s.lv2()), (std::set<std::string>{stem + ".lv2"}));
    EXPECT_EQ(s.entries(s.ladspa()), (std::set<std::string>{stem + "_ladspa", stem + "_ladspa.so"}));
    const HostRun validate = validateBundle(s.lv2() + "/" + stem + ".lv2");
    EXPECT_EQ(validate.status, 0) << validate.out << validate.err;
    EXPECT_NE((validate.out + validate.err).find("Found 0 errors"), std::string::npos) << validate.err;
    const HostRun ls = s.host({"lv2ls"});
    EXPECT_EQ(lines(ls.out), 4u) << ls.out << ls.err;
    EXPECT_EQ(ls.err, "");
    expectHostsAgree(s, stem, "stereo", 2, "cutoff_freq", "800");
}

const NameCase kNames[] = {
    {"X.SO", "X"},
    {"x.so.1", "x.so.1"},
    {"noext", "noext"},
    {"bad\xff\xfe utf8.so", "bad\xff\xfe utf8"},
    {"Tiefpa\xc3\x9f F\xc3\xaflter.so", "Tiefpa\xc3\x9f F\xc3\xaflter"},
    {"quote\"back\\slash<>.so", "quote\"back\\slash<>"},
};

INSTANTIATE_TEST_SUITE_P(Hostile, ModuleFileNames, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<NameCase>& param) {
                             return "name" + std::to_string(param.index);
                         });

// File names no bundle can be named by are refused with one line, and
// nothing is written.
TEST(HostileNames, UnusableFileNamesAreRefused) {
    for (const std::string& name : {std::string("line\nfeed.so"), std::string("car\rriage.so"), std::string("tab\t.so"),
                                    std::string(250, 'x') + ".so"}) {
        const Scene s;
        const HostRun bundle = s.bundle(s.place(ZELK_DEFAULT_MODULE, name));
        EXPECT_EQ(bundle.status, 1) << name;
        EXPECT_EQ(lines(bundle.err), 1u) << bundle.err;
        EXPECT_FALSE(fs::exists(s.lv2())) << name;
        EXPECT_FALSE(fs::exists(s.ladspa())) << name;
    }
}

// Names the bundle keeps as they are: valid UTF-8 in the descriptor's and
// the file's names reaches the hosts unchanged.
TEST(HostileNames, Utf8IsKeptAndControlCharactersAreNot) {
    const Scene s;
    const HostRun bundle = s.bundle(s.place(kHostile + "/hostile_named.so", "Tiefpa\xc3\x9f.so"));
    ASSERT_EQ(bundle.status, 0) << bundle.err;
    const std::string id = bridge::identityFrom("Tiefpa\xc3\x9f");
    const HostRun info = s.host({"lv2info", "urn:zelk:" + id + ":stereo"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Name:              Tiefpa\xc3\x9f F\xc3\xaflter [31m (Stereo)\n"), std::string::npos)
        << info.out;
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos);
    EXPECT_NE(info.out.find("Name:        Ga\xc3\xafn\n"), std::string::npos) << info.out;
    const HostRun validate = validateBundle(s.lv2() + "/Tiefpa\xc3\x9f.lv2");
    EXPECT_NE((validate.out + validate.err).find("Found 0 errors"), std::string::npos) << validate.err;
    const HostRun analyse = s.host({"analyseplugin", "Tiefpa\xc3\x9f_ladspa.so", id + "_stereo"});
    ASSERT_EQ(analyse.status, 0) << analyse.err;
    EXPECT_NE(analyse.out.find("Plugin Name: \"Tiefpa\xc3\x9f F\xc3\xaflter [31m (Stereo)\""), std::string::npos)
        << analyse.out;
    EXPECT_NE(analyse.out.find("\"Bias \xef\xbf\xbd\" input, control, -1 to 1"), std::string::npos) << analyse.out;
}

// Distinct file names give distinct identities; two bundles whose LADSPA
// IDs would collide are refused with one line naming both.
TEST(HostileNames, DistinctFilesGetDistinctIdentities) {
    const Scene s;
    for (const char* name : {"a-b.so", "a_b.so", "caf\xc3\xa9.so", "caf.so"}) {
        const HostRun bundle = s.bundle(s.place(kHostile + "/hostile_plain.so", name));
        ASSERT_EQ(bundle.status, 0) << name << bundle.err;
    }
    const HostRun ls = s.host({"lv2ls"});
    EXPECT_EQ(lines(ls.out), 16u) << ls.out;
    EXPECT_EQ(ls.err, "");
    std::set<std::string> ids;
    const HostRun listed = s.host({"listplugins"});
    for (const char* stem : {"a-b", "a_b", "caf\xc3\xa9", "caf"}) {
        for (const bridge::Layout& layout : bridge::layouts()) {
            const std::string label = bridge::ladspaLabel(stem, layout);
            ids.insert(label);
            EXPECT_NE(listed.out.find(label), std::string::npos) << label << listed.out;
        }
    }
    EXPECT_EQ(ids.size(), 16u);

    // m3064_mono and m5427_mono share the LADSPA ID 8014704; their other
    // layouts' IDs do not follow.
    ASSERT_EQ(bridge::ladspaUniqueId("m3064_mono"), bridge::ladspaUniqueId("m5427_mono"));
    EXPECT_NE(bridge::ladspaUniqueId("m3064_stereo"), bridge::ladspaUniqueId("m5427_stereo"));
    ASSERT_EQ(s.bundle(s.place(kHostile + "/hostile_plain.so", "m3064.so")).status, 0);
    const HostRun clash = s.bundle(s.place(kHostile + "/hostile_plain.so", "m5427.so"));
    EXPECT_EQ(clash.status, 1);
    EXPECT_EQ(lines(clash.err), 1u) << clash.err;
    EXPECT_NE(clash.err.find("m5427.so would have ID 8014704"), std::string::npos) << clash.err;
    EXPECT_NE(clash.err.find("m3064_ladspa (from m3064.so)"), std::string::npos) << clash.err;
    EXPECT_FALSE(fs::exists(s.lv2() + "/m5427.lv2"));
    EXPECT_FALSE(fs::exists(s.ladspa() + "/m5427_ladspa.so"));
}

// ---- Folders ------------------------------------------------------------------

// What another program wrote is refused with one line and left as it was;
// --force replaces it. A foreign file named like the module is never touched.
TEST(HostileFolders, ForeignPluginsAreNeverHarmed) {
    struct Foreign {
        const char* path;  // relative to the scene; a folder when it ends in '/'
        bool refused;
    };
    const Foreign rows[] = {
        {"lv2/filter.lv2/", true},            // another vendor's bundle of the same name
        {"ladspa/filter_ladspa.so", true},    // a library of the same name
        {"ladspa/filter_ladspa/", true},      // a folder of the same name
        {"ladspa/filter.so", false},          // the SDK's filter.so, named like the module
        {"lv2/filter.so", false},
    };
    for (const Foreign& row : rows) {
        const Scene s;
        const std::string target = s / row.path;
        const bool folder = target.back() == '/';
        fs::create_directories(folder ? target : fs::path(target).parent_path().string());
        const std::string file = folder ? target + "manifest.ttl" : target;
        { std::ofstream(file) << "foreign\n"; }
        fs::create_directories(s.lv2());
        fs::create_directories(s.ladspa());
        const HostRun bundle = s.bundle(s.place(kHostile + "/hostile_plain.so", "filter.so"));
        EXPECT_EQ(slurp(file), "foreign\n") << row.path;
        if (!row.refused) {
            EXPECT_EQ(bundle.status, 0) << row.path << bundle.err;
            continue;
        }
        EXPECT_EQ(bundle.status, 1) << row.path;
        EXPECT_EQ(lines(bundle.err), 1u) << bundle.err;
        EXPECT_NE(bundle.err.find(fs::path(target).lexically_normal().string().substr(0, target.size() - folder) +
                                  " exists and was not written by zelk-host bundle; --force replaces it"),
                  std::string::npos)
            << bundle.err;
        // Only the foreign entry: nothing staged is left.
        EXPECT_EQ(s.entries(s.lv2()).size() + s.entries(s.ladspa()).size(), 1u) << row.path;
        const HostRun forced = s.bundle(s / "filter.so", {"--force"});
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_NE(slurp(file), "foreign\n") << row.path;
        const HostRun analyse = s.host({"analyseplugin", "filter_ladspa.so"});
        EXPECT_EQ(analyse.status, 0) << analyse.err;
        EXPECT_EQ(lines(s.host({"lv2ls"}).out), 4u);
    }
}

// A folder reached through a symlink is written; a symlink where the
// bundle goes is refused, and --force replaces the link, never its target.
TEST(HostileFolders, SymlinksAreFollowedOrReplacedNeverWrittenThrough) {
    const Scene s;
    fs::create_directories(s / "real/elsewhere.lv2");
    { std::ofstream(s / "real/elsewhere.lv2/manifest.ttl") << "foreign\n"; }
    fs::create_directory_symlink(s / "real", s / "lv2");
    fs::create_directories(s.ladspa());
    fs::create_directory_symlink(s / "real/elsewhere.lv2", s / "real/m.lv2");
    const std::string module = s.place(kHostile + "/hostile_plain.so", "m.so");
    const HostRun refused = s.bundle(module);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("/lv2/m.lv2 exists and was not written by zelk-host bundle"), std::string::npos)
        << refused.err;
    const HostRun forced = s.bundle(module, {"--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_FALSE(fs::is_symlink(s / "real/m.lv2"));
    EXPECT_TRUE(fs::is_regular_file(s / "real/m.lv2/zelk-bundle.txt"));
    EXPECT_EQ(slurp(s / "real/elsewhere.lv2/manifest.ttl"), "foreign\n");
    EXPECT_EQ(s.entries(s / "real/elsewhere.lv2"), (std::set<std::string>{"manifest.ttl"}));
}

// Concurrent runs into one folder take turns: one complete bundle, no
// staging folder left, no duplicate plugin.
TEST(HostileFolders, ConcurrentRunsLeaveOneBundle) {
    const Scene s;
    const std::string module = s.place(ZELK_DEFAULT_MODULE, "m.so");
    std::vector<std::future<HostRun>> runs;
    for (int i = 0; i < 6; ++i) runs.push_back(std::async(std::launch::async, [&] { return s.bundle(module); }));
    for (auto& r : runs) {
        const HostRun result = r.get();
        EXPECT_EQ(result.status, 0) << result.err;
    }
    EXPECT_EQ(s.entries(s.lv2()), (std::set<std::string>{"m.lv2"}));
    EXPECT_EQ(s.entries(s.ladspa()), (std::set<std::string>{"m_ladspa", "m_ladspa.so"}));
    const HostRun ls = s.host({"lv2ls"});
    EXPECT_EQ(lines(ls.out), 4u);
    EXPECT_EQ(ls.err, "");
}

// A run killed, signalled or failing at each rename of the commit: each
// format holds its old bundle or its new one, whole, and hosts load it; a
// signal is held back to the end, a failure undone; the next run finishes
// what a SIGKILL left of the commit and removes the hidden staging folder.
TEST(HostileFolders, InterruptedCommitsLeaveWholeBundles) {
    struct Interrupt {
        const char* action;
        const char* call;  // the rename: 1 the LV2 bundle, 2 the LADSPA folder, 3 the LADSPA library
        bool newLv2, newLadspa;
        int status;
    };
    const Interrupt rows[] = {
        {"KILL", "1", false, false, -1}, {"KILL", "2", true, false, -1}, {"KILL", "3", true, true, -1},
        {"TERM", "2", true, true, 143},   {"EIO", "3", false, false, 1},
    };
    // The records of the old module (one parameter) and the new (three).
    const Scene old, fresh;
    ASSERT_EQ(old.bundle(old.place(kHostile + "/hostile_plain.so", "m.so")).status, 0);
    ASSERT_EQ(fresh.bundle(fresh.place(kHostile + "/hostile_named.so", "m.so")).status, 0);
    for (const Interrupt& row : rows) {
        const Scene s;
        ASSERT_EQ(s.bundle(s.place(kHostile + "/hostile_plain.so", "m.so")).status, 0);
        const std::string module = s.place(kHostile + "/hostile_named.so", "m.so");
        const HostRun bundle = run({ZELK_HOST_TOOL, "bundle", "--module", module, "--lv2", s.lv2(), "--ladspa", s.ladspa()},
                                   s.lv2(), s.ladspa(),
                                   {std::string("LD_PRELOAD=") + ZELK_INTERRUPT_SHIM,
                                    std::string("ZELK_INTERRUPT_ACTION=") + row.action,
                                    std::string("ZELK_INTERRUPT_CALL=") + row.call});
        const std::string what = std::string(row.action) + " at rename " + row.call;
        EXPECT_EQ(bundle.status, row.status) << what << bundle.err;
        const std::string record = "/zelk-bundle.txt";
        EXPECT_EQ(slurp(s.lv2() + "/m.lv2" + record), slurp((row.newLv2 ? fresh : old).lv2() + "/m.lv2" + record)) << what;
        EXPECT_EQ(slurp(s.ladspa() + "/m_ladspa" + record),
                  slurp((row.newLadspa ? fresh : old).ladspa() + "/m_ladspa" + record))
            << what;
        const HostRun info = s.host({"lv2info", "urn:zelk:m:stereo"});
        EXPECT_EQ(info.status, 0) << what << info.err;
        EXPECT_NE(info.out.find(row.newLv2 ? "Symbol:      unused" : "Symbol:      gain"), std::string::npos) << what;
        const HostRun analyse = s.host({"analyseplugin", "m_ladspa.so"});
        EXPECT_EQ(analyse.status, 0) << what << analyse.err;
        EXPECT_EQ(analyse.err, "") << what;
        const bool killed = std::string(row.action) == "KILL";
        auto staging = [&] {
            std::size_t n = 0;
            for (const std::string& folder : {s.lv2(), s.ladspa()}) {
                for (const std::string& name : s.entries(folder)) n += name.rfind(".zelk-bundle-", 0) == 0;
            }
            return n;
        };
        EXPECT_EQ(staging() > 0, killed) << what;
        if (killed) {
            // The next run into the folders, of any module, finishes the
            // killed commit: both formats then hold the new bundle.
            ASSERT_EQ(s.bundle(s.place(kHostile + "/hostile_plain.so", "other.so")).status, 0) << what;
            EXPECT_EQ(staging(), 0u) << what;
            EXPECT_EQ(slurp(s.lv2() + "/m.lv2" + record), slurp(fresh.lv2() + "/m.lv2" + record)) << what;
            EXPECT_EQ(slurp(s.ladspa() + "/m_ladspa" + record), slurp(fresh.ladspa() + "/m_ladspa" + record)) << what;
            EXPECT_EQ(slurp(s.ladspa() + "/m_ladspa.so"), slurp(fresh.ladspa() + "/m_ladspa.so")) << what;
            EXPECT_EQ(s.host({"analyseplugin", "m_ladspa.so"}).err, "") << what;
        }
        ASSERT_EQ(s.bundle(module).status, 0) << what;
        EXPECT_EQ(staging(), 0u) << what;
    }
}

// ---- Modules ------------------------------------------------------------------

// A module that is wrong in place is given separate buffers; one that
// refuses layouts is offered in the others; one that works in none (create
// or reset fails), or whose descriptor changes between calls, is refused
// and nothing written.
TEST(HostileModules, TrialDecidesWhatIsOffered) {
    // Wrong in place within a block, and only through its state across
    // blocks (a delay longer than one block).
    for (const std::string stem : {"hostile_unsafe", "hostile_delay"}) {
        const Scene s;
        const HostRun bundle = s.bundle(kHostile + "/" + stem + ".so");
        ASSERT_EQ(bundle.status, 0) << bundle.err;
        EXPECT_NE(bundle.out.find("not safe in place"), std::string::npos) << stem << bundle.out;
        EXPECT_NE(slurp(s.lv2() + "/" + stem + ".lv2/zelk-bundle.txt").find("\nin-place copy\n"), std::string::npos);
        expectHostsAgree(s, stem, "mono", 1, "gain", "0.5");
        expectHostsAgree(s, stem, "7_1", 8, "gain", "1.5");
    }
    {
        const Scene s;
        const HostRun bundle = s.bundle(kHostile + "/hostile_stereo_only.so");
        ASSERT_EQ(bundle.status, 0) << bundle.err;
        EXPECT_EQ(bundle.err,
                  "zelk-host: Mono left out: a block on 1 channel returned -1\n"
                  "zelk-host: 5.1 left out: a block on 6 channels returned -1\n"
                  "zelk-host: 7.1 left out: a block on 8 channels returned -1\n");
        EXPECT_EQ(s.host({"lv2ls"}).out, "urn:zelk:hostile_stereo_only:stereo\n");
        const HostRun listed = s.host({"listplugins"});
        EXPECT_NE(listed.out.find("hostile_stereo_only_stereo"), std::string::npos) << listed.out;
        EXPECT_EQ(listed.out.find("hostile_stereo_only_mono"), std::string::npos) << listed.out;
        expectHostsAgree(s, "hostile_stereo_only", "stereo", 2, "gain", "0.5");
    }
    struct Refusal {
        std::string module;
        const char* reason;
        const char* timeout;
    };
    const Refusal refusals[] = {
        {kHostile + "/hostile_no_create.so", "no channel layout works", "30"},
        {kHostile + "/hostile_shifty.so", "gave another descriptor", "30"},
        {ZELK_FAKE_RESET_FAILS, "reset returned", "30"},
        {kHostile + "/hostile_crash.so", "crashed in its trial (signal 11", "30"},
        {kHostile + "/hostile_hang.so", "its trial did not end within 1 s", "1"},
    };
    for (const auto& [refused, reason, timeout] : refusals) {
        const Scene s;
        const HostRun bundle = s.bundle(refused, {"--timeout", timeout});
        EXPECT_EQ(bundle.status, 1) << refused;
        EXPECT_EQ(lines(bundle.err), 1u) << bundle.err;
        EXPECT_NE(bundle.err.find(reason), std::string::npos) << bundle.err;
        EXPECT_FALSE(fs::exists(s.lv2())) << refused;
        EXPECT_FALSE(fs::exists(s.ladspa())) << refused;
    }
}

// A module swapped after bundling (another parameter table) is refused by
// both bridges with one line, instead of shifting the ports.
// So is one with the very same descriptor but other code (wrong in place,
// where the record says safe): the record holds the file's hash.
TEST(HostileModules, SwappedModuleIsRefused) {
    for (const char* swapped : {"hostile_named.so", "hostile_unsafe.so"}) {
        const Scene s;
        ASSERT_EQ(s.bundle(s.place(kHostile + "/hostile_plain.so", "m.so")).status, 0);
        fs::copy_file(kHostile + "/" + swapped, s.lv2() + "/m.lv2/m.so", fs::copy_options::overwrite_existing);
        fs::copy_file(kHostile + "/" + swapped, s.ladspa() + "/m_ladspa/m.zelk", fs::copy_options::overwrite_existing);
        writeFloatWav(s / "in.wav", testSignal(48000, 2, 100, 1));
        const HostRun lv2 = s.host({"lv2apply", "-i", s / "in.wav", "-o", s / "out.wav", "urn:zelk:m:stereo"});
        EXPECT_NE(lv2.status, 0);
        EXPECT_NE(lv2.err.find("zelk lv2 bridge: urn:zelk:m:stereo: the module " + s.lv2() +
                               "/m.lv2/m.so is not the one this bundle was made from; run zelk-host bundle again\n"),
                  std::string::npos)
            << lv2.err;
        const HostRun analyse = s.host({"analyseplugin", "m_ladspa.so"});
        EXPECT_NE(analyse.err.find("zelk ladspa bridge: the module " + s.ladspa() +
                                   "/m_ladspa/m.zelk is not the one this library was made from"),
                  std::string::npos)
            << analyse.err;
    }
}

// ---- What a run may touch ------------------------------------------------------

// The bytes tried are the bytes copied: a module file replaced while the
// run waits for the folder's lock (after its trial) does not reach the
// bundle, and the run says once that it waits.
TEST(HostileRuns, TheModuleTriedIsTheModuleCopied) {
    const Scene s;
    fs::create_directories(s.lv2());
    fs::create_directories(s.ladspa());
    const std::string module = s.place(kHostile + "/hostile_plain.so", "m.so");
    const int lock = ::open(s.lv2().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto bundle = std::async(std::launch::async, [&] { return s.bundle(module); });
    // Waits until the run is blocked on the lock: /proc/locks lists it
    // as a waiter ("->") on the folder's inode.
    struct stat st {};
    ASSERT_EQ(::stat(s.lv2().c_str(), &st), 0);
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (bool waiting = false; !waiting;) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            waiting = waiting || (line.find("->") != std::string::npos && line.find(inode) != std::string::npos);
        }
        if (!waiting) std::this_thread::yield();
    }
    fs::copy_file(kHostile + "/hostile_unsafe.so", s / "new.so");
    fs::rename(s / "new.so", module);  // an upgrade, as package managers make it
    ::close(lock);
    const HostRun done = bundle.get();
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "zelk-host: waiting for another zelk-host bundle run to finish in " + s.lv2() + "\n");
    EXPECT_EQ(slurp(s.lv2() + "/m.lv2/m.so"), slurp(kHostile + "/hostile_plain.so"));
    EXPECT_EQ(slurp(s.ladspa() + "/m_ladspa/m.zelk"), slurp(kHostile + "/hostile_plain.so"));
    EXPECT_EQ(s.host({"lv2info", "urn:zelk:m:stereo"}).status, 0);
}

// Clean-up removes only staging folders of the exact name that this user
// owns, never the module being bundled or what holds it.
TEST(HostileRuns, OnlyStaleStagingIsRemoved) {
    const Scene s;
    fs::create_directories(s.lv2() + "/.zelk-bundle-12-abcdef");
    fs::create_directories(s.lv2() + "/.zelk-bundle-99-zzzzzz/inside");
    fs::create_directories(s.lv2() + "/.zelk-bundle-1-abc");
    fs::create_directories(s.ladspa());
    { std::ofstream(s.lv2() + "/.zelk-bundle-notes") << "mine\n"; }
    const std::string inStaging = s.place(kHostile + "/hostile_plain.so", "lv2/.zelk-bundle-12-abcdef/m.so");
    const std::string named = s.place(kHostile + "/hostile_plain.so", "lv2/.zelk-bundle-7-qwerty");
    const bool root = ::geteuid() == 0;
    if (root) {
        fs::create_directories(s.lv2() + "/.zelk-bundle-5-nobody");
        ASSERT_EQ(::chown((s.lv2() + "/.zelk-bundle-5-nobody").c_str(), 65534, 65534), 0);
    }
    std::set<std::string> kept = {".zelk-bundle-12-abcdef", ".zelk-bundle-1-abc", ".zelk-bundle-notes",
                                  ".zelk-bundle-7-qwerty", "m.lv2"};
    if (root) kept.insert(".zelk-bundle-5-nobody");
    ASSERT_EQ(s.bundle(inStaging).status, 0);
    EXPECT_EQ(s.entries(s.lv2()), kept);
    EXPECT_TRUE(fs::is_regular_file(inStaging));
    // The module given is a file of a staging-like name: kept; the folder
    // above no longer holds this run's module, so it goes.
    ASSERT_EQ(s.bundle(named).status, 0);
    kept.erase(".zelk-bundle-12-abcdef");
    kept.insert(".zelk-bundle-7-qwerty.lv2");
    EXPECT_EQ(s.entries(s.lv2()), kept);
    EXPECT_EQ(slurp(named), slurp(kHostile + "/hostile_plain.so"));
}

// Re-bundling keeps what the user added inside the bundle folders.
TEST(HostileRuns, FilesAddedToABundleAreKept) {
    const Scene s;
    const std::string module = s.place(kHostile + "/hostile_plain.so", "m.so");
    ASSERT_EQ(s.bundle(module).status, 0);
    { std::ofstream(s.lv2() + "/m.lv2/presets.ttl") << "# presets\n"; }
    fs::create_directories(s.lv2() + "/m.lv2/banks");
    { std::ofstream(s.lv2() + "/m.lv2/banks/a.ttl") << "# a\n"; }
    { std::ofstream(s.ladspa() + "/m_ladspa/notes.txt") << "notes\n"; }
    ASSERT_EQ(s.bundle(s.place(kHostile + "/hostile_named.so", "m.so")).status, 0);
    EXPECT_EQ(slurp(s.lv2() + "/m.lv2/presets.ttl"), "# presets\n");
    EXPECT_EQ(slurp(s.lv2() + "/m.lv2/banks/a.ttl"), "# a\n");
    EXPECT_EQ(slurp(s.ladspa() + "/m_ladspa/notes.txt"), "notes\n");
    EXPECT_EQ(slurp(s.lv2() + "/m.lv2/m.so"), slurp(kHostile + "/hostile_named.so"));
    EXPECT_EQ(lines(s.host({"lv2ls"}).out), 4u);
}

// --force never removes across a mount point inside what it replaces
// (where the test may mount: as root, outside a container's limits).
TEST(HostileRuns, RemovalNeverCrossesAMountPoint) {
    const Scene s;
    fs::create_directories(s.lv2() + "/m.lv2/data");
    fs::create_directories(s.ladspa());
    if (::mount("zelk-test", (s.lv2() + "/m.lv2/data").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    { std::ofstream(s.lv2() + "/m.lv2/data/precious") << "precious\n"; }
    const HostRun forced = s.bundle(s.place(kHostile + "/hostile_plain.so", "m.so"), {"--force"});
    EXPECT_EQ(forced.status, 1);
    EXPECT_EQ(lines(forced.err), 1u) << forced.err;
    EXPECT_NE(forced.err.find("m.lv2/data is a mount point inside"), std::string::npos) << forced.err;
    EXPECT_EQ(slurp(s.lv2() + "/m.lv2/data/precious"), "precious\n");
    ::umount2((s.lv2() + "/m.lv2/data").c_str(), MNT_DETACH);
}

// A read-only filesystem is named as such, whether the folder is there
// or would have to be made.
TEST(HostileRuns, ReadOnlyFilesystemSaysSo) {
    const Scene s;
    fs::create_directories(s / "ro");
    if (::mount("zelk-test", (s / "ro").c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    const std::string module = s.place(kHostile + "/hostile_plain.so", "m.so");
    for (const std::string& folder : {s / "ro", s / "ro/new"}) {
        const HostRun bundle = run({ZELK_HOST_TOOL, "bundle", "--module", module, "--lv2", folder});
        EXPECT_EQ(bundle.status, 1) << folder;
        EXPECT_EQ(lines(bundle.err), 1u) << bundle.err;
        EXPECT_NE(bundle.err.find(": Read-only file system"), std::string::npos) << bundle.err;
    }
    ::umount2((s / "ro").c_str(), MNT_DETACH);
}

// An output folder that is, or lies inside, a name the run replaces is
// refused with one line, before anything is made.
TEST(HostileRuns, OutputFoldersOutsideWhatTheRunReplaces) {
    const char* rows[][2] = {
        {"x/m_ladspa", "x"},       // the LV2 bundle inside the LADSPA library's folder
        {"x/m_ladspa/deep", "x"},
        {"x", "x/m.lv2"},          // the LADSPA library inside the LV2 bundle
        {"x", "x/m.lv2/deep"},
    };
    for (const auto& [lv2, ladspa] : rows) {
        const Scene s;
        const HostRun bundle = run({ZELK_HOST_TOOL, "bundle", "--module", s.place(kHostile + "/hostile_plain.so", "m.so"),
                                    "--lv2", s / lv2, "--ladspa", s / ladspa});
        EXPECT_EQ(bundle.status, 1) << lv2 << " " << ladspa;
        EXPECT_EQ(lines(bundle.err), 1u) << bundle.err;
        EXPECT_NE(bundle.err.find("this run writes; give a folder outside it"), std::string::npos) << bundle.err;
        EXPECT_FALSE(fs::exists(s / "x")) << lv2 << " " << ladspa;
    }
}

// Stems kept as they are never look hashed; distinct file names of one
// stem in one folder are refused, naming both.
TEST(HostileRuns, StemsAreInjective) {
    const Scene s;
    for (const char* name : {"a-b.so", "a_b_2a89df63.so"}) {
        ASSERT_EQ(s.bundle(s.place(kHostile + "/hostile_plain.so", name)).status, 0) << name;
    }
    const HostRun ls = s.host({"lv2ls"});
    EXPECT_EQ(lines(ls.out), 8u) << ls.out;
    EXPECT_EQ(ls.err, "");
    ASSERT_EQ(s.bundle(s.place(kHostile + "/hostile_plain.so", "foo.so")).status, 0);
    for (const char* other : {"foo.SO", "foo"}) {
        const HostRun clash = s.bundle(s.place(kHostile + "/hostile_named.so", other));
        EXPECT_EQ(clash.status, 1) << other;
        EXPECT_EQ(lines(clash.err), 1u) << clash.err;
        EXPECT_NE(clash.err.find(std::string("module files ") + other + " and foo.so give one bundle name foo"),
                  std::string::npos)
            << clash.err;
    }
    EXPECT_EQ(slurp(s.lv2() + "/foo.lv2/foo.so"), slurp(kHostile + "/hostile_plain.so"));
}

// Under umask 077 the bundles and the folders made for them are open to
// every user, with make install's modes.
TEST(HostileRuns, ModesAreFixed) {
    const Scene s;
    const std::string module = s.place(kHostile + "/hostile_plain.so", "m.so");
    const HostRun bundle = run({"sh", "-c", "umask 077 && exec \"$0\" bundle --module \"$1\" --lv2 \"$2\" --ladspa \"$3\"",
                                ZELK_HOST_TOOL, module, s / "new/lv2", s.ladspa()});
    ASSERT_EQ(bundle.status, 0) << bundle.err;
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    for (const std::string& folder : {s / "new", s / "new/lv2", s / "new/lv2/m.lv2", s.ladspa(), s.ladspa() + "/m_ladspa"}) {
        EXPECT_EQ(mode(folder), 0755u) << folder;
    }
    for (const char* file : {"manifest.ttl", "m.ttl", "zelk-bundle.txt"}) {
        EXPECT_EQ(mode(s / (std::string("new/lv2/m.lv2/") + file)), 0644u) << file;
    }
    for (const std::string& file : {s / "new/lv2/m.lv2/m.so", s / "new/lv2/m.lv2/m_lv2.so", s.ladspa() + "/m_ladspa.so",
                                    s.ladspa() + "/m_ladspa/m.zelk"}) {
        EXPECT_EQ(mode(file), 0755u) << file;
    }
    EXPECT_EQ(mode(s.ladspa() + "/m_ladspa/zelk-bundle.txt"), 0644u);
}

// Failures say what they are in one line and leave every folder as it
// was, folders this run made included.
TEST(HostileRuns, FailuresLeaveEverythingAsItWas) {
    {
        // A name whose plugin description would be the manifest.
        const Scene s;
        const HostRun bundle = s.bundle(s.place(kHostile + "/hostile_plain.so", "Manifest.so"));
        EXPECT_EQ(bundle.status, 1);
        EXPECT_EQ(lines(bundle.err), 1u) << bundle.err;
        EXPECT_NE(bundle.err.find("would be the bundle's manifest.ttl"), std::string::npos) << bundle.err;
    }
    {
        // Refused after the folders are made: the ones made are gone.
        const Scene s;
        fs::create_directories(s.ladspa());
        { std::ofstream(s.ladspa() + "/m_ladspa.so") << "foreign\n"; }
        const HostRun bundle = run({ZELK_HOST_TOOL, "bundle", "--module", s.place(kHostile + "/hostile_plain.so", "m.so"),
                                    "--lv2", s / "new/deep/lv2", "--ladspa", s.ladspa()});
        EXPECT_EQ(bundle.status, 1);
        EXPECT_FALSE(fs::exists(s / "new")) << bundle.err;
    }
    {
        // A report that cannot be written: nothing is replaced.
        const Scene s;
        ASSERT_EQ(s.bundle(s.place(kHostile + "/hostile_plain.so", "m.so")).status, 0);
        const std::string before = slurp(s.lv2() + "/m.lv2/zelk-bundle.txt");
        const std::string module = s.place(kHostile + "/hostile_named.so", "m.so");
        const HostRun full = run({"sh", "-c", "exec \"$0\" bundle --module \"$1\" --lv2 \"$2\" --ladspa \"$3\" > /dev/full",
                                  ZELK_HOST_TOOL, module, s.lv2(), s.ladspa()});
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(lines(full.err), 1u) << full.err;
        EXPECT_NE(full.err.find("cannot write the report: No space left on device; nothing was changed"),
                  std::string::npos)
            << full.err;
        EXPECT_EQ(slurp(s.lv2() + "/m.lv2/zelk-bundle.txt"), before);
        EXPECT_EQ(s.entries(s.lv2()), (std::set<std::string>{"m.lv2"}));
    }
}

// A LADSPA library linked into another folder finds its module and record
// beside its real self.
TEST(HostileRuns, SymlinkedLadspaLibraryFindsItsRecord) {
    const Scene s;
    ASSERT_EQ(s.bundle(s.place(kHostile + "/hostile_plain.so", "m.so")).status, 0);
    fs::create_directories(s / "elsewhere");
    fs::create_symlink(s.ladspa() + "/m_ladspa.so", s / "elsewhere/m_ladspa.so");
    const HostRun analyse = run({"analyseplugin", "m_ladspa.so"}, s.lv2(), s / "elsewhere");
    EXPECT_EQ(analyse.status, 0) << analyse.err;
    EXPECT_EQ(analyse.err, "");
    EXPECT_NE(analyse.out.find("m_stereo"), std::string::npos) << analyse.out;
}

}  // namespace
}  // namespace zelk::test
