/*
 * Writes each output to a hidden temporary file beside its target, then renames them into place.
 * add may be called many times before one commit; entries_ carries the names between them, and an
 * entry whose temp is still set is removed by the destructor.
 */
#include "pending_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "options.h"

namespace zelk::tool {

PendingFiles::~PendingFiles() {
    std::error_code ec;
    for (const Entry& entry : entries_) {
        // An empty temp was already renamed. Errors go to ec, as a destructor must not throw.
        if (!entry.temp.empty()) std::filesystem::remove(entry.temp, ec);
    }
}

void PendingFiles::add(const std::filesystem::path& path, const std::string& contents) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw ToolError("cannot write " + path.string() + ": it is a folder");
    }
    // The same folder means the same file system, which a rename needs.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    // Built up piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
    // about "." + string + "...".
    std::string hidden = ".";
    hidden += path.filename().string();
    hidden += ".zelk-XXXXXX";
    const std::string pattern = (dir / hidden).string();
    // mkstemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw ToolError("cannot write " + path.string() + ": " + std::strerror(errno));
    // Recorded before writing, so that a throw below still gets the file removed.
    entries_.push_back({path, name.data()});
    // mkstemp makes the file 0600, and umask can be read only by setting it. A mask of 022 gives
    // 0644.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);

    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may change errno.
            const std::string reason = std::strerror(errno);
            close(fd);
            throw ToolError("cannot write " + path.string() + ": " + reason);
        }
        done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) throw ToolError("cannot write " + path.string() + ": " + std::strerror(errno));
}

void PendingFiles::commit() {
    for (Entry& entry : entries_) {
        std::error_code ec;
        std::filesystem::rename(entry.temp, entry.path, ec);
        if (ec) throw ToolError("cannot write " + entry.path.string() + ": " + ec.message());
        entry.temp.clear();
    }
}

}  // namespace zelk::tool
