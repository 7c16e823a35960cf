#include "audio/signals.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace zelk::audio {
namespace {

constexpr int kSlots = 16;

// Written by the program, read by the handlers: a slot's name is complete
// before `used` is set and is not reused until `used` is cleared.
struct Slot {
    std::atomic<bool> used{false};
    char path[PATH_MAX]{};
};
Slot gSlots[kSlots];
std::atomic<bool> gProgressShown{false};

void cleanUp() noexcept {
    for (Slot& slot : gSlots) {
        if (slot.used.load(std::memory_order_acquire)) unlink(slot.path);
    }
    if (gProgressShown.load(std::memory_order_acquire)) {
        static const char kClear[] =
            "\r                                                            \r";
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kClear, sizeof kClear - 1);
    }
}

extern "C" void onTerminate(int sig) {
    cleanUp();
    _exit(128 + sig);
}

// The handler is reset on entry and the signal not held, so raising it
// again takes the default action at once.
extern "C" void onCrash(int sig) {
    cleanUp();
    raise(sig);
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

}  // namespace

void installSignalHandlers() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) install(sig, onTerminate, 0);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        install(sig, onCrash, SA_RESETHAND | SA_NODEFER);
    }
}

int registerTemporary(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = gSlots[i];
        if (slot.used.load(std::memory_order_acquire)) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used.store(true, std::memory_order_release);
        return i;
    }
    return -1;
}

void forgetTemporary(int slot) {
    if (slot >= 0 && slot < kSlots) gSlots[slot].used.store(false, std::memory_order_release);
}

SignalsHeld::SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &saved_);
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void setProgressLineShown(bool shown) { gProgressShown.store(shown, std::memory_order_release); }

}  // namespace zelk::audio
