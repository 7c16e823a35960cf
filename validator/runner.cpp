#include "validator/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace zelk::validate {
namespace {

// The running check's process group (0 when none runs) and the pipe the
// signal handler writes the signal's number to.
std::atomic<pid_t> gGroup{0};
int gSignalPipe[2] = {-1, -1};
// Children this process had before it ran any check (a shell may hand
// some over through exec): they are not the checks' to stop.
std::set<pid_t> gForeignChildren;

// How each check's process is kept: the namespaces unshare() makes for it
// (0 when the kernel refuses them and only the process group and the
// reaper keep it), and the words the report uses for that.
struct Isolation {
    int flags = 0;
    std::string words;
};
Isolation gIsolation;
bool gIsolationChosen = false;

// In the check's process, pid 1 of its namespace: where it tells its
// keeper which signal ended it (see dieAsSignalled).
int gSignalledPipe = -1;

void onSignal(int sig) {
    const int saved = errno;
    // Kill the check's group at once, whatever the main thread is doing;
    // the runner then reaps it and everything else it left.
    if (const pid_t group = gGroup.load(); group > 0) ::kill(-group, SIGKILL);
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

// The signal that asked this process to stop, or 0.
int pendingSignal() {
    unsigned char byte = 0;
    if (gSignalPipe[0] >= 0 && ::read(gSignalPipe[0], &byte, 1) == 1) return byte;
    return 0;
}

// The processes whose parent is this one, from the process table.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (name) state ppid ...": the name may hold anything but the
        // last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == self && gForeignChildren.count(static_cast<pid_t>(pid)) == 0) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return found;
}

// Kills and reaps every process the check left: its group, then whatever
// was reparented to this process (which is their reaper), until none is
// left. Each reaped process hands its own children to this one, so the
// loop goes on until a scan finds nothing. Returns the processes that
// would not go within the bound.
std::vector<pid_t> stopDescendants(pid_t group) {
    ::kill(-group, SIGKILL);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::vector<pid_t> left = children();
        if (left.empty()) return left;
        for (const pid_t pid : left) {
            ::kill(pid, SIGKILL);
            // It may have made a group of its own.
            ::kill(-pid, SIGKILL);
        }
        bool reaped = false;
        for (const pid_t pid : left) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        }
        if (std::chrono::steady_clock::now() > bound) return left;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Ends this process by `sig` with its default action, whatever handler or
// mask it had; 128 + sig should the signal not end it.
[[noreturn]] void raiseDefault(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}

// Ends this process by `sig`, after the running check's processes.
[[noreturn]] void dieBy(int sig, pid_t group) {
    if (group > 0) stopDescendants(group);
    std::fflush(nullptr);
    raiseDefault(sig);
}

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

Outcome runHere(const Check& check, const std::filesystem::path& path, std::uint64_t seed) {
    try {
        Context context(path, seed);
        check.run(context);
        return {true, ""};
    } catch (const std::exception& e) {
        return {false, e.what()};
    } catch (...) {
        return {false, "an unknown exception escaped"};
    }
}

// A reason as one line: its newlines (a module's text may hold some) as
// "\n" and its backslashes doubled, so the other side reads it back exact.
std::string oneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        if (c == '\\') line += "\\\\";
        else if (c == '\n') line += "\\n";
        else line += c;
    }
    return line;
}

std::string fromOneLine(const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            text += line[i] == 'n' ? '\n' : line[i];
        } else {
            text += line[i];
        }
    }
    return text;
}

// The child's side: run the check, report "PASS" or "FAIL reason", one
// line, on the pipe, and leave through exit() so a sanitizer can still
// fail the run.
[[noreturn]] void runChild(const Check& check, const std::filesystem::path& path,
                           std::uint64_t seed, int fd) {
    const Outcome outcome = runHere(check, path, seed);
    const std::string result = outcome.passed ? "PASS" : "FAIL " + oneLine(outcome.reason);
    writeAll(fd, result + "\n");
    ::close(fd);
    std::fflush(nullptr);
    std::exit(0);
}

// Reads what is in the pipe now, without waiting; false at its end.
bool drain(int fd, std::string& into) {
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return "crashed with signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    return "exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// Puts this process's next child in a new PID namespace (and, with
// CLONE_NEWUSER, a user namespace in which this process's user and group
// ids map to themselves, so files and ids read as before). The kernel
// refuses a user namespace to a process of more than one thread, as a fork
// of the validator is in the tsan build (the sanitizer's own thread).
bool unshareNamespaces(int flags, std::string& why) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(flags) != 0) {
        why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    if ((flags & CLONE_NEWUSER) != 0) {
        const std::string user = std::to_string(uid) + " " + std::to_string(uid) + " 1";
        const std::string group = std::to_string(gid) + " " + std::to_string(gid) + " 1";
        if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", user) ||
            !writeFile("/proc/self/gid_map", group)) {
            why = std::string("cannot map the user into its namespace: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Whether a child can be made pid 1 of a namespace with `flags`: tried in
// a child, whose namespaces go with it. Empty when it can, else why not.
std::string tryNamespaces(int flags) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string why;
        if (unshareNamespaces(flags, why)) {
            const pid_t first = ::fork();
            if (first == 0) std::_Exit(::getpid() == 1 ? 0 : 1);
            int status = 0;
            while (first > 0 && ::waitpid(first, &status, 0) < 0 && errno == EINTR) {
            }
            if (first < 0) why = std::string("fork in the namespace: ") + std::strerror(errno);
            else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) why = "the child is not pid 1 of its namespace";
        }
        [[maybe_unused]] const ssize_t n = ::write(fds[1], why.data(), why.size());
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::string why;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        why.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (why.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) why = "the trial " + describeStatus(status);
    return why;
}

// A PID namespace where the kernel allows one: as root by itself, as
// another user together with a user namespace (where unprivileged user
// namespaces are enabled). ZELK_VALIDATE_PID_NAMESPACE=off chooses the
// process group alone, as where both are refused.
Isolation chooseIsolation() {
    const char* setting = std::getenv("ZELK_VALIDATE_PID_NAMESPACE");
    std::string why;
    if (setting != nullptr && std::strcmp(setting, "off") == 0) {
        why = "turned off by ZELK_VALIDATE_PID_NAMESPACE=off";
    } else {
        why = tryNamespaces(CLONE_NEWPID);
        if (why.empty()) return {CLONE_NEWPID, "a PID namespace of its own"};
        const std::string user = tryNamespaces(CLONE_NEWUSER | CLONE_NEWPID);
        if (user.empty()) return {CLONE_NEWUSER | CLONE_NEWPID, "a PID and user namespace of its own"};
        why += "; with a user namespace, " + user;
    }
    return {0, "a process group of its own (no PID namespace: " + why +
                   "), so what it starts may outlive a SIGKILL to the validator"};
}

// The signals that end a process by default and that a program may send
// itself or be sent (abort(), kill()): pid 1 of a namespace ignores those
// it has no handler for, so the check's process handles them as an
// ordinary process would and ends (see dieAsSignalled). Faults the kernel
// raises (a bad address, say) end pid 1 anyway.
void dieAsSignalled(int sig) {
    if (::getpid() != 1) {
        // A process the check started, which inherited the handler: it
        // ends by the signal itself once the handler returns.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(gSignalledPipe, &byte, 1);
    ::_exit(128 + sig);
}

void endOnSignalsAsUsual() {
    struct sigaction action {};
    action.sa_handler = dieAsSignalled;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD || sig == SIGCONT || sig == SIGURG ||
            sig == SIGWINCH || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU ||
            (sig > SIGSYS && sig < SIGRTMIN)) {
            continue;
        }
        // A sanitizer's handler (for faults, say) stays: it reports first.
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0) {
            continue;
        }
        ::sigaction(sig, &action, nullptr);
    }
}

// Ends this process as `status` says its child ended: by the same exit
// status or the same signal (without a core file: the child made one if
// it was to).
[[noreturn]] void endAs(int status, int signalled) {
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : signalled;
    if (sig == 0) std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    raiseDefault(sig);
}

// The keeper: the validator's child, which puts the check's process in
// namespaces of its own as their pid 1 and ends as it ends. When pid 1
// dies, for whatever reason, the kernel kills every process of its
// namespace; the keeper dies with the validator (its death signal), and
// the check's process dies with the keeper (its own).
[[noreturn]] void runKeeper(const Check& check, const std::filesystem::path& path, std::uint64_t seed,
                            int fd, const std::string& refused) {
    if (!refused.empty()) {
        writeAll(fd, "FAIL cannot make the check's PID namespace: " + refused + "\n");
        std::_Exit(0);
    }
    // The check's process sees the end of `alive` once the keeper is gone;
    // it tells the keeper the signal that ends it through `signalled`.
    int alive[2];
    int signalled[2];
    if (::pipe2(alive, O_CLOEXEC) != 0 || ::pipe2(signalled, O_CLOEXEC | O_NONBLOCK) != 0) {
        writeAll(fd, std::string("FAIL cannot create a pipe: ") + std::strerror(errno) + "\n");
        std::_Exit(0);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        writeAll(fd, std::string("FAIL cannot fork into the PID namespace: ") + std::strerror(errno) + "\n");
        std::_Exit(0);
    }
    if (pid == 0) {
        ::close(alive[1]);
        ::close(signalled[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // Its parent is out of its namespace (getppid() gives 0), so the
        // pipe says whether the keeper died before the death signal was set.
        pollfd p{alive[0], POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) std::_Exit(1);
        ::close(alive[0]);
        gSignalledPipe = signalled[1];
        endOnSignalsAsUsual();
        runChild(check, path, checkSeed(seed, check.name), fd);
    }
    ::close(fd);
    ::close(alive[0]);
    ::close(signalled[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unsigned char sig = 0;
    if (::read(signalled[0], &sig, 1) != 1) sig = 0;
    endAs(status, sig);
}

}  // namespace

const char* isolation() {
    if (!gIsolationChosen) {
        gIsolation = chooseIsolation();
        gIsolationChosen = true;
    }
    return gIsolation.words.c_str();
}

void prepareRunner() {
    isolation();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (const pid_t pid : children()) gForeignChildren.insert(pid);
    if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        gSignalPipe[0] = gSignalPipe[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

std::uint64_t checkSeed(std::uint64_t runSeed, const std::string& name) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the name
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    std::uint64_t z = runSeed ^ h;  // then one splitmix64 step
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

Outcome runInProcess(const Check& check, const std::filesystem::path& path, std::uint64_t seed) {
    return runHere(check, path, checkSeed(seed, check.name));
}

Outcome runIsolated(const Check& check, const std::filesystem::path& path, std::uint64_t seed,
                    double timeoutSeconds) {
    if (const int sig = pendingSignal()) dieBy(sig, 0);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {false, std::string("cannot create a pipe: ") + std::strerror(errno)};
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {false, std::string("cannot fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // The namespaces first: a change of credentials would clear the
        // death signal.
        std::string refused;
        if (gIsolation.flags != 0) unshareNamespaces(gIsolation.flags, refused);
        // Dies with the validator, even by SIGKILL.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != parent) std::_Exit(1);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        ::close(gSignalPipe[0]);
        ::close(gSignalPipe[1]);
        ::close(fds[0]);
        if (gIsolation.flags != 0) runKeeper(check, path, seed, fds[1], refused);
        runChild(check, path, checkSeed(seed, check.name), fds[1]);
    }
    ::close(fds[1]);
    // Both sides set the group, so it exists before either goes on.
    ::setpgid(pid, pid);
    gGroup.store(pid);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // A descriptor that becomes readable when the child exits; without
    // one (an old kernel), the child is polled for.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    std::string report;
    bool timedOut = false;
    int status = 0;
    int reportFd = fds[0];
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p[3] = {{reportFd, POLLIN, 0}, {pidfd, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
        long wait = left.count();
        if (pidfd < 0) wait = std::min(wait, 10L);
        const int ready = ::poll(p, 3, static_cast<int>(std::min(wait, 1000L * 3600)));
        if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const int sig = pendingSignal()) {
            gGroup.store(0);
            dieBy(sig, pid);
        }
        if (reportFd >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // At the end of the pipe, only the child's exit is left to wait for.
            if (!drain(reportFd, report)) reportFd = -1;
        }
    }
    // The child has exited or is past its time: everything it wrote is in
    // the pipe, whoever else still holds the pipe's other end.
    drain(fds[0], report);
    ::close(fds[0]);
    if (pidfd >= 0) ::close(pidfd);
    if (timedOut) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const std::vector<pid_t> stuck = stopDescendants(pid);
    gGroup.store(0);
    if (const int sig = pendingSignal()) dieBy(sig, 0);

    if (!stuck.empty()) {
        return {false, "left process " + std::to_string(stuck.front()) + " that would not stop"};
    }
    if (timedOut) {
        char text[96];
        std::snprintf(text, sizeof text, "timed out after %g s", timeoutSeconds);
        return {false, text};
    }
    const bool complete = !report.empty() && report.back() == '\n';
    if (complete) report.pop_back();
    report = fromOneLine(report);
    if (WIFSIGNALED(status)) {
        return {false, describeStatus(status) + (report.empty() ? "" : " after reporting: " + report)};
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (complete && report.rfind("FAIL ", 0) == 0) return {false, report.substr(5)};
    if (complete && report == "PASS" && code == 0) return {true, ""};
    if (complete && report == "PASS") {
        return {false, "passed, but the process exited with status " + std::to_string(code) +
                           " (see the sanitizer report above)"};
    }
    return {false, describeStatus(status) + " without a result"};
}

}  // namespace zelk::validate
