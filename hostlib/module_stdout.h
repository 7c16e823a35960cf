// What a module prints to its standard output (a debugging printf in
// create, a write(1, ...) in a callback) must not land in the data a host
// writes there. While a ModuleStdoutAside lives, descriptor 1, and so C's
// stdout, is the process's standard error; the host writes its own data to
// fd() or data(), the real standard output. POSIX only.
#pragma once

#include <cstdio>

namespace zelk::host {

class ModuleStdoutAside {
public:
    // Throws HostError when the descriptors cannot be arranged.
    ModuleStdoutAside();
    ModuleStdoutAside(const ModuleStdoutAside&) = delete;
    ModuleStdoutAside& operator=(const ModuleStdoutAside&) = delete;
    // Puts the real standard output back, as restore() does.
    ~ModuleStdoutAside();

    // The real standard output, and a stream on it.
    int fd() const { return fd_; }
    FILE* data() const { return data_; }

    // Flushes data() and makes the real standard output descriptor 1 again.
    // Returns 0, or the errno of a write to data() that failed.
    int restore();

private:
    int fd_ = -1;
    FILE* data_ = nullptr;
    bool readOnly_ = false;
};

}  // namespace zelk::host
