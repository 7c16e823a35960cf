/*
 * Reads and writes sound files through libsndfile and settles which format an output gets. A
 * writer creates a hidden temporary file in its constructor, takes write() calls, then needs one
 * commit(), which closes the file and renames it to the final name; no write may follow. If the
 * writer is destroyed without a successful commit, the temporary file is deleted and whatever
 * stood at the final path stays.
 */
#include "audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <vector>

#include "options.h"

namespace zelk::tool {

InputFile::InputFile(const std::filesystem::path& path) : path_(path) {
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
        throw ToolError("cannot read " + path.string() + ": " + sf_strerror(nullptr));
    }
}

InputFile::~InputFile() {
    if (file_ != nullptr) sf_close(file_);
}

std::int64_t InputFile::read(float* buffer, std::int64_t frames) {
    const sf_count_t got = sf_readf_float(file_, buffer, frames);
    // A short read alone is just the end of the file; it is a failure only when libsndfile also
    // reports an error.
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR) {
        throw ToolError("cannot read " + path_.string() + ": " + sf_strerror(file_));
    }
    return got;
}

OutputFile::OutputFile(const std::filesystem::path& path, int format, int channels, int rate)
    : path_(path) {
    // The temporary file shares the output's folder so that the later rename stays within one file
    // system; out.wav is built as .out.wav.zelk-XXXXXX.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    std::string hidden = path.filename().string();
    hidden.insert(0, 1, '.');
    hidden.append(".zelk-XXXXXX");
    const std::string pattern = (dir / hidden).string();
    // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        throw ToolError("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    temp_ = name.data();
    // mkstemp makes the file private to its owner. The mask can be read only by setting it, so it
    // is put back at once; a mask of 022 gives the usual 0644.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);

    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        const std::string reason = sf_strerror(nullptr);
        close(fd);
        // A constructor that throws gets no destructor call, so the temporary file has to be
        // removed here.
        discard();
        throw ToolError("cannot write " + path.string() + ": " + reason);
    }
    // Integer formats saturate instead of wrapping around.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::discard() noexcept {
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
    // The error code keeps remove() from throwing, as this runs in a noexcept function and from
    // the destructor.
    std::error_code ec;
    if (!temp_.empty()) std::filesystem::remove(temp_, ec);
}

void OutputFile::write(const float* buffer, std::int64_t frames) {
    if (sf_writef_float(file_, buffer, frames) != frames) {
        throw ToolError("cannot write " + path_.string() + ": " + sf_strerror(file_));
    }
}

void OutputFile::commit() {
    const int closed = sf_close(file_);
    // Cleared before the result is checked, so that discard() does not close the handle again
    // after a failed close.
    file_ = nullptr;
    if (closed != 0) throw ToolError("cannot write " + path_.string() + ": " + sf_error_number(closed));
    std::error_code ec;
    // Replaces an existing output in one step, and only after the close has succeeded.
    std::filesystem::rename(temp_, path_, ec);
    if (ec) throw ToolError("cannot write " + path_.string() + ": " + ec.message());
    committed_ = true;
}

namespace {

int formatForExtension(std::string extension) {
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "aif") extension = "aiff";
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    // Searches the containers this libsndfile offers, by their listed extension; 0 means none
    // matched.
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO format{};
        format.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format, sizeof format);
        if (format.extension != nullptr && extension == format.extension) return format.format;
    }
    return 0;
}

}  // namespace

int chooseOutputFormat(const std::filesystem::path& output, int inputFormat, int channels) {
    std::string extension = output.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const int major = formatForExtension(extension);
    // An unknown extension, or one naming the input's own container, keeps the input format whole,
    // encoding included.
    if (major == 0 || major == (inputFormat & SF_FORMAT_TYPEMASK)) return inputFormat;
    // In order of preference: a float WAV written to .flac fails with float and settles on 24-bit
    // PCM.
    const int candidates[] = {inputFormat & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16,
                              SF_FORMAT_FLOAT, SF_FORMAT_VORBIS, SF_FORMAT_OPUS};
    for (const int subtype : candidates) {
        SF_INFO info{};
        info.format = major | subtype;
        info.channels = channels;
        // A fixed rate: the real output rate plays no part in the choice.
        info.samplerate = 48000;
        if (sf_format_check(&info)) return info.format;
    }
    throw UsageError("cannot write " + output.string() + " in the format its extension names");
}

bool isIntegerFormat(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
            return false;
        default:
            return true;
    }
}

void refuseSameFile(const std::filesystem::path& input, const std::filesystem::path& output) {
    std::error_code ec;
    // Compares the files themselves rather than the path spelling; an output that does not exist
    // yet passes.
    if (std::filesystem::exists(output, ec) && std::filesystem::equivalent(input, output, ec)) {
        throw UsageError("output " + output.string() + " is the input file itself");
    }
}

}  // namespace zelk::tool
