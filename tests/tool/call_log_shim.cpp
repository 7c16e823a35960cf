// Preloaded into zelk-host (LD_PRELOAD) by the durability tests: records,
// in the order they happen, the calls that make an output durable and put
// it in place, one line each, to the file named by ZELK_CALL_LOG:
//
//   tmpfile  INODE  FOLDER           open(FOLDER, O_TMPFILE): the unnamed data
//   create   INODE  PATH             open(PATH, O_CREAT) of a ".zelk-" name
//   fsync    INODE  file|folder      fsync (and "fdatasync") of a descriptor
//   linkat   INODE  NEWPATH          the source file's inode, however named
//   link     INODE  NEWPATH
//   rename   INODE  OLDPATH NEWPATH  renameat and renameat2 too ("renameat2
//                                    ... exchange" for RENAME_EXCHANGE)
//
// Fields are separated by tabs; a failed call ends with "failed ERRNO".
// Descriptors are named by the inode they refer to, so that a test can
// tell the data's descriptor from the folder's even when numbers are reused.
//
// ZELK_CALL_FAIL=PATH makes the first rename onto PATH fail with EIO, for
// the rollback of several outputs.
//
// ZELK_CALL_READ_FAIL=PATH:OFFSET makes every read of the file PATH (any
// descriptor on its inode) fail with EIO once the descriptor's position is
// at OFFSET or past it, as a disk with a bad sector does.
//
// ZELK_CALL_FOLDER_SYNC_FAIL=1 makes every fsync of a folder fail with EIO.
//
// ZELK_CALL_NO_EXCHANGE=1 and ZELK_CALL_NO_LINK=1 make renameat2's
// RENAME_EXCHANGE fail with EINVAL and every link with EPERM, as on a vfat
// filesystem (with ZELK_HOST_NO_TMPFILE=1 for its missing O_TMPFILE).
//
// ZELK_CALL_FOLDER=PATH replaces the file PATH by an empty folder just
// before the first rename onto a name that is not a ".zelk-" one: a target
// that changes kind during the run.
//
// ZELK_CALL_SIGNAL=NUMBER sends the tool that signal once, at the moment
// ZELK_CALL_SIGNAL_AT names: "fsync" (the data's first flush, before the
// commit) or "place" (just before the data takes a name that is not a
// ".zelk-" one: during the commit).
//
// Nothing here allocates or uses stdio: the log is written with raw
// system calls, so the shim is safe under the sanitizer runtimes too.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void record(const char* format, ...) {
    const char* path = std::getenv("ZELK_CALL_LOG");
    if (path == nullptr || *path == '\0') return;
    char line[3 * 4096 + 256];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n <= 0) return;
    std::size_t size = static_cast<std::size_t>(n) < sizeof line - 1 ? static_cast<std::size_t>(n) : sizeof line - 2;
    line[size++] = '\n';
    const int saved = errno;
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // O_APPEND: each line lands whole, even from a second process.
        [[maybe_unused]] const long written = syscall(SYS_write, fd, line, size);
        syscall(SYS_close, fd);
    }
    errno = saved;
}

// "" or " failed ERRNO" after a call's result.
const char* outcome(int result, int error, char (&buffer)[32]) {
    if (result == 0) return "";
    snprintf(buffer, sizeof buffer, "\tfailed %d", error);
    return buffer;
}

unsigned long long inodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

unsigned long long inodeAt(int dirfd, const char* path, int flags) {
    struct stat st {};
    return fstatat(dirfd, path, &st, flags) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

bool isFolder(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

void recordOpen(int fd, const char* path, int flags) {
    if (fd < 0) return;
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        record("tmpfile\t%llu\t%s", inodeOf(fd), path);
    } else if ((flags & O_CREAT) != 0) {
        const char* slash = std::strrchr(path, '/');
        if (std::strncmp(slash != nullptr ? slash + 1 : path, ".zelk-", 6) == 0) {
            record("create\t%llu\t%s", inodeOf(fd), path);
        }
    }
}

bool hiddenName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return std::strncmp(slash != nullptr ? slash + 1 : path, ".zelk-", 6) == 0;
}

void signalAt(const char* moment) {
    static bool sent = false;
    const char* number = std::getenv("ZELK_CALL_SIGNAL");
    const char* at = std::getenv("ZELK_CALL_SIGNAL_AT");
    if (sent || number == nullptr || at == nullptr || std::strcmp(at, moment) != 0) return;
    sent = true;
    const int saved = errno;
    kill(getpid(), std::atoi(number));
    errno = saved;
}

bool switchedOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

void turnIntoFolder() {
    static bool done = false;
    const char* path = std::getenv("ZELK_CALL_FOLDER");
    if (done || path == nullptr || *path == '\0') return;
    done = true;
    const int saved = errno;
    syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    syscall(SYS_mkdirat, AT_FDCWD, path, 0755);
    errno = saved;
}

// A link on a filesystem that has none.
bool failLink() {
    if (!switchedOn("ZELK_CALL_NO_LINK")) return false;
    errno = EPERM;
    return true;
}

bool failRename(const char* newpath, unsigned int flags = 0) {
    if (!hiddenName(newpath)) {
        signalAt("place");
        turnIntoFolder();
    }
    if ((flags & RENAME_EXCHANGE) != 0 && switchedOn("ZELK_CALL_NO_EXCHANGE")) {
        errno = EINVAL;
        return true;
    }
    static bool failed = false;
    const char* path = std::getenv("ZELK_CALL_FAIL");
    if (failed || path == nullptr || *path == '\0' || std::strcmp(path, newpath) != 0) return false;
    failed = true;
    errno = EIO;
    return true;
}

// A read of the file ZELK_CALL_READ_FAIL names (PATH:OFFSET) from OFFSET
// on fails with EIO; `at` is where the read starts, -1 for the file's offset.
bool failRead(int fd, off_t at = -1) {
    const char* spec = std::getenv("ZELK_CALL_READ_FAIL");
    const char* colon = spec != nullptr ? std::strrchr(spec, ':') : nullptr;
    if (colon == nullptr) return false;
    char path[4096];
    const std::size_t length = static_cast<std::size_t>(colon - spec);
    if (length >= sizeof path) return false;
    std::memcpy(path, spec, length);
    path[length] = '\0';
    struct stat file {};
    struct stat named {};
    if (fstat(fd, &file) != 0 || stat(path, &named) != 0) return false;
    if (file.st_dev != named.st_dev || file.st_ino != named.st_ino) return false;
    if ((at >= 0 ? at : lseek(fd, 0, SEEK_CUR)) < std::atoll(colon + 1)) return false;
    errno = EIO;
    return true;
}

int syncCall(const char* name, int (*real)(int), int fd) {
    const unsigned long long inode = inodeOf(fd);
    const bool folder = isFolder(fd);
    if (!folder) signalAt("fsync");
    const bool fail = folder && switchedOn("ZELK_CALL_FOLDER_SYNC_FAIL");
    const int result = fail ? -1 : real(fd);
    const int error = fail ? EIO : result == 0 ? 0 : errno;
    char buffer[32];
    record("%s\t%llu\t%s%s", name, inode, folder ? "folder" : "file", outcome(result, error, buffer));
    errno = error;
    return result;
}

using OpenFn = int (*)(const char*, int, ...);

// Opens through `real` with the mode the caller passed (there is one only
// when the flags create a file) and logs the result.
int openAndRecord(OpenFn real, const char* path, int flags, va_list args) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        mode = static_cast<mode_t>(va_arg(args, int));
    }
    const int fd = real(path, flags, mode);
    const int error = errno;
    recordOpen(fd, path, flags);
    errno = error;
    return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = next<OpenFn>("open");
    va_list args;
    va_start(args, flags);
    const int fd = openAndRecord(real, path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    static const auto real = next<OpenFn>("open64");
    va_list args;
    va_start(args, flags);
    const int fd = openAndRecord(real, path, flags, args);
    va_end(args);
    return fd;
}

ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (failRead(fd)) return -1;
    return real(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (failRead(fd, offset)) return -1;
    return real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    if (failRead(fd, offset)) return -1;
    return real(fd, buffer, size, offset);
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    return syncCall("fsync", real, fd);
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return syncCall("fdatasync", real, fd);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    const unsigned long long inode = (flags & AT_EMPTY_PATH) != 0 && *oldpath == '\0'
                                         ? inodeOf(olddirfd)
                                         : inodeAt(olddirfd, oldpath, (flags & AT_SYMLINK_FOLLOW) != 0 ? 0 : AT_SYMLINK_NOFOLLOW);
    if (!hiddenName(newpath)) signalAt("place");
    const int result = failLink() ? -1 : real(olddirfd, oldpath, newdirfd, newpath, flags);
    const int error = result == 0 ? 0 : errno;
    char buffer[32];
    record("linkat\t%llu\t%s%s", inode, newpath, outcome(result, error, buffer));
    errno = error;
    return result;
}

int link(const char* oldpath, const char* newpath) {
    static const auto real = next<int (*)(const char*, const char*)>("link");
    const unsigned long long inode = inodeAt(AT_FDCWD, oldpath, AT_SYMLINK_NOFOLLOW);
    const int result = failLink() ? -1 : real(oldpath, newpath);
    const int error = result == 0 ? 0 : errno;
    char buffer[32];
    record("link\t%llu\t%s%s", inode, newpath, outcome(result, error, buffer));
    errno = error;
    return result;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const unsigned long long inode = inodeAt(olddirfd, oldpath, AT_SYMLINK_NOFOLLOW);
    const int result = failRename(newpath, flags) ? -1 : real(olddirfd, oldpath, newdirfd, newpath, flags);
    const int error = result == 0 ? 0 : errno;
    char buffer[32];
    record("renameat2\t%llu\t%s\t%s%s%s", inode, oldpath, newpath, (flags & RENAME_EXCHANGE) != 0 ? "\texchange" : "",
           outcome(result, error, buffer));
    errno = error;
    return result;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const unsigned long long inode = inodeAt(olddirfd, oldpath, AT_SYMLINK_NOFOLLOW);
    const int result = failRename(newpath) ? -1 : real(olddirfd, oldpath, newdirfd, newpath);
    const int error = result == 0 ? 0 : errno;
    char buffer[32];
    record("renameat\t%llu\t%s\t%s%s", inode, oldpath, newpath, outcome(result, error, buffer));
    errno = error;
    return result;
}

int rename(const char* oldpath, const char* newpath) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const unsigned long long inode = inodeAt(AT_FDCWD, oldpath, AT_SYMLINK_NOFOLLOW);
    const int result = failRename(newpath) ? -1 : real(oldpath, newpath);
    const int error = result == 0 ? 0 : errno;
    char buffer[32];
    record("rename\t%llu\t%s\t%s%s", inode, oldpath, newpath, outcome(result, error, buffer));
    errno = error;
    return result;
}

}  // extern "C"
