#include "audio/messages.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>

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

namespace {

// The number after "KEY :" on the first line of `log` that holds it (its
// words and spaces as libsndfile writes them), or nothing.
std::optional<long long> logNumber(const std::string& log, const std::string& key) {
    for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        if (at > 0 && log[at - 1] != '\n' && log[at - 1] != ' ') continue;
        std::size_t colon = at + key.size();
        while (colon < log.size() && log[colon] == ' ') ++colon;
        if (colon >= log.size() || log[colon] != ':') continue;
        const char* start = log.c_str() + colon + 1;
        char* end = nullptr;
        const long long value = std::strtoll(start, &end, 10);
        if (end != start) return value;
    }
    return std::nullopt;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// True when the log tells of a file that ends before its container's
// declared size, with no chunk of samples found: cut within its header.
bool endsBeforeSamples(const std::string& log) {
    const auto length = logNumber(log, "Length");
    auto declared = logNumber(log, "FORM");
    if (!declared) declared = logNumber(log, "RIFF");
    if (!length || !declared || *length >= *declared + 8) return false;
    return (!says(log, "\n SSND :") && !says(log, "\ndata :")) || says(log, "dataoffset == -1");
}

// What libsndfile's log of an open that failed with `reason` tells of the
// header, in the tool's words; "" when it tells no more than the reason.
std::string headerFault(const std::string& reason, const std::string& log) {
    if (log.empty()) return "";
    if (says(log, "returned short count") || says(log, "short read") || endsBeforeSamples(log) ||
        says(log, "Ogg_stream data : ''")) {
        return "it is cut short within its header";
    }
    // A WAV whose 'data' chunk comes before any 'fmt ': libsndfile stops at it.
    if (says(reason, "No 'data' chunk marker") && says(log, "WAVE") && !says(log, "\nfmt ") && !says(log, "\nEnd")) {
        return "its header has no 'fmt ' chunk before its samples";
    }
    if (says(reason, "Channel count is zero") || says(reason, "Bad channel count") ||
        logNumber(log, "Channels / frame") == 0) {
        auto channels = logNumber(log, "Channels");
        if (!channels) channels = logNumber(log, "Channels / frame");
        return "its header declares " + (channels ? std::to_string(*channels) : std::string("no")) + " channels";
    }
    const auto bits = logNumber(log, "Bit Width");
    if (says(log, "IEEE_FLOAT") && bits && *bits != 32 && *bits != 64) {
        return "its samples are " + std::to_string(*bits) + "-bit floating point, which this tool cannot decode";
    }
    if (says(log, "WAVE_FORMAT_PCM") && bits && *bits > 32) {
        return "its samples are " + std::to_string(*bits) + "-bit integers, which this tool cannot decode";
    }
    if ((bits && *bits == 0) || logNumber(log, "Sample Size") == 0) return "its header gives samples of 0 bits";
    // ADPCM blocks of a size, or a count of samples, they cannot have.
    if (says(log, "blocksize should be") || says(log, "Error blockalign (")) {
        return "its header gives a block size its ADPCM samples cannot have";
    }
    if (says(log, "samplesperblock should be")) {
        return "its header gives a number of samples per block its ADPCM blocks cannot hold";
    }
    if (says(reason, "SF_INFO struct incomplete")) {
        if (occurrences(log, "\ndata :") > 1) return "it has more than one 'data' chunk";
        // The header's own rate (read as a signed number), else the one libsndfile took.
        auto rate = logNumber(log, "Sample Rate");
        if (!rate) rate = logNumber(log, " Sample rate");
        if (rate && *rate <= 0) {
            const long long asWritten = *rate < 0 ? *rate + (1LL << 32) : *rate;
            return "its header gives a sample rate of " + std::to_string(asWritten) + " Hz";
        }
        const auto frames = logNumber(log, " Frames");
        if (frames && *frames < 0) return "its header gives a length that is not valid";
    }
    if (says(log, "datalength == -1")) return "its header gives a length that is not valid";
    return "";
}

}  // namespace

std::string readFailure(const std::string& name, const std::string& shown, const std::string& reason,
                        bool headerCut, bool empty, const std::string& log) {
    struct stat status {};
    const bool exists = name != "-" && stat(name.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) return shown + " is a folder, not an audio file";
    const std::string cannot = "cannot read " + shown + ": ";
    if (headerCut && !reason.starts_with("System error")) return cannot + "it is cut short within its header";
    if (reason.find("Format not recognised") != std::string::npos ||
        reason.find("unknown format") != std::string::npos) {
        if (exists && S_ISREG(status.st_mode) && status.st_size == 0) return cannot + "the file is empty";
        if (empty) return cannot + "it is empty";
        return cannot + "not an audio file this tool reads (its format is not recognised)";
    }
    if (reason.starts_with("System error")) return cannot + decodeFailure(reason);
    const std::string fault = headerFault(reason, log);
    return cannot + (fault.empty() ? decodeFailure(reason) : fault);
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
