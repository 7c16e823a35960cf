// Audio files through libsndfile: a reader, and a writer that builds the
// output in a temporary file beside it and renames it only when complete.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelk::tool {

class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    const SF_INFO& info() const { return info_; }
    // Reads up to `frames` frames as floats; returns the frames read.
    std::int64_t read(float* buffer, std::int64_t frames);

private:
    std::filesystem::path path_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
};

class OutputFile {
public:
    // `format` is a libsndfile format; nothing appears at `path` until
    // commit() succeeds.
    OutputFile(const std::filesystem::path& path, int format, int channels, int rate);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    void write(const float* buffer, std::int64_t frames);
    void commit();

private:
    void discard() noexcept;

    std::filesystem::path path_;
    std::filesystem::path temp_;
    SNDFILE* file_ = nullptr;
    bool committed_ = false;
};

// The format to write `output` in: the one its extension names, with the
// input's encoding where that format allows it, else the input's format.
int chooseOutputFormat(const std::filesystem::path& output, int inputFormat, int channels);

// True for formats that store integer samples (and so may clip).
bool isIntegerFormat(int format);

// Refuses an output that is the input itself, also through a link.
void refuseSameFile(const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace zelk::tool
