// SharedLibrary on POSIX systems, through dlopen, and the readable-memory
// probe.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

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

[[noreturn]] void refuse(const std::filesystem::path& shown, const std::string& why) {
    throw HostError("cannot load module " + shown.string() + ": " + why);
}

[[noreturn]] void refuseAsDamaged(const std::filesystem::path& shown, const std::string& detail) {
    refuse(shown, "it is cut short or damaged (" + detail + ")");
}

// The first bytes of a module file and its size, read through one
// descriptor. A file that cannot be opened is left to the loader, which
// names the reason.
struct ModuleFile {
    std::uint64_t size = 0;
    std::vector<unsigned char> head;     // the ELF header, or as much of it as there is
    std::vector<unsigned char> program;  // the program header table, once known
};

bool readAt(int fd, std::vector<unsigned char>& into, std::size_t count, std::uint64_t offset) {
    into.assign(count, 0);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, into.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    into.resize(done);
    return done == count;
}

// e_machine sits at byte 18 in both classes, in the file's byte order.
unsigned headerMachine(const std::vector<unsigned char>& head) {
    return head[EI_DATA] == ELFDATA2MSB ? (unsigned{head[18]} << 8) | head[19] : (unsigned{head[19]} << 8) | head[18];
}

// A file that is not ELF at all: empty, text, or anything else.
void requireElfMagic(const ModuleFile& file, const std::filesystem::path& shown) {
    if (file.size == 0) refuse(shown, "the file is empty");
    const std::size_t have = file.head.size() < SELFMAG ? file.head.size() : SELFMAG;
    if (std::memcmp(file.head.data(), ELFMAG, have) != 0) {
        refuse(shown, "it is not a shared library (it has no ELF header)");
    }
    if (have < SELFMAG) refuseAsDamaged(shown, "it ends inside its ELF header");
}

// A module built for another machine, class or byte order is named as
// such (the loader's own words for it can be as little as "No such file or
// directory").
void requireNativeMachine(const ModuleFile& file, const std::filesystem::path& shown) {
    if (file.head.size() < EI_NIDENT + 4) refuseAsDamaged(shown, "it ends inside its ELF header");
    const unsigned char elfClass = file.head[EI_CLASS];
    const unsigned char data = file.head[EI_DATA];
    const unsigned machine = headerMachine(file.head);
    if (elfClass == kNativeClass && data == kNativeData && (machine == kNativeMachine || kNativeMachine == EM_NONE)) {
        return;
    }
    refuse(shown, "it is built for " + describeElf(machine, elfClass, data) + ", this host is " +
                      describeElf(kNativeMachine, kNativeClass, kNativeData));
}

#if defined(__linux__)
// The host's own ELF layout: a module of another class was refused above.
using NativeEhdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using NativePhdr = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;

std::string elfTypeName(unsigned type) {
    switch (type) {
        case ET_EXEC: return "an executable";
        case ET_REL: return "an object file, not yet linked";
        case ET_CORE: return "a core dump";
        default: return "of ELF type " + std::to_string(type);
    }
}

NativeEhdr requireWholeHeader(const ModuleFile& file, const std::filesystem::path& shown) {
    if (file.head.size() < sizeof(NativeEhdr)) refuseAsDamaged(shown, "it ends inside its ELF header");
    NativeEhdr header;
    std::memcpy(&header, file.head.data(), sizeof header);
    if (header.e_type != ET_DYN) refuse(shown, "it is not a shared library (it is " + elfTypeName(header.e_type) + ")");
    if (header.e_phentsize != sizeof(NativePhdr) || header.e_phnum == 0 || header.e_phnum == PN_XNUM) {
        refuseAsDamaged(shown, "its ELF header gives no valid program header table");
    }
    return header;
}

// The program header table must lie within the file.
void readProgramHeaders(int fd, ModuleFile& file, const NativeEhdr& header, const std::filesystem::path& shown) {
    const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(NativePhdr);
    if (header.e_phoff > file.size || tableSize > file.size - header.e_phoff ||
        !readAt(fd, file.program, static_cast<std::size_t>(tableSize), header.e_phoff)) {
        refuseAsDamaged(shown, "its program headers run past the end of the file");
    }
}

// The loader maps each loadable segment from the file and reads and
// relocates it in place: a page that lies wholly past the file's end is a
// SIGBUS when touched, in the middle of dlopen, which no host can recover
// from. Every other segment the loader reads (the dynamic table, notes)
// must lie within the file as well.
void requireSegmentsWithinFile(const ModuleFile& file, const std::filesystem::path& shown) {
    std::uint64_t loadEnd = 0;
    bool otherPastEnd = false;
    for (std::size_t at = 0; at + sizeof(NativePhdr) <= file.program.size(); at += sizeof(NativePhdr)) {
        NativePhdr segment;
        std::memcpy(&segment, file.program.data() + at, sizeof segment);
        const std::uint64_t offset = segment.p_offset, length = segment.p_filesz;
        const bool withinFile = offset <= file.size && length <= file.size - offset;
        if (segment.p_type == PT_LOAD) {
            const std::uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
            if (end > loadEnd) loadEnd = end;
        } else if (!withinFile && length > 0) {
            otherPastEnd = true;
        }
    }
    if (loadEnd > file.size) {
        refuseAsDamaged(shown, "its loadable segments run past the end of the file: they need " +
                                   std::to_string(loadEnd) + " bytes, it holds " + std::to_string(file.size));
    }
    if (otherPastEnd) refuseAsDamaged(shown, "its program headers point past the end of the file");
}

using NativeDyn = std::conditional_t<sizeof(void*) == 8, Elf64_Dyn, Elf32_Dyn>;
using NativeSym = std::conditional_t<sizeof(void*) == 8, Elf64_Sym, Elf32_Sym>;

std::vector<NativePhdr> segmentsOf(const ModuleFile& file) {
    std::vector<NativePhdr> segments(file.program.size() / sizeof(NativePhdr));
    if (!segments.empty()) std::memcpy(segments.data(), file.program.data(), segments.size() * sizeof(NativePhdr));
    return segments;
}

// The loadable segment whose memory holds [address, address + length), or
// nullptr. With `fromFile`, the range must lie in the part read from the
// file rather than in the zeroed rest.
const NativePhdr* loadHolding(const std::vector<NativePhdr>& segments, std::uint64_t address, std::uint64_t length,
                              bool fromFile) {
    for (const NativePhdr& load : segments) {
        if (load.p_type != PT_LOAD || address < load.p_vaddr) continue;
        const std::uint64_t size = fromFile ? load.p_filesz : load.p_memsz;
        const std::uint64_t into = address - load.p_vaddr;
        if (into <= size && length <= size - into && (length > 0 || into < size)) return &load;
    }
    return nullptr;
}

// The loader walks the dynamic section from the mapped file until DT_NULL
// and follows its string and symbol table addresses, all before dlopen can
// report anything: a zeroed or overwritten section is a crash inside it.
// The section is read here from the file, where the loader will find it,
// and its tables must lie where the file is mapped.
void requireDynamicSection(int fd, const ModuleFile& file, const std::filesystem::path& shown) {
    const std::vector<NativePhdr> segments = segmentsOf(file);
    const NativePhdr* dynamic = nullptr;
    for (const NativePhdr& segment : segments) {
        if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
    }
    if (dynamic == nullptr) refuseAsDamaged(shown, "it has no dynamic section");
    const std::uint64_t offset = dynamic->p_offset, length = dynamic->p_filesz;
    if (offset > file.size || length > file.size - offset) {
        refuseAsDamaged(shown, "its dynamic section runs past the end of the file");
    }
    const NativePhdr* load = loadHolding(segments, dynamic->p_vaddr, length, true);
    if (load == nullptr || dynamic->p_vaddr - load->p_vaddr != offset - load->p_offset) {
        refuseAsDamaged(shown, "its dynamic section lies outside its loadable segments");
    }
    std::uint64_t strtab = 0, symtab = 0, strsz = 0;
    bool haveStrtab = false, haveSymtab = false, haveStrsz = false, ended = false;
    std::size_t entries = 0;
    std::vector<unsigned char> chunk;
    constexpr std::size_t kChunkEntries = 64;
    for (std::uint64_t at = 0; !ended && length - at >= sizeof(NativeDyn);) {
        const std::uint64_t left = (length - at) / sizeof(NativeDyn);
        const std::size_t count = left < kChunkEntries ? static_cast<std::size_t>(left) : kChunkEntries;
        if (!readAt(fd, chunk, count * sizeof(NativeDyn), offset + at)) {
            refuseAsDamaged(shown, "its dynamic section cannot be read");
        }
        for (std::size_t i = 0; i < count && !ended; ++i, ++entries) {
            NativeDyn entry;
            std::memcpy(&entry, chunk.data() + i * sizeof entry, sizeof entry);
            switch (entry.d_tag) {
                case DT_NULL: ended = true; break;
                case DT_STRTAB: strtab = entry.d_un.d_ptr, haveStrtab = true; break;
                case DT_SYMTAB: symtab = entry.d_un.d_ptr, haveSymtab = true; break;
                case DT_STRSZ: strsz = entry.d_un.d_val, haveStrsz = true; break;
                default: break;
            }
        }
        at += count * sizeof(NativeDyn);
    }
    // A first entry of DT_NULL is what a zeroed file holds.
    if (entries <= 1) refuseAsDamaged(shown, "its dynamic section is empty or damaged");
    if (!ended) refuseAsDamaged(shown, "its dynamic section has no end");
    if (!haveStrtab || !haveSymtab || !haveStrsz) {
        refuseAsDamaged(shown, "its dynamic section lacks a string or symbol table");
    }
    if (loadHolding(segments, strtab, strsz, true) == nullptr) {
        refuseAsDamaged(shown, "its string table lies outside its loadable segments");
    }
    if (loadHolding(segments, symtab, sizeof(NativeSym), false) == nullptr) {
        refuseAsDamaged(shown, "its symbol table lies outside its loadable segments");
    }
}
#endif

// The file at `path`, read before the loader sees it: the loader refuses
// most broken files in words of its own, but maps a cut one page by page
// and then faults on the first page past the end. Read through one
// descriptor; the loader then opens the file by its path again, since a
// /proc/self/fd name would become the module's own name and its $ORIGIN.
// What is left is a file replaced or cut between this check and the
// loader's open, which no check before dlopen can rule out.
void requireLoadableElf(const std::string& path, const std::filesystem::path& shown) {
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } opened{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat status {};
    if (opened.fd < 0 || ::fstat(opened.fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    ModuleFile file;
    file.size = static_cast<std::uint64_t>(status.st_size);
    readAt(opened.fd, file.head, sizeof(Elf64_Ehdr), 0);
    requireElfMagic(file, shown);
    requireNativeMachine(file, shown);
#if defined(__linux__)
    const NativeEhdr header = requireWholeHeader(file, shown);
    readProgramHeaders(opened.fd, file, header, shown);
    requireSegmentsWithinFile(file, shown);
    requireDynamicSection(opened.fd, file, shown);
#endif
}

// dlerror's text: "PATH: reason", PATH being the module or a library it
// needs. The module's own path is named once, by the host, so it is
// dropped; a library's is kept.
struct LoaderText {
    std::string library;  // empty when the text is about the module itself
    std::string reason;
};

LoaderText splitLoaderText(const std::string& text, const std::string& path) {
    if (text.starts_with(path + ": ")) return {"", text.substr(path.size() + 2)};
    const auto colon = text.find(": ");
    if (colon != std::string::npos && text.find(' ') > colon) return {text.substr(0, colon), text.substr(colon + 2)};
    return {"", text};
}

std::string afterPrefix(const std::string& text, const std::string& prefix) { return text.substr(prefix.size()); }

// The loader's common reasons in plain words, its own text kept where it
// adds something (an errno's words, a symbol's or a version's name).
std::string plainLoaderWords(const LoaderText& text) {
    const std::string& r = text.reason;
    const std::string openFailed = "cannot open shared object file: ";
    if (!text.library.empty()) {
        if (r == openFailed + "No such file or directory") {
            return "it needs the library " + text.library + ", which is not on the system's library path";
        }
        if (r.starts_with(openFailed)) {
            return "it needs the library " + text.library + ", which cannot be opened (" + afterPrefix(r, openFailed) + ")";
        }
        const auto required = r.find(" not found (required by ");
        if (r.starts_with("version `") && required != std::string::npos) {
            const std::string version = r.substr(9, required - 10);
            return "it needs version " + version + " of " + text.library + ", which this system's copy lacks";
        }
        if (r.starts_with("undefined symbol: ")) {
            return "the library it needs, " + text.library + ", uses the symbol " + afterPrefix(r, "undefined symbol: ") +
                   ", which nothing loaded defines";
        }
        return text.library + ": " + r;
    }
    if (r == "file too short") return "it is cut short or damaged (too short to be a library)";
    if (r == "invalid ELF header") return "it is not a shared library (it has no ELF header)";
    if (r.starts_with("cannot read file data")) return "it is cut short or damaged (its headers cannot be read)";
    if (r.starts_with("wrong ELF class: ")) {
        return "it is built for another word size (" + afterPrefix(r, "wrong ELF class: ") + ")";
    }
    if (r.starts_with(openFailed)) return "the file cannot be opened (" + afterPrefix(r, openFailed) + ")";
    if (r.starts_with("undefined symbol: ")) {
        return "it uses the symbol " + afterPrefix(r, "undefined symbol: ") +
               ", which neither it nor the libraries it needs define";
    }
    return r;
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
    requireLoadableElf(file, path);
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        refuse(path, reason != nullptr ? plainLoaderWords(splitLoaderText(reason, file)) : "unknown loader error");
    }
    return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

void SharedLibrary::close(void* handle) noexcept {
    if (handle != nullptr) dlclose(handle);
}

}  // namespace zelk::host
