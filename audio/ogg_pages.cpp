#include "audio/ogg_pages.h"

#include <fcntl.h>
#include <ogg/ogg.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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

// True when `size` bytes, none of a whole page, are the start of one: its
// capture pattern, or as much of it as they hold. libogg leaves fewer than
// a page header's 27 bytes unread whatever they are; past the last page
// they may be bytes of another kind (a tag, a file's padding).
bool beginsPage(const unsigned char* bytes, std::size_t size) {
    return size > 0 && std::memcmp(bytes, "OggS", std::min<std::size_t>(size, 4)) == 0;
}

}  // namespace

struct OggPageReader::State {
    ogg_sync_state sync{};
    ogg_stream_state stream{};
    bool streaming = false;  // the first page was a stream's first
    bool notOgg = false;     // ... or it was not
    bool skipped = false;    // bytes skipped since the last page
    long lastPage = -1;      // the number of the stream's last page
    std::int64_t packets = 0;
    OggPages pages;
};

OggPageReader::OggPageReader() : state_(std::make_unique<State>()) { ogg_sync_init(&state_->sync); }

OggPageReader::~OggPageReader() {
    if (state_->streaming) ogg_stream_clear(&state_->stream);
    ogg_sync_clear(&state_->sync);
}

void OggPageReader::feed(const char* bytes, std::size_t size, const PageBytes& page) {
    State& s = *state_;
    if (s.notOgg) return;
    char* buffer = ogg_sync_buffer(&s.sync, static_cast<long>(size));
    std::memcpy(buffer, bytes, size);
    ogg_sync_wrote(&s.sync, static_cast<long>(size));
    ogg_page found;
    for (;;) {
        const unsigned char* head = s.sync.data + s.sync.returned;
        const long got = ogg_sync_pageseek(&s.sync, &found);
        if (got == 0) break;
        if (got < 0) {
            // Bytes skipped to the next page: a page whose checksum fails
            // when they begin with its capture pattern.
            s.skipped = s.streaming;
            if (s.streaming && !s.pages.endOfStream && std::memcmp(head, "OggS", 4) == 0) s.pages.damaged = true;
            continue;
        }
        if (!s.streaming) {
            s.notOgg = ogg_page_bos(&found) == 0;
            if (s.notOgg) return;
            s.pages.ogg = true;
            ogg_stream_init(&s.stream, ogg_page_serialno(&found));
            s.streaming = true;
        }
        page(found.header, static_cast<std::size_t>(found.header_len), found.body,
             static_cast<std::size_t>(found.body_len));
        // Only the first logical stream is the audio libsndfile reads.
        const bool skipped = std::exchange(s.skipped, false);
        if (ogg_page_serialno(&found) != s.stream.serialno) continue;
        if (!s.pages.endOfStream && (skipped || (s.lastPage >= 0 && ogg_page_pageno(&found) != s.lastPage + 1))) {
            s.pages.damaged = true;
        }
        s.lastPage = ogg_page_pageno(&found);
        if (ogg_page_granulepos(&found) >= 0) s.pages.lastGranule = ogg_page_granulepos(&found);
        s.pages.endOfStream = ogg_page_eos(&found) != 0;
        ogg_stream_pagein(&s.stream, &found);
        for (ogg_packet packet; ogg_stream_packetout(&s.stream, &packet) != 0;) {
            if (s.packets++ == 0) readIdentification(packet, s.pages);
        }
    }
}

OggPages OggPageReader::pages() const {
    const State& s = *state_;
    OggPages pages = s.pages;
    const std::size_t unread = static_cast<std::size_t>(s.sync.fill - s.sync.returned);
    if (!s.streaming && !s.notOgg && beginsPage(s.sync.data + s.sync.returned, unread)) {
        // Cut within its first page.
        pages.ogg = true;
        pages.pageCutShort = true;
        pages.bytesAfter = static_cast<std::int64_t>(unread);
        return pages;
    }
    if (!pages.ogg) return pages;
    pages.bytesAfter = s.sync.fill - s.sync.returned;
    pages.pageCutShort = beginsPage(s.sync.data + s.sync.returned, static_cast<std::size_t>(pages.bytesAfter));
    const int headers = headerPackets(pages.codec);
    pages.headersComplete = pages.codec != OggPages::Codec::Unknown && s.packets >= headers;
    pages.audioPackets = pages.headersComplete ? s.packets - headers : 0;
    return pages;
}

OggPages readOggPages(int fd) {
    char magic[4] = {};
    if (pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        std::memcmp(magic, "OggS", 4) != 0) {
        return {};
    }
    OggPageReader reader;
    std::vector<char> buffer(1 << 16);
    int error = 0;
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        reader.feed(buffer.data(), static_cast<std::size_t>(got), [](auto...) {});
        at += got;
    }
    OggPages pages = reader.pages();
    pages.readError = error;
    return pages;
}

OggRelay::OggRelay(int from) : from_(from) {
    if (pipe2(out_, O_CLOEXEC) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        error_ = errno;
        if (out_[0] >= 0) close(out_[0]);
        out_[0] = -1;
        return;
    }
    // The thread waits on the reader with poll, so that it can be stopped.
    fcntl(out_[1], F_SETFL, fcntl(out_[1], F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

OggRelay::~OggRelay() {
    if (thread_.joinable()) {
        const char stop = 1;
        while (write(stop_[1], &stop, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : {from_, out_[0], out_[1], stop_[0], stop_[1]}) {
        if (fd >= 0) close(fd);
    }
}

void OggRelay::pass(const unsigned char* bytes, std::size_t size) {
    while (size > 0 && !readerGone_) {
        pollfd wait[2] = {{out_[1], POLLOUT, 0}, {stop_[0], POLLIN, 0}};
        if (poll(wait, 2, -1) < 0) {
            if (errno == EINTR) continue;
            readerGone_ = true;
            return;
        }
        if (wait[1].revents != 0) {
            readerGone_ = true;
            return;
        }
        const ssize_t n = write(out_[1], bytes, size);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            readerGone_ = true;  // EPIPE: the reader is gone, the rest is only looked at
            return;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

void OggRelay::run() {
    // Signals are the main thread's to take; SIGPIPE from a reader that is
    // gone stays pending here and is dropped, the write failing with EPIPE.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        pollfd wait[2] = {{from_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(wait, 2, -1) < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            break;
        }
        if (wait[1].revents != 0) break;
        const ssize_t got = read(from_, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error_ = errno;
        if (got <= 0) break;
        reader_.feed(buffer.data(), static_cast<std::size_t>(got),
                     [this](const unsigned char* header, std::size_t headerSize, const unsigned char* body,
                            std::size_t bodySize) {
                         pass(header, headerSize);
                         pass(body, bodySize);
                     });
    }
    pages_ = reader_.pages();
    // The end of the stream, for the reader.
    close(out_[1]);
    out_[1] = -1;
}

const OggPages& OggRelay::finish() {
    if (finished_) return pages_;
    finished_ = true;
    if (!thread_.joinable()) return pages_;
    // What is still passed on goes nowhere: libsndfile has read to the end
    // or has stopped reading.
    close(out_[0]);
    out_[0] = -1;
    thread_.join();
    return pages_;
}

}  // namespace zelk::audio
