// SharedLibrary on POSIX systems, through dlopen, and the readable-memory
// probe.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "hostlib/loader.h"

namespace zelk::host {
namespace {

// The probe's fallback where process_vm_readv is not allowed: the kernel
// copies from `address` into a pipe and reports EFAULT instead of faulting.
bool copyThroughPipe(const void* address, void* to, std::size_t size) noexcept {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const auto* from = static_cast<const char*>(address);
    auto* into = static_cast<char*>(to);
    constexpr std::size_t kChunk = 4096;  // always fits in the pipe's buffer
    bool ok = true;
    for (std::size_t done = 0; ok && done < size;) {
        const std::size_t chunk = size - done < kChunk ? size - done : kChunk;
        const ssize_t put = write(fds[1], from + done, chunk);
        ok = put > 0 && read(fds[0], into + done, static_cast<std::size_t>(put)) == put;
        if (ok) done += static_cast<std::size_t>(put);
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

}  // namespace

bool copyReadable(const void* address, void* to, std::size_t size) noexcept {
    if (size == 0) return true;
    if (address == nullptr) return false;
#if defined(__linux__)
    // The kernel reads the range as if from another process: an unmapped
    // page ends the copy early or fails it with EFAULT.
    std::size_t done = 0;
    while (done < size) {
        iovec local{static_cast<char*>(to) + done, size - done};
        iovec remote{const_cast<char*>(static_cast<const char*>(address)) + done, size - done};
        const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
            return copyThroughPipe(static_cast<const char*>(address) + done,
                                   static_cast<char*>(to) + done, size - done);
        }
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
#else
    return copyThroughPipe(address, to, size);
#endif
}

SharedLibrary SharedLibrary::open(const std::filesystem::path& path) {
    const std::string file = std::filesystem::absolute(path).string();
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw HostError("cannot load module " + path.string() + ": " +
                        (reason != nullptr ? reason : "unknown loader error"));
    }
    return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

void SharedLibrary::close(void* handle) noexcept {
    if (handle != nullptr) dlclose(handle);
}

}  // namespace zelk::host
