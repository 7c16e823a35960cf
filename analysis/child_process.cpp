#include "analysis/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "analysis/errors.h"

extern char** environ;

namespace zelk::analysis {
namespace {

// A pipe whose ends close themselves.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end) {
        if (fd[end] >= 0) close(fd[end]);
        fd[end] = -1;
    }
};

// Ignores SIGPIPE while alive, so a child that exits early is an error
// rather than the end of the tool.
struct IgnoreSigpipe {
    struct sigaction previous {};
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
};

}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, const std::string& input) {
    Pipe stdinPipe;
    Pipe stdoutPipe;
    Pipe stderrPipe;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinPipe.fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdoutPipe.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderrPipe.fd[1], STDERR_FILENO);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The child gets a process group of its own, so that a SIGINT or SIGTERM
    // to the tool's group (Ctrl-C, a job runner) that the tool ignores or
    // handles is not caught by the child as a failure; and no signal the
    // tool holds back at that moment stays blocked in it. Signals the tool
    // ignores stay ignored, those it catches are at their default, as
    // exec leaves them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned == ENOENT) throw ProgramNotFound(argv[0] + " is not installed");
    if (spawned != 0) {
        throw Error("cannot run " + argv[0] + ": " + std::strerror(spawned));
    }
    stdinPipe.closeEnd(0);
    stdoutPipe.closeEnd(1);
    stderrPipe.closeEnd(1);
    fcntl(stdinPipe.fd[1], F_SETFL, O_NONBLOCK);

    const IgnoreSigpipe ignoreSigpipe;
    ChildResult result;
    std::size_t written = 0;
    if (input.empty()) stdinPipe.closeEnd(1);
    std::array<char, 65536> buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
    while (stdinPipe.fd[1] >= 0 || stdoutPipe.fd[0] >= 0 || stderrPipe.fd[0] >= 0) {
        std::array<pollfd, 3> fds{{{stdinPipe.fd[1], POLLOUT, 0},
                                   {stdoutPipe.fd[0], POLLIN, 0},
                                   {stderrPipe.fd[0], POLLIN, 0}}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = left.count() > 0 ? poll(fds.data(), fds.size(), static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            // Hung: stopped, with anything it started in its group.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            throw Error(argv[0] + " did not finish within " + std::to_string(kChildSeconds) + " s and was stopped");
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = write(stdinPipe.fd[1], input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                stdinPipe.closeEnd(1);
            }
        }
        for (std::size_t i = 1; i < 3; ++i) {
            if (fds[i].revents == 0) continue;
            Pipe& from = i == 1 ? stdoutPipe : stderrPipe;
            const ssize_t n = read(from.fd[0], buffer.data(), buffer.size());
            if (n > 0) {
                (i == 1 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                from.closeEnd(0);
            }
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Error("cannot wait for " + argv[0] + ": " + std::strerror(errno));
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

}  // namespace zelk::analysis
