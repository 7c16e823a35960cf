// FLAC read front to back from a descriptor that cannot seek (a pipe, a
// FIFO), through libFLAC's stream decoder on our own reads: libsndfile
// refuses FLAC there. What comes out is what libsndfile gives for the same
// bytes in a file: the samples as the same floats, the length STREAMINFO
// declares, the tags from the Vorbis comment and the same words for a
// damaged stream. Uses libFLAC and libsndfile's format numbers.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>

#include "audio/tags.h"

namespace zelk::audio {

// What the metadata blocks at the head of a FLAC stream say, walked from
// their headers: whether the stream ends within them (cut in STREAMINFO, in
// a PADDING block, or a block whose length runs past the end), and
// STREAMINFO's sample rate.
struct FlacHeader {
    bool cutShort = false;
    std::int64_t sampleRate = -1;  // -1: no STREAMINFO read
};
// `bytes` of a stream that starts with "fLaC"; `whole` when they are all
// of it (else only a cut within them is known).
FlacHeader readFlacHeader(const unsigned char* bytes, std::size_t size, bool whole);
// The same for the file open on `fd`, read with pread.
FlacHeader readFlacHeader(int fd);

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
