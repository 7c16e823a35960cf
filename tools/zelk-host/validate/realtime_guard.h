// Watches for calls that a block callback must never make: memory
// allocation, mutexes and condition variables, sleeping, opening, reading
// and writing files. The validator defines these functions itself, so
// every call from a loaded module lands here first; while the guard is
// armed on a thread, calls from that thread are counted, then passed on.
#pragma once

#include <string>

namespace zelk::validate::realtime {

// Starts counting on the calling thread.
void arm() noexcept;

// Stops counting and returns what was called since arm(), as "malloc x2,
// free x2", or an empty text when nothing was.
std::string disarm();

// What the guard can see in this build: in sanitizer builds only the
// allocator is watched (through the sanitizer's hooks).
const char* coverage();

}  // namespace zelk::validate::realtime
