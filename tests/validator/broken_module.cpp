// A module with one deliberate fault, chosen by defining ZELK_FAULT_<NAME>
// at build time, wrapped around the lowpass effect's own callbacks: the
// validator must fail it on that fault's check and on no other. A module
// built with ZELK_FAULT_NONE has no fault.
//
//   OVERRUN        writes one sample past the block
//   ALLOCATES      allocates in the block callback
//   IGNORES_MASK   filters every channel whatever the mask
//   ZERO_CRASH     crashes on a zero-length block
//   ZERO_ABORT     calls abort() on a zero-length block
//   IN_PLACE       in place differs from out of place
//   STARTUP        runs a constructor of its own when loaded
//   INIT_HOOK      runs code through DT_INIT (linked with -Wl,-init=)
//   IFUNC          has a function chosen by a resolver at load
//   CLOSE_PAUSE    closes every descriptor from 3 up, then waits for ever
//   SLEEPER        create leaves a helper process behind, out of its group
//   SLEEPER_PAUSE  as SLEEPER, clearing the death signal of its own process
//                  too, and the block callback then waits for ever
//   (these three make the file $ZELK_BROKEN_MARK names, when it is set,
//   once they wait: CLOSE_PAUSE before its wait, the others in the helper)
//   RESULT         processes correctly but returns -1 from every block
//   ODD_NAME       names its parameter with a control character, a newline,
//                  a backslash and a letter beyond ASCII, and reads it back
//                  one above what was set
//   UNLOAD         runs a destructor of its own when unloaded
//   FRAME_DUMMY    runs a constructor of its own named frame_dummy, as the C
//                  runtime's is; NAMED_INIT and NAMED_TM_CLONES name it
//                  _init and register_tm_clones
//   STRIPPED_JUMP  has no symbol table and no start files, and runs a
//                  constructor that is one jump into its own code
//   OWN_LIBRARY    needs a library of its own beside it (found through
//                  $ORIGIN) whose constructor runs when it is loaded
//   RPATH_CHAIN    needs a library of its own (broken_middle.so) that needs
//                  that library, found through the module's DT_RPATH
//   AUXILIARY      names that library as an auxiliary filtee, which the
//                  loader loads with it
//   HELPER_THREAD  starts a thread in create, to which the block callback
//                  hands each block, spinning until it is done; the thread
//                  sleeps, writes and allocates
//   EXPORT_THREAD  as HELPER_THREAD, the thread started by the export
//   USUAL_LENGTH   sleeps in the block callback on blocks of 256 frames only
//   MAIN_SIGNAL    hands the block callback's sleep to a signal handler run
//                  by a timer on the process's main thread (the host's),
//                  spinning until it is done; sleeps itself should no
//                  signal come within 5 ms
//   PRINTS         prints to its standard output in create and in the
//                  block callback
//   MEMORY_HOG     allocates and touches 2 GiB in create
//   HANGS          hangs in the export, so every check that loads it hangs
//   TORN           clears and refills its descriptor on every call
//   SUBNORMAL      writes the smallest subnormal where its output would be 0
//   PTRACE_KEEPER  traces pid 1 (the keeper, in a PID namespace) in create
//                  and, when it may, fails create
//   EXIT_STATUS    passes every check but load.startup, then makes its
//                  process exit with status 3 (a destructor of its own)
//   FLOODS         writes 64 MiB to its standard error in create
//   MEMFD_HOG      grows a memfd (which the address space does not count)
//                  to 2 GiB in create
//   FORKS          forks in create until a fork fails, at most 4000 times,
//                  then kills its children; fails create if no fork failed
//   AT_EXIT        registers an exit handler in create; LOCAL_STATIC and
//                  THREAD_LOCAL make a function-local static and a
//                  thread_local with a destructor there
//   and one per blocking call made in the block callback:
//   FPRINTF OPEN64 MMAP RWLOCK SEM_WAIT SYSCALL_WRITE POLL SCHED_YIELD
//   MUTEX NEW, and OLD_RWLOCK, bound to an older symbol version
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "host/contract.h"
#include "lowpass/callbacks.h"
#include "lowpass/unit.h"
#include "plugin/export.h"
#include "plugin/parameters.h"

namespace {

[[maybe_unused]] void Mark() noexcept {
    const char* path = std::getenv("ZELK_BROKEN_MARK");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
}

// A blocking call the block callback makes, by fault.
void BlockingCall() noexcept {
#if defined(ZELK_FAULT_ALLOCATES)
    void* volatile scratch = std::malloc(64);
    std::free(scratch);
#elif defined(ZELK_FAULT_NEW)
    int* volatile scratch = new (std::nothrow) int[16];
    delete[] scratch;
#elif defined(ZELK_FAULT_FPRINTF)
    std::fprintf(stderr, ".");
#elif defined(ZELK_FAULT_OPEN64)
    const int fd = open("/dev/null", O_RDONLY);  // open64 in a large-file build
    if (fd >= 0) close(fd);
#elif defined(ZELK_FAULT_MMAP)
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) munmap(page, 4096);
#elif defined(ZELK_FAULT_OLD_RWLOCK)
    // The version glibc kept for programs linked before 2.34.
    __asm__(".symver pthread_rwlock_wrlock, pthread_rwlock_wrlock@GLIBC_2.2.5");
    static pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    pthread_rwlock_wrlock(&lock);
    pthread_rwlock_unlock(&lock);
#elif defined(ZELK_FAULT_RWLOCK)
    static pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    pthread_rwlock_wrlock(&lock);
    pthread_rwlock_unlock(&lock);
#elif defined(ZELK_FAULT_SEM_WAIT)
    static sem_t* semaphore = [] {
        static sem_t s;
        sem_init(&s, 0, 1);
        return &s;
    }();
    sem_wait(semaphore);
    sem_post(semaphore);
#elif defined(ZELK_FAULT_SYSCALL_WRITE)
    syscall(SYS_write, 2, "", 0);
#elif defined(ZELK_FAULT_POLL)
    static std::atomic<int> calls{0};
    if (calls.fetch_add(1, std::memory_order_relaxed) % 64 == 0) poll(nullptr, 0, 1);  // a 1 ms wait, not so often the run drags
#elif defined(ZELK_FAULT_SCHED_YIELD)
    sched_yield();
#elif defined(ZELK_FAULT_MUTEX)
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
#endif
}

#if defined(ZELK_FAULT_MAIN_SIGNAL)
std::atomic<bool> gAsked{false};
std::atomic<bool> gServed{false};
std::atomic<bool> gUnanswered{false};

void Nap() noexcept {
    timespec t{0, 1000};
    nanosleep(&t, nullptr);
}

void OnTimer(int) {
    if (gAsked.load() && !gServed.load()) {
        Nap();
        gServed.store(true);
    }
}

void StartTimer() noexcept {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = OnTimer;
    action.sa_flags = SA_RESTART;
    sigaction(SIGURG, &action, nullptr);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGURG;
    event._sigev_un._tid = getpid();  // the main thread
    timer_t timer;
    const itimerspec every{{0, 200000}, {0, 200000}};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) timer_settime(timer, 0, &every, nullptr);
}

double Now() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);  // the vDSO's: no system call
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void HandToTheMainThread() noexcept {
    if (!gUnanswered.load()) {
        gServed.store(false);
        gAsked.store(true);
        const double until = Now() + 0.005;
        while (!gServed.load() && Now() < until) {
        }
        gAsked.store(false);
        if (gServed.load()) return;
        gUnanswered.store(true);
    }
    Nap();
}
#endif

#if defined(ZELK_FAULT_HELPER_THREAD) || defined(ZELK_FAULT_EXPORT_THREAD)
// One block handed over, and a spin lock that lets one callback at a time
// hand one over, neither of them a call the host can see.
struct Handover {
    std::atomic<int> stage{0};  // 0 free, 1 handed over, 2 done
    zelk::DSPState* state = nullptr;
    const float* in = nullptr;
    float* out = nullptr;
    std::uint32_t length = 0;
    std::int32_t inChannels = 0, outChannels = 0, result = 0;
};
constinit Handover gHandover{};
std::atomic_flag gHanding = ATOMIC_FLAG_INIT;
std::atomic<bool> gWorkerStarted{false};

void* Worker(void*) {
    for (;;) {
        while (gHandover.stage.load(std::memory_order_acquire) != 1) usleep(100);
        usleep(1);
        void* volatile scratch = std::malloc(256);
        std::free(scratch);
        [[maybe_unused]] const ssize_t n = write(2, "", 0);
        gHandover.result = LowpassRead(gHandover.state, gHandover.in, gHandover.out, gHandover.length,
                                       gHandover.inChannels, gHandover.outChannels);
        gHandover.stage.store(2, std::memory_order_release);
    }
    return nullptr;
}

void StartWorker() noexcept {
    if (!gWorkerStarted.exchange(true)) {
        pthread_t worker;
        pthread_create(&worker, nullptr, Worker, nullptr);
        pthread_detach(worker);
    }
}

std::int32_t HandOver(zelk::DSPState* state, const float* in, float* out, std::uint32_t length,
                      std::int32_t inChannels, std::int32_t outChannels) noexcept {
    while (gHanding.test_and_set(std::memory_order_acquire)) {
    }
    gHandover.state = state;
    gHandover.in = in;
    gHandover.out = out;
    gHandover.length = length;
    gHandover.inChannels = inChannels;
    gHandover.outChannels = outChannels;
    gHandover.stage.store(1, std::memory_order_release);
    while (gHandover.stage.load(std::memory_order_acquire) != 2) {
    }
    gHandover.stage.store(0, std::memory_order_relaxed);
    const std::int32_t result = gHandover.result;
    gHanding.clear(std::memory_order_release);
    return result;
}
#endif

std::int32_t BrokenRead(zelk::DSPState* state, const float* in, float* out, std::uint32_t length,
                        std::int32_t inChannels, std::int32_t outChannels) noexcept {
#if defined(ZELK_FAULT_HELPER_THREAD) || defined(ZELK_FAULT_EXPORT_THREAD)
    return HandOver(state, in, out, length, inChannels, outChannels);
#elif defined(ZELK_FAULT_PRINTS)
    [[maybe_unused]] const ssize_t n = write(1, "}{\n", 3);
#elif defined(ZELK_FAULT_MAIN_SIGNAL)
    HandToTheMainThread();
#elif defined(ZELK_FAULT_USUAL_LENGTH)
    if (length == 256) {
        timespec t{0, 1000};
        nanosleep(&t, nullptr);
    }
#endif
#if defined(ZELK_FAULT_ZERO_CRASH)
    if (length == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
#elif defined(ZELK_FAULT_ZERO_ABORT)
    if (length == 0) std::abort();
#elif defined(ZELK_FAULT_IGNORES_MASK)
    const std::uint16_t mask = state->channelMask;
    state->channelMask = 0xFFFF;
    const std::int32_t r = LowpassRead(state, in, out, length, inChannels, outChannels);
    state->channelMask = mask;
    return r;
#elif defined(ZELK_FAULT_CLOSE_PAUSE)
    close_range(3, ~0u, 0);
    Mark();
    pause();
#elif defined(ZELK_FAULT_SLEEPER_PAUSE)
    pause();
#endif
    BlockingCall();
    const std::int32_t result = LowpassRead(state, in, out, length, inChannels, outChannels);
#if defined(ZELK_FAULT_OVERRUN)
    if (in != nullptr && length > 0) out[std::size_t(length) * std::size_t(inChannels)] = 0.0f;
#elif defined(ZELK_FAULT_IN_PLACE)
    if (in == out && length > 0) out[0] = out[0] * 0.5f + 0.25f;
#elif defined(ZELK_FAULT_RESULT)
    return result - 1;
#elif defined(ZELK_FAULT_SUBNORMAL)
    if (in != nullptr) {
        for (std::size_t i = 0; i < std::size_t(length) * std::size_t(outChannels); ++i) {
            if (out[i] == 0.0f) out[i] = std::numeric_limits<float>::denorm_min();
        }
    }
#endif
    return result;
}

std::int32_t BrokenGetParameter(zelk::DSPState* state, std::int32_t index, float* value,
                                char* text) noexcept {
    const std::int32_t result = LowpassGetParameter(state, index, value, text);
#if defined(ZELK_FAULT_ODD_NAME)
    if (result == 0 && index == 0 && value != nullptr) *value += 1.0f;
#endif
    return result;
}

#if defined(ZELK_FAULT_LOCAL_STATIC) || defined(ZELK_FAULT_THREAD_LOCAL)
// An object whose destructor runs at exit (or at its thread's end).
struct Lingering {
    volatile int touched = 0;
    void touch() { touched = 1; }
    ~Lingering() { touched = 2; }
};
#endif

#if defined(ZELK_FAULT_EXIT_STATUS)
// Run at exit, the module being kept loaded (-z nodelete).
__attribute__((destructor)) void ExitWithThree() { _exit(3); }
#endif

std::int32_t BrokenCreate(zelk::DSPState* state) noexcept {
#if defined(ZELK_FAULT_HELPER_THREAD)
    StartWorker();
#elif defined(ZELK_FAULT_MAIN_SIGNAL)
    StartTimer();
#elif defined(ZELK_FAULT_PRINTS)
    std::printf("{\"checks\": \"forged\"\n");
    std::fflush(stdout);
#elif defined(ZELK_FAULT_MEMORY_HOG)
    // Never freed: a leak that grows with every unit.
    constexpr std::size_t kHog = std::size_t{2} << 30;
    volatile char* hog = static_cast<char*>(std::malloc(kHog));
    for (std::size_t at = 0; at < kHog; at += 4096) hog[at] = 1;
#elif defined(ZELK_FAULT_FLOODS)
    static char flood[1 << 16];
    std::memset(flood, 'x', sizeof flood);
    for (int i = 0; i < 1024; ++i) {
        if (write(2, flood, sizeof flood) < 0) break;
    }
#elif defined(ZELK_FAULT_MEMFD_HOG)
    const int memory = static_cast<int>(syscall(SYS_memfd_create, "hog", 0));
    if (memory >= 0) {
        if (ftruncate(memory, off_t{2} << 30) != 0) return -1;
    }
#elif defined(ZELK_FAULT_FORKS)
    static std::atomic<bool> forked{false};
    if (!forked.exchange(true)) {
        static pid_t children[4000];
        int made = 0;
        for (; made < 4000; ++made) {
            const pid_t child = fork();
            if (child < 0) break;
            if (child == 0) {
                for (;;) pause();
            }
            children[made] = child;
        }
        // Gone again, so that the process may start threads (a
        // sanitizer's, at exit) under the limit.
        for (int i = 0; i < made; ++i) kill(children[i], SIGKILL);
        for (int i = 0; i < made; ++i) waitpid(children[i], nullptr, 0);
        if (made == 4000) return -1;
    }
#elif defined(ZELK_FAULT_AT_EXIT)
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) std::atexit([] {});
#elif defined(ZELK_FAULT_LOCAL_STATIC)
    static Lingering lingering;
    lingering.touch();
#elif defined(ZELK_FAULT_THREAD_LOCAL)
    thread_local Lingering lingering;
    lingering.touch();
#endif
#if defined(ZELK_FAULT_SLEEPER_PAUSE)
    prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
#elif defined(ZELK_FAULT_PTRACE_KEEPER)
    // Traced, the keeper could be made to clear its own death signal.
    if (ptrace(PTRACE_ATTACH, 1, nullptr, nullptr) == 0) {
        int status = 0;
        waitpid(1, &status, __WALL);
        ptrace(PTRACE_DETACH, 1, nullptr, nullptr);
        return -1;
    }
#endif
#if defined(ZELK_FAULT_SLEEPER) || defined(ZELK_FAULT_SLEEPER_PAUSE)
    // A helper that leaves the caller's process group and is handed to
    // the nearest reaper when its parent exits at once.
    if (fork() == 0) {
        setsid();
        if (fork() == 0) {
            Mark();
            for (;;) pause();
        }
        _exit(0);
    }
#endif
    return LowpassCreate(state);
}

zelk::DSPDescriptionEx gDescription;

#if defined(ZELK_FAULT_ODD_NAME)
zelk::DSPParameterDesc gParameters[zelk::plugin::kParameterCount];

const zelk::DSPParameterDesc* Parameters() {
    std::memcpy(gParameters, zelk::plugin::kParameters, sizeof gParameters);
    std::strcpy(gParameters[0].name, "Cut\x1b\noff\\\xc3\xa9");
    return gParameters;
}
#else
const zelk::DSPParameterDesc* Parameters() { return zelk::plugin::kParameters; }
#endif

#if defined(ZELK_FAULT_STARTUP)
volatile int gLoaded = 0;
__attribute__((constructor)) void OnLoad() { gLoaded = 1; }
#elif defined(ZELK_FAULT_UNLOAD)
volatile int gUnloaded = 0;
__attribute__((destructor)) void OnUnload() { gUnloaded = 1; }
#elif defined(ZELK_FAULT_FRAME_DUMMY) || defined(ZELK_FAULT_NAMED_INIT) || defined(ZELK_FAULT_NAMED_TM_CLONES)
volatile int gLoaded = 0;
// Named as a function of the C runtime's own is.
#if defined(ZELK_FAULT_FRAME_DUMMY)
void LooksLikeTheRuntime() __asm__("frame_dummy");
#elif defined(ZELK_FAULT_NAMED_INIT)
void LooksLikeTheRuntime() __asm__("_init");
#else
void LooksLikeTheRuntime() __asm__("register_tm_clones");
#endif
__attribute__((constructor, used)) void LooksLikeTheRuntime() { gLoaded = 1; }
#endif

}  // namespace

#if defined(ZELK_FAULT_INIT_HOOK)
// Named to the linker by -Wl,-init=BrokenInit.
extern "C" void BrokenInit() { std::fputs("broken module: DT_INIT ran\n", stderr); }
#endif

#if defined(ZELK_FAULT_STRIPPED_JUMP)
// The work a constructor that is one jump leads to.
extern "C" __attribute__((visibility("hidden"), used, noinline)) void BrokenStrippedWork() {
    std::fputs("broken module: the stripped constructor ran\n", stderr);
}
__asm__(".text\n"
        ".type BrokenStrippedInit, @function\n"
        "BrokenStrippedInit:\n"
        "  jmp BrokenStrippedWork\n"
        ".size BrokenStrippedInit, . - BrokenStrippedInit\n"
        ".section .init_array, \"aw\", @init_array\n"
        "  .quad BrokenStrippedInit\n"
        ".text\n");
#endif

#if defined(ZELK_FAULT_OWN_LIBRARY)
// Defined in the library of its own, broken_helper.so.
extern "C" int BrokenHelperLoaded();
extern "C" __attribute__((visibility("hidden"), used)) int BrokenUsesHelper() { return BrokenHelperLoaded(); }
#elif defined(ZELK_FAULT_RPATH_CHAIN)
extern "C" int BrokenMiddleLoaded();
extern "C" __attribute__((visibility("hidden"), used)) int BrokenUsesMiddle() { return BrokenMiddleLoaded(); }
#endif

#if defined(ZELK_FAULT_IFUNC)
// Two versions of one function; the loader runs a resolver that picks one.
__attribute__((target_clones("avx2", "default"))) int BrokenClone(int x) { return x + 1; }
extern "C" int BrokenUseClone(int x);
int BrokenUseClone(int x) { return BrokenClone(x); }
#endif

ZELK_EXPORT zelk::DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
#if defined(ZELK_FAULT_HANGS)
    for (;;) pause();
#elif defined(ZELK_FAULT_EXPORT_THREAD)
    StartWorker();
#endif
    zelk::DSPDescriptionEx record{};
    std::strcpy(record.name, "Broken Lowpass");
    record.version = 1;
    record.create = BrokenCreate;
    record.reset = LowpassReset;
    record.read = BrokenRead;
    record.parameterCount = zelk::plugin::kParameterCount;
    record.parameters = Parameters();
    record.setParameter = LowpassSetParameter;
    record.getParameter = BrokenGetParameter;
    record.unitSize = static_cast<std::int32_t>(sizeof(zelk::lowpass::LowpassSimpleUnit));
    record.getMemoryUsed = LowpassGetMemoryUsed;
#if defined(ZELK_FAULT_TORN)
    // Cleared, then filled field by field, in the module-wide record.
    std::memset(static_cast<void*>(const_cast<zelk::DSPDescriptionEx*>(&gDescription)), 0, sizeof gDescription);
    volatile unsigned char* to = reinterpret_cast<volatile unsigned char*>(&gDescription);
    const auto* from = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) to[i] = from[i];
#else
    // Written only where it differs, each byte whole, as the lowpass
    // module does it, so calls at once from several threads agree.
    const auto* from = reinterpret_cast<const unsigned char*>(&record);
    auto* to = reinterpret_cast<unsigned char*>(&gDescription);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        std::atomic_ref<unsigned char> byte(to[i]);
        if (byte.load(std::memory_order_acquire) != from[i]) byte.store(from[i], std::memory_order_release);
    }
#endif
    return &gDescription;
}
