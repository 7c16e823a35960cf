/*
 * Counts the calls a real-time callback makes that can block or allocate, in two independent ways.
 * The functions defined at the bottom take the place of the C library's for the whole process:
 * each notes its kind in a fixed table of atomic counters, then passes the call on. The
 * system-call watch instead runs a body on a thread under a seccomp filter, whose notifications a
 * second thread answers and records. Both count only between arm() and disarm(), and calls() then
 * turns the tallies into text. When the watch runs, its record replaces the few system calls the
 * first way counts.
 */
#include "validator/realtime_guard.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <semaphore.h>
#include <stdarg.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's runtime brings its own allocator, so malloc, operator new and their kin are not
// defined here in such a build. Allocations then arrive through two hooks and appear only as the
// kinds Allocation and Free.
#define ZELK_SANITIZER_ALLOCATOR 1
// The sanitizer runtimes' allocator hooks (declared here: g++ ships no
// header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*onMalloc)(const volatile void*, std::size_t), void (*onFree)(const volatile void*));
#else
#define ZELK_SANITIZER_ALLOCATOR 0
#endif

namespace zelk::validate::realtime {
namespace {

// Calls are tallied by kind in fixed storage: the tally itself must not
// allocate or lock.
enum Kind {
    // Each value indexes both `counts` and kNames, so a new kind needs its name at the same
    // position there.
    Malloc, Calloc, Realloc, Free, AlignedAlloc, New, Delete, Allocation,
    MutexLock, MutexTryLock, MutexUnlock, RwlockRead, RwlockWrite, RwlockTry, RwlockUnlock,
    SpinLock, SpinUnlock, CondWait, CondSignal, SemWait, SemPost, SchedYield,
    Sleep, Open, Read, Write,  // system calls, seen here only without the system-call watch
    KindCount
};
// In the order of Kind. A name left out at the end would leave a null pointer, which calls() would
// append to its text.
constexpr const char* kNames[KindCount] = {
    "malloc", "calloc", "realloc", "free", "aligned allocation", "operator new",
    "operator delete", "allocation", "pthread_mutex_lock", "pthread_mutex_trylock",
    "pthread_mutex_unlock", "pthread_rwlock_rdlock", "pthread_rwlock_wrlock",
    "pthread_rwlock_try*lock", "pthread_rwlock_unlock", "pthread_spin_lock",
    "pthread_spin_unlock", "pthread_cond_wait", "pthread_cond_signal", "sem_wait", "sem_post",
    "sched_yield", "sleep", "open", "read", "write"};
// calls() treats every kind from here to KindCount as a system call, so such kinds must stay
// together at the end of Kind.
constexpr int kFirstSystemCallKind = Sleep;

// Armed for the whole process: a thread the module started counts as the
// callback's own. Only the guard's own threads are exempt.
std::atomic<bool> armed{false};
// Set while a SyscallWatch body runs under the filter. calls() then leaves out sleep, open, read
// and write, which the watch records itself and would otherwise be reported twice.
std::atomic<bool> systemCallsWatched{false};
std::atomic<unsigned> counts[KindCount];
thread_local bool exempt = false;
// Called with the size of a refused allocation, whether or not the guard is armed; null when no
// one asked for it.
std::atomic<void (*)(std::size_t)> refusedAllocation{nullptr};

}  // namespace

// Runs inside malloc, free and the lock functions, so it may do nothing that leads back to them.
// Relaxed order is enough, as the counters are independent and guard no other data.
inline void note(int kind) noexcept {
    if (armed.load(std::memory_order_relaxed) && !exempt) counts[kind].fetch_add(1, std::memory_order_relaxed);
}

// The callback runs within the failing allocation call, on the thread that made it, so it must
// cope with having no memory to spare.
inline void noteRefused(std::size_t size) noexcept {
    if (const auto fn = refusedAllocation.load(std::memory_order_relaxed)) fn(size);
}

void onRefusedAllocation(void (*note)(std::size_t)) noexcept { refusedAllocation.store(note); }

// The counters are cleared before `armed` is set: the other way round, a call counted in between
// would be wiped out.
void arm() noexcept {
    for (std::atomic<unsigned>& c : counts) c.store(0, std::memory_order_relaxed);
    armed.store(true);
}

// The counts stay as they are, for calls() to read until the next arm().
void disarm() noexcept { armed.store(false); }

// Two mallocs and one free give "malloc x2, free", in the order of Kind and not of the calls. To
// be read after disarm(): building the text allocates, which would be counted while the guard is
// armed.
std::string calls() {
    std::string text;
    for (int k = 0; k < KindCount; ++k) {
        const unsigned n = counts[k].load(std::memory_order_relaxed);
        if (n == 0 || (systemCallsWatched.load() && k >= kFirstSystemCallKind)) continue;
        if (!text.empty()) text += ", ";
        text += kNames[k];
        if (n > 1) text += " x" + std::to_string(n);
    }
    return text;
}

// ---- The system-call watch ----

namespace {
// Distinct entries the watch can hold in its fixed storage. Once they are used up, a further kind
// of call is dropped, while repeats of those already held still count.
constexpr int kMaxDistinct = 32;
}

// Shared by the watched thread and the supervisor, and living on the stack of run(), which joins
// both before it returns. What the two exchange while running is atomic; `failure` is a plain
// string, handed over by setting `failed` after it is written.
struct SyscallWatch::State {
    std::atomic<bool> armed{false};
    // The filter's listener, -1 until install() has loaded the filter. The supervisor waits for it
    // to change, or for `failed`.
    std::atomic<int> fd{-1};
    std::atomic<pid_t> thread{0};  // the watched thread's id
    std::atomic<bool> failed{false};
    std::string failure;  // written before `failed`, read after
    // An eventfd, created before either thread starts and not changed after, so it needs no
    // atomic.
    int stop = -1;
    // What the supervisor noted while armed: distinct calls and counts.
    std::atomic<int> used{0};
    // Four parallel arrays, one slot per distinct call. They start without values: only the slots
    // below `used` mean anything.
    std::atomic<int> numbers[kMaxDistinct];
    std::atomic<bool> elsewhere[kMaxDistinct];  // made by another thread or process
    std::atomic<unsigned> hits[kMaxDistinct];
    std::atomic<std::uint64_t> where[kMaxDistinct];

    // An entry is a pair of call number and origin. Two writes by the watched thread and one by
    // another thread of the process take two slots, with 2 and 1 hits. `where` keeps the
    // instruction address of the first call only. Slots are claimed without compare-and-swap
    // because the supervisor is the only thread that calls this.
    void record(int nr, bool other, std::uint64_t ip) {
        const int n = used.load(std::memory_order_relaxed);
        for (int i = 0; i < n; ++i) {
            if (numbers[i].load(std::memory_order_relaxed) == nr &&
                elsewhere[i].load(std::memory_order_relaxed) == other) {
                hits[i].fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        if (n == kMaxDistinct) return;
        numbers[n].store(nr, std::memory_order_relaxed);
        elsewhere[n].store(other, std::memory_order_relaxed);
        hits[n].store(1, std::memory_order_relaxed);
        where[n].store(ip, std::memory_order_relaxed);
        // Published last, with release order, so that calls(), which loads it with acquire order,
        // finds the slot filled.
        used.store(n + 1, std::memory_order_release);
    }

    // Answers every notification until `stop` is signalled: each call
    // goes on as if there were no filter. The watched thread may be
    // stopped at any point (in fork() holding the allocator's locks, for
    // one), so this loop allocates nothing and takes no lock: raw ioctls
    // on structures of its own.
    void supervise() {
        while (fd.load() < 0 && !failed.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The filter was not loaded, so no notification will come and there is no listener to
        // poll.
        if (failed.load()) return;
        const int listener = fd.load();
        // Taken once, for the thread test below. The supervisor was started before the filter was
        // loaded and on another thread, so its own system calls are not sent to itself; if they
        // were, it would wait for its own answer.
        const pid_t self = ::getpid();
        seccomp_notif request;
        seccomp_notif_resp response;
        for (;;) {
            // Waits without a time limit on both descriptors, so a body that makes no system calls
            // costs nothing here, and writing to `stop` still ends the loop.
            pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if ((p[0].revents & POLLIN) != 0) {
                // The kernel wants this structure zeroed before each receive and refuses it
                // otherwise, so clearing it once before the loop would not do.
                std::memset(&request, 0, sizeof request);
                // Can fail when the caller was killed or interrupted after poll reported it. There
                // is then nothing to answer, and the loop goes back to waiting.
                if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) == 0) {
                    // Threads and processes the watched one starts (the
                    // module's, in create) inherit the filter. A call of
                    // a thread of this process while the callback runs
                    // counts as the callback's, since the callback may
                    // hand its work to it; another process's does not.
                    const auto caller = static_cast<pid_t>(request.pid);
                    // Signal 0 delivers nothing: tgkill only tells whether `caller` is a thread of
                    // this process. The watched thread is compared first, which spares that system
                    // call in the usual case.
                    if (armed.load() &&
                        (caller == thread.load() || ::syscall(SYS_tgkill, self, caller, 0) == 0)) {
                        // Recorded before the answer is sent, while the caller is still held in
                        // its system call. The watched thread's calls are therefore in the table
                        // before it can go on to disarm() or calls().
                        record(request.data.nr, caller != thread.load(), request.data.instruction_pointer);
                    }
                    // The zeroed `val` and `error` matter: the kernel accepts the continue flag
                    // only when both are 0. The id ties the answer to this one call.
                    std::memset(&response, 0, sizeof response);
                    response.id = request.id;
                    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                    // Fails only when the caller is gone.
                    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
                }
                // Looks for more notifications before looking at `stop`, so calls already waiting
                // are answered before the loop ends.
                continue;
            }
            // Besides the stop signal, a hang-up ends the loop: the kernel reports it when no
            // thread or process uses the filter any more.
            if ((p[1].revents & POLLIN) != 0 || (p[0].revents & (POLLHUP | POLLERR)) != 0) break;
        }
    }

    // On the thread to watch: the filter sends every system call of this
    // thread (and of threads and processes it starts) to the supervisor.
    // The filter is one instruction, loaded by the system call itself, so
    // that nothing runs between loading it and handing the listener over.
    bool install() {
        // Without this the kernel lets only a privileged process load a filter. It cannot be
        // undone for the thread, one more reason to use a thread that ends with the body.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            failure = std::string("cannot set no_new_privs: ") + std::strerror(errno);
            return false;
        }
        // Returns the same verdict for every call without looking at its number, so choosing what
        // to record is left to the supervisor.
        sock_filter notifyAll = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
        sock_fprog program{1, &notifyAll};
        // Must come before the filter is loaded. A gettid() after it would wait for an answer from
        // a supervisor that has not yet been given the listener, and neither thread would go on.
        thread.store(::gettid());
        const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                        SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        // No filter is in force on this path, so building the message, which may allocate, cannot
        // hang.
        if (listener < 0) {
            failure = std::string("the kernel refuses a seccomp filter with user notification: ") +
                      std::strerror(errno);
            return false;
        }
        // From here on every system call waits for the supervisor.
        fd.store(static_cast<int>(listener));
        return true;
    }
};

namespace {
// ZELK_VALIDATE_SYSCALL_WATCH=off turns the watch off, as on a kernel that
// refuses it.
bool turnedOff() {
    // Only the exact value "off" counts; any other value, or none, leaves the watch on.
    const char* setting = std::getenv("ZELK_VALIDATE_SYSCALL_WATCH");
    return setting != nullptr && std::strcmp(setting, "off") == 0;
}
}  // namespace

// A filter stays on its thread for good, so the body gets a thread of its own and the calling
// thread stays unfiltered. The body therefore sees other thread_local values than the caller's. It
// is called at most once, and not at all when the watch is refused.
void SyscallWatch::run(const std::function<void()>& body) {
    if (turnedOff()) throw WatchRefused("turned off by ZELK_VALIDATE_SYSCALL_WATCH=off");
    State state;
    state.stop = ::eventfd(0, EFD_CLOEXEC);
    if (state.stop < 0) throw WatchRefused(std::string("eventfd: ") + std::strerror(errno));
    std::exception_ptr thrown;
    // No signal reaches this thread or the supervisor while the body runs:
    // a handler the module installed (a timer aimed at this thread, say)
    // would do its work out of the watch. The watched thread takes the
    // mask this thread had; module threads are watched anyway.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // Blocked before the threads are created, since a new thread inherits the mask of its creator:
    // neither has a moment in which a signal could reach it.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread supervisor([&] {
        // The supervisor works while the guard is armed, and its own calls to interposed functions
        // must not count as the callback's.
        exempt = true;
        state.supervise();
    });
    std::thread watched([&] {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        // The last step that may fail. From a successful return on, each system call here, even
        // those of the thread's own end, needs the supervisor alive.
        if (!state.install()) {
            state.failed.store(true);
            return;
        }
        systemCallsWatched.store(true);
        // Set only around the body: arm(), disarm() and calls() have a state to work on there and
        // do nothing, or give an empty text, elsewhere.
        state_ = &state;
        try {
            body();
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is carried
            // over and thrown again on the calling thread.
            thrown = std::current_exception();
        }
        state_ = nullptr;
    });
    // The watched thread must be gone before the supervisor is told to stop, as ending a thread
    // takes system calls too and they would go unanswered.
    watched.join();
    systemCallsWatched.store(false);
    // An eventfd takes an 8-byte number, and any value above 0 makes it readable, which wakes the
    // supervisor's poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(state.stop, &one, sizeof one);
    supervisor.join();
    ::close(state.stop);
    // Closed only after the supervisor has ended, as it polls this descriptor. With no listener,
    // the kernel answers ENOSYS to calls of threads still under the filter, so threads started by
    // the body must not outlive it.
    if (const int fd = state.fd.load(); fd >= 0) ::close(fd);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Checked first: when the filter was refused the body never ran, so there is no exception of
    // its own to pass on.
    if (state.failed.load()) throw WatchRefused(state.failure);
    if (thrown) std::rethrow_exception(thrown);
}

void SyscallWatch::arm() noexcept {
    if (state_ == nullptr) return;
    // Resetting `used` is enough to empty the table, since record() overwrites every field of a
    // slot it claims. It comes before `armed`, so new entries are not thrown away.
    state_->used.store(0);
    state_->armed.store(true);
}

void SyscallWatch::disarm() noexcept {
    if (state_ != nullptr) state_->armed.store(false);
}

// On x86-64, three getppid calls made in the C library read as "getppid (110) via libc.so.6 x3".
// To be called inside the body and after disarm(), since the text it builds may itself need system
// calls.
std::string SyscallWatch::calls() const {
    if (state_ == nullptr) return {};
    std::string text;
    const int n = state_->used.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const int nr = state_->numbers[i].load(std::memory_order_relaxed);
        // libseccomp returns a string the caller must free, or null for a number it does not know;
        // the entry then reads "system call" with the number.
        char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
        if (!text.empty()) text += ", ";
        text += std::string(name != nullptr ? name : "system call") + " (" + std::to_string(nr) + ")";
        std::free(name);
        Dl_info info{};
        const auto ip = reinterpret_cast<void*>(state_->where[i].load(std::memory_order_relaxed));
        // Names the file that holds the system-call instruction, often the C library and not the
        // code that called it. Without a match the entry simply has no "via".
        if (dladdr(ip, &info) != 0 && info.dli_fname != nullptr) {
            const char* file = std::strrchr(info.dli_fname, '/');
            text += std::string(" via ") + (file != nullptr ? file + 1 : info.dli_fname);
        }
        if (const unsigned hits = state_->hits[i].load(std::memory_order_relaxed); hits > 1) {
            text += " x" + std::to_string(hits);
        }
        if (state_->elsewhere[i].load(std::memory_order_relaxed)) text += " on a thread the module started";
    }
    return text;
}

// Runs the whole watch on one known call and looks for it in the result. The child sends "ok" or a
// reason through the pipe, and `why` receives that same text, "ok" included.
bool syscallWatchWorks(std::string* why) {
    if (turnedOff()) {
        if (why != nullptr) *why = "turned off by ZELK_VALIDATE_SYSCALL_WATCH=off";
        return false;
    }
    // Tried in a child, as a filter cannot be taken off again.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        try {
            SyscallWatch watch;
            watch.run([&] {
                watch.arm();
                ::syscall(SYS_getppid);
                watch.disarm();
                // Read inside the body, where the watch still has its state, and after disarm(),
                // so that only the getppid call lies in the armed stretch.
                result = watch.calls();
                result = result.find("getppid") != std::string::npos ? "ok" : "the watch missed a call";
            });
        } catch (const std::exception& e) {
            result = e.what();
        }
        [[maybe_unused]] const ssize_t n = ::write(fds[1], result.data(), result.size());
        // Ends the child without exit handlers or static destructors, which belong to the parent's
        // copy of the program.
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[256];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // A watch that hangs would leave the child silent for ever, so each wait is limited to
        // 5000 ms.
        const int ready = ::poll(&p, 1, 5000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result = "the watch did not answer within 5 s";
            break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // 0 is the end of the data: the child has exited and, as the parent closed its own write
        // end above, no writer is left. A failed fork ends here too, with an empty result that
        // counts as not working.
        if (n <= 0) break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The test matters: after a failed fork `pid` is -1, and kill() with -1 signals every process
    // it may. A child that has already finished is not harmed by the signal, and waitpid then
    // reaps it.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (why != nullptr) *why = result;
    return result == "ok";
}

const char* coverage() {
    // Worked out at the first call and kept, since the test forks a child. Being static, it also
    // keeps the returned pointer valid for later callers.
    static const std::string text = [] {
        std::string why;
        const char* interposed = ZELK_SANITIZER_ALLOCATOR
                                     ? "the allocator (through the sanitizer's hooks), locks, semaphores and sched_yield"
                                     : "the allocator, operator new/delete, locks, semaphores and sched_yield";
        if (syscallWatchWorks(&why)) return std::string("every system call, and calls to ") + interposed;
        return "calls to " + std::string(interposed) +
               ", sleep and open/read/write, but no other system call (" + why + ")";
    }();
    return text.c_str();
}

#if ZELK_SANITIZER_ALLOCATOR
namespace {
void onMalloc(const volatile void*, std::size_t) { note(Allocation); }
void onFree(const volatile void*) { note(Free); }
struct InstallHooks {
    // A static object, so the hooks are in place from the program's start-up and not first at
    // arm().
    InstallHooks() { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); }
} installHooks;
}  // namespace
#endif

}  // namespace zelk::validate::realtime

// ---- The interposed functions ----

using zelk::validate::realtime::note;
namespace rt = zelk::validate::realtime;

namespace {
// The next definition of `name` after this program's, looked up once
// (by whichever thread comes first: each finds the same).
inline void* next(std::atomic<void*>& cache, const char* name) noexcept {
    void* fn = cache.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = dlsym(RTLD_NEXT, name);
        cache.store(fn, std::memory_order_relaxed);
    }
    return fn;
}
}  // namespace
// Each use expands to a lambda of its own, and so to a static cache of its own. The name serves
// twice: as text for the lookup, and for the type the result is cast to.
#define ZELK_NEXT(fn)                                                    \
    ([]() noexcept {                                                     \
        static std::atomic<void*> cache{nullptr};                        \
        return reinterpret_cast<decltype(&fn)>(next(cache, #fn));        \
    }())

namespace {
// An allocation's result, noted when the allocator refused it (at a
// memory limit, say).
[[maybe_unused]] inline void* checked(void* p, std::size_t size) noexcept {
    // A null result for size 0 is allowed and is no refusal: realloc(p, 0), for one, frees the
    // block and returns null.
    if (p == nullptr && size != 0) rt::noteRefused(size);
    return p;
}
}  // namespace

// A function that notes its call, then passes it on.
#define ZELK_PASS(ret, fn, kind, params, args) \
    ret fn params {                            \
        note(rt::kind);                        \
        return ZELK_NEXT(fn) args;             \
    }

extern "C" {

#if !ZELK_SANITIZER_ALLOCATOR
// glibc's own allocator entry points, which the definitions below pass on to.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);

// Passes on to __libc_malloc and not through ZELK_NEXT: dlsym may allocate, and would come back
// here before the lookup had finished.
void* malloc(std::size_t size) {
    note(rt::Malloc);
    return checked(__libc_malloc(size), size);
}
void* calloc(std::size_t n, std::size_t size) {
    note(rt::Calloc);
    return checked(__libc_calloc(n, size), n * size);
}
void* realloc(void* p, std::size_t size) {
    note(rt::Realloc);
    return checked(__libc_realloc(p, size), size);
}
void* reallocarray(void* p, std::size_t n, std::size_t size) {
    note(rt::Realloc);
    // The product would wrap round and yield a block far too small. With 64-bit sizes and `size`
    // 16, any `n` above 2^60 - 1 is turned away. The test divides, so it cannot overflow itself.
    if (size != 0 && n > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return checked(__libc_realloc(p, n * size), n * size);
}
void free(void* p) {
    note(rt::Free);
    __libc_free(p);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    note(rt::AlignedAlloc);
    return checked(__libc_memalign(alignment, size), size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    note(rt::AlignedAlloc);
    return checked(__libc_memalign(alignment, size), size);
}
void* valloc(std::size_t size) {
    note(rt::AlignedAlloc);
    return checked(__libc_valloc(size), size);
}
void* pvalloc(std::size_t size) {
    note(rt::AlignedAlloc);
    return checked(__libc_pvalloc(size), size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    note(rt::AlignedAlloc);
    // A power of two shares no bit with the number below it: 32 & 31 is 0 and passes, 24 & 23 is
    // 16 and gives EINVAL. Errors are returned, and `*out` is left untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = checked(__libc_memalign(alignment, size), size);
    if (p == nullptr && size != 0) return ENOMEM;
    *out = p;
    return 0;
}
#endif

// Timed and clock variants share the kind of the plain call, and the C11 mtx_ and cnd_ functions
// that of their pthread counterparts, so the report names the kind and not always the function
// called. A call is noted before it is passed on, so one that blocks or fails counts too.
ZELK_PASS(int, pthread_mutex_lock, MutexLock, (pthread_mutex_t* m), (m))
ZELK_PASS(int, pthread_mutex_trylock, MutexTryLock, (pthread_mutex_t* m), (m))
ZELK_PASS(int, pthread_mutex_timedlock, MutexLock, (pthread_mutex_t* m, const struct timespec* t), (m, t))
ZELK_PASS(int, pthread_mutex_clocklock, MutexLock, (pthread_mutex_t* m, clockid_t c, const struct timespec* t), (m, c, t))
ZELK_PASS(int, pthread_mutex_unlock, MutexUnlock, (pthread_mutex_t* m), (m))
ZELK_PASS(int, pthread_rwlock_rdlock, RwlockRead, (pthread_rwlock_t* l), (l))
ZELK_PASS(int, pthread_rwlock_wrlock, RwlockWrite, (pthread_rwlock_t* l), (l))
ZELK_PASS(int, pthread_rwlock_tryrdlock, RwlockTry, (pthread_rwlock_t* l), (l))
ZELK_PASS(int, pthread_rwlock_trywrlock, RwlockTry, (pthread_rwlock_t* l), (l))
ZELK_PASS(int, pthread_rwlock_timedrdlock, RwlockRead, (pthread_rwlock_t* l, const struct timespec* t), (l, t))
ZELK_PASS(int, pthread_rwlock_timedwrlock, RwlockWrite, (pthread_rwlock_t* l, const struct timespec* t), (l, t))
ZELK_PASS(int, pthread_rwlock_clockrdlock, RwlockRead, (pthread_rwlock_t* l, clockid_t c, const struct timespec* t), (l, c, t))
ZELK_PASS(int, pthread_rwlock_clockwrlock, RwlockWrite, (pthread_rwlock_t* l, clockid_t c, const struct timespec* t), (l, c, t))
ZELK_PASS(int, pthread_rwlock_unlock, RwlockUnlock, (pthread_rwlock_t* l), (l))
ZELK_PASS(int, pthread_spin_lock, SpinLock, (pthread_spinlock_t* l), (l))
ZELK_PASS(int, pthread_spin_trylock, SpinLock, (pthread_spinlock_t* l), (l))
ZELK_PASS(int, pthread_spin_unlock, SpinUnlock, (pthread_spinlock_t* l), (l))
ZELK_PASS(int, pthread_cond_wait, CondWait, (pthread_cond_t* c, pthread_mutex_t* m), (c, m))
ZELK_PASS(int, pthread_cond_timedwait, CondWait, (pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
ZELK_PASS(int, pthread_cond_clockwait, CondWait, (pthread_cond_t* c, pthread_mutex_t* m, clockid_t k, const struct timespec* t), (c, m, k, t))
ZELK_PASS(int, pthread_cond_signal, CondSignal, (pthread_cond_t* c), (c))
ZELK_PASS(int, pthread_cond_broadcast, CondSignal, (pthread_cond_t* c), (c))
ZELK_PASS(int, sem_wait, SemWait, (sem_t* s), (s))
ZELK_PASS(int, sem_trywait, SemWait, (sem_t* s), (s))
ZELK_PASS(int, sem_timedwait, SemWait, (sem_t* s, const struct timespec* t), (s, t))
ZELK_PASS(int, sem_clockwait, SemWait, (sem_t* s, clockid_t c, const struct timespec* t), (s, c, t))
ZELK_PASS(int, sem_post, SemPost, (sem_t* s), (s))
ZELK_PASS(int, sched_yield, SchedYield, (), ())
ZELK_PASS(int, mtx_lock, MutexLock, (mtx_t* m), (m))
ZELK_PASS(int, mtx_trylock, MutexTryLock, (mtx_t* m), (m))
ZELK_PASS(int, mtx_timedlock, MutexLock, (mtx_t* __restrict m, const struct timespec* __restrict t), (m, t))
ZELK_PASS(int, mtx_unlock, MutexUnlock, (mtx_t* m), (m))
ZELK_PASS(int, cnd_wait, CondWait, (cnd_t* c, mtx_t* m), (c, m))
ZELK_PASS(int, cnd_timedwait, CondWait, (cnd_t* __restrict c, mtx_t* __restrict m, const struct timespec* __restrict t), (c, m, t))
ZELK_PASS(int, cnd_signal, CondSignal, (cnd_t* c), (c))
ZELK_PASS(int, cnd_broadcast, CondSignal, (cnd_t* c), (c))

// System calls, counted here too for a kernel that refuses the watch.
ZELK_PASS(unsigned, sleep, Sleep, (unsigned seconds), (seconds))
ZELK_PASS(int, usleep, Sleep, (useconds_t micros), (micros))
ZELK_PASS(int, nanosleep, Sleep, (const struct timespec* r, struct timespec* left), (r, left))
ZELK_PASS(int, clock_nanosleep, Sleep, (clockid_t c, int f, const struct timespec* r, struct timespec* left), (c, f, r, left))
ZELK_PASS(FILE*, fopen, Open, (const char* path, const char* mode), (path, mode))
ZELK_PASS(ssize_t, read, Read, (int fd, void* buffer, std::size_t count), (fd, buffer, count))
ZELK_PASS(ssize_t, write, Write, (int fd, const void* buffer, std::size_t count), (fd, buffer, count))

int open(const char* path, int flags, ...) {
    // Written out because a variable argument list cannot be passed on as it stands, which is all
    // ZELK_PASS could do.
    note(rt::Open);
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    // The mode goes along in every case; open() ignores it when the flags create no file.
    return ZELK_NEXT(open)(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    note(rt::Open);
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return ZELK_NEXT(openat)(dir, path, flags, mode);
}

}  // extern "C"

#if !ZELK_SANITIZER_ALLOCATOR
// operator new and delete in every form, straight to glibc's allocator so
// a call is counted once.
namespace {
// An alignment of 0 stands for the plain forms. Where max_align_t is aligned to 16, a request for
// 64 goes to __libc_memalign, while 0 or 16 goes to __libc_malloc, whose blocks are aligned well
// enough.
void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
    note(rt::New);
    // operator new must return a non-null pointer even for 0 bytes, so one byte is asked for.
    if (size == 0) size = 1;
    void* p = checked(alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size)
                                                            : __libc_malloc(size),
                      size);
    // The nothrow forms are noexcept, so throwing there would end the process; they return null
    // instead.
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}
// One way back for all forms, as __libc_free takes blocks from both __libc_malloc and
// __libc_memalign. Deleting a null pointer through here is counted as well.
void release(void* p) noexcept {
    note(rt::Delete);
    __libc_free(p);
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0, false); }
void* operator new[](std::size_t n) { return allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, std::size_t(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, std::size_t(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, std::size_t(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, std::size_t(a), true);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size and alignment passed to these forms are not needed: the allocator finds the block from
// its address.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
#endif
