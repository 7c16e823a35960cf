#include "audio/messages.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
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

bool says(const std::string& text, const char* phrase) { return text.find(phrase) != std::string::npos; }

// libsndfile's detail after its "Error in WAV file." or "Error : ", without
// its final period and with a small first letter: "no 'data' chunk marker".
std::string detailOf(const std::string& reason) {
    std::string detail = plainReason(reason);
    if (detail.starts_with("Error in ") || detail.starts_with("Error. ")) {
        const std::size_t end = detail.find_first_of(".,", detail.starts_with("Error. ") ? 6 : 9);
        detail.erase(0, end == std::string::npos ? detail.size() : end + 1);
    } else if (detail.starts_with("Error :") || detail.starts_with("Error:")) {
        detail.erase(0, detail.find(':') + 1);
    }
    detail.erase(0, detail.find_first_not_of(' '));
    const bool acronym = detail.size() > 1 && std::isupper(static_cast<unsigned char>(detail[1]));
    if (!detail.empty() && !acronym) detail[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(detail[0])));
    return detail;
}

}  // namespace

std::string plainReason(const std::string& reason) {
    std::string text = reason;
    constexpr const char kSystem[] = "System error : ";
    if (text.starts_with(kSystem)) text.erase(0, sizeof kSystem - 1);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

namespace {

// libsndfile's vague words, which some of its encoders give for a full disk.
bool unspecified(const std::string& reason) {
    return reason.find("Unspecified internal error") != std::string::npos || reason.starts_with("Error : ") ||
           reason.starts_with("Internal error");
}

// A failed write that is not the file system's: the encoder's.
std::string encoderReason(const std::string& reason) {
    if (unspecified(reason)) return "the encoder failed";
    if (reason.starts_with("Error")) return "the encoder refused it (" + detailOf(reason) + ")";
    return plainReason(reason);
}

}  // namespace

std::string writeReason(const OutputTarget& target, const std::string& reason) {
    if (target.kind() != OutputTarget::Kind::File) return encoderReason(reason);
    const std::string folder = holdingFolder(target);
    if (mentions(reason, ENOSPC) || (unspecified(reason) && noSpaceLeft(folder))) {
        return "no space left on the device holding " + folder;
    }
    if (mentions(reason, EDQUOT)) return "the disk quota is used up on the device holding " + folder;
    if (mentions(reason, EFBIG)) return "the file system holding " + folder + " takes no file this large";
    if (mentions(reason, EROFS)) return "the device holding " + folder + " is read-only";
    return encoderReason(reason);
}

std::string readFailure(const std::string& name, const std::string& shown, const std::string& reason,
                        bool headerCut, bool empty) {
    struct stat status {};
    const bool exists = name != "-" && stat(name.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) return shown + " is a folder, not an audio file";
    const std::string cannot = "cannot read " + shown + ": ";
    if (reason.find("Format not recognised") != std::string::npos ||
        reason.find("unknown format") != std::string::npos) {
        if (exists && S_ISREG(status.st_mode) && status.st_size == 0) return cannot + "the file is empty";
        if (empty) return cannot + "it is empty";
        return cannot + "not an audio file this tool reads (its format is not recognised)";
    }
    if (headerCut && !reason.starts_with("System error")) return cannot + "it is cut short within its header";
    return cannot + decodeFailure(reason);
}

std::string decodeFailure(const std::string& reason) {
    const std::string plain = plainReason(reason);
    if (plain.empty() || says(plain, "No Error")) return "it is damaged or cut short";
    if (says(plain, "file is malformed")) return "it is damaged or cut short (its header is incomplete or not valid)";
    if (says(plain, "unimplemented format") || says(plain, "unsupported encoding")) {
        return "its samples are in an encoding this tool cannot decode, or its header is damaged";
    }
    if (says(plain, "no data could be read") || says(plain, "no sound data")) return "it holds no audio data";
    if (says(plain, "filename too long")) return "its name is too long";
    if (says(plain, "internal error") || says(plain, "Internal error") || says(plain, "Unspecified")) {
        return "the decoder failed on it; it may be damaged";
    }
    if (says(plain, "decoder lost sync")) return "its data is damaged or cut short (" + damageReason(reason) + ")";
    // A header that breaks its format's rules: "Error in WAV file. No 'data'
    // chunk marker.", "Error : bad flac header.", ...
    if (plain.starts_with("Error")) return "its header is damaged or cut short (" + detailOf(reason) + ")";
    // The system's reason for a failed read: its own words.
    if (reason.starts_with("System error")) return plain;
    return "it cannot be decoded (" + plain + ")";
}

std::string damageReason(const std::string& reason) {
    const std::string plain = plainReason(reason);
    if (plain.empty() || says(plain, "No Error")) return "";
    if (says(plain, "flac decoder lost sync")) return "the FLAC decoder lost sync";
    if (says(plain, "internal error") || says(plain, "Internal error") || says(plain, "Unspecified")) {
        return "the decoder failed";
    }
    return detailOf(reason);
}

}  // namespace zelk::audio
