// What the pages of an Ogg stream (Vorbis or Opus) say of it, read with
// libogg: whether it ends early (cut within a page, or without the page
// that ends the stream), its codec's header and the audio packets in its
// whole pages. libsndfile gives none of this: it reads the whole pages of
// a cut stream and stops without a word, and refuses a stream with no
// audio page at all (an empty Opus stream, or one cut in its first).
#pragma once

#include <cstdint>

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
    std::int64_t bytesAfter = 0;    // bytes after the last whole page: a page cut short
    bool endsEarly() const { return ogg && (bytesAfter > 0 || !endOfStream); }
};

// Reads the pages of the file open on `fd` from its start to its end (with
// pread: the file's offset stays where it was). `ogg` is false for a file
// that is not an Ogg stream.
OggPages readOggPages(int fd);

}  // namespace zelk::audio
