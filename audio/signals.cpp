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
std::atomic<bool> gCommitted{false};

// Every signal whose default action ends the process, but for the crashes
// below and SIGKILL: a run ended by one leaves no temporary file.
constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                           SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
// A faulty module's, and the sanitizers' own way to stop.
constexpr int kCrashes[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

template <typename Each>
void forEachEnding(Each each) {
    for (const int sig : kEnding) each(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) each(sig);
}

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

// Once the output is in place the run is not stopped: it finishes and
// exits 0, so that the status says the output is complete.
extern "C" void onTerminate(int sig) {
    if (gCommitted.load(std::memory_order_acquire)) return;
    cleanUp();
    _exit(128 + sig);
}

// The handler is reset on entry and the signal not held, so raising it
// again takes the default action at once.
extern "C" void onCrash(int sig) {
    cleanUp();
    raise(sig);
}

// A signal the program was started with ignored (nohup, a background job
// of a shell, a supervisor) stays ignored.
void install(int sig, void (*handler)(int), int flags) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

}  // namespace

void installSignalHandlers() {
    forEachEnding([](int sig) { install(sig, onTerminate, SA_RESTART); });
    for (const int sig : kCrashes) install(sig, onCrash, SA_RESETHAND | SA_NODEFER);
}

void markCommitted() { gCommitted.store(true, std::memory_order_release); }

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
    forEachEnding([&](int sig) { sigaddset(&held, sig); });
    sigprocmask(SIG_BLOCK, &held, &saved_);
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void setProgressLineShown(bool shown) { gProgressShown.store(shown, std::memory_order_release); }

}  // namespace zelk::audio
