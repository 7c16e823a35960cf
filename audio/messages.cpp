#include "audio/messages.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zelk::audio {
namespace fs = std::filesystem;
namespace {

bool mentions(const std::string& text, int error) { return text.find(std::strerror(error)) != std::string::npos; }

// The folder that holds a file target, absolute, as people read it.
std::string holdingFolder(const OutputTarget& target) {
    const fs::path path = target.path();
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    return (ec ? folder : absolute.lexically_normal()).string();
}

bool noSpaceLeft(const std::string& folder) {
    struct statvfs fsInfo {};
    return statvfs(folder.c_str(), &fsInfo) == 0 && fsInfo.f_bavail == 0;
}

}  // namespace

std::string plainReason(const std::string& reason) {
    std::string text = reason;
    constexpr const char kSystem[] = "System error : ";
    if (text.starts_with(kSystem)) text.erase(0, sizeof kSystem - 1);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

std::string writeReason(const OutputTarget& target, const std::string& reason) {
    if (target.kind() != OutputTarget::Kind::File) return plainReason(reason);
    const std::string folder = holdingFolder(target);
    // libsndfile's vague words, which some of its encoders give for a full disk.
    const bool unspecified = reason.find("Unspecified internal error") != std::string::npos ||
                             reason.starts_with("Error : ") || reason.starts_with("Internal error");
    if (mentions(reason, ENOSPC) || (unspecified && noSpaceLeft(folder))) {
        return "no space left on the device holding " + folder;
    }
    if (mentions(reason, EDQUOT)) return "the disk quota is used up on the device holding " + folder;
    if (mentions(reason, EFBIG)) return "the file system holding " + folder + " takes no file this large";
    if (mentions(reason, EROFS)) return "the device holding " + folder + " is read-only";
    return plainReason(reason);
}

std::string readFailure(const std::string& name, const std::string& shown, const std::string& reason) {
    struct stat status {};
    const bool exists = name != "-" && stat(name.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) return shown + " is a folder, not an audio file";
    const std::string cannot = "cannot read " + shown + ": ";
    if (reason.find("Format not recognised") != std::string::npos ||
        reason.find("unknown format") != std::string::npos) {
        if (exists && S_ISREG(status.st_mode) && status.st_size == 0) return cannot + "the file is empty";
        return cannot + "not an audio file this tool reads (its format is not recognised)";
    }
    return cannot + plainReason(reason);
}

}  // namespace zelk::audio
