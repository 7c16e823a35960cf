/*
 * Finds where an audio file's samples start and how large its header says they are, reading it
 * through a caller's callback. The first bytes pick the container: an AU header has fixed fields
 * and is read directly, while the other formats are each described by a Layout and share one loop
 * that steps from chunk to chunk until it meets the samples. Findings gather in one DataChunk on
 * the way. A callback answer of -1 during the walk ends it without a verdict that the file is cut.
 */
#include "audio/data_chunk.h"

#include <cstring>

namespace zelk::audio {
namespace {

// Takes the most significant byte first in either order, so each shift makes room for the next.
// Little-endian 24 08 00 00 is read from its last byte back and gives 0x824, 2084. `width` must be
// at most 8, or the top bytes are shifted out.
std::uint64_t getSize(const unsigned char* field, int width, bool bigEndian) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | field[bigEndian ? i : width - 1 - i];
    return value;
}

// The chunks of one container: where they start, how their headers are
// laid out and which holds the samples.
struct Layout {
    // The order of these fields matters: findDataChunk fills them by position.
    std::int64_t first = 0;  // the first chunk
    int idWidth = 4;         // 16 for W64's GUIDs
    int sizeWidth = 4;
    bool bigEndian = false;
    int align = 2;
    bool sizeCountsHeader = false;  // W64: the size includes the chunk's own header
    const char* data = "data";
};

constexpr unsigned char kW64Riff[16] = {'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11,
                                        0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
constexpr unsigned char kW64Data[16] = {'d', 'a', 't', 'a', 0xf3, 0xac, 0xd3, 0x11,
                                        0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};

// Reads exactly `size` bytes at `at`: 1 when they are there, 0 when the
// input ends within them (`partial` set when some of them are there), -1
// when they are not at hand.
int readExactly(const ReadAt& readAt, unsigned char* into, std::size_t size, std::int64_t at, bool& partial) {
    const std::int64_t got = readAt(into, size, at);
    if (got < 0) return -1;
    // After -1 `partial` keeps its old value, so it means something only when the result is 0 or
    // 1.
    partial = got > 0 && got < static_cast<std::int64_t>(size);
    return got == static_cast<std::int64_t>(size) ? 1 : 0;
}

// AU: a fixed header giving where the samples start and their size.
DataChunk auChunk(const ReadAt& readAt) {
    DataChunk chunk;
    unsigned char head[24];
    bool partial = false;
    const int got = readExactly(readAt, head, sizeof head, 0, partial);
    if (got < 0) return chunk;
    if (got == 0) {
        chunk.cutInHeader = true;
        return chunk;
    }
    chunk.found = true;
    chunk.samplesAt = static_cast<std::int64_t>(getSize(head + 4, 4, true));
    const std::uint64_t size = getSize(head + 8, 4, true);
    // With 0xffffffff `bytes` stays empty, which stands for samples up to the end of the file.
    if (size != 0xffffffff) chunk.bytes = static_cast<std::int64_t>(size);
    chunk.sizeAt = 8;
    chunk.sizeWidth = 4;
    chunk.bigEndian = true;
    unsigned char probe[1];
    // Probes the last byte before the samples, not the first sample: a file of exactly 24 bytes
    // whose samples start at 24 is complete and merely empty. An answer of -1 leaves the chunk
    // found.
    if (chunk.samplesAt > 0 && readAt(probe, 1, chunk.samplesAt - 1) == 0) {
        chunk.found = false;
        chunk.cutInHeader = true;
    }
    return chunk;
}

}  // namespace

// The inverse of getSize: the lowest byte goes out first, to the end of the field when big-endian.
// Bits of `value` beyond `width` bytes are dropped.
void putSize(unsigned char* field, std::uint64_t value, int width, bool bigEndian) {
    for (int i = 0; i < width; ++i) {
        field[bigEndian ? width - 1 - i : i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
}

// A return before the samples' chunk can already carry riffEnd or sizeAt, so `found` has to be
// tested before the other fields are used.
DataChunk findDataChunk(const ReadAt& readAt) {
    DataChunk chunk;
    unsigned char head[40];
    bool partial = false;
    const std::int64_t got = readAt(head, sizeof head, 0);
    if (got < 4) return chunk;
    if (std::memcmp(head, ".snd", 4) == 0) return auChunk(readAt);
    if (got < 12) {
        chunk.cutInHeader = got == 0 ? false : std::memcmp(head, "caff", 4) == 0 && got < 8;
        return chunk;
    }
    Layout layout;
    bool rf64 = false;
    const bool wav = (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
                     std::memcmp(head + 8, "WAVE", 4) == 0;
    if (wav) {
        rf64 = std::memcmp(head, "RF64", 4) == 0;
        layout.first = 12;
        const std::uint64_t riffSize = getSize(head + 4, 4, false);
        // The RIFF size leaves out its own id and size field, hence the 8: a size of 36 puts the
        // end at byte 44.
        if (!rf64 && riffSize != 0 && riffSize < 0x7ffff000) chunk.riffEnd = 8 + static_cast<std::int64_t>(riffSize);
    } else if (std::memcmp(head, "FORM", 4) == 0 &&
               (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
        layout = {12, 4, 4, true, 2, false, "SSND"};
    } else if (std::memcmp(head, "caff", 4) == 0) {
        layout = {8, 4, 8, true, 1, false, "data"};
    } else if (got >= 16 && std::memcmp(head, kW64Riff, 16) == 0) {
        // The walk starts at 40, after a 16-byte GUID, an 8-byte size and a second GUID.
        layout = {40, 16, 8, false, 8, true, "data"};
    } else {
        return chunk;
    }
    const bool caf = layout.sizeWidth == 8 && layout.bigEndian;
    const bool aiff = std::strcmp(layout.data, "SSND") == 0;
    std::optional<std::uint64_t> ds64Data;  // RF64: the data chunk's size, in ds64
    std::int64_t at = layout.first;
    // 8, 12 or 24 bytes; the header buffers below are sized for the largest.
    const std::size_t headerSize = static_cast<std::size_t>(layout.idWidth + layout.sizeWidth);
    for (int count = 0; count < 10000; ++count) {
        unsigned char header[24];
        const int read = readExactly(readAt, header, headerSize, at, partial);
        if (read < 0) return chunk;
        if (read == 0) {
            // Within a chunk's header, before the samples: cut short there.
            chunk.cutInHeader = partial;
            return chunk;
        }
        const std::uint64_t size = getSize(header + layout.idWidth, layout.sizeWidth, layout.bigEndian);
        const std::int64_t body = at + static_cast<std::int64_t>(headerSize);
        const bool isData = layout.idWidth == 16 ? std::memcmp(header, kW64Data, 16) == 0
                                                 : std::memcmp(header, layout.data, 4) == 0;
        if (rf64 && std::memcmp(header, "ds64", 4) == 0) {
            unsigned char sizes[16];
            const int read64 = readExactly(readAt, sizes, sizeof sizes, body, partial);
            if (read64 < 0) return chunk;
            if (read64 == 0) {
                chunk.cutInHeader = true;
                return chunk;
            }
            ds64Data = getSize(sizes + 8, 8, false);
            // The size to replace is then the 64-bit one in ds64, and the data chunk met later
            // must not overwrite this position.
            chunk.sizeAt = body + 8;
        }
        if (isData) {
            chunk.found = true;
            chunk.bigEndian = layout.bigEndian;
            chunk.samplesAt = body;
            if (!rf64 || !ds64Data) {
                chunk.sizeAt = at + layout.idWidth;
            }
            chunk.sizeWidth = rf64 && ds64Data ? 8 : layout.sizeWidth;
            std::uint64_t bytes = rf64 && ds64Data ? *ds64Data : size;
            if (aiff) {
                // The offset to the first sample and a block size.
                unsigned char offset[8];
                const int readOffset = readExactly(readAt, offset, sizeof offset, body, partial);
                if (readOffset < 0) return DataChunk{};
                if (readOffset == 0) {
                    chunk = DataChunk{};
                    chunk.cutInHeader = true;
                    return chunk;
                }
                // A chunk size of 1008 with an offset of 0 counts 8 bytes besides the samples and
                // leaves 1000 of them.
                chunk.sizeCounts = 8 + static_cast<std::int64_t>(getSize(offset, 4, true));
            }
            if (caf) {
                chunk.sizeCounts = 4;  // the edit count
                if (bytes == ~std::uint64_t{0}) chunk.sizeCounts = 0;
            }
            // Affects the size only: `body` already lies past the 24 header bytes, so samplesAt
            // needs no shift.
            if (layout.sizeCountsHeader) chunk.sizeCounts = 24;
            chunk.samplesAt = body + (aiff ? chunk.sizeCounts : caf ? 4 : 0);
            if ((caf && bytes == ~std::uint64_t{0}) || (!caf && !rf64 && layout.sizeWidth == 4 && bytes == 0xffffffff)) {
                chunk.bytes = std::nullopt;
            } else if (bytes > (std::uint64_t{1} << 62) || static_cast<std::int64_t>(bytes) < chunk.sizeCounts) {
                // A size too small for what it counts, or (CAF) negative but
                // not -1: damage, for libsndfile to judge.
                return DataChunk{};
            } else {
                chunk.bytes = static_cast<std::int64_t>(bytes) - chunk.sizeCounts;
            }
            unsigned char probe[1];
            const std::int64_t before = readAt(probe, 1, chunk.samplesAt - 1);
            if (before == 0) {
                chunk.cutInHeader = true;
                chunk.found = false;
                return chunk;
            }
            if (chunk.bytes && *chunk.bytes >= 0 && (wav || layout.idWidth == 16)) {
                // A second chunk of samples after this one.
                const std::int64_t end = body + (layout.sizeCountsHeader ? *chunk.bytes : static_cast<std::int64_t>(size));
                // Rounds up to the alignment: a WAV chunk ending at 49 has its successor at 50, a
                // W64 one ending at 49 at 56.
                const std::int64_t next = (end + layout.align - 1) / layout.align * layout.align;
                chunk.dataEnd = next;
                unsigned char after[24];
                // Only a header read whole can report a second chunk; an input that ends here, or
                // has no more at hand, leaves secondData false.
                if (!rf64 && readExactly(readAt, after, headerSize, next, partial) == 1) {
                    chunk.secondData = layout.idWidth == 16 ? std::memcmp(after, kW64Data, 16) == 0
                                                            : std::memcmp(after, "data", 4) == 0;
                }
                // Or right after an odd size, from a writer that leaves the
                // pad byte out.
                if (!rf64 && !chunk.secondData && next != end && layout.idWidth == 4 &&
                    readExactly(readAt, after, headerSize, end, partial) == 1) {
                    chunk.secondData = std::memcmp(after, "data", 4) == 0;
                }
            }
            return chunk;
        }
        std::uint64_t step = layout.sizeCountsHeader ? size : headerSize + size;
        // A W64 size smaller than its own header is refused because a size of 0 would keep the
        // walk on the same chunk. Sizes above 2^62 are refused before the step is cast to a signed
        // offset.
        if ((layout.sizeCountsHeader && size < headerSize) || size > (std::uint64_t{1} << 62)) return chunk;
        // Padding is not part of the stored size: a WAV chunk of 5 bytes takes 8 + 5 = 13, rounded
        // to 14.
        step = (step + static_cast<std::uint64_t>(layout.align) - 1) / static_cast<std::uint64_t>(layout.align) *
               static_cast<std::uint64_t>(layout.align);
        at += static_cast<std::int64_t>(step);
    }
    // Reached after 10000 chunks without samples, a bound on the work a long run of tiny chunks
    // can cause; `found` is still false.
    return chunk;
}

}  // namespace zelk::audio
