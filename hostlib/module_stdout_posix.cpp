#include "hostlib/module_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hostlib/loader.h"

namespace zelk::host {

namespace {
bool gSetAside = false;
}  // namespace

bool ModuleStdoutAside::everSetAside() { return gSetAside; }

ModuleStdoutAside::ModuleStdoutAside() {
    std::fflush(stdout);
    fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) throw HostError(std::string("cannot keep standard output aside: ") + std::strerror(errno));
    // A standard output open only for reading (the tool's stand-in for a
    // closed one) gives a stream whose writes fail, as they should.
    const int flags = fcntl(fd_, F_GETFL);
    readOnly_ = flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
    data_ = fdopen(fd_, readOnly_ ? "r" : "w");
    if (data_ == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int error = errno;
        if (data_ != nullptr) std::fclose(data_);
        else close(fd_);
        fd_ = -1;
        data_ = nullptr;
        throw HostError(std::string("cannot keep standard output aside: ") + std::strerror(error));
    }
    gSetAside = true;
}

ModuleStdoutAside::~ModuleStdoutAside() { finish(); }

int ModuleStdoutAside::finish() {
    if (data_ == nullptr) return 0;
    // What the module left in C's buffer goes to standard error with the rest.
    std::fflush(stdout);
    // Its failures (a closed standard error) are not the host's.
    std::clearerr(stdout);
    errno = 0;
    int error = std::ferror(data_) != 0 ? (readOnly_ ? EBADF : EIO) : 0;
    if (std::fflush(data_) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (std::fclose(data_) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    data_ = nullptr;
    fd_ = -1;
    return error;
}

}  // namespace zelk::host
