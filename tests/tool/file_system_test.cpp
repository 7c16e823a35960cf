// zelk-host process where the file system, the descriptors and signals
// work against it: a full disk for every output type, standard streams
// closed or written by the module, signals inherited as ignored or
// arriving during the commit.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tool/call_log.h"
#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kPage = 4096;

std::string slurpFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A tmpfs of `bytes` mounted on a fresh folder for as long as it lives;
// only root may mount one.
class SmallDisk {
public:
    explicit SmallDisk(std::uintmax_t bytes) {
        fs::create_directory(dir_.path() / "disk");
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = mount("tmpfs", path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    fs::path path() const { return dir_.path() / "disk"; }

private:
    ScratchDir dir_;
    bool mounted_ = false;
};

bool canMount() {
    if (geteuid() != 0) return false;
    const SmallDisk probe(kPage);
    return probe.mounted();
}

// Every output type on a disk a page or two short of the finished output:
// the run fails with one line, the old file stays, and no other name is
// left; so also through standard output onto that disk, and when the
// scratch copy for a pipe has no room in TMPDIR.
TEST(ToolFileSystem, AFullDiskFailsTheRunForEveryType) {
    if (!canMount()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    ScratchDir dir;
    const std::string in = dir / "in.wav";
    writeAudio(in, noise(48000, 2, 3 * 48000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<std::string> types = {"wav", "w64", "rf64", "flac", "ogg", "opus", "aiff", "caf", "au", "raw"};
    SF_INFO mp3{0, 48000, 2, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0, 0};
    if (sf_format_check(&mp3) != 0) types.push_back("mp3");
    const std::string old = "the old output";
    for (const std::string& type : types) {
        SCOPED_TRACE(type);
        const std::string reference = dir / ("reference." + type);
        ASSERT_EQ(runTool({"process", in, reference, "--quiet"}).status, 0);
        const std::uintmax_t size = fs::file_size(reference);
        ASSERT_GT(size, 2 * kPage);
        // The old file's page, and the new output's short by one to two pages.
        SmallDisk disk(kPage + (size - kPage) / kPage * kPage);
        ASSERT_TRUE(disk.mounted());
        const fs::path out = disk.path() / ("out." + type);
        std::ofstream(out) << old;

        const ToolRun run = runTool({"process", in, out.string(), "--quiet"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "zelk-host: cannot write " + out.string() + ": no space left on the device holding " +
                               disk.path().string() + "\n");
        EXPECT_EQ(slurpFile(out), old);
        EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 1);

        // Standard output a file on that disk: written in place, and failed.
        fs::remove(out);
        const fs::path onStdout = disk.path() / "stdout";
        std::ofstream(onStdout).close();
        ToolInvocation how;
        how.args = {"process", in, "-", "--type", type, "--quiet"};
        how.stdoutFile = onStdout.string();
        const ToolRun viaStdout = runToolWith(how);
        EXPECT_EQ(viaStdout.status, 1) << viaStdout.err;
        EXPECT_EQ(viaStdout.err, "zelk-host: cannot write standard output: No space left on device\n");
    }
    // A pipe takes the types that go back to their header only once they
    // are whole, held in TMPDIR first: a TMPDIR a page short fails the run
    // before a byte reaches the pipe.
    std::vector<std::string> spooled = {"flac", "w64", "aiff", "caf"};
    if (std::find(types.begin(), types.end(), "mp3") != types.end()) spooled.push_back("mp3");
    for (const std::string& type : spooled) {
        SCOPED_TRACE(type + " to a pipe");
        const std::uintmax_t size = fs::file_size(dir / ("reference." + type));
        SmallDisk scratch((size - 1) / kPage * kPage);
        ASSERT_TRUE(scratch.mounted());
        ToolInvocation how;
        how.args = {"process", in, "-", "--type", type, "--quiet"};
        how.env = {"TMPDIR=" + scratch.path().string()};
        const ToolRun run = runToolWith(how);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "zelk-host: cannot write standard output: cannot hold it in the temporary folder: No "
                           "space left on device\n");
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(fs::is_empty(scratch.path()));
    }
}

// Standard descriptors closed at start, and a module that prints to its
// standard output: the data on stdout and the files stay exact.
TEST(ToolFileSystem, StandardDescriptorsClosedOrWrittenByTheModule) {
    ScratchDir dir;
    const std::string in = dir / "in.wav";
    const Audio audio = noise(48000, 2, 5000);
    writeAudio(in, audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string wav = slurpFile(in);
    const std::string out = dir / "out.wav";
    const std::string chatty = ZELK_STAND_IN_CHATTY;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> closed;
        bool pipeIn;      // the input fed through a pipe
        int status;
        const char* stdoutStarts;  // "" for no check
        float tolerance;  // out.wav holds the input's samples within this; < 0: no check
        std::vector<std::string> env = {};
    };
    const Case cases[] = {
        {"stderr closed, input from a pipe", {"process", "-", out, "--module", chatty}, {2}, true, 0, "", 0.0f},
        {"stderr closed, a warning to give", {"process", "-", out, "--module", chatty, "--bits", "8"}, {2}, true, 0, "", 1.0f / 64},
        {"stdin closed", {"process", "-", out}, {0}, false, 1, "", -1},
        {"stdout closed, report to it", {"process", in, out, "--json"}, {1}, false, 1, "", -1},
        {"stdout closed, audio to it", {"process", in, "-"}, {1}, false, 1, "", -1},
        {"module prints, audio on stdout", {"process", in, "-", "--module", chatty}, {}, false, 0, "RIFF", -1},
        {"module prints, report on stdout", {"process", in, out, "--module", chatty, "--json"}, {}, false, 0, "{\n  \"input\"", 0.0f},
        {"module prints, CSV on stdout", {"response", "--module", chatty, "--csv", "-"}, {}, false, 0, "frequency_hz,", -1},
        {"module prints, info as JSON", {"info", "--module", chatty, "--json"}, {}, false, 0, "{\n  \"module\"", -1},
        {"module prints, list as JSON", {"list", "--json"}, {}, false, 0, "[", -1,
         {"ZELK_MODULE_PATH=" + fs::path(chatty).parent_path().string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(out, ec);
        ToolInvocation how;
        how.args = c.args;
        how.closed = c.closed;
        how.env = c.env;
        if (c.pipeIn) how.stdinData = &wav;
        const ToolRun run = runToolWith(how);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(run.out.starts_with(c.stdoutStarts)) << run.out.substr(0, 200);
        EXPECT_EQ(run.out.find("chatty: "), std::string::npos);
        if (c.status != 0) {
            // A report that cannot be printed stops the run before the commit.
            EXPECT_FALSE(fs::exists(out));
        } else if (c.tolerance >= 0) {
            const Audio got = readAudio(out);
            const Audio want = readAudio(in);
            ASSERT_EQ(got.samples.size(), want.samples.size());
            for (std::size_t i = 0; i < got.samples.size(); ++i) {
                ASSERT_NEAR(got.samples[i], want.samples[i], c.tolerance) << "sample " << i;
            }
        }
        if (c.args[1] == in && c.args[2] == "-" && c.status == 0) {
            // The passing module's output on stdout is the input's samples
            // (a WAV streamed to a pipe, its lengths placeholders).
            const std::string piped = dir / "piped.wav";
            std::ofstream(piped, std::ios::binary) << run.out;
            EXPECT_EQ(readAudio(piped).samples, readAudio(in).samples);
            EXPECT_EQ(run.out.size(), wav.size());
        }
        if (std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end() &&
            std::find(c.args.begin(), c.args.end(), chatty) != c.args.end()) {
            EXPECT_NE(run.err.find("chatty: "), std::string::npos) << "the module's text goes to stderr";
        }
    }
}

// Standard output of every kind a shell or a script gives: the bytes that
// reach it are exactly the file's, after whatever it held.
TEST(ToolFileSystem, StandardOutputOfEveryKind) {
    ScratchDir dir;
    const std::string in = dir / "in.wav";
    writeAudio(in, noise(48000, 2, 4800), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    struct Case {
        const char* what;
        const char* name;  // the output named
        int flags;         // how stdout is opened; 0: a pipe
        bool atEnd;
    };
    const Case cases[] = {
        {"appending to a file", "-", O_WRONLY | O_APPEND, false},
        {"a file at an offset", "-", O_WRONLY, true},
        {"/dev/stdout, a pipe", "/dev/stdout", 0, false},
        {"/dev/stdout, appending", "/dev/stdout", O_WRONLY | O_APPEND, false},
        {"/dev/fd/1, a file at an offset", "/dev/fd/1", O_WRONLY, true},
    };
    const std::string old = "old bytes\n";
    for (const char* type : {"wav", "au", "raw", "flac", "ogg"}) {
        const std::string reference = dir / (std::string("reference.") + type);
        ASSERT_EQ(runTool({"process", in, reference, "--quiet"}).status, 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + type);
            ToolInvocation how;
            how.args = {"process", in, c.name, "--type", type};
            const std::string file = dir / "stdout.bin";
            if (c.flags != 0) {
                std::ofstream(file, std::ios::binary) << old;
                how.stdoutFile = file;
                how.stdoutFlags = c.flags;
                how.stdoutAtEnd = c.atEnd;
            }
            const ToolRun run = runToolWith(how);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.err.find("Processed "), std::string::npos) << "the report goes to stderr";
            std::string got = c.flags != 0 ? slurpFile(file) : old + run.out;
            const std::string want = old + slurpFile(reference);
            // AU and WAV to a pipe say their length is unknown, as they
            // cannot go back: the header fields differ, nothing else.
            if (c.flags == 0 && got.size() == want.size()) {
                const std::size_t at = old.size();
                if (std::string(type) == "au") got.replace(at + 8, 4, want, at + 8, 4);
                if (std::string(type) == "wav") {
                    EXPECT_EQ(got.substr(at + 40, 4), std::string("\x00\xf0\xff\x7f", 4));
                    got.replace(at + 4, 4, want, at + 4, 4);
                    got.replace(at + 40, 4, want, at + 40, 4);
                }
            }
            EXPECT_TRUE(got == want) << got.size() << " bytes where " << want.size() << " were due";
        }
    }
    // Standard output that is the input file itself (`1<>in.wav`) is refused
    // as a named output would be, before it is written over.
    const std::string before = slurpFile(in);
    ToolInvocation same;
    same.args = {"process", in, "-"};
    same.stdoutFile = in;
    same.stdoutFlags = O_RDWR;
    const ToolRun refused = runToolWith(same);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "zelk-host: standard output is the input file itself; try 'zelk-host process --help'\n");
    EXPECT_TRUE(slurpFile(in) == before);
    // Standard input and output on one FIFO (`<>fifo >&0`) would wait on
    // themselves: refused too.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ToolInvocation loop;
    loop.args = {"process", "-", "-"};
    loop.stdoutFile = fifo;
    loop.stdoutFlags = O_RDWR;
    loop.stdinIsStdout = true;
    const ToolRun looped = runToolWith(loop);
    EXPECT_EQ(looped.status, 2);
    EXPECT_EQ(looped.err, "zelk-host: standard output is the input: the same pipe or FIFO; try 'zelk-host process --help'\n");
}

// The scratch copy of a pipe (CAF, which is not read from a pipe as it
// comes) goes to TMPDIR: one that names a missing folder or a file is
// named in the message; an empty one is unset.
TEST(ToolFileSystem, TmpdirIsNamedWhenItCannotHoldTheScratchCopy) {
    ScratchDir dir;
    writeAudio(dir / "in.caf", noise(48000, 1, 1000), SF_FORMAT_CAF | SF_FORMAT_PCM_16);
    const std::string caf = slurpFile(dir / "in.caf");
    std::ofstream(dir / "a-file") << "x";
    struct Case {
        std::string tmpdir;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {dir / "missing", 1,
         "zelk-host: cannot hold standard input in TMPDIR " + (dir / "missing") + ": No such file or directory\n"},
        {dir / "a-file", 1, "zelk-host: cannot hold standard input in TMPDIR " + (dir / "a-file") + ": Not a directory\n"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("TMPDIR=" + c.tmpdir);
        ToolInvocation how;
        how.args = {"process", "-", dir / "out.wav", "--quiet"};
        how.env = {"TMPDIR=" + c.tmpdir};
        how.stdinData = &caf;
        const ToolRun run = runToolWith(how);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.message);
    }
}

// A replaced file keeps its mode (group write bit included), its ACL (and
// so the group's access, which the ACL mask would otherwise widen) and its
// user attributes; a hard-linked one is replaced under its own name, and
// the note says the other names keep the old contents.
TEST(ToolFileSystem, ReplacingKeepsModeAclAndAttributes) {
    ScratchDir dir;
    const std::string in = dir / "in.wav";
    writeAudio(in, noise(48000, 1, 1000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto aclText = [](const std::string& path) -> std::string {
        acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
        if (acl == nullptr) return "(none)";
        char* text = acl_to_any_text(acl, nullptr, ',', 0);
        std::string result = text != nullptr ? text : "";
        acl_free(text);
        acl_free(acl);
        return result;
    };
    struct Case {
        const char* what;
        mode_t mode;
        const char* acl;  // nullptr: none
        bool attribute;
        bool linked;
    };
    const Case cases[] = {
        {"mode 0664", 0664, nullptr, false, false},
        {"mode 0604", 0604, nullptr, false, false},
        {"an ACL whose mask is narrower than a named user's entry", 0640, "u::rw-,u:65534:rw-,g::r--,m::r--,o::---",
         false, false},
        {"a user attribute", 0644, nullptr, true, false},
        {"a hard link", 0644, nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir / "out.wav";
        const std::string other = dir / "other-name.wav";
        std::error_code ec;
        fs::remove(out, ec);
        fs::remove(other, ec);
        std::ofstream(out) << "old";
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        if (c.acl != nullptr) {
            acl_t acl = acl_from_text(c.acl);
            ASSERT_NE(acl, nullptr);
            const int set = acl_set_file(out.c_str(), ACL_TYPE_ACCESS, acl);
            acl_free(acl);
            if (set != 0) GTEST_SKIP() << "no ACLs in " << dir.path();
        }
        if (c.attribute && setxattr(out.c_str(), "user.origin", "tape 7", 6, 0) != 0) {
            GTEST_SKIP() << "no user attributes in " << dir.path();
        }
        if (c.linked) fs::create_hard_link(out, other);
        const std::string aclBefore = aclText(out);

        const ToolRun run = runTool({"process", in, out, "--quiet"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readAudio(out).frames(), 1000u);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(aclText(out), aclBefore);
        if (c.attribute) {
            char value[16] = {};
            EXPECT_EQ(getxattr(out.c_str(), "user.origin", value, sizeof value), 6);
            EXPECT_STREQ(value, "tape 7");
        }
        if (c.linked) {
            EXPECT_EQ(slurpFile(other), "old");
            EXPECT_NE(run.err.find("note: " + out + " had 2 names (hard links); it was replaced under this one, the "
                                   "others keep the old contents"),
                      std::string::npos)
                << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

// A signal just before the commit ends the run with 128 + its number and
// the old file as it was; one during the commit (held back) no longer does:
// the output is in place, and the status 0 says so. Both temporary paths.
TEST(ToolFileSystem, TheStatusAfterASignalSaysWhetherTheOutputWasCommitted) {
    struct Case {
        int signal;
        const char* at;  // the shim's moment: "fsync" before the commit, "place" during it
        bool named;
        int status;
    };
    const Case cases[] = {
        {SIGINT, "fsync", false, 130}, {SIGTERM, "fsync", true, 143}, {SIGQUIT, "fsync", true, 131},
        {SIGINT, "place", false, 0},   {SIGHUP, "place", true, 0},    {SIGUSR1, "place", false, 0},
        {SIGXFSZ, "place", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " at " + c.at + (c.named ? ", named" : ", unnamed"));
        ScratchDir dir;
        ScratchDir logDir;
        const std::string in = dir / "in.wav";
        writeAudio(in, noise(48000, 1, 4800));
        const std::string out = dir / "out.wav";
        std::ofstream(out) << "old";
        ToolInvocation how;
        how.args = {"process", in, out, "--json"};
        how.env = {"ZELK_CALL_SIGNAL=" + std::to_string(c.signal), std::string("ZELK_CALL_SIGNAL_AT=") + c.at};
        if (c.named) how.env.push_back("ZELK_HOST_NO_TMPFILE=1");
        const Recorded recorded = runRecorded(how, logDir);
        EXPECT_EQ(recorded.run.status, c.status) << recorded.run.err;
        EXPECT_EQ(dir.entries().size(), 2u) << "no temporary left beside in.wav and out.wav";
        if (c.status == 0) {
            EXPECT_EQ(readAudio(out).frames(), 4800u);
            EXPECT_TRUE(nlohmann::json::accept(recorded.run.out)) << "the report is printed whole";
        } else {
            EXPECT_EQ(slurpFile(out), "old");
        }
    }
}

// Disk set aside ahead of the writes, where the file system makes it cheap
// (ext4, XFS), is a step at a time: a header that declares far more than
// the file holds (a FLAC cut short still gives its whole length) takes no
// more, so other writers never meet a disk that the run has filled.
TEST(ToolFileSystem, AHeaderThatDeclaresFarMoreSetsAsideAStepAtMost) {
    ScratchDir dir;
    struct statfs fs {};
    ASSERT_EQ(statfs(dir.path().c_str(), &fs), 0);
    if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC) {
        GTEST_SKIP() << "the scratch folder is on neither ext4 nor XFS, where disk is set aside";
    }
    const std::string in = dir / "in.flac";
    writeAudio(in, noise(48000, 2, 48000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // STREAMINFO's total: 2^27 frames, a GiB of stereo float.
    std::string bytes = slurpFile(in);
    ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
    bytes[21] = static_cast<char>(bytes[21] & 0xf0);
    const unsigned char total[4] = {0x08, 0x00, 0x00, 0x00};
    std::memcpy(bytes.data() + 22, total, 4);
    std::ofstream(in, std::ios::binary) << bytes;
    const std::string mark = dir / "first-block";
    ToolInvocation how;
    how.args = {"process", "--module", ZELK_STAND_IN_SLOW, in, dir / "out.wav", "--encoding", "floating-point",
                "--block", "64", "--quiet"};
    how.env = {"ZELK_STAND_IN_MARK=" + mark, "ZELK_HOST_NO_TMPFILE=1"};  // a temporary that can be looked at
    const StartedTool tool = startTool(how);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    long long setAside = -1;
    for (const std::string& name : dir.entries()) {
        struct stat status {};
        if (name.starts_with(".zelk-") && stat((dir / name).c_str(), &status) == 0) setAside = status.st_blocks * 512LL;
    }
    kill(tool.pid, SIGTERM);
    drain(tool.stdoutFd);
    drain(tool.stderrFd);
    EXPECT_EQ(waitStatus(tool.pid), 143);
    ASSERT_TRUE(fs::exists(mark));
    ASSERT_GE(setAside, 0) << "the run's temporary was not found";
    EXPECT_LE(setAside, 65LL << 20) << "a step of 64 MiB and what was written";
}

// A run started with SIGHUP and SIGINT ignored (nohup, a background job of
// a script) is not ended by them.
TEST(ToolFileSystem, IgnoredSignalsStayIgnored) {
    ScratchDir dir;
    ScratchDir marks;
    const std::string in = dir / "in.wav";
    const Audio audio = noise(48000, 1, 2048);
    writeAudio(in, audio);
    const std::string out = dir / "out.wav";
    const std::string mark = marks / "first-block";
    ToolInvocation how;
    how.args = {"process", "--module", ZELK_STAND_IN_SLOW, in, out, "--block", "64", "--quiet"};
    how.env = {"ZELK_STAND_IN_MARK=" + mark};
    how.ignored = {SIGHUP, SIGINT};
    const StartedTool tool = startTool(how);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(mark));
    kill(tool.pid, SIGHUP);
    kill(tool.pid, SIGINT);
    drain(tool.stdoutFd);
    const std::string err = drain(tool.stderrFd);
    EXPECT_EQ(waitStatus(tool.pid), 0) << err;
    EXPECT_EQ(readAudio(out).samples, audio.samples);
}

// File names are escaped for people (the report, warnings, errors) and
// exact for programs (--json, with the bytes beside a name that is not
// UTF-8).
TEST(ToolFileSystem, NamesAreEscapedForPeopleAndExactForPrograms) {
    ScratchDir dir;
    const std::string hostile = "in\x1b[2J\nline\xff.wav";
    const std::string shown = "in\\x1b[2J\\x0aline\\xff.wav";
    const std::string in = dir / hostile;
    writeAudio(in, noise(48000, 1, 1000), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string out = dir / "out\x07\xc3\xa9.wav";  // a bell, and a valid é

    const ToolRun text = runTool({"process", in, out, "--bits", "8"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Processed " + (dir / shown) + " -> " + (dir / "out\\x07\xc3\xa9.wav")),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.err.find("out\\x07\xc3\xa9.wav keeps 8-bit"), std::string::npos) << text.err;
    const ToolRun refused = runTool({"process", in, dir / "x\x1b.bad"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("x\\x1b.bad"), std::string::npos) << refused.err;
    for (const ToolRun* run : {&text, &refused}) {
        const std::string all = run->out + run->err;
        EXPECT_EQ(all.find('\x1b'), std::string::npos);
        EXPECT_EQ(all.find('\x07'), std::string::npos);
    }

    const ToolRun json = runTool({"process", in, out, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto report = nlohmann::json::parse(json.out);
    const std::vector<unsigned char> bytes(in.begin(), in.end());
    EXPECT_EQ(report["input_bytes"].get<std::vector<unsigned char>>(), bytes);
    EXPECT_EQ(report["output"], out);
    EXPECT_FALSE(report.contains("output_bytes"));

    const std::string csv = dir / "r\xfe.csv";
    const ToolRun response = runTool({"response", "--csv", csv, "--json"});
    ASSERT_EQ(response.status, 0) << response.err;
    const auto files = nlohmann::json::parse(response.out)["files"];
    EXPECT_EQ(files["csv_bytes"].get<std::vector<unsigned char>>(), std::vector<unsigned char>(csv.begin(), csv.end()));
}

}  // namespace
}  // namespace zelk::test
