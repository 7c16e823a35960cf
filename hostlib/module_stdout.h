// What a module prints to its standard output (a debugging printf in
// create, a write(1, ...) in a callback) must not land in the data a host
// writes there. While a ModuleStdoutAside lives, descriptor 1, and so C's
// stdout, is the process's standard error; the host writes its own data to
// fd() or data(), the real standard output. Descriptor 1 is never pointed
// back at the real standard output: what a module prints as it is unloaded
// (a destructor, a module it loaded itself, code run at exit) goes to
// standard error too. POSIX only.
#pragma once

#include <cstdio>

namespace zelk::host {

class ModuleStdoutAside {
public:
    // Throws HostError when the descriptors cannot be arranged.
    ModuleStdoutAside();
    ModuleStdoutAside(const ModuleStdoutAside&) = delete;
    ModuleStdoutAside& operator=(const ModuleStdoutAside&) = delete;
    // Closes the real standard output, as finish() does.
    ~ModuleStdoutAside();

    // The real standard output, and a stream on it.
    int fd() const { return fd_; }
    FILE* data() const { return data_; }

    // Flushes and closes data(), the real standard output; descriptor 1
    // stays on standard error. Returns 0, or the errno of a write to data()
    // that failed.
    int finish();

    // Whether descriptor 1 has been set aside in this process: C's stdout
    // is then standard error, and its failures are not the host's.
    static bool everSetAside();

private:
    int fd_ = -1;
    FILE* data_ = nullptr;
    bool readOnly_ = false;
};

}  // namespace zelk::host
