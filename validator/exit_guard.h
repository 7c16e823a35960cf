// Code a module registers to run at exit, at its unloading or at a
// thread's end (atexit, a function-local static or a thread_local with a
// destructor): the validator defines the registering functions itself
// (exported, as the real-time guard's are), notes each registration whose
// function or owner lies in the module's file and passes it on.
#pragma once

#include <string>

namespace zelk::validate::exits {

// From now on, note the registrations made for code of `moduleFile` (the
// absolute path the module is loaded by).
void watch(const std::string& moduleFile);

// What was noted, as "__cxa_atexit (a function at 0x1234 in the module)"
// with the others after commas; empty when nothing was.
std::string registrations();

}  // namespace zelk::validate::exits
