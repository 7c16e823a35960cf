// Output files as careful Unix tools write them. A regular file (or a new
// one) is built as an unnamed temporary file in its folder, flushed to disk,
// and only then linked in under its name or renamed over the old file,
// keeping its mode and owner; a symlink is followed and its target
// replaced; a character device, a FIFO or "-" (standard output) is written
// in place. Every target is checked before any work is done.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace zelk::audio {

class OutputTarget {
public:
    enum class Kind {
        File,    // a regular file, existing or new: replaced atomically
        Stream,  // a character device or a FIFO: written in place
        Stdout,  // "-": standard output, written in place
    };

    // Follows symlinks and refuses a folder, a missing or unwritable
    // folder, an existing file the user may not write and any other kind of
    // file, with a one-line reason. Throws Error. "-" is the descriptor
    // `standardOutput` (a host that keeps descriptor 1 for what a module
    // prints gives its real standard output here).
    static OutputTarget resolve(const std::string& name, int standardOutput = 1);
    // "-", "/dev/stdout" and "/dev/fd/1": names of standard output, which
    // scripts write where a program does not know "-".
    static bool namesStandardOutput(const std::string& name);
    // An output's name as messages and reports give it to people:
    // "standard output" for those names, any other escaped as file names
    // are (text/printable.h).
    static std::string shownName(const std::string& name);

    const std::string& name() const { return name_; }
    // The file written: symlinks followed.
    const std::filesystem::path& path() const { return path_; }
    Kind kind() const { return kind_; }
    // For Kind::Stdout: the descriptor written.
    int standardOutput() const { return stdout_; }
    bool exists() const { return exists_; }
    // The existing file's status (st_nlink > 1: replacing it detaches the
    // other names, which keep the old contents).
    const struct stat& status() const { return status_; }
    // True when both name one file (by device and inode, or by resolved
    // path for files still to be made).
    bool sameAs(const OutputTarget& other) const;

private:
    std::string name_;
    std::filesystem::path path_;
    std::filesystem::path key_;  // absolute and normal, for new files
    Kind kind_ = Kind::File;
    int stdout_ = 1;
    bool exists_ = false;
    struct stat status_ {};
};

// One output being written.
class PendingOutput {
public:
    explicit PendingOutput(const OutputTarget& target);
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    // Closes the file and removes whatever has not been committed.
    ~PendingOutput();

    const OutputTarget& target() const { return target_; }
    int fd() const { return fd_; }
    // False for a FIFO or a pipe on standard output, and for a regular file
    // opened for appending (where every write lands at the end).
    bool seekable() const { return seekable_; }
    void write(const void* data, std::size_t size);

    // A file: flushed to disk (unnamed data stays unnamed and open).
    // A stream: closed, every error reported. Throws Error.
    void finish();
    // A file: put in place, the folder then flushed. Unnamed data for a new
    // target is linked in under the target's name; otherwise it is linked
    // under a hidden name (if unnamed) and renamed over the target. With
    // `keepBackup` the old file stays linked until dropBackup(), so that
    // restore() can put it back. Throws Error.
    void replace(bool keepBackup);
    // Undoes replace(): the old file back, or the new one removed.
    void restore() noexcept;
    void dropBackup() noexcept;
    // finish() and replace() for a single output.
    void commit();
    // After replace(): "" once the folder is flushed to disk, else a
    // warning that the file is in place but may not survive a crash.
    const std::string& notDurable() const { return notDurable_; }

private:
    void fail(const std::string& reason) const;
    // The replacement takes the old file's ACL and user attributes.
    void keepAccessAndAttributes();
    void closeData();
    // Links the unnamed data in as `name`: false if that name exists.
    bool linkData(const std::filesystem::path& name);
    void syncFolder();
    void forget(std::string& name, int& slot) noexcept;

    OutputTarget target_;
    std::filesystem::path dir_;
    int fd_ = -1;
    bool seekable_ = true;
    bool unnamed_ = false;  // the data has no name yet (O_TMPFILE)
    std::string temp_;      // a named temporary beside the target
    int tempSlot_ = -1;
    std::string backup_;    // a link to the replaced file
    int backupSlot_ = -1;
    bool replaced_ = false;
    bool movedAside_ = false;  // the old file renamed to backup_ (no links here)
    std::string notDurable_;
};

// An unnamed scratch file in the temporary folder ($TMPDIR or /tmp), gone
// when closed. Throws Error.
int openScratchFile(const std::string& what);

}  // namespace zelk::audio
