#include "validator/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/mman.h>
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
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "validator/exit_guard.h"
#include "validator/realtime_guard.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELK_SANITIZED_BUILD 1
#else
#define ZELK_SANITIZED_BUILD 0
#endif

namespace zelk::validate {
namespace {

using Clock = std::chrono::steady_clock;

// The most checks that run at once.
constexpr unsigned kMaxJobs = 256;
// The most of a check's standard output and error passed on to the
// validator's standard error; the rest is read and dropped.
constexpr std::size_t kOutputCap = std::size_t{1} << 20;
// The most processes and threads of the user's a check's process may
// have, where a user namespace of its own counts them (a guard against a
// fork bomb; the checks' own threads are far fewer).
constexpr rlim_t kMaxProcesses = 1024;

// The running checks' process groups (0 for a free slot) and the pipe the
// signal handler writes the signal's number to.
std::atomic<pid_t> gGroups[kMaxJobs];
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

// What the check's process tells its runner besides its report, in a page
// both share: the largest allocation refused at the memory limit.
struct SharedNote {
    std::atomic<std::uint64_t> refusedAllocation;
};
SharedNote* gNote = nullptr;  // in the check's process
// In the check's process, a module whose threads still run when the check
// ends, never unloaded.
std::shared_ptr<host::Module>* volatile gKeptLoaded = nullptr;

void onSignal(int sig) {
    const int saved = errno;
    // Kill the checks' groups at once, whatever the main thread is doing;
    // the runner then reaps them and everything else they left.
    for (std::atomic<pid_t>& slot : gGroups) {
        if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
    }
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

// The processes whose parent is this one, from the process table, but for
// those in `keep`.
std::vector<pid_t> children(const std::set<pid_t>& keep) {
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
        const auto child = static_cast<pid_t>(pid);
        if (ppid == self && gForeignChildren.count(child) == 0 && keep.count(child) == 0) {
            found.push_back(child);
        }
    }
    ::closedir(proc);
    return found;
}

// Kills and reaps every process a check left: its group, then whatever
// was reparented to this process (which is their reaper), until none is
// left, but for the processes of checks still running (`keep`). Each
// reaped process hands its own children to this one, so the loop goes on
// until a scan finds nothing. Returns the processes that would not go
// within the bound.
std::vector<pid_t> stopDescendants(pid_t group, const std::set<pid_t>& keep) {
    ::kill(-group, SIGKILL);
    const auto bound = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::vector<pid_t> left = children(keep);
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
        if (Clock::now() > bound) return left;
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

// The threads of this process, from the process table.
int threadCount() {
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

Outcome runHere(const Check& check, const std::filesystem::path& path, std::uint64_t seed) {
    // Threads of this process before the check (a sanitizer's own, say),
    // so that those the module starts can be told. ThreadSanitizer starts
    // its own with the first thread a program starts: one is started and
    // joined first.
    std::thread([] {}).join();
    const int before = threadCount();
    Outcome outcome;
    exits::watch(std::filesystem::absolute(path).string());
    try {
        Context context(path, seed);
        try {
            check.run(context);
            outcome.passed = true;
        } catch (const std::bad_alloc&) {
            outcome.reason = "ran out of memory (an allocation failed)";
        }
        // Code of the module's that would run at its unloading, at exit
        // or at a thread's end, out of any callback.
        if (const std::string registered = exits::registrations(); outcome.passed && !registered.empty()) {
            outcome.passed = false;
            outcome.reason = "the module registered code to run at exit, at its unloading or at a thread's end: " +
                             registered;
        }
        if (const int started = threadCount() - before; started > 0) {
            outcome.warnings.push_back(
                "the module started " + std::to_string(started) + " thread" + (started == 1 ? "" : "s") +
                " that still run" + (started == 1 ? "s" : "") +
                " after the check: the host cannot stop them, and work handed to them is out of the "
                "block callback's sight");
            // Unloading code that runs would crash: the module stays
            // loaded until the process ends.
            if (auto module = context.loaded()) gKeptLoaded = new std::shared_ptr<host::Module>(std::move(module));
        }
    } catch (const std::exception& e) {
        outcome.reason = e.what();
    } catch (...) {
        outcome.reason = "an unknown exception escaped";
    }
    return outcome;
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

void noteRefusedAllocation(std::size_t size) noexcept {
    if (gNote == nullptr) return;
    std::uint64_t seen = gNote->refusedAllocation.load(std::memory_order_relaxed);
    while (size > seen && !gNote->refusedAllocation.compare_exchange_weak(seen, size)) {
    }
}

// Takes from this process every capability it has, in its namespace or
// as root, and any it could gain by exec (the bounding set, the ambient
// set, no_new_privs): the module's code may not trace its keeper, nor
// act beyond the user's plain rights.
void dropPrivileges() {
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    ::syscall(SYS_capset, &header, none);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

// The check's own process: its standard output goes to standard error, so
// nothing the module prints can reach the report; its address space is
// capped; then it runs the check and reports on the pipe, "WARN text"
// lines, then "PASS" or "FAIL reason", each one line, and leaves through
// exit() so a sanitizer can still fail the run.
[[noreturn]] void runCheckProcess(const Check& check, const std::filesystem::path& path,
                                  std::uint64_t seed, int fd, const Limits& limits, SharedNote* note) {
    std::fflush(nullptr);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // Its keeper is not dumpable, which a fork inherits: this process is,
    // so that it may leave a core file and a debugger may trace it.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    dropPrivileges();
    gNote = note;
    realtime::onRefusedAllocation(noteRefusedAllocation);
    if (limits.memoryBytes != 0 && memoryLimitRefused()[0] == '\0') {
        const rlimit cap{limits.memoryBytes, limits.memoryBytes};
        ::setrlimit(RLIMIT_AS, &cap);
    }
    // A file (a memfd, one on tmpfs), which the address space does not
    // count, may grow no larger than the memory limit either.
    if (limits.memoryBytes != 0) {
        const rlimit cap{limits.memoryBytes, limits.memoryBytes};
        ::setrlimit(RLIMIT_FSIZE, &cap);
    }
    // In a user namespace of its own the kernel counts only the check's
    // processes against the limit (elsewhere it would count every process
    // of the user's; root is exempt).
    if ((gIsolation.flags & CLONE_NEWUSER) != 0) {
        const rlimit cap{kMaxProcesses, kMaxProcesses};
        ::setrlimit(RLIMIT_NPROC, &cap);
    }
    const Outcome outcome = runHere(check, path, checkSeed(seed, check.name));
    std::string report;
    for (const std::string& warning : outcome.warnings) report += "WARN " + oneLine(warning) + "\n";
    report += outcome.passed ? "PASS\n" : "FAIL " + oneLine(outcome.reason) + "\n";
    writeAll(fd, report);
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
            // A module may flood the pipe: what a report needs is far less.
            if (into.size() > (std::size_t{1} << 20)) return false;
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
                   "), so what it starts may escape: a process that clears its death signal "
                   "outlives a SIGKILL to the validator"};
}

// Ends this process as `status` says a process ended: by the same exit
// status or the same signal (without a core file: the check's process made
// one if it was to).
[[noreturn]] void endAs(int status) {
    if (!WIFSIGNALED(status)) std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    raiseDefault(WTERMSIG(status));
}

// The keeper, pid 1 of the check's namespace: it runs no code of the
// module's, so the death signal it sets (its parent dies: it dies) stays
// set. Its one child is the check's process; everything else of the
// namespace is handed to it and reaped. Once the check's process has
// ended, it kills every other process of the namespace and tells its
// parent how the check's process ended: pid 1 cannot end by a signal it
// sends itself.
[[noreturn]] void runKeeper(const Check& check, const std::filesystem::path& path, std::uint64_t seed,
                            int fd, const Limits& limits, SharedNote* note, int alive, int told) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // Not dumpable: only a process with CAP_SYS_PTRACE where the
    // validator runs may trace it (and so clear its death signal), which
    // the check's process, without any capability, is not.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Its parent is out of its namespace (getppid() gives 0), so the pipe
    // says whether the parent died before the death signal was set.
    pollfd p{alive, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) std::_Exit(1);
    ::close(alive);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        writeAll(fd, std::string("FAIL cannot fork in the PID namespace: ") + std::strerror(errno) + "\n");
        std::_Exit(0);
    }
    if (pid == 0) {
        ::close(told);
        runCheckProcess(check, path, seed, fd, limits, note);
    }
    ::close(fd);
    int status = 0;
    for (;;) {
        int s = 0;
        const pid_t ended = ::waitpid(-1, &s, 0);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) break;
        if (ended == pid) {
            status = s;
            // Everything the check started, however it hid.
            ::kill(-1, SIGKILL);
        }
    }
    writeAll(told, std::string(reinterpret_cast<const char*>(&status), sizeof status));
    std::_Exit(0);
}

// The validator's child where the check has a PID namespace: it makes the
// namespace, starts its keeper as its pid 1 and ends as the check's
// process ended. It dies with the validator (its death signal) and the
// keeper dies with it.
[[noreturn]] void runOuter(const Check& check, const std::filesystem::path& path, std::uint64_t seed,
                           int fd, const Limits& limits, SharedNote* note, const std::string& refused) {
    if (!refused.empty()) {
        writeAll(fd, "FAIL cannot make the check's PID namespace: " + refused + "\n");
        std::_Exit(0);
    }
    int alive[2];
    int told[2];
    if (::pipe2(alive, O_CLOEXEC) != 0 || ::pipe2(told, O_CLOEXEC) != 0) {
        writeAll(fd, std::string("FAIL cannot create a pipe: ") + std::strerror(errno) + "\n");
        std::_Exit(0);
    }
    std::fflush(nullptr);
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        writeAll(fd, std::string("FAIL cannot fork into the PID namespace: ") + std::strerror(errno) + "\n");
        std::_Exit(0);
    }
    if (keeper == 0) {
        ::close(alive[1]);
        ::close(told[0]);
        runKeeper(check, path, seed, fd, limits, note, alive[0], told[1]);
    }
    ::close(fd);
    ::close(alive[0]);
    ::close(told[1]);
    int status = 0;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    int checkStatus = 0;
    ssize_t n;
    while ((n = ::read(told[0], &checkStatus, sizeof checkStatus)) < 0 && errno == EINTR) {
    }
    endAs(n == sizeof checkStatus ? checkStatus : status);
}

// One check under way.
struct Running {
    std::size_t index = 0;
    unsigned slot = 0;
    pid_t pid = -1;
    int report = -1;  // the pipe's end; -1 once it has reached its end
    int reportFd = -1;
    int pidfd = -1;   // readable once the child has exited; -1 on an old kernel
    int output = -1;  // the check's standard output and error; -1 at its end
    std::size_t outputBytes = 0;
    Clock::time_point deadline;
    std::string text;
    SharedNote* note = nullptr;
    bool exited = false;
    int status = 0;
};

void closeRunning(const Running& r) {
    if (r.output >= 0) ::close(r.output);
    if (r.reportFd >= 0) ::close(r.reportFd);
    if (r.pidfd >= 0) ::close(r.pidfd);
    if (r.note != nullptr) ::munmap(r.note, sizeof(SharedNote));
}

std::string mebibytes(std::uint64_t bytes) {
    char text[48];
    if (bytes % (std::uint64_t{1} << 30) == 0) {
        std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(bytes >> 30));
    } else {
        std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return text;
}

class Battery {
public:
    Battery(const std::vector<Task>& tasks, const std::filesystem::path& path, const Limits& limits)
        : tasks_(tasks), path_(path), limits_(limits) {}

    ~Battery() {
        for (const Running& r : running_) closeRunning(r);
    }

    // Ends this process by `sig`, after every running check's processes.
    [[noreturn]] void dieBy(int sig) {
        for (Running& r : running_) {
            gGroups[r.slot].store(0);
            stopDescendants(r.pid, {});
        }
        std::fflush(nullptr);
        raiseDefault(sig);
    }

    // Starts the task's check, or returns why it could not.
    std::optional<Outcome> start(std::size_t index) {
        const Task& task = tasks_[index];
        int fds[2];
        int output[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return Outcome{false, std::string("cannot create a pipe: ") + std::strerror(errno), {}};
        }
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return Outcome{false, std::string("cannot create a pipe: ") + std::strerror(errno), {}};
        }
        void* page = ::mmap(nullptr, sizeof(SharedNote), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            ::close(fds[0]);
            ::close(fds[1]);
            ::close(output[0]);
            ::close(output[1]);
            return Outcome{false, std::string("cannot map a page: ") + std::strerror(errno), {}};
        }
        auto* note = new (page) SharedNote{};
        const pid_t parent = ::getpid();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            ::close(output[0]);
            ::close(output[1]);
            ::munmap(page, sizeof(SharedNote));
            return Outcome{false, std::string("cannot fork: ") + std::strerror(errno), {}};
        }
        if (pid == 0) {
            ::setpgid(0, 0);
            // Nothing of the other checks' is this one's to read.
            for (const Running& r : running_) {
                if (r.reportFd >= 0) ::close(r.reportFd);
                if (r.pidfd >= 0) ::close(r.pidfd);
                if (r.output >= 0) ::close(r.output);
            }
            ::close(gSignalPipe[0]);
            ::close(gSignalPipe[1]);
            ::close(fds[0]);
            // Its standard output and error go through a pipe the
            // validator drains, passing on only so much.
            ::close(output[0]);
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(output[1], STDERR_FILENO);
            ::close(output[1]);
            // The namespaces first: a change of credentials would clear the
            // death signal.
            std::string refused;
            if (gIsolation.flags != 0) unshareNamespaces(gIsolation.flags, refused);
            // Dies with the validator, even by SIGKILL.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            if (::getppid() != parent) std::_Exit(1);
            for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
            if (gIsolation.flags != 0) runOuter(*task.check, path_, task.runSeed, fds[1], limits_, note, refused);
            runCheckProcess(*task.check, path_, task.runSeed, fds[1], limits_, note);
        }
        ::close(fds[1]);
        ::close(output[1]);
        // Both sides set the group, so it exists before either goes on.
        ::setpgid(pid, pid);
        const unsigned slot = takeSlot();
        gGroups[slot].store(pid);
        Running r;
        r.index = index;
        r.slot = slot;
        r.pid = pid;
        r.reportFd = fds[0];
        r.report = fds[0];
        r.note = note;
        r.output = output[0];
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(output[0], F_SETFL, O_NONBLOCK);
        r.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        r.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(limits_.timeoutSeconds));
        running_.push_back(std::move(r));
        return std::nullopt;
    }

    // Waits until something happens to a running check (or a signal comes)
    // and returns the checks that have ended, with their outcomes.
    std::vector<std::pair<std::size_t, Outcome>> step() {
        std::vector<pollfd> fds;
        auto wait = std::chrono::milliseconds(1000L * 3600);
        const auto now = Clock::now();
        for (const Running& r : running_) {
            fds.push_back({r.report, POLLIN, 0});
            fds.push_back({r.pidfd, POLLIN, 0});
            fds.push_back({r.output, POLLIN, 0});
            if (r.pidfd < 0) wait = std::min(wait, std::chrono::milliseconds(10));
            wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                           std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now)));
        }
        fds.push_back({gSignalPipe[0], POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const int sig = pendingSignal()) dieBy(sig);
        std::vector<std::pair<std::size_t, Outcome>> ended;
        for (std::size_t i = 0; i < running_.size();) {
            Running& r = running_[i];
            if (r.report >= 0 && (fds[3 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                // At the end of the pipe, only the child's exit is left to wait for.
                if (!drain(r.report, r.text)) r.report = -1;
            }
            if (r.output >= 0 && (fds[3 * i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) passOutput(r);
            if (!r.exited && ::waitpid(r.pid, &r.status, WNOHANG) == r.pid) r.exited = true;
            const bool timedOut = !r.exited && Clock::now() >= r.deadline;
            if (!r.exited && !timedOut) {
                ++i;
                continue;
            }
            Running done = std::move(r);
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(3 * i), fds.begin() + static_cast<std::ptrdiff_t>(3 * i + 3));
            ended.emplace_back(done.index, finish(done, timedOut));
            free_.push_back(done.slot);
        }
        return ended;
    }

    bool idle() const { return running_.empty(); }
    std::size_t runningCount() const { return running_.size(); }

private:
    unsigned takeSlot() {
        if (free_.empty()) return next_++;
        const unsigned slot = free_.back();
        free_.pop_back();
        return slot;
    }

    // Passes on what the check's processes wrote to their standard output
    // and error, up to the cap (then says it was cut), and drops the rest.
    void passOutput(Running& r) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(r.output, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                ::close(r.output);
                r.output = -1;
                return;
            }
            if (n < 0) return;
            const auto got = static_cast<std::size_t>(n);
            if (r.outputBytes <= kOutputCap) {
                const std::size_t passed = std::min(got, kOutputCap - r.outputBytes);
                writeAll(STDERR_FILENO, std::string(buffer, passed));
                if (passed < got) {
                    writeAll(STDERR_FILENO, std::string("\n[zelk-host validate: the output of ") +
                                                tasks_[r.index].check->name + " is cut here, after " +
                                                mebibytes(kOutputCap) + "]\n");
                }
            }
            r.outputBytes += got;
        }
    }

    Outcome finish(Running& r, bool timedOut) {
        // The child has exited or is past its time: everything it wrote is
        // in the pipe, whoever else still holds the pipe's other end.
        if (r.report >= 0) drain(r.report, r.text);
        if (r.output >= 0) passOutput(r);
        if (timedOut) {
            ::kill(-r.pid, SIGKILL);
            ::kill(r.pid, SIGKILL);
            while (::waitpid(r.pid, &r.status, 0) < 0 && errno == EINTR) {
            }
        }
        std::set<pid_t> keep;
        for (const Running& other : running_) keep.insert(other.pid);
        const std::vector<pid_t> stuck = stopDescendants(r.pid, keep);
        gGroups[r.slot].store(0);
        const std::uint64_t refused = r.note->refusedAllocation.load();
        closeRunning(r);
        r.reportFd = r.pidfd = -1;
        r.note = nullptr;
        Outcome outcome = judge(r, timedOut, stuck);
        if (!outcome.passed && refused != 0) {
            outcome.reason = "ran out of memory: an allocation of " + std::to_string(refused) +
                             " bytes was refused at the limit of " + mebibytes(limits_.memoryBytes) +
                             " (--memory); then " + outcome.reason;
        }
        return outcome;
    }

    Outcome judge(const Running& r, bool timedOut, const std::vector<pid_t>& stuck) const {
        Outcome outcome;
        // The report: "WARN" lines, then one "PASS" or "FAIL" line.
        std::string last;
        bool complete = false;
        for (std::size_t at = 0; at < r.text.size();) {
            const auto end = r.text.find('\n', at);
            if (end == std::string::npos) {
                last = r.text.substr(at);
                break;
            }
            const std::string line = r.text.substr(at, end - at);
            at = end + 1;
            if (line.rfind("WARN ", 0) == 0) {
                outcome.warnings.push_back(fromOneLine(line.substr(5)));
            } else {
                last = line;
                complete = true;
                break;
            }
        }
        if (!stuck.empty()) {
            outcome.reason = "left process " + std::to_string(stuck.front()) + " that would not stop";
            return outcome;
        }
        if (timedOut) {
            char text[96];
            std::snprintf(text, sizeof text, "timed out after %g s", limits_.timeoutSeconds);
            outcome.reason = text;
            return outcome;
        }
        const std::string report = fromOneLine(last);
        const int status = r.status;
        if (WIFSIGNALED(status)) {
            outcome.reason = describeStatus(status) + (report.empty() ? "" : " after reporting: " + report);
            return outcome;
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (complete && report.rfind("FAIL ", 0) == 0) {
            outcome.reason = report.substr(5);
        } else if (complete && report == "PASS" && code == 0) {
            outcome.passed = true;
        } else if (complete && report == "PASS") {
            outcome.reason = "passed, but its process then exited with status " + std::to_string(code);
            if (ZELK_SANITIZED_BUILD) outcome.reason += " (a sanitizer's report, if it made one, is above)";
        } else {
            outcome.reason = describeStatus(status) + " without a result";
        }
        return outcome;
    }

    const std::vector<Task>& tasks_;
    const std::filesystem::path& path_;
    const Limits& limits_;
    std::vector<Running> running_;
    std::vector<unsigned> free_;
    unsigned next_ = 0;
};

}  // namespace

const char* isolation() {
    if (!gIsolationChosen) {
        gIsolation = chooseIsolation();
        gIsolationChosen = true;
    }
    return gIsolation.words.c_str();
}

const char* memoryLimitRefused() {
    return ZELK_SANITIZED_BUILD ? "a sanitizer's shadow memory needs terabytes of address space" : "";
}

unsigned defaultJobs(std::uint64_t memoryBytes) {
    cpu_set_t set;
    unsigned processors = std::thread::hardware_concurrency();
    if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<unsigned>(CPU_COUNT(&set));
    unsigned jobs = std::clamp(processors, 1u, kMaxJobs);
    // As many checks as may each take all their memory at once without
    // pushing the machine into its out-of-memory killer.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    while (memoryBytes != 0 && meminfo >> key >> kib) {
        if (key == "MemAvailable:") {
            const std::uint64_t fit = kib * 1024 / memoryBytes;
            jobs = static_cast<unsigned>(std::clamp<std::uint64_t>(fit, 1, jobs));
            break;
        }
        meminfo.ignore(256, '\n');
    }
    return jobs;
}

void prepareRunner() {
    isolation();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (const pid_t pid : children({})) gForeignChildren.insert(pid);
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

void runIsolated(const std::vector<Task>& tasks, const std::filesystem::path& path, const Limits& limits,
                 unsigned jobs, const std::function<void(std::size_t, const Outcome&)>& done) {
    jobs = std::clamp(jobs, 1u, kMaxJobs);
    Battery battery(tasks, path, limits);
    if (const int sig = pendingSignal()) battery.dieBy(sig);
    std::vector<std::optional<Outcome>> outcomes(tasks.size());
    std::size_t next = 0;
    std::size_t reported = 0;
    while (reported < tasks.size()) {
        while (next < tasks.size() && battery.runningCount() < jobs) {
            const std::size_t index = next++;
            if (auto failed = battery.start(index)) outcomes[index] = std::move(failed);
        }
        if (!battery.idle()) {
            for (auto& [index, outcome] : battery.step()) outcomes[index] = std::move(outcome);
        }
        while (reported < tasks.size() && outcomes[reported]) {
            done(reported, *outcomes[reported]);
            outcomes[reported].reset();
            ++reported;
        }
    }
    if (const int sig = pendingSignal()) battery.dieBy(sig);
}

}  // namespace zelk::validate
