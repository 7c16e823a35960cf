// Watches for what a block callback must never do. Two watches, both
// armed only around the callback:
//
// - Every system call of the calling thread, through a seccomp filter
//   whose user notifications a supervisor thread answers, letting each
//   call go on (SECCOMP_USER_NOTIF_FLAG_CONTINUE) after noting it. This
//   sees a call however it is made: through any libc wrapper or symbol
//   version, syscall(), or inline assembly. Calls served by the vDSO
//   (clock_gettime, gettimeofday, getcpu) enter no system call.
// - Calls that may need no system call: the allocator and operator
//   new/delete, mutexes, read-write and spin locks, condition variables,
//   semaphores, sched_yield. The validator defines these functions itself
//   (exported, so a loaded module's calls bind to them whatever version
//   it asks for), counts them while armed and passes them on.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace zelk::validate::realtime {

// Starts counting the interposed calls of this process's threads (but
// for the guard's own): a thread the module started counts as the
// callback's.
void arm() noexcept;

// Stops counting. Nothing is built until then, so the text below names
// only what the callback called.
void disarm() noexcept;

// What was called between arm() and disarm(), as "malloc x2, free x2", or
// an empty text when nothing was.
std::string calls();

// `note` is called with the size of each allocation the allocator refuses
// (at a memory limit, say), on whatever thread, allocating nothing.
void onRefusedAllocation(void (*note)(std::size_t)) noexcept;

// What the guard can see in this process: tries the system-call watch
// once, in a child process of its own.
const char* coverage();

// The kernel refuses the system-call watch (or it is turned off).
class WatchRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs a body on a thread of its own whose system calls are watched.
class SyscallWatch {
public:
    // Runs `body` on the watched thread and returns when it has; an
    // exception it throws is thrown again here. Throws WatchRefused when
    // the kernel refuses the filter.
    void run(const std::function<void()>& body);

    // On the watched thread: start noting system calls (of this thread
    // and of every thread and process it started), and stop; then what was
    // noted, as "write (1) via libc.so.6 x3, mmap (9) via ...".
    void arm() noexcept;
    void disarm() noexcept;
    std::string calls() const;

private:
    struct State;
    State* state_ = nullptr;
};

// Whether the system-call watch works here; `why` tells why not.
bool syscallWatchWorks(std::string* why = nullptr);

}  // namespace zelk::validate::realtime
