#include "validator/exit_guard.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zelk::validate::exits {
namespace {

// The module's file, as the loader names it, and the registrations seen
// (the first few: one is enough to fail).
constexpr int kMax = 8;
constexpr std::size_t kPathMax = 4096;
char gModule[kPathMax];
std::atomic<bool> gWatching{false};
std::atomic<int> gCount{0};
struct Seen {
    const char* how;
    std::uintptr_t offset;
};
Seen gSeen[kMax];

// The module's, when `address` lies in the module's file as loaded now.
bool inModule(const void* address, std::uintptr_t& offset) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    if (std::strcmp(info.dli_fname, gModule) != 0) return false;
    offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return true;
}

}  // namespace

void note(const char* how, const void* function, const void* owner) noexcept {
    if (!gWatching.load(std::memory_order_acquire)) return;
    std::uintptr_t offset = 0;
    if (!inModule(function, offset) && !inModule(owner, offset)) return;
    const int at = gCount.fetch_add(1);
    if (at < kMax) gSeen[at] = {how, offset};
}

void watch(const std::string& moduleFile) {
    if (moduleFile.size() >= kPathMax) return;
    std::memcpy(gModule, moduleFile.c_str(), moduleFile.size() + 1);
    gWatching.store(true, std::memory_order_release);
}

std::string registrations() {
    std::string text;
    const int n = gCount.load();
    for (int i = 0; i < n && i < kMax; ++i) {
        char where[64];
        std::snprintf(where, sizeof where, " (code at 0x%llx in the module)",
                      static_cast<unsigned long long>(gSeen[i].offset));
        text += (text.empty() ? "" : ", ") + std::string(gSeen[i].how) + where;
    }
    if (n > kMax) text += ", and " + std::to_string(n - kMax) + " more";
    return text;
}

}  // namespace zelk::validate::exits

// ---- The interposed functions ----

namespace {
template <typename Fn>
Fn nextDefinition(std::atomic<void*>& cache, const char* name) noexcept {
    void* fn = cache.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = dlsym(RTLD_NEXT, name);
        cache.store(fn, std::memory_order_relaxed);
    }
    return reinterpret_cast<Fn>(fn);
}
}  // namespace

extern "C" {

// atexit() itself is in every object's own static part of libc, which
// calls this with the object's __dso_handle.
int __cxa_atexit(void (*function)(void*), void* argument, void* owner) {
    zelk::validate::exits::note("an exit handler (__cxa_atexit)", reinterpret_cast<const void*>(function), owner);
    static std::atomic<void*> cache{nullptr};
    using Fn = int (*)(void (*)(void*), void*, void*);
    const Fn next = nextDefinition<Fn>(cache, "__cxa_atexit");
    return next != nullptr ? next(function, argument, owner) : -1;
}

// What the C++ runtime's __cxa_thread_atexit calls for a thread_local
// with a destructor.
int __cxa_thread_atexit_impl(void (*function)(void*), void* object, void* owner) {
    zelk::validate::exits::note("a thread-exit destructor (__cxa_thread_atexit_impl)",
                                reinterpret_cast<const void*>(function), owner);
    static std::atomic<void*> cache{nullptr};
    using Fn = int (*)(void (*)(void*), void*, void*);
    const Fn next = nextDefinition<Fn>(cache, "__cxa_thread_atexit_impl");
    return next != nullptr ? next(function, object, owner) : -1;
}

// Most objects have atexit() in their own static part of libc, but one
// linked against a library that defines it (a sanitizer's runtime) calls
// that library's: this one is found first.
int atexit(void (*function)(void)) {
    zelk::validate::exits::note("an exit handler (atexit)", reinterpret_cast<const void*>(function), nullptr);
    static std::atomic<void*> cache{nullptr};
    using Fn = int (*)(void (*)(void));
    if (const Fn next = nextDefinition<Fn>(cache, "atexit")) return next(function);
    static std::atomic<void*> cxa{nullptr};
    using Cxa = int (*)(void (*)(void*), void*, void*);
    const Cxa registerAtExit = nextDefinition<Cxa>(cxa, "__cxa_atexit");
    return registerAtExit != nullptr ? registerAtExit(reinterpret_cast<void (*)(void*)>(function), nullptr, nullptr)
                                     : -1;
}

int on_exit(void (*function)(int, void*), void* argument) {
    zelk::validate::exits::note("an exit handler (on_exit)", reinterpret_cast<const void*>(function), nullptr);
    static std::atomic<void*> cache{nullptr};
    using Fn = int (*)(void (*)(int, void*), void*);
    const Fn next = nextDefinition<Fn>(cache, "on_exit");
    return next != nullptr ? next(function, argument) : -1;
}

int __cxa_at_quick_exit(void (*function)(void*), void* owner) {
    zelk::validate::exits::note("a quick-exit handler (__cxa_at_quick_exit)",
                                reinterpret_cast<const void*>(function), owner);
    static std::atomic<void*> cache{nullptr};
    using Fn = int (*)(void (*)(void*), void*);
    const Fn next = nextDefinition<Fn>(cache, "__cxa_at_quick_exit");
    return next != nullptr ? next(function, owner) : -1;
}

}  // extern "C"
