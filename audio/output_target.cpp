#include "audio/output_target.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "audio/errors.h"
#include "audio/messages.h"
#include "audio/signals.h"
#include "text/printable.h"

namespace zelk::audio {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& name, const std::string& reason) {
    throw Error("cannot write " + text::printable(name) + ": " + reason);
}

fs::path folderOf(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// A fresh hidden name in `dir`, short so that it fits wherever the
// output's own name does.
fs::path hiddenName(const fs::path& dir) {
    static std::mt19937_64 random{std::random_device{}() ^ static_cast<unsigned>(getpid())};
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".zelk-";
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    return dir / name;
}

bool writable(const fs::path& path, int how) { return faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0; }

// O_TMPFILE can be turned off, to exercise the named fallback.
bool unnamedFilesAllowed() {
    const char* off = std::getenv("ZELK_HOST_NO_TMPFILE");
    return off == nullptr || *off == '\0';
}

}  // namespace

bool OutputTarget::namesStandardOutput(const std::string& name) {
    return name == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

std::string OutputTarget::shownName(const std::string& name) {
    return namesStandardOutput(name) ? "standard output" : text::printable(name);
}

OutputTarget OutputTarget::resolve(const std::string& name, int standardOutput) {
    OutputTarget t;
    t.name_ = name;
    if (namesStandardOutput(name)) {
        t.kind_ = Kind::Stdout;
        t.stdout_ = standardOutput;
        if (fstat(standardOutput, &t.status_) != 0) refuse("standard output", std::strerror(errno));
        // Open only for reading: how a host stands in for a closed one.
        if ((fcntl(standardOutput, F_GETFL) & O_ACCMODE) == O_RDONLY) {
            refuse("standard output", std::strerror(EBADF));
        }
        if (isatty(standardOutput) == 1) refuse("standard output", "it is a terminal");
        t.exists_ = true;
        return t;
    }
    if (name.empty()) refuse("''", "the name is empty");

    // Follow symlinks, also dangling ones (their target is made).
    fs::path path = name;
    for (int hops = 0;; ++hops) {
        if (lstat(path.c_str(), &t.status_) != 0) {
            if (errno != ENOENT) refuse(name, std::strerror(errno));
            break;
        }
        if (!S_ISLNK(t.status_.st_mode)) {
            t.exists_ = true;
            break;
        }
        if (hops == 40) refuse(name, std::strerror(ELOOP));
        std::error_code ec;
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) refuse(name, ec.message());
        path = link.is_absolute() ? link : folderOf(path) / link;
    }
    t.path_ = path;
    std::error_code ec;
    t.key_ = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) t.key_ = fs::absolute(path).lexically_normal();

    const fs::path dir = folderOf(path);
    if (t.exists_) {
        const mode_t mode = t.status_.st_mode;
        if (S_ISDIR(mode)) refuse(name, "it is a folder");
        if (S_ISCHR(mode) || S_ISFIFO(mode)) {
            t.kind_ = Kind::Stream;
            if (!writable(path, W_OK)) refuse(name, std::strerror(errno));
            return t;
        }
        if (!S_ISREG(mode)) refuse(name, "not a regular file, a character device or a FIFO");
        if (!writable(path, W_OK)) refuse(name, std::strerror(errno));
    } else {
        if (!path.has_filename()) refuse(name, std::strerror(ENOENT));
        struct stat folder {};
        if (stat(dir.c_str(), &folder) != 0) refuse(name, std::strerror(errno));
        if (!S_ISDIR(folder.st_mode)) refuse(name, std::strerror(ENOTDIR));
        const long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
        if (longest > 0 && path.filename().string().size() > static_cast<std::size_t>(longest)) {
            refuse(name, std::strerror(ENAMETOOLONG));
        }
    }
    // The file is replaced, or made, in its folder.
    if (!writable(dir, W_OK | X_OK)) {
        refuse(name, std::string("its folder is not writable: ") + std::strerror(errno));
    }
    // In a sticky folder (/tmp) only the file's owner, the folder's owner or
    // root may rename over a file, however writable both are: refused here
    // rather than when the output is complete.
    if (t.exists_ && geteuid() != 0) {
        struct stat folder {};
        if (stat(dir.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
            t.status_.st_uid != geteuid() && folder.st_uid != geteuid()) {
            refuse(name, std::string(std::strerror(EPERM)) + " (another user's file in a sticky folder)");
        }
    }
    return t;
}

bool OutputTarget::sameAs(const OutputTarget& other) const {
    if (kind_ == Kind::Stdout || other.kind_ == Kind::Stdout) return kind_ == other.kind_;
    if (exists_ && other.exists_) {
        return status_.st_dev == other.status_.st_dev && status_.st_ino == other.status_.st_ino;
    }
    return key_ == other.key_;
}

PendingOutput::PendingOutput(const OutputTarget& target) : target_(target), dir_(folderOf(target.path())) {
    switch (target.kind()) {
        case OutputTarget::Kind::Stdout:
            fd_ = fcntl(target.standardOutput(), F_DUPFD_CLOEXEC, 3);
            if (fd_ < 0) fail(std::strerror(errno));
            seekable_ = lseek(fd_, 0, SEEK_CUR) >= 0 && (fcntl(fd_, F_GETFL) & O_APPEND) == 0;
            return;
        case OutputTarget::Kind::Stream:
            // A FIFO waits here for its reader.
            fd_ = open(target.path().c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd_ < 0) fail(std::strerror(errno));
            // Audio data is no text for a terminal, whatever its name.
            if (isatty(fd_) == 1) fail("it is a terminal");
            seekable_ = lseek(fd_, 0, SEEK_CUR) >= 0;
            return;
        case OutputTarget::Kind::File:
            break;
    }
    const mode_t mode = target.exists() ? (target.status().st_mode & 07777) : 0666;
    if (unnamedFilesAllowed()) {
        fd_ = open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        unnamed_ = fd_ >= 0;
    }
    if (fd_ < 0) {
        // No O_TMPFILE here: a named file, removed by the signal handlers.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            const fs::path name = hiddenName(dir_);
            const SignalsHeld held;  // no signal before the handlers know the name
            fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                temp_ = name.string();
                tempSlot_ = registerTemporary(temp_);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) fail(std::strerror(errno));
    }
    if (target.exists()) {
        // The replacement keeps the old file's owner (where allowed) and mode.
        const struct stat& old = target.status();
        if (old.st_uid != geteuid() || old.st_gid != getegid()) {
            [[maybe_unused]] const int ignored = fchown(fd_, old.st_uid, old.st_gid);
        }
        fchmod(fd_, mode);
        keepAccessAndAttributes();
    }
}

void PendingOutput::keepAccessAndAttributes() {
    // The old file's ACL (and so the group's access, which the mode alone
    // would widen to the ACL mask) and its user attributes, where the
    // filesystem holds them and the user may set them: as cp -p does it.
    const int old = open(target_.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (old < 0) return;
    const std::string from = target_.path().string();
    [[maybe_unused]] const int acl = perm_copy_fd(from.c_str(), old, from.c_str(), fd_, nullptr);
    [[maybe_unused]] const int attributes = attr_copy_fd(from.c_str(), old, from.c_str(), fd_, nullptr, nullptr);
    close(old);
}

PendingOutput::~PendingOutput() {
    if (fd_ >= 0) close(fd_);
    forget(temp_, tempSlot_);
    forget(backup_, backupSlot_);
}

void PendingOutput::fail(const std::string& reason) const {
    refuse(target_.kind() == OutputTarget::Kind::Stdout ? "standard output" : target_.name(),
           writeReason(target_, reason));
}

void PendingOutput::forget(std::string& name, int& slot) noexcept {
    if (!name.empty()) unlink(name.c_str());
    forgetTemporary(slot);
    name.clear();
    slot = -1;
}

void PendingOutput::write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(std::strerror(errno));
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

void PendingOutput::finish() {
    if (fd_ < 0) return;
    if (target_.kind() == OutputTarget::Kind::File) {
        if (fsync(fd_) != 0) fail(std::strerror(errno));
        // Unnamed data stays open and nameless until replace() links it in.
        if (unnamed_) return;
    }
    closeData();
}

void PendingOutput::closeData() {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) fail(std::strerror(errno));
}

bool PendingOutput::linkData(const fs::path& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int linked = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) {
        // No /proc: the same through the descriptor (needs privilege).
        linked = linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) return true;
    if (errno != EEXIST) fail(std::strerror(errno));
    return false;
}

void PendingOutput::syncFolder() {
    // The new name itself reaches the disk with the folder.
    const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const int synced = fsync(dir);
        const int error = errno;
        close(dir);
        // The file is in place by now: a failure here is not undone (the
        // old file may be gone), only said.
        if (synced != 0 && error != EINVAL && error != EROFS && notDurable_.empty()) {
            notDurable_ = target_.name() + " is written and in place, but its folder could not be flushed to disk (" +
                          std::strerror(error) + "): it may not survive a crash";
        }
    }
}

void PendingOutput::replace(bool keepBackup) {
    if (target_.kind() != OutputTarget::Kind::File) return;
    // A target that has become something else (a folder, another file)
    // since it was checked is not replaced: an exchange would hide it.
    struct stat now {};
    if (lstat(target_.path().c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
        fail(S_ISDIR(now.st_mode) ? "it has become a folder while the output was made"
                                  : "it has changed kind while the output was made");
    }
    if (unnamed_ && fd_ >= 0) {
        // A new target: the data is linked straight in under its name, in one
        // step that cannot replace anything, so no other name ever exists.
        if (!target_.exists() && linkData(target_.path())) {
            replaced_ = true;
            try {
                closeData();
            } catch (...) {
                restore();
                throw;
            }
            syncFolder();
            return;
        }
        // An existing target (or one made since it was checked): a link
        // cannot replace it, so the data takes a hidden name for the rename.
        for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
            const fs::path name = hiddenName(dir_);
            if (linkData(name)) {
                temp_ = name.string();
                tempSlot_ = registerTemporary(temp_);
            }
        }
        if (temp_.empty()) fail(std::strerror(EEXIST));
        closeData();
    }
    if (temp_.empty()) return;
    bool exchanged = false;
    if (keepBackup && target_.exists()) {
        // Swapped in one step: the hidden name then holds the old file.
        if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.path().c_str(), RENAME_EXCHANGE) == 0) {
            exchanged = true;
        } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            fail(std::strerror(errno));
        } else {
            // No exchange on this filesystem: a second link to the old file,
            // or where there are no links (vfat), the old file renamed aside
            // first: the name is then missing for an instant, signals held.
            const fs::path name = hiddenName(dir_);
            if (link(target_.path().c_str(), name.c_str()) == 0) {
                backup_ = name.string();
                backupSlot_ = registerTemporary(backup_);
            } else if (rename(target_.path().c_str(), name.c_str()) == 0) {
                backup_ = name.string();
                backupSlot_ = registerTemporary(backup_);
                movedAside_ = true;
            }
        }
    }
    if (exchanged) {
        backup_ = temp_;
        backupSlot_ = tempSlot_;
    } else if (movedAside_) {
        if (rename(temp_.c_str(), target_.path().c_str()) != 0) {
            const int error = errno;
            const bool back = rename(backup_.c_str(), target_.path().c_str()) == 0;
            // The old file is never removed: where it cannot go back, it
            // stays under the hidden name.
            const std::string kept = backup_;
            forgetTemporary(backupSlot_);
            backup_.clear();
            backupSlot_ = -1;
            movedAside_ = false;
            fail(std::string(std::strerror(error)) +
                 (back ? "" : "; the old file is kept as " + text::printable(kept)));
        }
        forgetTemporary(tempSlot_);
    } else {
        if (rename(temp_.c_str(), target_.path().c_str()) != 0) fail(std::strerror(errno));
        forgetTemporary(tempSlot_);
    }
    temp_.clear();
    tempSlot_ = -1;
    replaced_ = true;
    syncFolder();
}

void PendingOutput::restore() noexcept {
    if (!replaced_) return;
    if (!backup_.empty()) {
        // The old file is never removed: where it cannot go back, it stays
        // under the hidden name.
        rename(backup_.c_str(), target_.path().c_str());
        forgetTemporary(backupSlot_);
        backup_.clear();
        backupSlot_ = -1;
        movedAside_ = false;
    } else if (!target_.exists()) {
        unlink(target_.path().c_str());
    }
    replaced_ = false;
}

void PendingOutput::dropBackup() noexcept { forget(backup_, backupSlot_); }

void PendingOutput::commit() {
    finish();
    const SignalsHeld held;
    replace(false);
    markCommitted();
}

int openScratchFile(const std::string& what) {
    // An empty TMPDIR is unset, as mktemp takes it.
    const char* tmpdir = std::getenv("TMPDIR");
    const bool named = tmpdir != nullptr && *tmpdir != '\0';
    const fs::path dir = named ? fs::path(tmpdir) : fs::path("/tmp");
    const auto refuseFolder = [&](int error) {
        throw Error("cannot hold " + what + " in " + (named ? "TMPDIR " : "") + text::printable(dir.string()) + ": " +
                    std::strerror(error));
    };
    struct stat folder {};
    if (stat(dir.c_str(), &folder) != 0) refuseFolder(errno);
    if (!S_ISDIR(folder.st_mode)) refuseFolder(ENOTDIR);
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = (dir / "zelk-XXXXXX").string();
    {
        // Named only for an instant, with no signal between.
        const SignalsHeld held;
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) unlink(pattern.c_str());
    }
    if (fd < 0) refuseFolder(errno);
    return fd;
}

}  // namespace zelk::audio
