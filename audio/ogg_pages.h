// What the pages of an Ogg stream (Vorbis or Opus) say of it, read with
// libogg: whether it ends early (cut within a page, or without the page
// that ends the stream), its codec's header and the audio packets in its
// whole pages. libsndfile gives none of this: it reads the whole pages of
// a cut stream and stops without a word, and refuses a stream with no
// audio page at all (an empty Opus stream, or one cut in its first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace zelk::audio {

struct OggPages {
    enum class Codec { Unknown, Vorbis, Opus };
    bool ogg = false;          // the stream starts with an Ogg page
    Codec codec = Codec::Unknown;
    bool headersComplete = false;  // every header packet of the codec is in a whole page
    int channels = 0;          // from the codec's identification header
    int rate = 0;              // the rate libsndfile decodes at
    std::int64_t audioPackets = 0;  // packets after the headers, in whole pages
    bool endOfStream = false;  // the last whole page ends the stream
    std::int64_t bytesAfter = 0;    // bytes after the last whole page
    bool pageCutShort = false;      // ... that begin a page: not bytes of another kind after the stream
    int readError = 0;              // readOggPages: the errno of a read that failed, 0 if none
    // A page of the stream is missing or corrupt: bytes skipped before one
    // of its pages (a bad checksum, a page cut out), or a gap in the
    // numbers of its pages.
    bool damaged = false;
    std::int64_t lastGranule = -1;  // the position the stream's last whole page gives, -1: none
    bool endsEarly() const { return ogg && (pageCutShort || !endOfStream); }
};

// Reads a stream's pages as its bytes come.
class OggPageReader {
public:
    OggPageReader();
    OggPageReader(const OggPageReader&) = delete;
    OggPageReader& operator=(const OggPageReader&) = delete;
    ~OggPageReader();

    // The whole pages in the next `size` bytes, each given to `page` as
    // its bytes (header, then body) in order.
    using PageBytes = std::function<void(const unsigned char* header, std::size_t headerSize,
                                         const unsigned char* body, std::size_t bodySize)>;
    void feed(const char* bytes, std::size_t size, const PageBytes& page);
    // What the pages so far say; the bytes not yet in a whole page are a
    // page cut short.
    OggPages pages() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads the pages of the file open on `fd` from its start to its end (with
// pread: the file's offset stays where it was). `ogg` is false for a file
// that does not start with an Ogg page; a read that fails ends it, with
// `readError` set.
OggPages readOggPages(int fd);

// An Ogg stream on a pipe passed on to another pipe, which libsndfile reads
// as it comes, page by page: only whole pages go through, as from a file
// cut after its last whole page, and what the pages say is known at the
// stream's end. A thread of its own, with every signal blocked, does the
// copying.
class OggRelay {
public:
    // Takes `from`, the pipe, and closes it when done.
    explicit OggRelay(int from);
    OggRelay(const OggRelay&) = delete;
    OggRelay& operator=(const OggRelay&) = delete;
    // Stops the copying, wherever it is.
    ~OggRelay();

    // The pipe's end to read the whole pages from; -1 when no pipe could
    // be made (finish() then gives the reason).
    int readEnd() const { return out_[0]; }
    // Reads the stream to its end, whether or not what it passes on is
    // still read (a stream libsndfile refused), and says what its pages
    // said.
    const OggPages& finish();
    // After finish(): 0, or the errno of a failed read of `from`.
    int error() const { return error_; }

private:
    void run();
    // Writes all of `size` bytes on, unless the reader has gone.
    void pass(const unsigned char* bytes, std::size_t size);

    int from_ = -1;
    int out_[2] = {-1, -1};
    int stop_[2] = {-1, -1};  // a byte here stops the thread
    bool readerGone_ = false;
    int error_ = 0;
    OggPageReader reader_;
    OggPages pages_;
    std::thread thread_;
    bool finished_ = false;
};

}  // namespace zelk::audio
