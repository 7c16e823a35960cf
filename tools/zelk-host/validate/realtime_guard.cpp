/*
 * Counts, per thread, the calls that reach the allocator, locks, sleeps and file functions between
 * arm() and disarm(). In ordinary builds the program defines those functions itself: each one
 * calls note() with its kind and then hands over to glibc, directly for the allocator and through
 * dlsym for the rest. In sanitizer builds those definitions are left out, and two callbacks
 * registered with the sanitizer runtime call note() instead. The calls are counted but not
 * blocked, so the caller still gets the real function's result.
 */
#include "realtime_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELK_GUARD_HOOKS 1
// The sanitizer runtimes' allocator hooks (declared here: g++ ships no
// header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*onMalloc)(const volatile void*, std::size_t), void (*onFree)(const volatile void*));
#else
#define ZELK_GUARD_HOOKS 0
#endif

namespace zelk::validate::realtime {
namespace {

// Calls are tallied by kind in fixed storage: the tally itself must not
// allocate or lock.
enum Kind { Malloc, Calloc, Realloc, Free, AlignedAlloc, MutexLock, MutexTryLock, MutexUnlock,
            // KindCount must stay last, since it sizes both the name table and the counters.
            CondWait, CondTimedWait, CondSignal, CondBroadcast, Sleep, Open, Read, Write,
            KindCount };
// Indexed by Kind, so the names must keep the enum's order; a kind added without a name would
// leave a null pointer here for disarm() to append.
constexpr const char* kNames[KindCount] = {
    "malloc", "calloc", "realloc", "free", "aligned allocation", "pthread_mutex_lock",
    "pthread_mutex_trylock", "pthread_mutex_unlock", "pthread_cond_wait",
    "pthread_cond_timedwait", "pthread_cond_signal", "pthread_cond_broadcast", "sleep", "open",
    "read", "write"};

// Constant initial values let malloc consult these before constructors have run. Being per thread,
// they need no lock or atomic.
thread_local bool armed = false;
thread_local unsigned counts[KindCount];

}  // namespace

// Runs inside malloc and the lock functions, so it must not call anything that allocates or locks.
inline void note(int kind) noexcept {
    if (armed) ++counts[kind];
}

void arm() noexcept {
    // Clears what an earlier run left before counting starts; disarm() leaves the counters as they
    // are.
    for (unsigned& c : counts) c = 0;
    armed = true;
}

std::string disarm() {
    // Counting must stop first, because building the text below may allocate and would add to the
    // tally.
    armed = false;
    std::string text;
    for (int k = 0; k < KindCount; ++k) {
        if (counts[k] == 0) continue;
        if (!text.empty()) text += ", ";
        text += kNames[k];
        // Two mallocs and one free give "malloc x2, free". The order is that of the enum, not of
        // the calls.
        if (counts[k] > 1) text += " x" + std::to_string(counts[k]);
    }
    return text;
}

#if ZELK_GUARD_HOOKS
namespace {
// The runtime offers only these two callbacks, so no kind other than Malloc and Free can be
// counted in this build.
void onMalloc(const volatile void*, std::size_t) { note(Malloc); }
void onFree(const volatile void*) { note(Free); }
// The static object's constructor registers the callbacks during start-up, before main runs.
struct InstallHooks {
    InstallHooks() { __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree); }
} installHooks;
}  // namespace

const char* coverage() { return "allocation only (sanitizer build)"; }
#else
const char* coverage() { return "allocation, locks, sleep, open/read/write"; }
#endif

}  // namespace zelk::validate::realtime

#if !ZELK_GUARD_HOOKS
using zelk::validate::realtime::note;
namespace rt = zelk::validate::realtime;

// glibc's own allocator entry points, which the definitions below pass on to.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
// The next definition of `name` after this program's, looked up once.
template <typename Fn>
Fn next(Fn& cache, const char* name) noexcept {
    // RTLD_NEXT skips this program's own definition; a plain lookup could find the wrapper again
    // and recurse without end.
    if (cache == nullptr) cache = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    return cache;
}
// Each use expands to its own lambda with its own static cache, so functions never share a
// pointer. The cache starts as a constant null and needs no initialisation guard.
#define ZELK_NEXT(fn) ([]() noexcept { static decltype(&fn) cache = nullptr; return next(cache, #fn); }())
}  // namespace

extern "C" {

// The allocator wrappers use glibc's direct entry points rather than ZELK_NEXT, because dlsym may
// itself allocate and would come back here before the lookup was done.
void* malloc(std::size_t size) {
    note(rt::Malloc);
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    note(rt::Calloc);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    note(rt::Realloc);
    return __libc_realloc(p, size);
}
// Freeing a null pointer is counted too, since the tally is taken before the argument is looked
// at.
void free(void* p) {
    note(rt::Free);
    __libc_free(p);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    note(rt::AlignedAlloc);
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    note(rt::AlignedAlloc);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    note(rt::AlignedAlloc);
    // A power of two shares no bits with the number below it: 16 & 15 is 0 and passes, 24 & 23 is
    // 16 and is refused. Zero already fails the size test.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    // Errors are returned as the result, and *out is left untouched. A null pointer for a size of
    // zero is not an error.
    if (p == nullptr && size != 0) return ENOMEM;
    *out = p;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    note(rt::MutexLock);
    return ZELK_NEXT(pthread_mutex_lock)(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    note(rt::MutexTryLock);
    return ZELK_NEXT(pthread_mutex_trylock)(m);
}
int pthread_mutex_unlock(pthread_mutex_t* m) {
    note(rt::MutexUnlock);
    return ZELK_NEXT(pthread_mutex_unlock)(m);
}
// The wait releases and retakes the mutex inside the library, so this counts as one condition
// wait.
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    note(rt::CondWait);
    return ZELK_NEXT(pthread_cond_wait)(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
    note(rt::CondTimedWait);
    return ZELK_NEXT(pthread_cond_timedwait)(c, m, t);
}
int pthread_cond_signal(pthread_cond_t* c) {
    note(rt::CondSignal);
    return ZELK_NEXT(pthread_cond_signal)(c);
}
int pthread_cond_broadcast(pthread_cond_t* c) {
    note(rt::CondBroadcast);
    return ZELK_NEXT(pthread_cond_broadcast)(c);
}

// All four sleeping functions share the Sleep kind, so the report does not tell them apart.
unsigned sleep(unsigned seconds) {
    note(rt::Sleep);
    return ZELK_NEXT(sleep)(seconds);
}
int usleep(useconds_t micros) {
    note(rt::Sleep);
    return ZELK_NEXT(usleep)(micros);
}
int nanosleep(const struct timespec* request, struct timespec* remain) {
    note(rt::Sleep);
    return ZELK_NEXT(nanosleep)(request, remain);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remain) {
    note(rt::Sleep);
    return ZELK_NEXT(clock_nanosleep)(clock, flags, request, remain);
}

int open(const char* path, int flags, ...) {
    note(rt::Open);
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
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
// Reported as "open", the same as open and openat.
FILE* fopen(const char* path, const char* mode) {
    note(rt::Open);
    return ZELK_NEXT(fopen)(path, mode);
}
ssize_t read(int fd, void* buffer, std::size_t count) {
    note(rt::Read);
    return ZELK_NEXT(read)(fd, buffer, count);
}
ssize_t write(int fd, const void* buffer, std::size_t count) {
    note(rt::Write);
    return ZELK_NEXT(write)(fd, buffer, count);
}

}  // extern "C"
#endif
