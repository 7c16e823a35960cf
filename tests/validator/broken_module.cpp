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
//   RESULT         processes correctly but returns -1 from every block
//   ODD_NAME       names its parameter with a control character, a newline,
//                  a backslash and a letter beyond ASCII, and reads it back
//                  one above what was set
//   and one per blocking call made in the block callback:
//   FPRINTF OPEN64 MMAP RWLOCK SEM_WAIT SYSCALL_WRITE POLL SCHED_YIELD
//   MUTEX NEW, and OLD_RWLOCK, bound to an older symbol version
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/contract.h"
#include "lowpass/callbacks.h"
#include "lowpass/unit.h"
#include "plugin/export.h"
#include "plugin/parameters.h"

namespace {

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

std::int32_t BrokenRead(zelk::DSPState* state, const float* in, float* out, std::uint32_t length,
                        std::int32_t inChannels, std::int32_t outChannels) noexcept {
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

std::int32_t BrokenCreate(zelk::DSPState* state) noexcept {
#if defined(ZELK_FAULT_SLEEPER_PAUSE)
    prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
#endif
#if defined(ZELK_FAULT_SLEEPER) || defined(ZELK_FAULT_SLEEPER_PAUSE)
    // A helper that leaves the caller's process group and is handed to
    // the nearest reaper when its parent exits at once.
    if (fork() == 0) {
        setsid();
        if (fork() == 0) {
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
#endif

}  // namespace

#if defined(ZELK_FAULT_INIT_HOOK)
// Named to the linker by -Wl,-init=BrokenInit.
extern "C" void BrokenInit() { std::fputs("broken module: DT_INIT ran\n", stderr); }
#endif

#if defined(ZELK_FAULT_IFUNC)
// Two versions of one function; the loader runs a resolver that picks one.
__attribute__((target_clones("avx2", "default"))) int BrokenClone(int x) { return x + 1; }
extern "C" int BrokenUseClone(int x);
int BrokenUseClone(int x) { return BrokenClone(x); }
#endif

ZELK_EXPORT zelk::DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
    std::memset(&gDescription, 0, sizeof gDescription);
    std::strcpy(gDescription.name, "Broken Lowpass");
    gDescription.version = 1;
    gDescription.create = BrokenCreate;
    gDescription.reset = LowpassReset;
    gDescription.read = BrokenRead;
    gDescription.parameterCount = zelk::plugin::kParameterCount;
    gDescription.parameters = Parameters();
    gDescription.setParameter = LowpassSetParameter;
    gDescription.getParameter = BrokenGetParameter;
    gDescription.unitSize = static_cast<std::int32_t>(sizeof(zelk::lowpass::LowpassSimpleUnit));
    gDescription.getMemoryUsed = LowpassGetMemoryUsed;
    return &gDescription;
}
