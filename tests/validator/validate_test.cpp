// zelk-host validate as a person runs it: it passes the module, fails
// each deliberately broken module on exactly the check for its fault,
// within its time limit, and leaves no process of its run behind. Every
// run carries a marker in its environment, which every process it starts
// inherits; the process table is searched for it after each run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <elf.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

using Clock = std::chrono::steady_clock;

// Every check but realtime.tail, which times blocks: the tests must not
// depend on timing.
const std::vector<std::string> kUntimed = {"--only", "^(?!realtime\\.tail$)"};

std::string broken(const std::string& fault) {
    return std::string(ZELK_BROKEN_DIR) + "/broken_" + fault + ".so";
}

// The processes whose environment holds `marker`, and those whose
// environment this process may not read (a check's keeper, which is not
// dumpable) whose parent is one of them.
std::vector<pid_t> processesMarked(const std::string& marker) {
    std::set<pid_t> found;
    std::map<pid_t, pid_t> hidden;  // unreadable environment: its parent
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const int fd = open((entry.path() / "environ").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
        if (fd < 0 && errno == EACCES) {
            const std::string stat = slurp(entry.path() / "stat");
            const auto close = stat.rfind(')');
            char state = 0;
            long parent = 0;
            if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2) {
                hidden[pid] = static_cast<pid_t>(parent);
            }
            continue;
        }
        const std::string environment = slurp(entry.path() / "environ");
        std::size_t at = 0;
        while ((at = environment.find(marker, at)) != std::string::npos) {
            if (at == 0 || environment[at - 1] == '\0') {
                found.insert(pid);
                break;
            }
            at += marker.size();
        }
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : hidden) {
            if (found.count(parent) != 0 && found.insert(pid).second) grew = true;
        }
    }
    return {found.begin(), found.end()};
}

// zelk-host validate started with a marker of its own in its environment,
// and a file for a broken module to mark (ZELK_BROKEN_MARK).
class Validation {
public:
    // `user`, when given, is the user id (and group id) the run has; it
    // must be able to reach `tool` and the module.
    explicit Validation(std::vector<std::string> args, int user = -1, const std::string& tool = ZELK_HOST_TOOL) {
        static int counter = 0;
        marker_ = "ZELK_VALIDATE_TEST_RUN=" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        std::filesystem::permissions(marks_.path(), std::filesystem::perms::all);
        std::vector<std::string> argv{tool, "validate"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (std::string& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        std::vector<std::string> env{marker_, "ZELK_BROKEN_MARK=" + marks_ / "mark"};
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> cenv;
        for (std::string& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        const std::string out = scratch_ / "stdout", err = scratch_ / "stderr";
        start_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(open("/dev/null", O_RDONLY), 0);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            if (user >= 0 && !becomeUser(static_cast<uid_t>(user))) _exit(126);
            execve(cargs[0], cargs.data(), cenv.data());
            _exit(127);
        }
    }
    ~Validation() {
        if (pid_ > 0) wait();
        // Whatever a failing test leaves is stopped here, not left running.
        for (const pid_t pid : processesMarked(marker_)) kill(pid, SIGKILL);
    }

    void signal(int sig) const { kill(pid_, sig); }
    const std::string& marker() const { return marker_; }
    // Standard output so far, while the run goes on.
    std::string outSoFar() const { return slurp(scratch_ / "stdout"); }
    // Whether the broken module has made its mark.
    bool moduleMarked() const { return std::filesystem::exists(marks_ / "mark"); }
    // Whether the validator is still running; once it has ended, it has
    // been waited for.
    bool running() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, &status_, WNOHANG) != pid_) return true;
        seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
        pid_ = -1;
        return false;
    }

    // Waits for the run; its wait status, as waitpid gives it.
    int wait() {
        if (pid_ > 0) {
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
            pid_ = -1;
        }
        return status_;
    }
    int exitStatus() {
        const int s = wait();
        return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
    double seconds() {
        wait();
        return seconds_;
    }
    std::string out() {
        wait();
        return slurp(scratch_ / "stdout");
    }
    std::string err() {
        wait();
        return slurp(scratch_ / "stderr");
    }
    // The processes of this run still alive, once no more than `expected`
    // are. Those just killed may take a while to go on a loaded machine,
    // so this waits for them to go; only a failure meets its bound.
    std::vector<pid_t> leftovers(std::size_t expected = 0) {
        wait();
        const auto bound = Clock::now() + std::chrono::seconds(60);
        std::vector<pid_t> left = processesMarked(marker_);
        while (left.size() > expected && Clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = processesMarked(marker_);
        }
        return left;
    }

private:
    ScratchDir scratch_;
    ScratchDir marks_;  // writable by all, for a run as another user
    std::string marker_;
    pid_t pid_ = -1;
    int status_ = 0;
    double seconds_ = 0;
    Clock::time_point start_;
};

std::vector<std::string> onModule(const std::string& module, std::vector<std::string> args) {
    args.insert(args.begin(), {"--module", module});
    return args;
}

std::vector<std::string> untimedJson(const std::string& module) {
    std::vector<std::string> args = onModule(module, {"--json", "--seed", "11"});
    args.insert(args.end(), kUntimed.begin(), kUntimed.end());
    return args;
}

nlohmann::json report(Validation& run) {
    try {
        return nlohmann::json::parse(run.out());
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << run.out() << run.err();
        return nlohmann::json::object({{"checks", nlohmann::json::array()}});
    }
}

// Names of the checks a JSON report lists as failed, with their reasons.
std::map<std::string, std::string> failedChecks(const nlohmann::json& report) {
    std::map<std::string, std::string> failed;
    for (const auto& check : report.at("checks")) {
        if (!check.at("passed").get<bool>()) {
            failed[check.at("name").get<std::string>()] = check.at("reason").get<std::string>();
        }
    }
    return failed;
}

std::set<std::string> names(const std::map<std::string, std::string>& failed) {
    std::set<std::string> set;
    for (const auto& [name, reason] : failed) set.insert(name);
    return set;
}

TEST(Validate, PassesTheModuleAndLeavesNothing) {
    std::vector<std::string> args = onModule(ZELK_MODULE_FILE, {"--seed", "7"});
    args.insert(args.end(), kUntimed.begin(), kUntimed.end());
    Validation run(args);
    EXPECT_EQ(run.exitStatus(), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find("22 passed, 0 failed"), std::string::npos) << run.out();
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{});
}

struct Broken {
    const char* fault;  // the module file is broken_<fault>.so
    const char* check;
    const char* reason;  // part of the check's reason
};

void PrintTo(const Broken& b, std::ostream* os) { *os << b.fault; }

class ValidateBroken : public testing::TestWithParam<Broken> {};

TEST_P(ValidateBroken, FailsExactlyItsCheck) {
    Validation run(untimedJson(broken(GetParam().fault)));
    EXPECT_EQ(run.exitStatus(), 1) << run.out() << run.err();
    const auto failed = failedChecks(report(run));
    EXPECT_EQ(names(failed), std::set<std::string>{GetParam().check}) << run.out();
    if (failed.count(GetParam().check) != 0) {
        EXPECT_NE(failed.at(GetParam().check).find(GetParam().reason), std::string::npos)
            << failed.at(GetParam().check);
    }
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ValidateBroken,
    testing::Values(Broken{"overrun", "process.writes", "wrote past the output"},
                    Broken{"ignores_mask", "process.mask", "outside the mask"},
                    // AddressSanitizer reports the crash and exits.
                    Broken{"zero_crash", "process.zero-length",
                           ZELK_SANITIZED ? "without a result" : "crashed with signal"},
                    // The check's process ends by abort()'s signal, also as pid 1
                    // of a PID namespace, which ignores signals it has no handler for.
                    Broken{"zero_abort", "process.zero-length", "crashed with signal 6 (Aborted)"},
                    Broken{"in_place", "process.in-place", "in place differs"},
                    Broken{"startup", "load.startup", "(anonymous namespace)::OnLoad"},
                    Broken{"init_hook", "load.startup", "DT_INIT BrokenInit"},
                    Broken{"ifunc", "load.startup", "IRELATIVE relocation"},
                    // Start-up code told by where it lives and what it is,
                    // not by its name.
                    Broken{"frame_dummy", "load.startup", "] frame_dummy"},
                    Broken{"named_init", "load.startup", "] _init"},
                    Broken{"named_tm_clones", "load.startup", "] register_tm_clones"},
                    Broken{"unload", "load.startup", "] (anonymous namespace)::OnUnload()"},
                    Broken{"stripped_jump", "load.startup", "DT_INIT_ARRAY[0] at 0x"},
                    Broken{"own_library", "load.startup",
                           "broken_helper.so (DT_NEEDED broken_helper.so through DT_RUNPATH $ORIGIN): "
                           "DT_INIT_ARRAY"},
                    // ... and one that library needs, through the module's
                    // DT_RPATH, which counts for the libraries it loads.
                    Broken{"rpath_chain", "load.startup",
                           "broken_helper.so (DT_NEEDED broken_helper.so through DT_RPATH $ORIGIN of "
                           "broken_rpath_chain.so): DT_INIT_ARRAY"},
                    Broken{"auxiliary", "load.startup",
                           "broken_helper.so (DT_AUXILIARY broken_helper.so through DT_RUNPATH $ORIGIN): "
                           "DT_INIT_ARRAY"},
                    // Blocking work handed to a thread the module started.
                    Broken{"helper_thread", "realtime.calls", "on a thread the module started"},
                    Broken{"export_thread", "realtime.calls", "on a thread the module started"},
                    // ... or to a signal handler on the host's main thread.
                    Broken{"main_signal", "realtime.calls", "clock_nanosleep"},
                    // Blocks of a length hosts use, not only 1, 64 and 4096.
                    Broken{"usual_length", "realtime.calls", "(256 frames"},
                    // What the module prints never reaches the report,
                    // which stays JSON.
                    Broken{"prints", "realtime.calls", "write (1)"},
                    // Threads that load the module at once see a torn record
                    // (ThreadSanitizer, in a module built with it, ends the
                    // check at the race).
                    Broken{"torn", "load.descriptor",
                           ZELK_THREAD_SANITIZED ? "exited with status 66" : "torn by another thread's call"},
                    Broken{"subnormal", "process.finite", "subnormal output 1.4"}),
    [](const testing::TestParamInfo<Broken>& param) { return std::string(param.param.fault); });

// Each call a block callback must not make, made in the callback of a
// module of its own: only realtime.calls fails, naming the call. The
// allocator is seen through the sanitizer's hooks in those builds.
struct BlockingCall {
    const char* fault;
    const char* named;  // part of the reason
    // The reason names this call alone: nothing the validator itself does
    // (building the reason, say) is taken for the module's.
    bool alone = false;
};

void PrintTo(const BlockingCall& c, std::ostream* os) { *os << c.fault; }

class ValidateBlockingCall : public testing::TestWithParam<BlockingCall> {};

TEST_P(ValidateBlockingCall, FailsTheRealTimeCheckNamingTheCall) {
    const BlockingCall& call = GetParam();
    Validation run(untimedJson(broken(call.fault)));
    EXPECT_EQ(run.exitStatus(), 1) << run.out() << run.err();
    const auto failed = failedChecks(report(run));
    EXPECT_EQ(names(failed), std::set<std::string>{"realtime.calls"}) << run.out();
    if (failed.count("realtime.calls") != 0) {
        const std::string& reason = failed.at("realtime.calls");
        EXPECT_NE(reason.find(call.named), std::string::npos) << reason;
        if (call.alone) {
            const std::string alone =
                std::string("the block callback made system calls: ") + call.named + " via libc.so.6 (";
            EXPECT_EQ(reason.rfind(alone, 0), 0u) << reason;
        }
    }
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ValidateBlockingCall,
    testing::Values(BlockingCall{"allocates", ZELK_SANITIZED ? "allocation" : "malloc"},
                    BlockingCall{"new", ZELK_SANITIZED ? "allocation" : "operator new"},
                    BlockingCall{"fprintf", "write (1)"},
                    BlockingCall{"open64", "openat (257)"},
                    BlockingCall{"mmap", "mmap (9)"},
                    BlockingCall{"rwlock", "pthread_rwlock_wrlock"},
                    BlockingCall{"old_rwlock", "pthread_rwlock_wrlock"},
                    BlockingCall{"sem_wait", "sem_wait"},
                    BlockingCall{"syscall_write", "write (1)", true},
                    BlockingCall{"poll", "poll (7)"},
                    BlockingCall{"sched_yield", "sched_yield"},
                    BlockingCall{"mutex", "pthread_mutex_lock"}),
    [](const testing::TestParamInfo<BlockingCall>& param) { return std::string(param.param.fault); });

// Without the system-call watch (a kernel that refuses it), the report
// says so and the interposed calls are still seen.
TEST(Validate, SaysWhatTheGuardSeesWithoutTheSystemCallWatch) {
    setenv("ZELK_VALIDATE_SYSCALL_WATCH", "off", 1);
    Validation watched(onModule(broken("mutex"), {"--only", "^realtime.calls$"}));
    Validation plain(onModule(broken("mmap"), {"--only", "^realtime.calls$"}));
    unsetenv("ZELK_VALIDATE_SYSCALL_WATCH");
    EXPECT_NE(watched.out().find("but no other system call (turned off"), std::string::npos) << watched.out();
    EXPECT_EQ(watched.exitStatus(), 1) << watched.out();
    EXPECT_NE(watched.out().find("called pthread_mutex_lock"), std::string::npos) << watched.out();
    EXPECT_EQ(plain.exitStatus(), 0) << plain.out();
}

// A block callback that returns -1 fails every check that runs a block,
// each naming the call and the value; the others pass.
TEST(Validate, FailsANonZeroResult) {
    Validation run(untimedJson(broken("result")));
    EXPECT_EQ(run.exitStatus(), 1);
    const auto failed = failedChecks(report(run));
    const std::set<std::string> want = {
        "load.cycles",        "process.writes",      "process.input",   "process.in-place",
        "process.null-input", "process.mask",        "process.zero-length", "process.split",
        "process.reset",      "process.finite",      "realtime.calls",  "threads.parameters",
        "threads.units"};
    EXPECT_EQ(names(failed), want) << run.out();
    for (const auto& [name, reason] : failed) {
        EXPECT_NE(reason.find("read("), std::string::npos) << name << ": " << reason;
        EXPECT_NE(reason.find("returned -1"), std::string::npos) << name << ": " << reason;
    }
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{});
}

// A module whose create takes 2 GiB fails every check that creates a
// unit on memory, within the cap, and the run goes on.
TEST(Validate, CapsEachChecksMemory) {
    if (ZELK_SANITIZED) GTEST_SKIP() << "a sanitizer build puts no memory limit on a check";
    Validation run(onModule(broken("memory_hog"), {"--json", "--only", "^(load.exports|process.writes|memory.usage)$"}));
    EXPECT_EQ(run.exitStatus(), 1) << run.out() << run.err();
    const nlohmann::json r = report(run);
    EXPECT_EQ(r.at("memory"), "within 1 GiB of memory");
    const auto failed = failedChecks(r);
    EXPECT_EQ(names(failed), (std::set<std::string>{"process.writes", "memory.usage"})) << run.out();
    for (const auto& [name, reason] : failed) {
        EXPECT_NE(reason.find("ran out of memory: an allocation of 2147483648 bytes was refused at the limit of "
                              "1 GiB (--memory)"),
                  std::string::npos)
            << name << ": " << reason;
    }
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{});
}

// A module that hangs in every check that loads it costs one time limit,
// not one per check, when the checks run side by side; the report keeps
// the battery's order.
// What a check's processes write to their standard output and error
// reaches the validator's standard error only up to a cap, then a note.
TEST(Validate, CapsAChecksOutput) {
    Validation run(onModule(broken("floods"), {"--only", "^process.writes$"}));
    EXPECT_EQ(run.exitStatus(), 0) << run.out();
    EXPECT_LT(run.err().size(), std::size_t{2} << 20);
    EXPECT_NE(run.err().find("the output of process.writes is cut here, after 1 MiB"), std::string::npos);
}

// A file grows no larger than the memory limit, even one the address
// space does not count (a memfd).
TEST(Validate, CapsTheFilesACheckGrows) {
    Validation run(onModule(broken("memfd_hog"), {"--json", "--only", "^process.writes$"}));
    const auto failed = failedChecks(report(run));
    ASSERT_EQ(names(failed), std::set<std::string>{"process.writes"}) << run.out();
    EXPECT_NE(failed.at("process.writes").find("signal 25"), std::string::npos) << failed.at("process.writes");
}

// In a user namespace of its own a check's processes are limited in
// number: a fork bomb stops at the limit (root, exempt from the limit,
// runs the validator as another user for this).
TEST(Validate, LimitsAChecksProcesses) {
    std::optional<UserCopies> copies;
    std::string tool = ZELK_HOST_TOOL;
    std::string module = broken("forks");
    int user = -1;
    if (geteuid() == 0) {
        copies.emplace(65534);
        if (!copies->unusable().empty()) GTEST_SKIP() << copies->unusable();
        tool = copies->tool();
        module = (*copies)(module);
        user = 65534;
    }
    // Where there is no such namespace, no fork bomb is set off.
    Validation probe(onModule(module, {"--json", "--only", "^load.exports$"}), user, tool);
    const std::string isolation = report(probe).value("isolation", "");
    if (isolation.find("a PID and user namespace of its own") == std::string::npos) {
        GTEST_SKIP() << "no user namespace here: " << isolation;
    }
    Validation run(onModule(module, {"--json", "--only", "^process.writes$"}), user, tool);
    EXPECT_EQ(failedChecks(report(run)).size(), 0u) << run.out();
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{});
}

TEST(Validate, RunsChecksSideBySide) {
    std::vector<std::string> args = onModule(broken("hangs"), {"--json", "--timeout", "2", "--jobs", "32"});
    args.insert(args.end(), kUntimed.begin(), kUntimed.end());
    Validation run(args);
    EXPECT_EQ(run.exitStatus(), 1) << run.out() << run.err();
    const nlohmann::json r = report(run);
    const auto failed = failedChecks(r);
    EXPECT_EQ(failed.size(), 20u) << run.out();
    for (const auto& [name, reason] : failed) EXPECT_EQ(reason, "timed out after 2 s") << name;
    // One after another, they would take 40 s.
    EXPECT_LT(run.seconds(), 10.0);
    Validation list({"--list", "--json", "--only", kUntimed[1]});
    const nlohmann::json all = nlohmann::json::parse(list.out());
    ASSERT_EQ(r.at("checks").size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(r.at("checks")[i].at("name"), all[i].at("name"));
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{});
}

// A check whose process reports a pass and then exits non-zero (an exit
// handler of the module's) fails, saying so, and names a sanitizer only in
// a build that has one.
TEST(Validate, FailsAPassFollowedByANonZeroExit) {
    Validation run(onModule(broken("exit_status"), {"--json", "--only", "^(load.exports|process.mask)$"}));
    EXPECT_EQ(run.exitStatus(), 1) << run.out() << run.err();
    const auto failed = failedChecks(report(run));
    ASSERT_EQ(names(failed), std::set<std::string>{"process.mask"}) << run.out();
    const std::string& reason = failed.at("process.mask");
    EXPECT_EQ(reason.rfind("passed, but its process then exited with status 3", 0), 0u) << reason;
    EXPECT_EQ(reason.find("sanitizer") != std::string::npos, ZELK_SANITIZED) << reason;
}

// Code a module registers in create to run at exit, at its unloading or
// at a thread's end fails every check that creates a unit, however it is
// registered; the runtime's own registrations do not count.
TEST(Validate, FailsCodeRegisteredToRunAtExit) {
    const struct {
        const char* fault;
        const char* how;
    } cases[] = {{"at_exit", "an exit handler ("},  // atexit or __cxa_atexit, as the module binds
                 {"local_static", "an exit handler (__cxa_atexit)"},
                 {"thread_local", "a thread-exit destructor (__cxa_thread_atexit_impl)"}};
    for (const auto& c : cases) {
        Validation run(onModule(broken(c.fault), {"--json", "--only", "^(load.exports|process.mask)$"}));
        EXPECT_EQ(run.exitStatus(), 1) << c.fault << run.out() << run.err();
        const auto failed = failedChecks(report(run));
        ASSERT_EQ(names(failed), std::set<std::string>{"process.mask"}) << c.fault << run.out();
        const std::string& reason = failed.at("process.mask");
        EXPECT_NE(reason.find("registered code to run at exit"), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.how), std::string::npos) << reason;
    }
}

// A thread the module starts and leaves running is a warning, once in
// the text report and with every check that saw it in JSON.
TEST(Validate, WarnsOfThreadsTheModuleStarts) {
    const std::vector<std::string> only = {"--only", "^process.(writes|mask)$"};
    Validation text(onModule(broken("helper_thread"), only));
    EXPECT_EQ(text.exitStatus(), 0) << text.out() << text.err();
    const std::string out = text.out();
    const std::string warning = "the module started 1 thread that still runs after the check";
    EXPECT_NE(out.find("  warn  process.writes: " + warning), std::string::npos) << out;
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
    std::vector<std::string> args = only;
    args.push_back("--json");
    Validation json(onModule(broken("helper_thread"), args));
    const nlohmann::json r = report(json);
    for (const auto& check : r.at("checks")) {
        ASSERT_EQ(check.at("warnings").size(), 1u) << json.out();
        EXPECT_EQ(check.at("warnings")[0].get<std::string>().rfind(warning, 0), 0u);
    }
}

// A callback that closes every descriptor and waits for ever is stopped
// at the time limit, not at the end of its report pipe.
TEST(Validate, StopsACheckAtItsTimeLimitWhateverItCloses) {
    Validation run(onModule(broken("close_pause"), {"--only", "^process.writes$", "--timeout", "2"}));
    EXPECT_EQ(run.exitStatus(), 1) << run.out() << run.err();
    EXPECT_NE(run.out().find("FAIL  process.writes: timed out after 2 s"), std::string::npos) << run.out();
    EXPECT_LT(run.seconds(), 30.0);  // ended, not held by its report pipe for ever
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{});
}

TEST(Validate, FailsACheckThatOutlivesItsTimeLimit) {
    Validation run(onModule(ZELK_MODULE_FILE, {"--timeout", "0.000001", "--only", "load.cycles"}));
    EXPECT_EQ(run.exitStatus(), 1);
    EXPECT_NE(run.out().find("FAIL  load.cycles: timed out"), std::string::npos) << run.out();
}

// Helpers that a module's create leaves behind, out of the check's
// process group, neither hold a check up nor outlive the run.
TEST(Validate, ReapsWhatAModuleLeavesBehind) {
    std::vector<std::string> args = onModule(broken("sleeper"), {"--seed", "5", "--timeout", "20"});
    args.insert(args.end(), kUntimed.begin(), kUntimed.end());
    Validation run(args);
    EXPECT_EQ(run.exitStatus(), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find("22 passed, 0 failed"), std::string::npos) << run.out();
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{});
}

// SIGINT or SIGTERM to the validator stops the running check and all it
// started; the validator then ends by the same signal.
TEST(Validate, ASignalStopsTheRunningCheckAndAllItStarted) {
    for (const int sig : {SIGTERM, SIGINT}) {
        Validation run(onModule(broken("sleeper"), {"--only", "^process.writes$", "--repeat", "1000"}));
        Validation hang(onModule(broken("close_pause"), {"--only", "^process.writes$"}));
        // Once a helper is running and the other check waits.
        while (!(run.moduleMarked() && hang.moduleMarked()) && run.running() && hang.running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(run.running() && hang.running()) << run.out() << hang.out();
        const auto signalled = std::chrono::steady_clock::now();
        run.signal(sig);
        hang.signal(sig);
        for (Validation* v : {&run, &hang}) {
            const int status = v->wait();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status << v->out();
            // Stopped, not waited out: the checks' time limit is a minute,
            // the repeats far longer.
            EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
            EXPECT_EQ(v->leftovers(), std::vector<pid_t>{}) << sig;
        }
    }
}

// Even a SIGKILL, which the validator cannot see, takes the running
// check's process and the helper its create started with it, though the
// module clears the death signal of the check's process: the check runs
// in a PID namespace whose pid 1 is a keeper that runs none of the
// module's code and dies with the validator. With the process group
// alone, both are left, and the report says that this may happen. The
// run as another user has a user namespace with its PID namespace, where
// the system allows one (a ThreadSanitizer build is refused one: its own
// thread, in every child, makes the process one the kernel will not move
// to a user namespace).
struct Kill {
    const char* name;
    bool namespaces;  // false: ZELK_VALIDATE_PID_NAMESPACE=off
    int user;         // -1: this test's own
};

void PrintTo(const Kill& k, std::ostream* os) { *os << k.name; }

class ValidateKill : public testing::TestWithParam<Kill> {};

TEST_P(ValidateKill, TheRunningCheckAndAllItStartedDieWithTheValidator) {
    const Kill& kill = GetParam();
    std::string tool = ZELK_HOST_TOOL;
    std::string module = broken("sleeper_pause");
    std::optional<UserCopies> copies;
    if (kill.user >= 0) {
        copies.emplace(static_cast<uid_t>(kill.user));
        if (!copies->unusable().empty()) GTEST_SKIP() << copies->unusable();
        tool = copies->tool();
        module = (*copies)(module);
    }
    if (!kill.namespaces) setenv("ZELK_VALIDATE_PID_NAMESPACE", "off", 1);
    Validation hang(onModule(module, {"--only", "^process.writes$"}), kill.user, tool);
    unsetenv("ZELK_VALIDATE_PID_NAMESPACE");
    // The first line, printed before any check runs, says which isolation
    // is in use. Then every process of the run is there once the helper
    // has made its mark and its short-lived parent has gone: the
    // validator, the check's process (and its keeper, with a namespace)
    // and the helper. The check waits for ever, so only the validator's
    // time limit for it could end this wait first. With a namespace the
    // validator's child that makes it and the keeper are there too.
    std::string header;
    bool isolated = false;
    std::size_t running = 0, found = 0;
    while (hang.running()) {
        const std::string out = hang.outSoFar();
        if (out.find('\n') != std::string::npos && hang.moduleMarked()) {
            header = out.substr(0, out.find('\n'));
            isolated = header.find("namespace of its own") != std::string::npos;
            running = isolated ? 5 : 3;
            found = processesMarked(hang.marker()).size();
            if (found == running) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(hang.running()) << "the validator ended first\n" << hang.out() << hang.err();
    ASSERT_EQ(found, running) << header;
    hang.signal(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(hang.wait()));
    if (kill.namespaces && kill.user < 0 && geteuid() == 0) {
        EXPECT_TRUE(isolated) << header;
    }
    if (!kill.namespaces) {
        EXPECT_FALSE(isolated) << header;
    }
    if (kill.user >= 0 && isolated) {
        EXPECT_NE(header.find("a PID and user namespace of its own"), std::string::npos) << header;
    }
    if (isolated) {
        EXPECT_EQ(hang.leftovers(), std::vector<pid_t>{}) << header;
    } else {
        EXPECT_NE(header.find("so what it starts may escape"), std::string::npos) << header;
        EXPECT_EQ(hang.leftovers(2).size(), 2u) << header;
    }
}

INSTANTIATE_TEST_SUITE_P(Isolation, ValidateKill,
                         testing::Values(Kill{"namespace", true, -1}, Kill{"group", false, -1},
                                         Kill{"other_user", true, 65534}),
                         [](const testing::TestParamInfo<Kill>& param) { return std::string(param.param.name); });

// The keeper is out of the module's reach: its code cannot trace pid 1
// (with a user namespace it would hold CAP_SYS_PTRACE there, as root
// everywhere), so it cannot clear the keeper's death signal.
TEST(Validate, TheModuleCannotTraceTheKeeper) {
    Validation run(onModule(broken("ptrace_keeper"), {"--json", "--only", "^process.writes$"}));
    const nlohmann::json json = report(run);
    if (json.value("isolation", "").find("namespace of its own") == std::string::npos) {
        GTEST_SKIP() << "no PID namespace here: " << json.value("isolation", "");
    }
    EXPECT_EQ(run.exitStatus(), 0) << run.out() << run.err();
    EXPECT_EQ(failedChecks(json).size(), 0u) << run.out();
}

// Section headers, which the loader never reads, sent past the end of
// the file: the module loads and runs, and the checks that read the file
// read it as the loader does.
TEST(Validate, ReadsAModuleWithCraftedSectionHeaders) {
    std::string bytes = slurp(ZELK_MODULE_FILE);
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        const std::size_t at = header.e_shoff + i * sizeof section;
        std::memcpy(&section, bytes.data() + at, sizeof section);
        section.sh_offset = 0x7fffffff00ull + i * 0x1000;
        std::memcpy(bytes.data() + at, &section, sizeof section);
    }
    const ScratchDir dir;
    const std::string crafted = dir / "crafted.so";
    std::ofstream(crafted, std::ios::binary) << bytes;
    Validation run(onModule(crafted, {"--only", "^load\\.", "--json"}));
    const auto failed = failedChecks(report(run));
    if (ZELK_SANITIZED) {
        // The sanitizer's constructors are known by their names, which
        // only the section headers lead to: without them they count as
        // the module's own.
        EXPECT_EQ(names(failed), std::set<std::string>{"load.startup"}) << run.out();
    } else {
        EXPECT_EQ(run.exitStatus(), 0) << run.out() << run.err();
        EXPECT_EQ(names(failed), std::set<std::string>{}) << run.out();
    }
}

TEST(Validate, ReproducesAFailureByThePrintedCommand) {
    Validation first(onModule(broken("ignores_mask"), {"--seed", "99", "--only", "process\\.(split|mask)"}));
    EXPECT_EQ(first.exitStatus(), 1);
    const std::string out = first.out();
    EXPECT_NE(out.find("pass  process.split"), std::string::npos) << out;
    const auto fail = out.find("FAIL  process.mask: channel");
    ASSERT_NE(fail, std::string::npos) << out;
    const std::string reason = out.substr(fail, out.find('\n', fail) - fail);
    const auto at = out.find("reproduce: ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string command = out.substr(at + 11, out.find('\n', at) - at - 11);
    EXPECT_EQ(command, std::string(ZELK_HOST_TOOL) + " validate --module " + broken("ignores_mask") +
                           " --seed 99 --only '^process.mask$'");
    // Pasted into a shell, from another folder.
    const ScratchDir elsewhere;
    const std::string again = elsewhere / "again";
    const std::string shell = "cd / && " + command + " > " + again;
    EXPECT_EQ(WEXITSTATUS(std::system(shell.c_str())), 1);
    const std::string second = slurp(again);
    EXPECT_NE(second.find(reason), std::string::npos) << second;
    EXPECT_NE(second.find("0 passed, 1 failed"), std::string::npos) << second;
}

TEST(Validate, ListsTheChecksAsJson) {
    Validation run({"--list", "--json"});
    EXPECT_EQ(run.exitStatus(), 0);
    const nlohmann::json list = nlohmann::json::parse(run.out());
    ASSERT_EQ(list.size(), 23u) << run.out();
    EXPECT_EQ(list[0].at("name"), "load.exports");
    for (const auto& check : list) EXPECT_FALSE(check.at("summary").get<std::string>().empty());
}

TEST(Validate, RepeatsTheBatteryWithFreshSeeds) {
    Validation run(onModule(ZELK_MODULE_FILE, {"--json", "--repeat", "3", "--only", "^process\\.(mask|split)$"}));
    EXPECT_EQ(run.exitStatus(), 0) << run.out() << run.err();
    const nlohmann::json r = report(run);
    EXPECT_EQ(r.at("passed"), 6);
    std::set<std::uint64_t> seeds;
    for (const auto& check : r.at("checks")) seeds.insert(check.at("seed").get<std::uint64_t>());
    EXPECT_EQ(seeds.size(), 3u);
}

TEST(Validate, RunsOneCheckInProcess) {
    Validation good(onModule(ZELK_MODULE_FILE, {"--in-process", "--only", "^process.mask$"}));
    EXPECT_EQ(good.exitStatus(), 0) << good.out() << good.err();
    Validation bad(onModule(broken("ignores_mask"), {"--in-process", "--only", "^process.mask$"}));
    EXPECT_EQ(bad.exitStatus(), 1) << bad.out();
    EXPECT_NE(bad.out().find("FAIL  process.mask: channel"), std::string::npos) << bad.out();
    Validation two(onModule(ZELK_MODULE_FILE, {"--in-process", "--only", "^process"}));
    EXPECT_EQ(two.exitStatus(), 2);
}

// A folder named as the module is refused as the other commands refuse it.
TEST(Validate, RefusesAFolderAsTheModule) {
    const ScratchDir dir;
    Validation run(onModule(dir.path().string(), {}));
    EXPECT_EQ(run.exitStatus(), 1);
    EXPECT_NE(run.err().find("is a folder, not a module file"), std::string::npos) << run.err();
}

// A parameter's name quoted in a reason is escaped for the terminal, as
// the other commands escape a module's text, and exact in JSON.
TEST(Validate, EscapesTheModulesTextForPeopleAndKeepsItInJson) {
    const std::string name = "Cut\x1b\noff\\\xc3\xa9";
    const std::vector<std::string> only = {"--only", "^parameters.round-trip$"};
    Validation text(onModule(broken("odd_name"), only));
    EXPECT_EQ(text.exitStatus(), 1) << text.out() << text.err();
    EXPECT_NE(text.out().find("FAIL  parameters.round-trip: parameter 0 (Cut\\x1b\\x0aoff\\\\\xc3\xa9) set to"),
              std::string::npos)
        << text.out();
    EXPECT_EQ(text.out().find('\x1b'), std::string::npos) << text.out();
    std::vector<std::string> args = only;
    args.push_back("--json");
    Validation json(onModule(broken("odd_name"), args));
    const auto failed = failedChecks(report(json));
    ASSERT_EQ(failed.count("parameters.round-trip"), 1u) << json.out();
    EXPECT_NE(failed.at("parameters.round-trip").find("(" + name + ") set to 10 reads back 11"), std::string::npos)
        << failed.at("parameters.round-trip");
}

// --timeout goes through the tool's one duration parser, with 0 refused.
TEST(Validate, RefusesBadArguments) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--only", "no-such-check"}, "matches no check"},
        {{"--only", "("}, "not a regular expression"},
        {{"--seed", "x"}, "malformed number 'x'"},
        {{"--timeout", "inf"}, "--timeout inf must be a finite number of seconds above 0"},
        {{"--timeout", "nan"}, "must be a finite number of seconds above 0"},
        {{"--timeout", "0"}, "--timeout 0 must be a finite number of seconds above 0"},
        {{"--timeout", "-1"}, "must be a finite number of seconds above 0"},
        {{"--timeout", "86401"}, "--timeout 86401 is too long (at most 86400 seconds)"},
        {{"--timeout", "1e16"}, "is too long (at most 86400 seconds)"},
        {{"--timeout", "2s"}, "malformed number '2s' for --timeout"},
        {{"--timeout", ""}, "--timeout needs a value, not an empty one"},
        {{"--repeat", "0"}, "at least once"},
        {{"--jobs", "0"}, "at least one check"},
        {{"--jobs", "257"}, "--jobs 257 is out of range"},
        {{"--memory", "15M"}, "--memory 15M is out of range"},
        {{"--memory", "2X"}, "malformed size '2X' for --memory"},
        {{"--memory", "99999999999999999999G"}, "is out of range"},
    };
    for (const auto& [args, message] : bad) {
        Validation run(onModule(ZELK_MODULE_FILE, args));
        EXPECT_EQ(run.exitStatus(), 2) << args[0] << " " << args[1];
        const std::string err = run.err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(message), std::string::npos) << err;
    }
    Validation missing(onModule("/nonexistent.so", {}));
    EXPECT_EQ(missing.exitStatus(), 1);
}

}  // namespace
}  // namespace zelk::test
