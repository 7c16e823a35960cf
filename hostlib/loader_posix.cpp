// SharedLibrary on POSIX systems, through dlopen, and the readable-memory
// probe.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

#if defined(__x86_64__)
constexpr unsigned kNativeMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kNativeMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned kNativeMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kNativeMachine = EM_RISCV;
#else
constexpr unsigned kNativeMachine = EM_NONE;  // not told apart here
#endif
constexpr unsigned char kNativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif

std::string machineName(unsigned machine) {
    switch (machine) {
        case EM_X86_64: return "x86-64";
        case EM_386: return "x86";
        case EM_AARCH64: return "AArch64";
        case EM_ARM: return "ARM";
        case EM_RISCV: return "RISC-V";
        case EM_PPC64: return "64-bit PowerPC";
        case EM_PPC: return "PowerPC";
        case EM_S390: return "s390";
        case EM_MIPS: return "MIPS";
        case EM_LOONGARCH: return "LoongArch";
        case EM_SPARCV9: return "SPARC V9";
        default: return "machine " + std::to_string(machine);
    }
}

std::string describeElf(unsigned machine, unsigned char elfClass, unsigned char data) {
    return machineName(machine) + " (" + (elfClass == ELFCLASS64 ? "64-bit" : "32-bit") + ", " +
           (data == ELFDATA2MSB ? "big-endian" : "little-endian") + ")";
}

// The ELF header of the file at `file`, read before the loader sees the
// file: a module built for another machine, class or byte order is named
// as such (the loader's own words for it can be as little as "No such
// file or directory"). A file that is not ELF at all is left to the loader.
void requireNativeElf(const std::string& file, const std::filesystem::path& shown) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char header[sizeof(Elf64_Ehdr)] = {};
    const ssize_t got = ::read(fd, header, sizeof header);
    ::close(fd);
    if (got < EI_NIDENT + 4 || std::memcmp(header, ELFMAG, SELFMAG) != 0) return;
    const unsigned char elfClass = header[EI_CLASS];
    const unsigned char data = header[EI_DATA];
    // e_machine sits at byte 18 in both classes, in the file's byte order.
    const unsigned machine = data == ELFDATA2MSB ? (unsigned{header[18]} << 8) | header[19]
                                                 : (unsigned{header[19]} << 8) | header[18];
    if (elfClass == kNativeClass && data == kNativeData && (machine == kNativeMachine || kNativeMachine == EM_NONE)) {
        return;
    }
    throw HostError("cannot load module " + shown.string() + ": it is built for " +
                    describeElf(machine, elfClass, data) + ", this host is " +
                    describeElf(kNativeMachine, kNativeClass, kNativeData));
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
    requireNativeElf(file, path);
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
