// Running the built zelk-host as a user does, in a scratch folder, and
// reading and writing the small audio files the tests use.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace zelk::test {

using ToolRun = ProcessRun;

// Runs zelk-host with `args`, stdin from /dev/null; `pathVariable`, when
// given, replaces PATH in its environment.
inline ToolRun runTool(const std::vector<std::string>& args, const std::string* pathVariable = nullptr) {
    std::vector<std::string> argv{ZELK_HOST_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    if (pathVariable == nullptr) return runProcess(argv);
    return runProcess(argv, {"PATH=" + *pathVariable});
}

// Takes on `user` as its user and group, with no supplementary groups;
// for a child process of a test that runs as root.
inline bool becomeUser(uid_t user) {
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(user)) == 0 && setuid(user) == 0;
}

// Copies of the programs and modules a run as another user needs, in a
// scratch folder that user can reach. The build tree itself may sit where
// no other user may enter (a clone in a 0700 home), so a test never runs
// anything from it as another user. The copies are made only when the
// tests run as root; `unusable()` then says why the run cannot go ahead
// (the user cannot reach the scratch folder, or run the copied tool from
// it), "" when it can.
class UserCopies {
public:
    explicit UserCopies(uid_t user) : user_(user) {
        if (geteuid() != 0) {
            why_ = "needs root, to run as another user";
            return;
        }
        std::filesystem::permissions(dir_.path(), kOpen);
        const std::string where = dir_.path().parent_path().string();
        if (!as(user_, [&] { return access(dir_.path().c_str(), X_OK) == 0; })) {
            why_ = "uid " + std::to_string(user) + " cannot reach the temporary folder " + where +
                   " (set TMPDIR to a folder it can reach)";
        } else if (!as(user_, [&, tool = tool()] {
                       const int null = open("/dev/null", O_WRONLY);
                       dup2(null, 1);
                       dup2(null, 2);
                       execl(tool.c_str(), tool.c_str(), "--version", nullptr);
                       return false;
                   })) {
            why_ = "uid " + std::to_string(user) + " cannot run a program from the temporary folder " +
                   where + " (mounted noexec? set TMPDIR to another)";
        }
    }
    // The copy of `file`, made on first use, executable and readable by
    // all; files copied together keep their names, side by side (a tool
    // and the module it finds beside itself).
    std::string operator()(const std::string& file) {
        namespace fs = std::filesystem;
        const fs::path copy = dir_.path() / fs::path(file).filename();
        if (!fs::exists(copy)) {
            fs::copy_file(file, copy);
            fs::permissions(copy, kOpen);
        }
        return copy.string();
    }
    // The tool and the default module beside it.
    std::string tool() {
        const std::filesystem::path beside =
            std::filesystem::path(ZELK_HOST_TOOL).parent_path() / "dsp_lowpass_simple64.so";
        if (std::filesystem::exists(beside)) (*this)(beside.string());
        return (*this)(ZELK_HOST_TOOL);
    }
    const std::string& unusable() const { return why_; }
    uid_t user() const { return user_; }

private:
    static constexpr std::filesystem::perms kOpen =
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
        std::filesystem::perms::others_read | std::filesystem::perms::others_exec;

    // Whether `body` succeeds (returns true, or execs a program that exits
    // 0) in a child process that has become `user`.
    template <typename Body>
    static bool as(uid_t user, Body body) {
        const pid_t pid = fork();
        if (pid == 0) _exit(becomeUser(user) && body() ? 0 : 1);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    uid_t user_;
    ScratchDir dir_;
    std::string why_;
};

// A run with more control: extra environment, standard input fed from a
// pipe, standard output onto a given file (else read through a pipe),
// another user.
struct ToolInvocation {
    std::string tool = ZELK_HOST_TOOL;  // what is run: the built tool, or a copy
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=VALUE added to the environment
    const std::string* stdinData = nullptr;  // fed through a pipe
    std::string stdinFile;                   // else opened for reading (else /dev/null)
    std::string stdoutFile;                  // opened for writing, in place of a capture
    int stdoutFlags = O_WRONLY;              // how stdoutFile is opened (O_APPEND, ...)
    bool stdoutAtEnd = false;                // stdoutFile's offset at its end, as `{ a; b; } > f` leaves it
    bool stdinIsStdout = false;              // standard input is stdoutFile's descriptor too (`<>f >&0`)
    uid_t user = 0;                          // when not 0 (and running as root): the user it runs as, which must reach `tool`
    std::vector<int> closed;                 // standard descriptors closed at start (0, 1, 2)
    std::vector<int> ignored;                // signals the tool starts with ignored (nohup)
};

struct StartedTool {
    pid_t pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};

inline StartedTool startTool(const ToolInvocation& how) {
    std::vector<std::string> argv{how.tool};
    argv.insert(argv.end(), how.args.begin(), how.args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), how.env.begin(), how.env.end());
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if ((how.stdinData != nullptr && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int input = how.stdinData != nullptr ? in[0]
                          : open(how.stdinFile.empty() ? "/dev/null" : how.stdinFile.c_str(), O_RDONLY);
        const int output = how.stdoutFile.empty() ? out[1] : open(how.stdoutFile.c_str(), how.stdoutFlags);
        if (how.stdoutAtEnd) lseek(output, 0, SEEK_END);
        dup2(how.stdinIsStdout ? output : input, 0);
        dup2(output, 1);
        dup2(err[1], 2);
        for (const int fd : how.closed) close(fd);
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever the test does (PipeWritesFail)
        for (const int sig : how.ignored) signal(sig, SIG_IGN);
        if (how.user != 0 && geteuid() == 0 && !becomeUser(how.user)) _exit(126);
        execve(cargs[0], cargs.data(), cenv.data());
        _exit(127);
    }
    StartedTool started;
    started.pid = pid;
    if (how.stdinData != nullptr) {
        close(in[0]);
        started.stdinFd = in[1];
    }
    close(out[1]);
    close(err[1]);
    started.stdoutFd = out[0];
    started.stderrFd = err[0];
    return started;
}

// While it lives, a write by the test into a pipe whose reader has gone
// fails (EPIPE) in place of killing the test: a tool that stops early is a
// failed expectation, with its message.
class PipeWritesFail {
public:
    PipeWritesFail() : previous_(signal(SIGPIPE, SIG_IGN)) {}
    PipeWritesFail(const PipeWritesFail&) = delete;
    PipeWritesFail& operator=(const PipeWritesFail&) = delete;
    ~PipeWritesFail() { signal(SIGPIPE, previous_); }

private:
    sighandler_t previous_;
};

inline std::string drain(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// The exit status, or 128 + the signal that ended it (as a shell shows it).
inline int waitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs to the end; stdout and stderr are read through pipes at once, so
// neither can fill up. `status` is 128 + signal when a signal ended it.
inline ToolRun runToolWith(const ToolInvocation& how) {
    StartedTool started = startTool(how);
    std::thread feeder;
    if (started.stdinFd >= 0) {
        feeder = std::thread([&] {
            const std::string& data = *how.stdinData;
            for (std::size_t done = 0; done < data.size();) {
                const ssize_t n = write(started.stdinFd, data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            close(started.stdinFd);
        });
    }
    ToolRun run;
    std::thread errors([&] { run.err = drain(started.stderrFd); });
    run.out = drain(started.stdoutFd);
    errors.join();
    if (feeder.joinable()) feeder.join();
    run.status = waitStatus(started.pid);
    return run;
}

// `zelk-host process INPUT REST...` on the file `path`, or with INPUT "-"
// and the file's `bytes` through a pipe as standard input.
inline ToolRun processFileOrPipe(bool piped, const std::string& path, const std::string& bytes,
                                 const std::vector<std::string>& rest) {
    ToolInvocation how;
    how.args = {"process", piped ? "-" : path};
    how.args.insert(how.args.end(), rest.begin(), rest.end());
    if (piped) how.stdinData = &bytes;
    return runToolWith(how);
}

struct Audio {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

inline void writeAudio(const std::string& path, const Audio& audio,
                       int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    // Float files keep samples beyond full scale as they are.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    sf_writef_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.frames()));
    sf_close(file);
}

inline Audio readAudio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path);
    Audio audio{info.samplerate, info.channels, info.format,
                std::vector<float>(static_cast<std::size_t>(info.frames * info.channels))};
    sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    return audio;
}

// Reproducible white noise in [-0.5, 0.5].
inline Audio noise(int rate, int channels, std::size_t frames, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    Audio audio{rate, channels, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                std::vector<float>(frames * static_cast<std::size_t>(channels))};
    for (float& s : audio.samples) s = uniform(random);
    return audio;
}

}  // namespace zelk::test
