// Several output files written all or nothing: each is built in a
// temporary file beside it, and all are renamed into place only once every
// one of them has been written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelk::tool {

class PendingFiles {
public:
    PendingFiles() = default;
    PendingFiles(const PendingFiles&) = delete;
    PendingFiles& operator=(const PendingFiles&) = delete;
    // Removes the temporary files of an uncommitted set.
    ~PendingFiles();

    // Writes `contents` to a temporary file beside `path`. Throws ToolError.
    void add(const std::filesystem::path& path, const std::string& contents);
    // Renames every temporary file to its final name. Throws ToolError.
    void commit();

private:
    struct Entry {
        std::filesystem::path path;
        std::filesystem::path temp;
    };
    std::vector<Entry> entries_;
};

}  // namespace zelk::tool
