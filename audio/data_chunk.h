// Where the samples of a WAV, RF64, W64, AIFF, AU or CAF file begin and
// how many bytes of them its header gives, read from its chunks: exact
// where libsndfile's log of the header is not (CAF's and W64's sizes,
// AIFF's SSND offset), and whether the bytes end before the samples begin
// (a file cut within its header). Part of audio/: uses nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace zelk::audio {

struct DataChunk {
    bool found = false;        // a container of the six, its samples' chunk reached
    bool cutInHeader = false;  // the bytes end before the first sample
    std::int64_t samplesAt = 0;  // the byte of the first sample
    // The bytes of samples the header gives; none: "to the end of the
    // file" (CAF's -1, or a size of 0xffffffff a streaming writer left).
    std::optional<std::int64_t> bytes;
    // The field that holds the size, for a reader to be shown another:
    // where, its width (4 or 8 bytes), its byte order, and what it counts
    // besides the samples (AIFF's offset and block size, CAF's edit count,
    // W64's chunk header).
    std::int64_t sizeAt = 0;
    int sizeWidth = 0;
    bool bigEndian = false;
    std::int64_t sizeCounts = 0;
    // A second chunk of samples after the first (WAV, RF64, W64).
    bool secondData = false;
    std::int64_t dataEnd = 0;  // the end of the first one, its pad included
    // WAV: where its RIFF size says the file ends, when it is no streaming
    // writer's placeholder (0, 0xffffffff, or sox's 0x7ffff024 to a pipe).
    std::optional<std::int64_t> riffEnd;
};

// Reads up to `size` bytes at `at` into `into`; fewer only at the end of
// the input. Returns the bytes read, or -1 when more may follow that are
// not at hand yet (the head of a pipe).
using ReadAt = std::function<std::int64_t(unsigned char* into, std::size_t size, std::int64_t at)>;

DataChunk findDataChunk(const ReadAt& readAt);

// Writes `value` as a size field of `width` bytes in the given byte order.
void putSize(unsigned char* field, std::uint64_t value, int width, bool bigEndian);

}  // namespace zelk::audio
