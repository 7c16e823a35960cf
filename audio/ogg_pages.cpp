#include "audio/ogg_pages.h"

#include <ogg/ogg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::audio {
namespace {

std::uint32_t littleEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The codec and layout from the stream's first packet: Opus's "OpusHead"
// (channels, then the input's rate, which libsndfile decodes at when Opus
// has it, else at 48 kHz) or Vorbis's identification header.
void readIdentification(const ogg_packet& packet, OggPages& pages) {
    const unsigned char* p = packet.packet;
    if (packet.bytes >= 19 && std::memcmp(p, "OpusHead", 8) == 0) {
        pages.codec = OggPages::Codec::Opus;
        pages.channels = p[9];
        const std::uint32_t rate = littleEndian32(p + 12);
        const bool opusRate = rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
        pages.rate = opusRate ? static_cast<int>(rate) : 48000;
    } else if (packet.bytes >= 30 && p[0] == 1 && std::memcmp(p + 1, "vorbis", 6) == 0) {
        pages.codec = OggPages::Codec::Vorbis;
        pages.channels = p[11];
        pages.rate = static_cast<int>(littleEndian32(p + 12));
    }
}

// The header packets before the audio: OpusHead and OpusTags; Vorbis's
// identification, comment and setup headers.
int headerPackets(OggPages::Codec codec) { return codec == OggPages::Codec::Opus ? 2 : 3; }

class Reader {
public:
    Reader() {
        ogg_sync_init(&sync_);
    }
    ~Reader() {
        if (streaming_) ogg_stream_clear(&stream_);
        ogg_sync_clear(&sync_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    OggPages read(int fd) {
        OggPages pages;
        std::int64_t packets = 0;
        for (off_t at = 0;;) {
            char* buffer = ogg_sync_buffer(&sync_, kChunk);
            const ssize_t got = pread(fd, buffer, kChunk, at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            ogg_sync_wrote(&sync_, got);
            at += got;
            ogg_page page;
            for (int found; (found = ogg_sync_pageout(&sync_, &page)) != 0;) {
                if (found < 0) continue;  // bytes skipped to the next page
                if (!pages.ogg) {
                    pages.ogg = ogg_page_bos(&page) != 0;
                    if (!pages.ogg) return pages;
                    ogg_stream_init(&stream_, ogg_page_serialno(&page));
                    streaming_ = true;
                }
                // Only the first logical stream is the audio libsndfile reads.
                if (ogg_page_serialno(&page) != stream_.serialno) continue;
                pages.endOfStream = ogg_page_eos(&page) != 0;
                ogg_stream_pagein(&stream_, &page);
                for (ogg_packet packet; ogg_stream_packetout(&stream_, &packet) != 0;) {
                    if (packets++ == 0) readIdentification(packet, pages);
                }
            }
        }
        if (!pages.ogg) return pages;
        pages.bytesAfter = sync_.fill - sync_.returned;
        const int headers = headerPackets(pages.codec);
        pages.headersComplete = pages.codec != OggPages::Codec::Unknown && packets >= headers;
        pages.audioPackets = pages.headersComplete ? packets - headers : 0;
        return pages;
    }

private:
    static constexpr long kChunk = 1 << 16;
    ogg_sync_state sync_{};
    ogg_stream_state stream_{};
    bool streaming_ = false;
};

}  // namespace

OggPages readOggPages(int fd) {
    char magic[4] = {};
    if (pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        std::memcmp(magic, "OggS", 4) != 0) {
        return {};
    }
    Reader reader;
    return reader.read(fd);
}

}  // namespace zelk::audio
