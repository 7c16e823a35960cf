// zelk-host process and response against every kind of output target, and
// runs ended by a signal or a crashing module: each target gets what the
// README promises, and an interrupted run leaves the folder as it was.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool/call_log.h"
#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::vector<std::string> listing(const ScratchDir& dir) {
    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    return names;
}

bool hasHiddenTemporary(const ScratchDir& dir) {
    const auto names = dir.entries();
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".zelk-"); });
}

// The file a WAV stream decodes to.
Audio decode(const ScratchDir& dir, const std::string& bytes) {
    const std::string path = dir / "decoded.wav.check";
    std::ofstream(path, std::ios::binary) << bytes;
    Audio audio = readAudio(path);
    fs::remove(path);
    return audio;
}

struct Scene {
    ScratchDir dir;
    ScratchDir marks;  // the stand-in marks its first block here
    Audio input = noise(48000, 2, 300);
    std::string in = dir / "in.wav";
    std::string mark = marks / "first-block";
    Scene() {
        writeAudio(in, input);
        // Readable by another user, for the permission cases.
        fs::permissions(dir.path(), fs::perms::all);
        fs::permissions(marks.path(), fs::perms::all);
        fs::permissions(in, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    // The outputs in a folder made in `parent`, whose filesystem may have
    // no modes (vfat), and the input beside the marks; for runs as the
    // tests' own user only.
    explicit Scene(const fs::path& parent) : dir(parent), in(marks / "in.wav") { writeAudio(in, input); }
    // As another user, through copies that user can reach.
    ToolInvocation process(const std::string& out, UserCopies* other = nullptr) const {
        ToolInvocation how;
        how.args = {"process", "--module", ZELK_STAND_IN_SLOW, in, out};
        how.env = {"ZELK_STAND_IN_MARK=" + mark};
        if (other != nullptr) {
            how.tool = other->tool();
            how.args[2] = (*other)(ZELK_STAND_IN_SLOW);
            how.user = other->user();
        }
        return how;
    }
    bool processed() const { return fs::exists(mark); }
};

struct TargetCase {
    const char* what;
    // Makes the target in the scene; returns the name given to the tool.
    std::function<std::string(Scene&)> prepare;
    int status;
    const char* message;  // in stderr; "" for a success
    // Checks what the target holds afterwards.
    std::function<void(Scene&, const std::string& name, const ToolRun&)> check;
    bool asOtherUser = false;  // run as nobody when the tests run as root (as themselves otherwise)
};

void expectInputCopied(const Scene& scene, const std::string& path) {
    const Audio out = readAudio(path);
    EXPECT_EQ(out.samples, scene.input.samples) << path;
}

TEST(ToolOutputTargets, EachKindOfTargetGetsWhatItShould) {
    const bool root = geteuid() == 0;
    UserCopies nobody(kNobody);
    const TargetCase cases[] = {
        {"existing file, mode and owner kept",
         [](Scene& s) {
             const std::string out = s.dir / "out.wav";
             std::ofstream(out) << "old";
             chmod(out.c_str(), 0600);
             if (geteuid() == 0) {
                 EXPECT_EQ(chown(out.c_str(), kNobody, kNobody), 0);
             }
             return out;
         },
         0, "",
         [root](Scene& s, const std::string& out, const ToolRun&) {
             expectInputCopied(s, out);
             struct stat st {};
             ASSERT_EQ(stat(out.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0600u);
             if (root) {
                 EXPECT_EQ(st.st_uid, kNobody);
             }
         }},
        {"symlink to a file: the link kept, its target replaced",
         [](Scene& s) {
             std::ofstream(s.dir / "real.wav") << "old";
             fs::create_symlink("real.wav", s.dir / "link.wav");
             return s.dir / "link.wav";
         },
         0, "",
         [](Scene& s, const std::string& link, const ToolRun&) {
             EXPECT_TRUE(fs::is_symlink(link));
             expectInputCopied(s, s.dir / "real.wav");
         }},
        {"dangling symlink: its target made",
         [](Scene& s) {
             fs::create_symlink("made.wav", s.dir / "dangling.wav");
             return s.dir / "dangling.wav";
         },
         0, "",
         [](Scene& s, const std::string& link, const ToolRun&) {
             EXPECT_TRUE(fs::is_symlink(link));
             expectInputCopied(s, s.dir / "made.wav");
         }},
        {"250-byte name",
         [](Scene& s) { return s.dir / (std::string(246, 'n') + ".wav"); },
         0, "",
         [](Scene& s, const std::string& out, const ToolRun&) { expectInputCopied(s, out); }},
        {"- is standard output, the report on stderr",
         [](Scene&) { return std::string("-"); },
         0, "",
         [](Scene& s, const std::string&, const ToolRun& run) {
             EXPECT_EQ(decode(s.marks, run.out).samples, s.input.samples);
             EXPECT_NE(run.err.find("Processed"), std::string::npos) << run.err;
         }},
        {"character device written in place",
         [](Scene& s) {
             const std::string dev = s.dir / "null";
             if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return std::string();
             return dev;
         },
         0, "",
         [](Scene&, const std::string& dev, const ToolRun&) {
             struct stat st {};
             ASSERT_EQ(stat(dev.c_str(), &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
         }},
        {"folder, refused before processing",
         [](Scene& s) {
             fs::create_directory(s.dir / "out.wav");
             return s.dir / "out.wav";
         },
         1, "it is a folder", nullptr},
        {"missing folder",
         [](Scene& s) { return (s.dir.path() / "none" / "out.wav").string(); },
         1, "No such file or directory", nullptr},
        {"file the user may not write",
         [](Scene& s) {
             const std::string out = s.dir / "out.wav";
             std::ofstream(out) << "old";
             chmod(out.c_str(), 0444);
             return out;
         },
         1, "Permission denied",
         [](Scene&, const std::string& out, const ToolRun&) { EXPECT_EQ(slurp(out), "old"); }, true},
        {"folder the user may not write",
         [](Scene& s) {
             fs::create_directory(s.dir / "locked");
             chmod((s.dir / "locked").c_str(), 0555);
             return (s.dir.path() / "locked" / "out.wav").string();
         },
         1, "Permission denied", nullptr, true},
        {"another user's file in a sticky folder: writable, but the rename would be refused",
         [](Scene& s) {
             if (geteuid() != 0) return std::string();
             const std::string sticky = s.dir / "sticky";
             fs::create_directory(sticky);
             chmod(sticky.c_str(), 01777);
             const std::string out = sticky + "/out.wav";
             std::ofstream(out) << "old";
             chmod(out.c_str(), 0666);
             return out;
         },
         1, "Operation not permitted (another user's file in a sticky folder)",
         [](Scene&, const std::string& out, const ToolRun&) { EXPECT_EQ(slurp(out), "old"); }, true},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.what);
        const bool asNobody = c.asOtherUser && root;
        if (asNobody && !nobody.unusable().empty()) {
            std::printf("skipped (%s): %s\n", nobody.unusable().c_str(), c.what);
            continue;
        }
        Scene scene;
        const std::string name = c.prepare(scene);
        if (name.empty()) {
            std::printf("skipped (needs root, for mknod or another user's file): %s\n", c.what);
            continue;
        }
        const auto before = listing(scene.dir);
        const ToolRun run = runToolWith(scene.process(name, asNobody ? &nobody : nullptr));
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            EXPECT_TRUE(scene.processed());
        } else {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_FALSE(scene.processed()) << "refused only after processing";
            EXPECT_EQ(listing(scene.dir), before);
        }
        EXPECT_FALSE(hasHiddenTemporary(scene.dir));
        if (c.check) c.check(scene, name, run);
        if (c.asOtherUser) chmod((scene.dir / "locked").c_str(), 0755);
    }
}

TEST(ToolOutputTargets, AFifoIsStreamedToItsReader) {
    Scene scene;
    const std::string fifo = scene.dir / "out.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string received;
    std::thread reader([&] { received = drain(open(fifo.c_str(), O_RDONLY)); });
    const ToolRun run = runToolWith(scene.process(fifo));
    reader.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(decode(scene.marks, received).samples, scene.input.samples);
}

struct Interruption {
    int signal;  // 0: the module crashes
    bool named;  // the temporary file has a name (.zelk-...) while the run lasts
    int status;
};

// A long run over an old out.wav in the scene's folder, ended by the
// signal once the module has begun (or by the module crashing); `env` is
// added to the run's. The status tells how it ended, and the folder is as
// it was: the old file, and no temporary left.
void expectTheFolderAsItWasAfter(const Scene& scene, const Interruption& c, const std::vector<std::string>& env) {
    SCOPED_TRACE(std::string(c.signal != 0 ? strsignal(c.signal) : "crash") +
                 (c.named ? ", named temporary" : ", unnamed temporary"));
    writeAudio(scene.in, noise(48000, 2, 48000));
    std::ofstream(scene.dir / "out.wav") << "old";
    const auto before = listing(scene.dir);
    ToolInvocation how = scene.process(scene.dir / "out.wav");
    how.args.insert(how.args.end(), {"--block", "64"});
    if (c.signal == 0) how.args[2] = ZELK_STAND_IN_CRASH;
    how.env.insert(how.env.end(), env.begin(), env.end());
    const StartedTool tool = startTool(how);
    if (c.signal != 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!scene.processed() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(scene.processed());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The named fallback is there to be cleaned up.
        EXPECT_EQ(hasHiddenTemporary(scene.dir), c.named);
        kill(tool.pid, c.signal);
    }
    drain(tool.stdoutFd);
    const std::string err = drain(tool.stderrFd);
    EXPECT_EQ(waitStatus(tool.pid), c.status) << err;
    EXPECT_TRUE(scene.processed());
    EXPECT_EQ(listing(scene.dir), before);
    EXPECT_EQ(slurp(scene.dir / "out.wav"), "old");
}

// Signals and a crash part-way through a long run, with the unnamed
// temporary file and with the named fallback (which SIGKILL cannot clean).
TEST(ToolOutputTargets, InterruptedRunsLeaveTheFolderAsItWas) {
    const Interruption cases[] = {
        {SIGINT, false, 130}, {SIGTERM, false, 143}, {SIGHUP, false, 129}, {SIGKILL, false, 137},
        {SIGINT, true, 130},  {SIGTERM, true, 143},  {SIGHUP, true, 129},  {0, false, 128 + SIGSEGV},
        {0, true, 128 + SIGSEGV},
        // Every other signal whose default action ends a process.
        {SIGQUIT, true, 131}, {SIGUSR1, true, 138}, {SIGUSR2, false, 140}, {SIGALRM, true, 142},
        {SIGXCPU, true, 152}, {SIGXFSZ, true, 153}, {SIGVTALRM, true, 154}, {SIGRTMIN + 2, true, 128 + SIGRTMIN + 2},
        {SIGPIPE, true, 141},
    };
    for (const Interruption& c : cases) {
        const Scene scene;
        expectTheFolderAsItWasAfter(scene, c, c.named ? std::vector<std::string>{"ZELK_HOST_NO_TMPFILE=1"}
                                                      : std::vector<std::string>{});
    }
}

// A small FAT image mounted through fusefat for as long as it lives, in
// one thread (-s: a threaded mount once hung in a rename) and in the
// foreground, as a child of the test's. It is unmounted at the end
// whatever the test did; should a call on it hang for kLongest, the
// daemon is killed, which fails that call (ENOTCONN) in place of hanging
// the test. unusable() says why there is no mount, "" when there is one.
class FatMount {
public:
    static constexpr auto kLongest = std::chrono::seconds(120);

    FatMount() {
        why_ = mount();
        if (daemon_ > 0) watchdog_ = std::thread([this] { watch(); });
    }
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;
    ~FatMount() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        if (watchdog_.joinable()) watchdog_.join();
        if (daemon_ > 0) unmount();
    }
    const std::string& unusable() const { return why_; }
    fs::path path() const { return dir_.path() / "fat"; }
    // Whether files here may be made without a name (O_TMPFILE).
    bool takesUnnamedFiles() const {
        const int fd = open(path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        close(fd);
        return true;
    }

private:
    static constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

    // A program in PATH or in the system folders (mkfs.vfat is in /usr/sbin).
    static std::string program(const std::string& name) {
        const char* path = std::getenv("PATH");
        const std::string folders = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
        for (std::size_t at = 0; at < folders.size();) {
            const std::size_t end = std::min(folders.find(':', at), folders.size());
            const fs::path candidate = fs::path(folders.substr(at, end - at)) / name;
            if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate.string();
            at = end + 1;
        }
        return "";
    }

    bool mounted() const {
        struct statfs on {};
        return statfs(path().c_str(), &on) == 0 && on.f_type == kFuseMagic;
    }

    std::string mount() {
        if (access("/dev/fuse", R_OK | W_OK) != 0) return std::string("cannot open /dev/fuse: ") + strerror(errno);
        const std::string fusefat = program("fusefat");
        const std::string mkfs = program("mkfs.vfat");
        fusermount_ = program("fusermount");
        if (fusefat.empty()) return "needs fusefat (Debian package fusefat)";
        if (mkfs.empty()) return "needs mkfs.vfat (Debian package dosfstools)";
        if (fusermount_.empty()) return "needs fusermount (Debian package fuse)";
        const fs::path image = dir_.path() / "fat.img";
        std::ofstream(image).close();
        fs::resize_file(image, 8 << 20);
        const ProcessRun made = runProcess({mkfs, image.string()});
        if (made.status != 0) return "mkfs.vfat failed: " + made.err;
        fs::create_directory(path());
        const std::string log = dir_ / "fusefat.log";
        daemon_ = fork();
        if (daemon_ == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execl(fusefat.c_str(), fusefat.c_str(), "-f", "-s", "-o", "rw+", image.c_str(), path().c_str(), nullptr);
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!mounted()) {
            int status = 0;
            if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
                return "fusefat could not mount a FAT image: " + slurp(log);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                unmount();
                return "fusefat did not mount a FAT image within 20 s";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    void watch() {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, kLongest, [this] { return done_; })) {
            ADD_FAILURE() << "the vfat folder was in use for over " << kLongest.count()
                          << " s: fusefat hung, and is stopped";
            kill(daemon_, SIGKILL);
        }
    }

    // Unmounts (detached, should that fail), then waits for the daemon to
    // end, killing it if it does not.
    void unmount() {
        if (runProcess({"timeout", "20", fusermount_, "-u", path().string()}).status != 0) {
            runProcess({fusermount_, "-u", "-z", path().string()});
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(daemon_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) kill(daemon_, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        daemon_ = -1;
    }

    ScratchDir dir_;
    std::string fusermount_;
    std::string why_;
    pid_t daemon_ = -1;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watchdog_;
};

// The same on a real vfat folder, through fusefat, where the temporary file
// is named: every signal that ends the run leaves the folder as it was,
// and a run that ends well puts its output in place.
TEST(ToolOutputTargets, OnVfatTheNamedTemporaryIsCleanedUp) {
    const FatMount fat;
    if (!fat.unusable().empty()) {
        GTEST_SKIP() << "no vfat folder through FUSE (" << fat.unusable()
                     << "); the named temporary is still tested where ZELK_HOST_NO_TMPFILE=1 forces it";
    }
    // A FUSE that passes O_TMPFILE on would let the tool keep its unnamed
    // file even on vfat; the switch then makes it take the named path,
    // which is what this test is for.
    const std::vector<std::string> env =
        fat.takesUnnamedFiles() ? std::vector<std::string>{"ZELK_HOST_NO_TMPFILE=1"} : std::vector<std::string>{};
    {
        // Raw samples, written in order from start to end: fusefat 0.1a
        // loses a write over bytes already in a file's last, part-filled
        // cluster, which a WAV header written twice at the start is.
        const Scene scene(fat.path());
        const std::string reference = scene.marks / "reference.raw";
        ASSERT_EQ(runToolWith(scene.process(reference)).status, 0);
        std::ofstream(scene.dir / "out.raw") << "old";
        for (const std::string out : {"out.raw", "new.raw"}) {
            SCOPED_TRACE(out);
            ToolInvocation how = scene.process(scene.dir / out);
            how.env.insert(how.env.end(), env.begin(), env.end());
            const ToolRun run = runToolWith(how);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(slurp(scene.dir / out), slurp(reference));
        }
        EXPECT_EQ(listing(scene.dir), (std::vector<std::string>{"new.raw", "out.raw"}));
    }
    const Interruption cases[] = {
        {SIGINT, true, 130},  {SIGTERM, true, 143}, {SIGHUP, true, 129},  {SIGQUIT, true, 131},
        {SIGUSR1, true, 138}, {SIGALRM, true, 142}, {SIGXCPU, true, 152}, {SIGXFSZ, true, 153},
    };
    for (const Interruption& c : cases) {
        const Scene scene(fat.path());
        expectTheFolderAsItWasAfter(scene, c, env);
    }
}

// On a terminal the progress line is drawn, and SIGINT clears it.
TEST(ToolOutputTargets, InterruptClearsTheProgressLine) {
    Scene scene;
    writeAudio(scene.in, noise(48000, 1, 48000));
    ToolInvocation how = scene.process(scene.dir / "out.wav");
    how.args.insert(how.args.end(), {"--block", "64"});
    std::vector<std::string> argv{ZELK_HOST_TOOL};
    argv.insert(argv.end(), how.args.begin(), how.args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find("processing:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;
        screen.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_NE(screen.find("processing:"), std::string::npos) << screen;
    kill(pid, SIGINT);
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<std::size_t>(n));
    close(terminal);
    EXPECT_EQ(waitStatus(pid), 130);
    const std::string cleared = "\r" + std::string(60, ' ') + "\r";
    ASSERT_GE(screen.size(), cleared.size());
    EXPECT_EQ(screen.substr(screen.size() - cleared.size()), cleared) << screen;
}

// Several outputs of response: checked together before any is written.
TEST(ToolOutputTargets, ResponseOutputsAreAllOrNone) {
    ScratchDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const std::string csv = dir / "a.csv";
    // Another user's file in a sticky folder, which a rename may not replace.
    ScratchDir sticky;
    const std::string stickyFile = sticky / "b.svg";
    std::ofstream(stickyFile) << "old svg";
    chmod(stickyFile.c_str(), 0666);
    chmod(sticky.path().c_str(), 01777);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
        bool asOtherUser = false;  // only when the tests run as root
    };
    const Case cases[] = {
        {{"--csv", csv, "--png", (dir.path() / "." / "a.csv").string()}, 2, "are the same file"},
        {{"--csv", csv, "--svg", (dir.path() / "none" / "a.svg").string()}, 1, "No such file or directory"},
        {{"--csv", csv, "--svg", dir / "a.svg", "--json", "--png", "-"}, 2, "standard output"},
        {{"--csv", csv, "--svg", stickyFile}, 1, "another user's file in a sticky folder", true},
    };
    UserCopies nobody(kNobody);
    for (const Case& c : cases) {
        ToolInvocation how;
        if (c.asOtherUser) {
            if (!nobody.unusable().empty()) {
                std::printf("skipped (%s): %s\n", nobody.unusable().c_str(), c.message);
                continue;
            }
            how.tool = nobody.tool();
            how.user = nobody.user();
        }
        how.args = {"response"};
        how.args.insert(how.args.end(), c.args.begin(), c.args.end());
        const ToolRun run = runToolWith(how);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(dir.entries().empty()) << c.message;
    }
    EXPECT_EQ(slurp(stickyFile), "old svg");
    // Two names of one existing file: a hard link.
    std::ofstream(dir / "old.csv") << "old";
    fs::create_hard_link(dir / "old.csv", dir / "other-name.svg");
    const ToolRun linked = runTool({"response", "--csv", dir / "old.csv", "--svg", dir / "other-name.svg"});
    EXPECT_EQ(linked.status, 2) << linked.err;
    EXPECT_NE(linked.err.find("are the same file"), std::string::npos) << linked.err;
    EXPECT_EQ(slurp(dir / "old.csv"), "old");
    // "-" is standard output; the summary moves to stderr.
    const ToolRun piped = runTool({"response", "--csv", "-"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out.starts_with("frequency_hz,")) << piped.out.substr(0, 80);
    EXPECT_NE(piped.err.find("Response of"), std::string::npos) << piped.err;
    EXPECT_NE(piped.err.find("Wrote standard output\n"), std::string::npos) << piped.err;
    // A file in place of a character device is never made.
    const std::string dev = dir / "null";
    if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        const ToolRun run = runTool({"response", "--csv", dev, "--svg", dir / "a.svg"});
        EXPECT_EQ(run.status, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(stat(dev.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_TRUE(fs::exists(dir / "a.svg"));
    }
}

// A rename that fails while the outputs are put in place undoes those
// already made: the preloaded shim fails the one onto b.svg, the last, so
// the replaced a.csv is put back and the new c.png removed. So too on a
// filesystem without RENAME_EXCHANGE, hard links or O_TMPFILE (vfat, as the
// shim plays it), and when a target has become a folder by then.
TEST(ToolOutputTargets, AFailedRenameRestoresTheOutputsBeforeIt) {
    struct Case {
        const char* what;
        std::vector<std::string> env;  // with b.svg's path appended to the last
        const char* message;
    };
    const Case cases[] = {
        {"a failed rename", {"ZELK_CALL_FAIL="}, "Input/output error"},
        {"a failed rename, no exchange or links",
         {"ZELK_CALL_NO_EXCHANGE=1", "ZELK_CALL_NO_LINK=1", "ZELK_HOST_NO_TMPFILE=1", "ZELK_CALL_FAIL="},
         "Input/output error"},
        {"a target turned folder", {"ZELK_CALL_FOLDER="}, "it has become a folder while the output was made"},
        {"a target turned folder, no exchange or links",
         {"ZELK_CALL_NO_EXCHANGE=1", "ZELK_CALL_NO_LINK=1", "ZELK_HOST_NO_TMPFILE=1", "ZELK_CALL_FOLDER="},
         "it has become a folder while the output was made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ScratchDir logDir;
        const std::string csv = dir / "a.csv";
        const std::string png = dir / "c.png";
        const std::string svg = dir / "b.svg";
        std::ofstream(csv) << "old csv";
        std::ofstream(svg) << "old svg";
        ToolInvocation how;
        how.args = {"response", "--csv", csv, "--png", png, "--svg", svg};
        how.env = c.env;
        how.env.back() += svg;
        const bool folder = how.env.back().starts_with("ZELK_CALL_FOLDER=");
        const Recorded recorded = runRecorded(how, logDir);
        const ToolRun& run = recorded.run;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("cannot write " + svg + ": " + c.message), std::string::npos) << run.err;
        EXPECT_EQ(slurp(csv), "old csv");
        if (folder) {
            EXPECT_TRUE(fs::is_directory(svg));
        } else {
            EXPECT_EQ(slurp(svg), "old svg");
        }
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"a.csv", "b.svg"}));
        // The failure came after the others were in place, so this was a rollback.
        const auto& calls = recorded.calls;
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const Call& call) {
            return (call.name == "linkat" || call.name == "rename") && !call.failed() && !call.args.empty() &&
                   call.args.back() == png;
        })) << describe(calls);
    }
}

// A write to standard output that fails is an error, as in coreutils.
TEST(ToolOutputTargets, AFullStandardOutputIsAnError) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info"}, {"info", "--json"}, {"response", "--json"}}) {
        ToolInvocation how;
        how.args = args;
        how.stdoutFile = "/dev/full";
        const ToolRun run = runToolWith(how);
        EXPECT_EQ(run.status, 1) << args.back();
        EXPECT_NE(run.err.find("cannot write standard output: No space left on device"), std::string::npos)
            << run.err;
    }
}

}  // namespace
}  // namespace zelk::test
