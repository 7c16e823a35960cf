#include "audio/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "audio/audio_format.h"
#include "audio/errors.h"
#include "audio/messages.h"
#include "audio/signals.h"

namespace zelk::audio {
namespace {

// Copies everything from `from` to `to`. Returns an error text, or "".
std::string copyAll(int from, int to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) return "";
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::strerror(errno);
            }
            done += n;
        }
    }
}

// The header's length of the audio data, when libsndfile found it longer
// than the file ("data : 96000 (should be 24978)" in its log), in frames.
std::optional<std::int64_t> declaredLength(SNDFILE* file, const SF_INFO& info) {
    std::string log(1 << 14, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    std::istringstream lines(log.c_str());
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        const auto should = line.find("(should be ");
        if (colon == std::string::npos || should == std::string::npos) continue;
        std::string chunk = line.substr(0, colon);
        chunk.erase(0, chunk.find_first_not_of(' '));
        chunk.erase(chunk.find_last_not_of(' ') + 1);
        long long bytes = 0;
        long long present = 0;
        if (chunk != "data" && chunk != "SSND" && chunk != "Data Size") continue;
        if (std::sscanf(line.c_str() + colon + 1, "%lld", &bytes) != 1 ||
            std::sscanf(line.c_str() + should + 11, "%lld", &present) != 1 || bytes <= present ||
            present <= 8 || info.frames <= 0) {
            continue;
        }
        // AIFF's SSND chunk starts with 8 bytes of offset and block size.
        if (chunk == "SSND") {
            bytes -= 8;
            present -= 8;
        }
        // Scaled by the bytes per frame the file holds now.
        const double perFrame = static_cast<double>(present) / static_cast<double>(info.frames);
        return static_cast<std::int64_t>(static_cast<double>(bytes) / perFrame + 0.5);
    }
    return std::nullopt;
}

// libsndfile on its own copy of `fd`: it closes that copy, also when the
// open fails.
SNDFILE* openOnCopy(int fd, int mode, SF_INFO* info) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    SNDFILE* file = sf_open_fd(copy, mode, info, SF_TRUE);
    return file;
}

}  // namespace

InputFile::InputFile(const std::string& name, const SF_INFO* raw) : name_(name) {
    if (raw != nullptr) info_ = *raw;
    // Standard input, a FIFO or a device: read as a stream, copied whole
    // to a scratch file first when it cannot seek.
    int stream = -1;
    struct stat status {};
    if (name == "-") {
        name_ = "standard input";
        if (isatty(STDIN_FILENO) == 1) throw Error("cannot read standard input: it is a terminal");
        stream = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    } else if (stat(name.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        stream = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (stream >= 0 && isatty(stream) == 1) {
            close(stream);
            throw Error("cannot read " + name_ + ": it is a terminal");
        }
    }
    if (name == "-" || stream >= 0) {
        if (stream < 0) throw Error("cannot read " + name_ + ": " + std::strerror(errno));
        if (lseek(stream, 0, SEEK_CUR) < 0) {
            spool_ = openScratchFile(name_);
            const std::string error = copyAll(stream, spool_);
            close(stream);
            if (!error.empty()) throw Error("cannot read " + name_ + ": " + error);
            lseek(spool_, 0, SEEK_SET);
            file_ = openOnCopy(spool_, SFM_READ, &info_);
        } else {
            file_ = openOnCopy(stream, SFM_READ, &info_);
            close(stream);
        }
    } else {
        file_ = sf_open(name.c_str(), SFM_READ, &info_);
    }
    if (file_ == nullptr) throw Error(readFailure(name, name_, sf_strerror(nullptr)));
    declared_ = declaredLength(file_, info_);
    for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind) {
        const char* text = sf_get_string(file_, kind);
        if (text != nullptr && *text != '\0') tags_.emplace_back(kind, text);
    }
}

InputFile::~InputFile() {
    if (file_ != nullptr) sf_close(file_);
    if (spool_ >= 0) close(spool_);
}

std::int64_t InputFile::read(float* buffer, std::int64_t frames) {
    if (!damage_.empty()) return 0;
    const sf_count_t got = sf_readf_float(file_, buffer, frames);
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR) {
        if (framesRead_ + got == 0) throw Error("cannot read " + name_ + ": " + plainReason(sf_strerror(file_)));
        damage_ = plainReason(sf_strerror(file_));
    }
    framesRead_ += got;
    return got;
}

OutputFile::OutputFile(const OutputTarget& target, int format, bool lengthKnown, int channels, int rate,
                       const Tags& tags)
    : pending_(target) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    const bool wav = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && !lengthKnown;
    // Formats that go back to their header are held whole in a scratch file
    // before they go to a pipe; a few stream as they are written.
    const int major = format & SF_FORMAT_TYPEMASK;
    const bool streams = major == SF_FORMAT_AU || major == SF_FORMAT_RAW || major == SF_FORMAT_OGG;
    int fd = pending_.fd();
    if (!pending_.seekable() && !streams) {
        spool_ = openScratchFile("the output");
        fd = spool_;
    }
    // A WAV of unknown length is written as RF64 that stays WAV unless it
    // passes 4 GiB.
    if (wav) info.format = SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK);
    file_ = openOnCopy(fd, SFM_WRITE, &info);
    if (file_ != nullptr && wav) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    if (file_ == nullptr) fail(sf_strerror(nullptr));
    // Integer formats saturate instead of wrapping around.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Where the format holds them; others are dropped.
    for (const auto& [kind, text] : tags) sf_set_string(file_, kind, text.c_str());
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) sf_close(file_);
    if (spool_ >= 0) close(spool_);
}

void OutputFile::fail(const std::string& reason) const {
    const OutputTarget& target = pending_.target();
    const bool toStdout = target.kind() == OutputTarget::Kind::Stdout;
    throw Error("cannot write " + (toStdout ? std::string("standard output") : target.name()) + ": " +
                writeReason(target, reason));
}

void OutputFile::write(const float* buffer, std::int64_t frames) {
    if (sf_writef_float(file_, buffer, frames) != frames) fail(sf_strerror(file_));
}

void OutputFile::finish() {
    if (finished_) return;
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0) fail(sf_error_number(closed));
    if (spool_ >= 0) {
        if (lseek(spool_, 0, SEEK_SET) != 0) fail(std::strerror(errno));
        const std::string error = copyAll(spool_, pending_.fd());
        if (!error.empty()) fail(error);
    }
    pending_.finish();
    finished_ = true;
}

void OutputFile::commit() {
    finish();
    const SignalsHeld held;
    pending_.replace(false);
}

void refuseSameFile(const std::string& input, const OutputTarget& output) {
    if (input == "-" || !output.exists() || output.kind() != OutputTarget::Kind::File) return;
    struct stat in {};
    if (stat(input.c_str(), &in) == 0 && in.st_dev == output.status().st_dev &&
        in.st_ino == output.status().st_ino) {
        throw RequestError("output " + output.name() + " is the input file itself");
    }
}

}  // namespace zelk::audio
