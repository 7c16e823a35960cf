#include "audio/flac_stream.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "audio/errors.h"
#include "audio/messages.h"

namespace zelk::audio {
namespace {

// libsndfile's words for its FLAC failures, as sf_strerror gives them.
constexpr const char kBadHeader[] = "Error : bad flac header.";
constexpr const char kLostSync[] = "Error : flac decoder lost sync.";
constexpr const char kUnknownError[] = "Error : unknown error in flac decoder.";
constexpr const char kChannelsChanged[] = "Error : flac channel changed mid stream.";
constexpr const char kUnimplemented[] = "File contains data in an unimplemented format.";

// The decoder's error as libsndfile names it.
const char* errorWords(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return kLostSync;
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return kBadHeader;
        default: return kUnknownError;
    }
}

// The encodings libsndfile reads FLAC as; others it does not open.
int subtypeOfBits(unsigned bits) {
    switch (bits) {
        case 8: return SF_FORMAT_PCM_S8;
        case 16: return SF_FORMAT_PCM_16;
        case 24: return SF_FORMAT_PCM_24;
        default: return 0;
    }
}

// The tags libsndfile takes from a Vorbis comment: the first entry of each
// field name, any case.
constexpr std::pair<const char*, int> kCommentFields[] = {
    {"title", SF_STR_TITLE},       {"copyright", SF_STR_COPYRIGHT}, {"software", SF_STR_SOFTWARE},
    {"artist", SF_STR_ARTIST},     {"comment", SF_STR_COMMENT},     {"date", SF_STR_DATE},
    {"album", SF_STR_ALBUM},       {"license", SF_STR_LICENSE},     {"tracknumber", SF_STR_TRACKNUMBER},
    {"genre", SF_STR_GENRE},
};

}  // namespace

bool flacMetadataEndsEarly(std::uint64_t total,
                           const std::function<bool(std::uint64_t at, unsigned char* four)>& fourBytesAt) {
    unsigned char bytes[4] = {};
    if (!fourBytesAt(0, bytes) || std::memcmp(bytes, "fLaC", 4) != 0) return false;
    for (std::uint64_t at = 4;;) {
        if (at + 4 > total || !fourBytesAt(at, bytes)) return true;
        const bool last = (bytes[0] & 0x80) != 0;
        at += 4 + ((std::uint64_t{bytes[1]} << 16) | (std::uint64_t{bytes[2]} << 8) | bytes[3]);
        if (at > total) return true;
        if (last) return false;
    }
}

std::optional<unsigned> flacStreamInfoRate(
    const std::function<bool(std::uint64_t at, unsigned char* four)>& fourBytesAt) {
    unsigned char bytes[4] = {};
    if (!fourBytesAt(0, bytes) || std::memcmp(bytes, "fLaC", 4) != 0) return std::nullopt;
    if (!fourBytesAt(4, bytes) || (bytes[0] & 0x7f) != FLAC__METADATA_TYPE_STREAMINFO) return std::nullopt;
    // 20 bits after the block sizes and frame sizes, 10 bytes in.
    if (!fourBytesAt(18, bytes)) return std::nullopt;
    return unsigned{bytes[0]} << 12 | unsigned{bytes[1]} << 4 | unsigned{bytes[2]} >> 4;
}

struct FlacStream::Decoder {
    int fd = -1;
    std::string shown;  // the input as messages give it
    int readError = 0;  // errno of the first failed read
    FLAC__StreamDecoder* flac = nullptr;
    SF_INFO info{};
    bool streamInfo = false;          // STREAMINFO has been read
    std::string lastError;            // libsndfile's words for the decoder's last error
    Tags comments;                    // from the Vorbis comment
    std::vector<float> frame;         // the frames last decoded, interleaved
    std::size_t taken = 0;            // their samples already read
    std::int64_t delivered = 0;       // frames read in all
    bool ended = false;               // the stream has ended
    bool decoded = false;             // the decoder has given its last frame
    // The last bytes read, from offset historyStart; position is where the
    // decoder reads next, received what has come from the stream. It goes
    // back at most a frame and its read buffer: the largest frame
    // STREAMINFO gives, or when it does not say the largest FLAC can hold
    // (65535 samples in each of eight 32-bit channels).
    static constexpr std::size_t kLargestFrame = std::size_t{2} << 20;
    static constexpr std::size_t kReadAhead = std::size_t{64} << 10;
    std::size_t historyKept = kLargestFrame + kReadAhead;
    std::vector<FLAC__byte> history;
    std::uint64_t historyStart = 0;
    std::uint64_t position = 0;
    std::uint64_t received = 0;

    ~Decoder() {
        if (flac != nullptr) FLAC__stream_decoder_delete(flac);
        if (fd >= 0) close(fd);
    }
    static Decoder& of(void* user) { return *static_cast<Decoder*>(user); }

    // Each request filled whole unless the stream ends, as libsndfile's
    // reads of a file are: the decoder then sees the same bytes at the
    // same points.
    static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                              void* user) {
        Decoder& d = of(user);
        std::size_t done = d.replay(buffer, *bytes);
        while (done < *bytes && !d.ended) {
            const ssize_t got = ::read(d.fd, buffer + done, *bytes - done);
            if (got == 0) d.ended = true;
            if (got < 0) {
                if (errno == EINTR) continue;
                d.readError = errno;
                *bytes = done;
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            }
            d.keep(buffer + done, static_cast<std::size_t>(got));
            done += static_cast<std::size_t>(got);
        }
        *bytes = done;
        // Once the decoder has met an error, libsndfile stops it at its
        // next read: the frames it still holds are decoded, no more.
        if (!d.lastError.empty()) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        return done > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }

    // The decoder goes back to just after a frame it could not decode (one
    // cut short, or a false frame header) to look for the next one: the
    // last bytes read are kept so that it can, as in a file.
    std::size_t replay(FLAC__byte* buffer, std::size_t bytes) {
        const std::size_t ahead = std::min<std::size_t>(bytes, static_cast<std::size_t>(received - position));
        std::copy_n(history.data() + (position - historyStart), ahead, buffer);
        position += ahead;
        return ahead;
    }
    void keep(const FLAC__byte* bytes, std::size_t count) {
        if (history.size() + count > 2 * historyKept) {
            const std::size_t drop = history.size() - std::min(history.size(), historyKept);
            history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
            historyStart += drop;
        }
        history.insert(history.end(), bytes, bytes + count);
        received += count;
        position = received;
    }
    static FLAC__StreamDecoderSeekStatus seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* user) {
        Decoder& d = of(user);
        if (offset < d.historyStart || offset > d.received) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        d.position = offset;
        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user) {
        *offset = of(user).position;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    // Known once the stream has ended.
    static FLAC__StreamDecoderLengthStatus length(const FLAC__StreamDecoder*, FLAC__uint64* bytes, void* user) {
        *bytes = of(user).received;
        return of(user).ended ? FLAC__STREAM_DECODER_LENGTH_STATUS_OK : FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    }
    static FLAC__bool atEnd(const FLAC__StreamDecoder*, void* user) {
        const Decoder& d = of(user);
        return d.ended && d.position == d.received;
    }

    // Samples scaled as libsndfile scales them: by 2^-(bits - 1) of the
    // frame, which is exact.
    static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* header,
                                                const FLAC__int32* const channels[], void* user) {
        Decoder& d = of(user);
        // libsndfile gives up on a frame of other channels than STREAMINFO's.
        if (header->header.channels != static_cast<unsigned>(d.info.channels)) {
            d.lastError = kChannelsChanged;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        const unsigned count = header->header.channels;
        const unsigned blocksize = header->header.blocksize;
        const float norm = static_cast<float>(1.0 / static_cast<double>(1u << (header->header.bits_per_sample - 1)));
        // One call of the decoder may give more than one frame.
        const std::size_t at = d.frame.size();
        d.frame.resize(at + std::size_t{blocksize} * count);
        float* out = d.frame.data() + at;
        for (unsigned i = 0; i < blocksize; ++i) {
            for (unsigned c = 0; c < count; ++c) *out++ = static_cast<float>(channels[c][i]) * norm;
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* user) {
        Decoder& d = of(user);
        if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
            const FLAC__StreamMetadata_StreamInfo& stream = block->data.stream_info;
            d.streamInfo = true;
            d.info.channels = static_cast<int>(stream.channels);
            d.info.samplerate = static_cast<int>(stream.sample_rate);
            // An unknown total (0) is read to the end of the stream.
            d.info.frames = stream.total_samples == 0 ? SF_COUNT_MAX : static_cast<sf_count_t>(stream.total_samples);
            d.info.format = SF_FORMAT_FLAC | subtypeOfBits(stream.bits_per_sample);
            d.info.sections = 1;
            if (stream.max_framesize > 0) d.historyKept = stream.max_framesize + kReadAhead;
        } else if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
            for (const auto& [field, kind] : kCommentFields) {
                // find_entry_from takes a non-const block, and only reads it.
                const int at = FLAC__metadata_object_vorbiscomment_find_entry_from(
                    const_cast<FLAC__StreamMetadata*>(block), 0, field);
                if (at < 0) continue;
                const char* entry = reinterpret_cast<const char*>(block->data.vorbis_comment.comments[at].entry);
                const char* equals = std::strchr(entry, '=');
                d.comments.emplace_back(kind, equals != nullptr ? equals + 1 : entry);
            }
        }
    }

    static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user) {
        of(user).lastError = errorWords(status);
    }

    // Decodes the next frames into `frame`, as libsndfile's read loop does:
    // false at the end of the stream or where the decoder gives up.
    bool decodeFrame() {
        frame.clear();
        taken = 0;
        while (frame.empty()) {
            if (FLAC__stream_decoder_process_single(flac) == 0) break;
            if (FLAC__stream_decoder_get_state(flac) >= FLAC__STREAM_DECODER_END_OF_STREAM) break;
        }
        return !frame.empty();
    }

    // True when the stream ended within its metadata (as the first bytes,
    // kept, show).
    bool metadataCutShort() const {
        if (!ended || historyStart != 0) return false;
        return flacMetadataEndsEarly(history.size(), [this](std::uint64_t at, unsigned char* four) {
            if (at + 4 > history.size()) return false;
            std::copy_n(history.data() + at, 4, four);
            return true;
        });
    }

    [[noreturn]] void failRead() const {
        throw Error("cannot read " + shown + ": " + std::strerror(readError));
    }
};

FlacStream::FlacStream(int fd, const std::string& name, const std::string& shown)
    : decoder_(std::make_unique<Decoder>()) {
    Decoder& d = *decoder_;
    d.fd = fd;
    d.shown = shown;
    d.flac = FLAC__stream_decoder_new();
    if (d.flac == nullptr) throw Error("cannot read " + shown + ": " + decodeFailure("Error : problem while creating flac decoder."));
    FLAC__stream_decoder_set_metadata_respond(d.flac, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (FLAC__stream_decoder_init_stream(d.flac, Decoder::read, Decoder::seek, Decoder::tell, Decoder::length,
                                         Decoder::atEnd, Decoder::write, Decoder::metadata, Decoder::error,
                                         &d) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        throw Error("cannot read " + shown + ": " +
                    decodeFailure("Error : problem with initialization of the flac decoder."));
    }
    FLAC__stream_decoder_process_until_end_of_metadata(d.flac);
    if (d.readError != 0) d.failRead();
    // A stream that ends within its metadata (a padding block cut short
    // leaves the decoder no error), or of no rate, as from a file.
    if (d.metadataCutShort()) throw Error("cannot read " + shown + ": it is cut short within its header");
    if (d.streamInfo && d.info.samplerate == 0) {
        throw Error("cannot read " + shown + ": its header gives a sample rate of 0 Hz");
    }
    // What libsndfile refuses to open: damaged metadata, or no STREAMINFO
    // with samples of 8, 16 or 24 bits.
    if (!d.lastError.empty()) throw Error(readFailure(name, shown, d.lastError, d.metadataCutShort()));
    if (!d.streamInfo || (d.info.format & SF_FORMAT_SUBMASK) == 0) {
        throw Error(readFailure(name, shown, kUnimplemented, d.metadataCutShort()));
    }
    // As sf_get_string gives them: by kind, none empty.
    std::sort(d.comments.begin(), d.comments.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::erase_if(d.comments, [](const auto& tag) { return tag.second.empty(); });
}

FlacStream::~FlacStream() = default;

const SF_INFO& FlacStream::info() const { return decoder_->info; }

const Tags& FlacStream::tags() const { return decoder_->comments; }

const std::string& FlacStream::damage() const { return decoder_->lastError; }

std::int64_t FlacStream::read(float* buffer, std::int64_t frames) {
    Decoder& d = *decoder_;
    const auto width = static_cast<std::size_t>(d.info.channels);
    // No more than STREAMINFO declares, as libsndfile reads.
    frames = std::min(frames, d.info.frames - d.delivered);
    std::int64_t done = 0;
    while (done < frames) {
        if (d.taken == d.frame.size() && (d.decoded || (d.decoded = !d.decodeFrame()))) break;
        const std::size_t samples =
            std::min(d.frame.size() - d.taken, static_cast<std::size_t>(frames - done) * width);
        std::copy_n(d.frame.data() + d.taken, samples, buffer + static_cast<std::size_t>(done) * width);
        d.taken += samples;
        done += static_cast<std::int64_t>(samples / width);
    }
    if (d.readError != 0) d.failRead();
    d.delivered += done;
    return done;
}

}  // namespace zelk::audio
