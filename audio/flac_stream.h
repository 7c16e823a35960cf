// FLAC read front to back from a descriptor that cannot seek (a pipe, a
// FIFO), through libFLAC's stream decoder on our own reads: libsndfile
// refuses FLAC there. What comes out is what libsndfile gives for the same
// bytes in a file: the samples as the same floats, the length STREAMINFO
// declares, the tags from the Vorbis comment and the same words for a
// damaged stream. Uses libFLAC and libsndfile's format numbers.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/tags.h"

namespace zelk::audio {

// True when a FLAC stream of `total` bytes ends within its metadata: a
// block header, or a block, runs past its last byte. `fourBytesAt` fills
// the four bytes at an offset, false when they are not there. False when
// the bytes do not begin "fLaC".
bool flacMetadataEndsEarly(std::uint64_t total,
                           const std::function<bool(std::uint64_t at, unsigned char* four)>& fourBytesAt);
// The sample rate a FLAC stream's STREAMINFO gives, its first block;
// nothing when the bytes do not begin so. `fourBytesAt` as above.
std::optional<unsigned> flacStreamInfoRate(
    const std::function<bool(std::uint64_t at, unsigned char* four)>& fourBytesAt);

class FlacStream {
public:
    // Decodes the metadata from `fd`, which it owns from now on. `name` is
    // the input as the caller opened it, `shown` as messages give it.
    // Throws Error for a stream libsndfile would not open, or a failed read.
    FlacStream(int fd, const std::string& name, const std::string& shown);
    FlacStream(const FlacStream&) = delete;
    FlacStream& operator=(const FlacStream&) = delete;
    ~FlacStream();

    // As libsndfile fills it: frames SF_COUNT_MAX when STREAMINFO leaves
    // the total unknown.
    const SF_INFO& info() const;
    // By kind, as sf_get_string gives them for the file.
    const Tags& tags() const;
    // Up to `frames` interleaved frames, fewer only at the end of the
    // stream (or of the frames STREAMINFO declares). Throws Error when a
    // read of the descriptor fails.
    std::int64_t read(float* buffer, std::int64_t frames);
    // libsndfile's words for the last decoding error (a lost sync, a bad
    // frame), or "".
    const std::string& damage() const;

    struct Decoder;

private:
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace zelk::audio
