#include "audio/audio_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "audio/audio_format.h"
#include "audio/errors.h"
#include "audio/flac_stream.h"
#include "audio/messages.h"
#include "audio/ogg_pages.h"
#include "audio/output_sink.h"
#include "audio/signals.h"
#include "text/printable.h"

namespace zelk::audio {
namespace {

// How much of a file is written before the disk is asked to start on it.
constexpr std::size_t kWritebackBytes = std::size_t{8} << 20;

// Copies everything from `from` to `to`. Returns an error text, or "".
std::string copyAll(int from, int to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) return "";
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::strerror(errno);
            }
            done += n;
        }
    }
}

// Bytes per frame of the encodings that store every frame in the same
// bytes, 0 for the others.
int bytesPerFrame(const SF_INFO& info) {
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return info.channels;
        case SF_FORMAT_PCM_16: return 2 * info.channels;
        case SF_FORMAT_PCM_24: return 3 * info.channels;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4 * info.channels;
        case SF_FORMAT_DOUBLE: return 8 * info.channels;
        default: return 0;
    }
}

// The size of a W64 file's data chunk, its own header included, as the
// file gives it; libsndfile's log rounds it up to the chunks' alignment of
// 8 bytes, which would make a complete file of an odd size look truncated.
std::optional<long long> w64DataChunkSize(int fd) {
    static const unsigned char kData[16] = {'d', 'a', 't', 'a', 0xf3, 0xac, 0xd3, 0x11,
                                            0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};
    off_t at = 40;  // past the riff and wave GUIDs and the file's size
    for (int chunk = 0; chunk < 1000; ++chunk) {
        unsigned char head[24];
        if (pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | head[16 + i];
        if (std::memcmp(head, kData, sizeof kData) == 0) return static_cast<long long>(size);
        if (size < 24 || size > (std::uint64_t{1} << 62)) return std::nullopt;
        at += static_cast<off_t>((size + 7) & ~std::uint64_t{7});
    }
    return std::nullopt;
}

// libsndfile's log of how it read a header ("data : 96000 (should be
// 24978)", a chunk a line): of `file`, or of the open that just failed
// when `file` is null.
std::string headerLog(SNDFILE* file) {
    std::string log(1 << 14, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    log.resize(std::strlen(log.c_str()));
    return log;
}

// A line of that log that says "key : value": the key without its spaces,
// and the whole line, whose value starts past `colon`.
struct LogField {
    std::string key;
    std::string line;
    std::size_t colon;
};

std::vector<LogField> headerLogFields(SNDFILE* file) {
    std::vector<LogField> fields;
    std::istringstream lines(headerLog(file));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        key.erase(0, key.find_first_not_of(' '));
        key.erase(key.find_last_not_of(' ') + 1);
        fields.push_back({std::move(key), std::move(line), colon});
    }
    return fields;
}

// The header's length of the audio data in frames, when it declares more
// than the file holds: read from libsndfile's log of the header ("data :
// 96000 (should be 24978)"). Exact for encodings of fixed frame size (a
// partial last frame is not one); scaled by the bytes per frame the file
// holds for the others. Lengths that streaming writers leave as
// placeholders (WAV to a pipe) declare nothing. `fd` is the input, for
// what the log does not give exactly (-1: not at hand).
std::optional<std::int64_t> declaredLength(SNDFILE* file, const SF_INFO& info, int fd) {
    if (info.frames < 0 || info.frames == SF_COUNT_MAX) return std::nullopt;
    const int major = info.format & SF_FORMAT_TYPEMASK;
    for (const auto& [chunk, line, colon] : headerLogFields(file)) {
        // The data chunk's own size: RF64 gives it in ds64 ("Data size"),
        // its "data" chunk holding a placeholder.
        const bool data = chunk == "data" || chunk == "SSND" || chunk == "Data Size" || chunk == "Data size";
        if (!data || (major == SF_FORMAT_RF64 && chunk == "data")) continue;
        long long bytes = 0;
        if (std::sscanf(line.c_str() + colon + 1, " %lld", &bytes) != 1 || bytes <= 0) continue;
        if (line.compare(colon + 1, 3, " 0x") == 0) continue;
        if (major == SF_FORMAT_W64 && chunk == "data" && fd >= 0) {
            if (const auto exact = w64DataChunkSize(fd)) bytes = *exact;
        }
        // What the size counts besides the samples.
        if (chunk == "SSND") bytes -= 8;                  // AIFF: offset and block size
        if (major == SF_FORMAT_W64) bytes -= 24;          // W64: the chunk's own header
        if (major == SF_FORMAT_CAF) bytes -= 4;           // CAF: the edit count
        const bool riff = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
        if ((riff || major == SF_FORMAT_AU) && bytes >= 0x7ffff000) return std::nullopt;
        const int perFrame = bytesPerFrame(info);
        std::int64_t declared = 0;
        if (perFrame > 0) {
            declared = bytes / perFrame;
        } else {
            const auto should = line.find("(should be ");
            long long present = 0;
            if (should == std::string::npos || info.frames <= 0 ||
                std::sscanf(line.c_str() + should + 11, "%lld", &present) != 1 || present <= 8) {
                continue;
            }
            if (chunk == "SSND") present -= 8;
            const double presentPerFrame = static_cast<double>(present) / static_cast<double>(info.frames);
            declared = static_cast<std::int64_t>(static_cast<double>(bytes) / presentPerFrame + 0.5);
        }
        if (declared > info.frames) return declared;
        return std::nullopt;
    }
    return std::nullopt;
}

// An ADPCM input's length, exact from its header: the frames declared (the
// `fact` chunk's count when it fits the data, else all that the data
// chunk's blocks hold) and those present (the whole blocks in the file and
// the samples of a partial last block that its bytes hold, no more than
// declared).
struct AdpcmLength {
    std::int64_t declared = 0;
    std::int64_t present = 0;
};

std::optional<AdpcmLength> adpcmLength(SNDFILE* file, const SF_INFO& info, int fd) {
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (subtype != SF_FORMAT_IMA_ADPCM && subtype != SF_FORMAT_MS_ADPCM) return std::nullopt;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_W64) return std::nullopt;
    long long blockAlign = 0, perBlock = 0, fact = -1, data = -1, present = -1;
    bool inFact = false;
    for (const auto& [key, line, colon] : headerLogFields(file)) {
        long long value = 0;
        if (std::sscanf(line.c_str() + colon + 1, " %lld", &value) != 1) continue;
        if (key == "Block Align") blockAlign = value;
        if (key == "Samples/Block") perBlock = value;
        if (key == "frames" && inFact) fact = value;
        if (key == "data") {
            data = value;
            const auto should = line.find("(should be ");
            present = value;
            if (should != std::string::npos) std::sscanf(line.c_str() + should + 11, "%lld", &present);
        }
        inFact = key == "fact" || (inFact && line.starts_with(" "));
    }
    if (major == SF_FORMAT_W64 && data >= 0) {
        if (const auto exact = fd >= 0 ? w64DataChunkSize(fd) : std::nullopt) data = std::min(data, *exact);
        data -= 24;
        present -= 24;
    }
    const long long channels = info.channels;
    if (blockAlign <= 0 || perBlock <= 0 || data < 0 || present < 0 || channels <= 0) return std::nullopt;
    // The samples of each channel that `bytes` of blocks hold: a block's
    // header gives the first (IMA: 4 bytes a channel) or the first two (MS:
    // 7 bytes a channel), then IMA has 8 samples in each 4 bytes of a
    // channel, MS two to a byte shared by the channels.
    const auto samplesIn = [&](long long bytes) {
        const long long rest = bytes % blockAlign;
        long long partial = 0;
        if (subtype == SF_FORMAT_IMA_ADPCM && rest >= 4 * channels) {
            partial = 1 + 8 * ((rest - 4 * channels) / (4 * channels));
        } else if (subtype == SF_FORMAT_MS_ADPCM && rest >= 7 * channels) {
            partial = 2 + (rest - 7 * channels) * 2 / channels;
        }
        return bytes / blockAlign * perBlock + std::min(partial, perBlock);
    };
    AdpcmLength length;
    const long long held = samplesIn(data);
    // A `fact` count in the data's last block; libsndfile's own writer halves
    // it for stereo, which does not fit and is not taken. A count of 0 with
    // blocks present is a writer's placeholder: the blocks are read.
    const bool factFits = (fact > 0 || held == 0) && fact <= held && fact > held - perBlock;
    length.declared = factFits ? fact : held;
    length.present = std::min<std::int64_t>(length.declared, samplesIn(std::min(present, data)));
    return length;
}

std::uint32_t littleEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t bigEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// The most a WAV's data chunk holds past its whole frames: all but a byte
// of the largest frame libsndfile reads (8-byte samples in 1024 channels),
// and the pad byte.
constexpr std::int64_t kLargestDataRest = 8 * 1024;

// Up to `size` bytes at the head of the pipe `fd`, left in it: looked at
// through a copy of the pipe (tee), so none is taken from it. Fewer only
// once every writer has closed the pipe, or than the pipes hold; 0 at its
// end.
ssize_t peekPipe(int fd, unsigned char* bytes, std::size_t size) {
    int copy[2];
    if (pipe2(copy, O_CLOEXEC) != 0) return -1;
    // More than a pipe holds would never come while its writer waits.
    for (const int end : {fd, copy[1]}) {
        const int holds = fcntl(end, F_GETPIPE_SZ);
        if (holds > 0) size = std::min(size, static_cast<std::size_t>(holds));
    }
    ssize_t copied = 0;
    for (;;) {
        copied = tee(fd, copy[1], size, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0 || static_cast<std::size_t>(copied) >= size) break;
        // Part of it there: wait for the rest, or for the writers to go.
        pollfd hangUp{fd, POLLIN, 0};
        if (poll(&hangUp, 1, 0) < 0 || (hangUp.revents & POLLHUP) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // tee gives the same bytes again, from the head of the pipe.
        char drop[4096];
        for (ssize_t n = copied; n > 0;) {
            const ssize_t got = ::read(copy[0], drop, std::min<std::size_t>(sizeof drop, static_cast<std::size_t>(n)));
            if (got <= 0) break;
            n -= got;
        }
    }
    const ssize_t got = copied > 0 ? ::read(copy[0], bytes, static_cast<std::size_t>(copied)) : copied;
    close(copy[0]);
    close(copy[1]);
    return got;
}

// The PEAK figures of one write of `frames` interleaved float frames, the
// `before` frames written earlier, kept in `peaks` as libsndfile keeps
// them while it converts floats: per write and channel the largest
// magnitude, the first of equals, which replaces the one so far only when
// larger. A non-number compares false with everything: it is passed over,
// except as the channel's first sample of the write, which then keeps
// nothing. The magnitudes are compared eight samples at a time where a
// frame fits eight times into eight lanes; only a new peak is looked for.
void notePeaks(std::vector<ChannelPeak>& peaks, const float* x, std::int64_t frames, std::int64_t before) {
    const std::size_t channels = peaks.size();
    const std::size_t count = static_cast<std::size_t>(frames) * channels;
    if (count == 0) return;
    std::vector<float> largest(channels);
    for (std::size_t ch = 0; ch < channels; ++ch) largest[ch] = std::fabs(x[ch]);
    std::size_t i = 0;
    if (8 % channels == 0) {
        // Lane j of the pair of registers holds channel j % channels.
        using Floats = float __attribute__((vector_size(16)));
        using Bits = std::uint32_t __attribute__((vector_size(16)));
        const auto magnitudes = [x](std::size_t at) {
            Bits bits;
            std::memcpy(&bits, x + at, sizeof bits);
            return reinterpret_cast<Floats>(bits & 0x7fffffffu);
        };
        Floats low, high;
        for (int lane = 0; lane < 4; ++lane) {
            low[lane] = largest[static_cast<std::size_t>(lane) % channels];
            high[lane] = largest[static_cast<std::size_t>(lane + 4) % channels];
        }
        for (; i + 8 <= count; i += 8) {
            const Floats a = magnitudes(i);
            const Floats b = magnitudes(i + 4);
            low = low < a ? a : low;
            high = high < b ? b : high;
        }
        for (std::size_t lane = 0; lane < 8; ++lane) {
            const float m = lane < 4 ? low[lane] : high[lane - 4];
            float& l = largest[lane % channels];
            l = l < m ? m : l;
        }
    }
    for (; i < count; ++i) {
        float& l = largest[i % channels];
        const float m = std::fabs(x[i]);
        l = l < m ? m : l;
    }
    for (std::size_t ch = 0; ch < channels; ++ch) {
        if (!(largest[ch] > peaks[ch].value)) continue;  // also a first sample that is not a number
        std::size_t at = ch;
        while (std::fabs(x[at]) != largest[ch]) at += channels;
        peaks[ch] = {largest[ch], before + static_cast<std::int64_t>(at / channels)};
    }
}

// True when the pipe `fd` starts with FLAC's marker.
bool flacOnPipe(int fd) {
    unsigned char head[4] = {};
    return peekPipe(fd, head, sizeof head) == 4 && std::memcmp(head, "fLaC", 4) == 0;
}

// True for an AIFF or AIFC that libsndfile reads front to back from a
// pipe: its COMM chunk (channels, rate, encoding) comes before its SSND
// chunk (the samples), its encoding is one of fixed-size samples or IMA
// ADPCM (others, GSM among them, need to look back). An SSND offset is
// left to readsFrontToBack, which reads it with every container's header.
// Chunks are looked at within the pipe's first 60 KiB.
bool aiffReadsFrontToBack(int fd, bool aifc) {
    std::vector<unsigned char> head(60 * 1024);
    std::size_t at = 12;
    bool comm = false;
    while (at + 16 <= head.size()) {
        const ssize_t peeked = peekPipe(fd, head.data(), at + 16);
        if (peeked < static_cast<ssize_t>(at + 16)) return false;
        const std::uint32_t size = bigEndian32(head.data() + at + 4);
        if (std::memcmp(head.data() + at, "SSND", 4) == 0) return comm;
        if (std::memcmp(head.data() + at, "COMM", 4) == 0) {
            if (!aifc) {
                comm = true;
            } else {
                // The compression type follows channels, frames, bits and rate.
                if (size < 22 || at + 30 > head.size() || peekPipe(fd, head.data(), at + 30) < static_cast<ssize_t>(at + 30)) {
                    return false;
                }
                const std::string type(reinterpret_cast<const char*>(head.data() + at + 26), 4);
                static const char* const kFrontToBack[] = {"NONE", "sowt", "twos", "raw ", "in24", "in32", "fl32",
                                                           "FL32", "fl64", "FL64", "ulaw", "ULAW", "alaw", "ALAW",
                                                           "ima4"};
                comm = std::find(std::begin(kFrontToBack), std::end(kFrontToBack), type) != std::end(kFrontToBack);
                if (!comm) return false;
            }
        }
        at += 8 + std::size_t{size} + (size & 1);
    }
    return false;
}

// The bytes of a WAV's data chunk past its `frameBytes` of whole frames,
// its pad byte included when its size is odd, as its header gives the size
// (libsndfile's log of it: "data : 101"); 0 when that is not known.
std::int64_t dataChunkRest(SNDFILE* file, std::int64_t frameBytes) {
    std::istringstream lines(headerLog(file));
    for (std::string line; std::getline(lines, line);) {
        long long bytes = 0;
        if (std::sscanf(line.c_str(), " data : %lld", &bytes) != 1) continue;
        const long long rest = bytes - frameBytes + (bytes & 1);
        return rest >= 0 && rest <= kLargestDataRest ? rest : 0;
    }
    return 0;
}

// True when the file `fd` of `total` bytes is a FLAC stream that ends
// within its metadata (libsndfile calls some of those not FLAC at all).
bool flacCutInMetadata(int fd, sf_count_t total) {
    if (fd < 0 || total < 0) return false;
    return flacMetadataEndsEarly(static_cast<std::uint64_t>(total), [fd](std::uint64_t at, unsigned char* four) {
        return pread(fd, four, 4, static_cast<off_t>(at)) == 4;
    });
}

// libsndfile's log of the open that just failed: what it read of the
// header, for the message (reads that came back short, the chunks it met).
std::string failedOpenLog() { return headerLog(nullptr); }

bool startsOggStream(int fd) {
    unsigned char head[4] = {};
    return peekPipe(fd, head, sizeof head) == 4 && std::memcmp(head, "OggS", 4) == 0;
}

// True when the pipe `fd` starts with a header of a format libsndfile
// reads front to back from a pipe: WAV, AU, and AIFF of COMM first (Ogg
// goes through an OggRelay). A WAV is read so when its samples are of a
// fixed size (PCM, float, u-law, a-law, or extensible, which holds those):
// from a pipe libsndfile decodes a compressed one (ADPCM, GSM) past the
// end of a cut stream, so those are copied whole first and their length is
// exact.
bool streamsFromPipe(int fd) {
    unsigned char head[22] = {};
    const ssize_t got = peekPipe(fd, head, sizeof head);
    if (got < 12) return false;
    const bool wav = std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
    const bool aiff = std::memcmp(head, "FORM", 4) == 0 &&
                      (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0);
    if (aiff) return aiffReadsFrontToBack(fd, std::memcmp(head + 8, "AIFC", 4) == 0);
    if (wav && got == sizeof head && std::memcmp(head + 12, "fmt ", 4) == 0) {
        const unsigned tag = static_cast<unsigned>(head[20]) | static_cast<unsigned>(head[21]) << 8;
        return tag == 0x0001 || tag == 0x0003 || tag == 0x0006 || tag == 0x0007 || tag == 0xfffe;
    }
    return wav || std::memcmp(head, ".snd", 4) == 0;
}

}  // namespace

// A descriptor libsndfile reads through these calls; a read that fails
// (EIO from a disk) is kept, where libsndfile would take it for the end of
// the file or, in the header, for another format.
// The file may be cut off before its end (`end`): libsndfile then sees
// only what lies before, as though the file ended there.
struct InputFile::Source {
    int fd = -1;
    int error = 0;
    // A pipe of headerless samples: read front to back, of no length known
    // until its end.
    bool pipe = false;
    std::int64_t at = 0;  // the bytes read
    sf_count_t end = -1;  // where the file ends for libsndfile, -1: its real end
    // A size field libsndfile is shown in place of the file's own: the
    // length a writer left unset or too large, as the file holds it.
    std::int64_t shownAt = -1;
    std::vector<unsigned char> shown;
    ~Source() {
        if (fd >= 0) close(fd);
    }
    static Source& of(void* user) { return *static_cast<Source*>(user); }
    static sf_count_t length(void* user) {
        if (of(user).pipe) return SF_COUNT_MAX;
        struct stat status {};
        if (fstat(of(user).fd, &status) != 0) return -1;
        return of(user).end >= 0 ? std::min<sf_count_t>(of(user).end, status.st_size) : status.st_size;
    }
    // A pipe "seeks" only to where it is.
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        Source& source = of(user);
        if (source.pipe) {
            const bool here = (whence == SEEK_SET && offset == source.at) || (whence == SEEK_CUR && offset == 0);
            return here ? source.at : -1;
        }
        if (whence == SEEK_END && source.end >= 0) {
            offset += length(user);
            whence = SEEK_SET;
        }
        const off_t to = lseek(source.fd, offset, whence);
        return to < 0 ? -1 : to;
    }
    static sf_count_t read(void* data, sf_count_t size, void* user) {
        Source& source = of(user);
        const sf_count_t from = source.end >= 0 || source.shownAt >= 0 ? tell(user) : 0;
        if (source.end >= 0) size = std::max<sf_count_t>(0, std::min(size, source.end - from));
        sf_count_t done = 0;
        while (done < size) {
            const ssize_t got = ::read(source.fd, static_cast<char*>(data) + done, static_cast<std::size_t>(size - done));
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                if (source.error == 0) source.error = errno;
                break;
            }
            done += got;
        }
        source.at += done;
        if (source.shownAt >= 0 && !source.pipe) {
            for (std::size_t i = 0; i < source.shown.size(); ++i) {
                const std::int64_t at = source.shownAt + static_cast<std::int64_t>(i) - from;
                if (at >= 0 && at < done) static_cast<unsigned char*>(data)[at] = source.shown[i];
            }
        }
        return done;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* user) {
        if (of(user).pipe) return of(user).at;
        const off_t at = lseek(of(user).fd, 0, SEEK_CUR);
        return at < 0 ? -1 : at;
    }
    static SF_VIRTUAL_IO* calls() {
        static SF_VIRTUAL_IO io{length, seek, read, write, tell};
        return &io;
    }
};

namespace {

// A FLAC file that ends within its metadata, or whose STREAMINFO gives a
// rate of 0, is refused in the words its stream from a pipe is.
void refuseFlacHeader(int fd, const std::string& shown) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && flacCutInMetadata(fd, status.st_size)) {
        throw Error("cannot read " + shown + ": it is cut short within its header");
    }
    const auto rate = flacStreamInfoRate([fd](std::uint64_t at, unsigned char* four) {
        return pread(fd, four, 4, static_cast<off_t>(at)) == 4;
    });
    if (rate == 0u) throw Error("cannot read " + shown + ": its header gives a sample rate of 0 Hz");
}

// True for an input of no byte at all: an empty pipe (its scratch copy),
// FIFO or device.
bool holdsNoByte(const InputFile::Source& source) {
    char byte = 0;
    return pread(source.fd, &byte, 1, 0) == 0;
}

// libsndfile on its own copy of `fd`: it closes that copy, also when the
// open fails.
SNDFILE* openOnCopy(int fd, int mode, SF_INFO* info) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    SNDFILE* file = sf_open_fd(copy, mode, info, SF_TRUE);
    return file;
}

constexpr const char* kSecondData = "it has a second data chunk, which this tool does not read";

// Reads of a file's bytes where they lie.
ReadAt fileBytes(int fd) {
    return [fd](unsigned char* into, std::size_t size, std::int64_t at) -> std::int64_t {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = pread(fd, into + done, size - done, static_cast<off_t>(at) + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        return static_cast<std::int64_t>(done);
    };
}

// Reads of the head of a pipe, left in it: fewer bytes than asked only
// once its writers have closed it; what lies past what a pipe holds is
// not at hand.
ReadAt pipeBytes(int fd) {
    return [fd](unsigned char* into, std::size_t size, std::int64_t at) -> std::int64_t {
        const int holds = fcntl(fd, F_GETPIPE_SZ);
        const std::size_t upTo = static_cast<std::size_t>(at) + size;
        if (holds <= 0 || upTo > static_cast<std::size_t>(holds)) return -1;
        std::vector<unsigned char> head(upTo);
        const ssize_t got = peekPipe(fd, head.data(), upTo);
        if (got < 0) return -1;
        if (got <= at) return 0;
        const std::size_t taken = std::min(size, static_cast<std::size_t>(got) - static_cast<std::size_t>(at));
        std::memcpy(into, head.data() + at, taken);
        return static_cast<std::int64_t>(taken);
    };
}

// True when the 8 bytes at `at` are plainly the header of a chunk: a name
// of four letters, digits or spaces and a size within the file.
bool chunkHeaderAt(const ReadAt& readAt, std::int64_t at, std::int64_t length, bool bigEndian) {
    unsigned char head[8];
    if (readAt(head, sizeof head, at) != 8) return false;
    const bool named = std::all_of(head, head + 4, [](unsigned char c) { return std::isalnum(c) != 0 || c == ' '; });
    const std::uint32_t size = bigEndian ? bigEndian32(head + 4) : littleEndian32(head + 4);
    return named && static_cast<std::int64_t>(size) <= length - at - 8;
}

}  // namespace

bool InputFile::namesStandardInput(const std::string& name) {
    return name == "-" || name == "/dev/stdin" || name == "/dev/fd/0" || name == "/proc/self/fd/0";
}

std::string inputShownName(const std::string& name) {
    return InputFile::namesStandardInput(name) ? "standard input" : text::printable(name);
}

InputFile::InputFile(const std::string& given, const SF_INFO* raw) : name_(inputShownName(given)) {
    // Standard input by any of its names is read from descriptor 0 itself.
    const std::string name = namesStandardInput(given) ? "-" : given;
    if (raw != nullptr) info_ = *raw;
    // Standard input, a FIFO or a device: read as a stream, copied whole
    // to a scratch file first when it cannot seek.
    int stream = -1;
    struct stat status {};
    if (name == "-") {
        if (isatty(STDIN_FILENO) == 1) throw Error("cannot read standard input: it is a terminal");
        stream = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        // Open only for writing: how a host stands in for a closed one.
        if (stream >= 0 && (fcntl(stream, F_GETFL) & O_ACCMODE) == O_WRONLY) {
            close(stream);
            stream = -1;
            errno = EBADF;
        }
    } else if (stat(name.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        stream = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (stream >= 0 && isatty(stream) == 1) {
            close(stream);
            throw Error("cannot read " + name_ + ": it is a terminal");
        }
    }
    if ((name == "-" ? fstat(STDIN_FILENO, &status) : stat(name.c_str(), &status)) == 0 && S_ISDIR(status.st_mode)) {
        if (stream >= 0) close(stream);
        throw Error(name == "-" ? "cannot read standard input: it is a folder" : name_ + " is a folder, not an audio file");
    }
    if (name == "-" || stream >= 0) {
        if (stream < 0) throw Error("cannot read " + name_ + ": " + std::strerror(errno));
        const bool pipe = lseek(stream, 0, SEEK_CUR) < 0;
        if (pipe && raw != nullptr) {
            // Headerless samples, read as they come.
            source_ = std::make_unique<Source>();
            source_->fd = stream;
            source_->pipe = true;
        } else if (pipe && flacOnPipe(stream)) {
            // FLAC, decoded as it comes.
            flac_ = std::make_unique<FlacStream>(stream, name, name_);
            info_ = flac_->info();
            tags_ = flac_->tags();
            return;
        } else if (pipe && raw == nullptr && startsOggStream(stream)) {
            // Read as it comes, whole pages passed on: what they say of the
            // stream is known at its end.
            relay_ = std::make_unique<OggRelay>(stream);
            if (relay_->readEnd() >= 0) file_ = openOnCopy(relay_->readEnd(), SFM_READ, &info_);
            if (file_ == nullptr) {
                oggPages_ = relay_->finish();
                if (relay_->error() != 0) throw Error("cannot read " + name_ + ": " + std::strerror(relay_->error()));
            }
        } else if (pipe && streamsFromPipe(stream) && readsFrontToBack(stream)) {
            // Read as it comes: no copy, memory and disk flat. A length in
            // the header that a streaming writer left as a placeholder is
            // not the stream's.
            file_ = openOnCopy(stream, SFM_READ, &info_);
            const int perFrame = file_ != nullptr ? bytesPerFrame(info_) : 0;
            const std::int64_t headerFrames = info_.frames;
            placeholder_ = perFrame > 0 && info_.frames >= 0x7ffff000 / perFrame;
            if (placeholder_) info_.frames = SF_COUNT_MAX;
            // A WAV whose samples go on past the length its header gives
            // (sox to a pipe past 2 GiB) is read to the end of the stream.
            const int major = info_.format & SF_FORMAT_TYPEMASK;
            if (perFrame > 0 && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX)) {
                pipe_ = stream;
                headerFrames_ = headerFrames;
                dataRest_ = dataChunkRest(file_, headerFrames * perFrame);
                if (chunk_.found && chunk_.bytes) {
                    dataPad_ = chunk_.dataEnd - chunk_.samplesAt - *chunk_.bytes == 1 && dataRest_ > 0;
                    // Nothing after the RIFF chunk is samples: a RIFF size
                    // that ends with the data leaves none to read on (a
                    // data size of 0 a streaming writer left is read on).
                    riffEndsWithData_ = chunk_.riffEnd && *chunk_.bytes > 0 && *chunk_.riffEnd <= chunk_.dataEnd;
                }
            } else {
                close(stream);
            }
        } else if (pipe) {
            spool_ = openScratchFile(name_);
            const std::string error = copyAll(stream, spool_);
            close(stream);
            if (!error.empty()) throw Error("cannot read " + name_ + ": " + error);
            lseek(spool_, 0, SEEK_SET);
            source_ = std::make_unique<Source>();
            source_->fd = fcntl(spool_, F_DUPFD_CLOEXEC, 3);
        } else {
            source_ = std::make_unique<Source>();
            source_->fd = stream;
        }
    } else {
        const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            source_ = std::make_unique<Source>();
            source_->fd = fd;
        } else {
            throw Error("cannot read " + name_ + ": " + std::strerror(errno));
        }
    }
    if (source_) {
        if (source_->fd < 0) throw Error("cannot read " + name_ + ": " + std::strerror(errno));
        // An Ogg stream cut within a page ends, for libsndfile, after its last
        // whole page: it reads a page cut short as the end, and drops with
        // it what the whole page before still held.
        if (raw == nullptr) oggPages_ = readOggPages(source_->fd);
        if (oggPages_.readError != 0) throw Error("cannot read " + name_ + ": " + std::strerror(oggPages_.readError));
        if (oggPages_.ogg && !oggPages_.headersComplete && oggPages_.endsEarly()) {
            throw Error("cannot read " + name_ + ": it is cut short within its header");
        }
        if (oggPages_.bytesAfter > 0) source_->end = Source::length(source_.get()) - oggPages_.bytesAfter;
        if (raw == nullptr) refuseFlacHeader(source_->fd, name_);
        if (raw == nullptr && !oggPages_.ogg) showSamplesChunk();
        file_ = sf_open_virtual(Source::calls(), SFM_READ, &info_, source_.get());
        if (file_ != nullptr) checkReads();
        const int perFrame = file_ != nullptr && raw != nullptr ? bytesPerFrame(info_) : 0;
        const sf_count_t size = Source::length(source_.get());
        if (source_->pipe) {
            info_.frames = SF_COUNT_MAX;  // known at the end
        } else if (perFrame > 0 && size > 0) {
            leftover_ = size % perFrame;
        }
    }
    endsEarly_ = oggPages_.endsEarly();
    oggDamaged_ = oggPages_.damaged;
    if (file_ == nullptr && (relay_ || (source_ && source_->error == 0)) && oggPages_.ogg) {
        if (openWithoutAudio(oggPages_)) return;
        if (oggPages_.damaged) throw Error("cannot read " + name_ + ": its Ogg stream has a page missing or corrupt");
        if (!oggPages_.headersComplete && endsEarly_) {
            throw Error("cannot read " + name_ + ": it is cut short within its header");
        }
    }
    if (file_ == nullptr) {
        if (source_ && source_->error != 0) throw Error("cannot read " + name_ + ": " + std::strerror(source_->error));
        // A stream that begins as an Ogg page but holds no whole one ends
        // within its first header.
        const bool oggCut = relay_ != nullptr && !oggPages_.ogg;
        const bool flacCut = source_ && !source_->pipe && flacCutInMetadata(source_->fd, Source::length(source_.get()));
        throw Error(readFailure(name, name_, sf_strerror(nullptr), oggCut || flacCut,
                                source_ && holdsNoByte(*source_), failedOpenLog()));
    }
    const int fd = source_ ? source_->fd : -1;
    if (const auto adpcm = adpcmLength(file_, info_, fd)) {
        // Reading stops at the frames present: libsndfile decodes every
        // block whole, the padding of the last and whatever a partial one
        // lacks.
        limit_ = std::min<std::int64_t>(info_.frames, adpcm->present);
        info_.frames = limit_;
        if (adpcm->declared > limit_) declared_ = adpcm->declared;
    } else if (const auto exact = lengthOfSamplesChunk()) {
        if (*exact > info_.frames) declared_ = *exact;
    } else if (!chunk_.found) {
        declared_ = declaredLength(file_, info_, fd);
    }
    if (oggPages_.ogg) {
        // An Ogg stream declares no length: libsndfile's count is the last
        // page's position, which a stream that is cut or damaged does not
        // reach.
        declared_.reset();
        if (endsEarly_ || oggDamaged_) info_.frames = SF_COUNT_MAX;
    }
    for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind) {
        const char* text = sf_get_string(file_, kind);
        if (text != nullptr && *text != '\0') tags_.emplace_back(kind, text);
    }
}

void InputFile::refuseSecondData() const {
    // After the samples of the header's length, the bytes of the data
    // chunk that make no whole frame, and the pad byte of an odd size or,
    // from a writer that leaves it out, right before it.
    unsigned char next[4 + kLargestDataRest] = {};
    const ssize_t peeked = peekPipe(pipe_, next, 4 + static_cast<std::size_t>(dataRest_));
    const auto dataAt = [&](std::int64_t at) { return peeked >= at + 4 && std::memcmp(next + at, "data", 4) == 0; };
    if (dataAt(dataRest_) || (dataPad_ && dataAt(dataRest_ - 1))) {
        throw Error("cannot read " + name_ + ": " + kSecondData);
    }
}

bool InputFile::readsFrontToBack(int stream) {
    chunk_ = findDataChunk(pipeBytes(stream));
    if (chunk_.cutInHeader) {
        close(stream);
        throw Error("cannot read " + name_ + ": it is cut short within its header");
    }
    // libsndfile reads an AIFF's SSND offset from a pipe as samples, an
    // AU's size of 0 as no samples, and a second data chunk as none: those
    // are read as files are.
    unsigned char head[4] = {};
    const bool au = peekPipe(stream, head, sizeof head) == 4 && std::memcmp(head, ".snd", 4) == 0;
    const bool offset = chunk_.found && chunk_.sizeCounts > 8;
    return !offset && !chunk_.secondData && !(au && chunk_.bytes == 0);
}

void InputFile::showSamplesChunk() {
    const ReadAt bytes = fileBytes(source_->fd);
    chunk_ = findDataChunk(bytes);
    if (chunk_.cutInHeader) throw Error("cannot read " + name_ + ": it is cut short within its header");
    if (!chunk_.found) return;
    const std::int64_t length = Source::length(source_.get());
    const std::int64_t present = std::max<std::int64_t>(0, length - chunk_.samplesAt);
    unsigned char head[4] = {};
    bytes(head, sizeof head, 0);
    const bool caf = std::memcmp(head, "caff", 4) == 0;
    const bool w64 = std::memcmp(head, "riff", 4) == 0;
    const auto show = [&](std::int64_t samples) {
        source_->shownAt = chunk_.sizeAt;
        source_->shown.assign(static_cast<std::size_t>(chunk_.sizeWidth), 0);
        putSize(source_->shown.data(), static_cast<std::uint64_t>(samples + chunk_.sizeCounts), chunk_.sizeWidth,
                chunk_.bigEndian);
    };
    if (chunk_.secondData) {
        throw Error("cannot read " + name_ + ": " + kSecondData);
    }
    // W64 pads its chunks to 8 bytes: what follows the samples the header
    // gives, padding or another chunk, is not read as samples.
    if (w64 && chunk_.bytes && chunk_.samplesAt + *chunk_.bytes < length) source_->end = chunk_.samplesAt + *chunk_.bytes;
    // CAF: libsndfile takes a size past the file's end, or the "to the end"
    // of -1, for damage, or drops the last bytes of the samples.
    if (caf && (!chunk_.bytes || *chunk_.bytes > present)) {
        if (!chunk_.bytes) chunk_.sizeCounts = 4;
        show(present);
    }
    // A size of 0 that a streaming writer left, samples after it to the
    // end: read to the end, as from a pipe, with a warning.
    if (!caf && chunk_.bytes == 0 && present > 0 && !chunkHeaderAt(bytes, chunk_.samplesAt, length, chunk_.bigEndian)) {
        show(present);
        readOnFrom_ = 0;
    }
}

std::optional<std::int64_t> InputFile::lengthOfSamplesChunk() const {
    const int perFrame = bytesPerFrame(info_);
    if (!chunk_.found || !chunk_.bytes || perFrame <= 0 || readOnFrom_ >= 0) return std::nullopt;
    const int major = info_.format & SF_FORMAT_TYPEMASK;
    // Lengths that streaming writers leave as placeholders (WAV to a pipe)
    // declare nothing.
    const bool riff = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
    if ((riff || major == SF_FORMAT_AU) && *chunk_.bytes >= 0x7ffff000) return std::nullopt;
    return std::max<std::int64_t>(0, *chunk_.bytes) / perFrame;
}

bool InputFile::openWithoutAudio(const OggPages& pages) {
    // libsndfile refuses an Ogg stream whose whole pages hold no audio (an
    // empty Opus stream, one cut in its first audio page): its headers say
    // all there is to know of it.
    if (!pages.headersComplete || pages.audioPackets > 0 || pages.channels <= 0 || pages.rate <= 0) return false;
    info_ = SF_INFO{};
    info_.channels = pages.channels;
    info_.samplerate = pages.rate;
    info_.format = SF_FORMAT_OGG | (pages.codec == OggPages::Codec::Opus ? SF_FORMAT_OPUS : SF_FORMAT_VORBIS);
    return true;
}

InputFile::~InputFile() {
    if (pipe_ >= 0) close(pipe_);
    if (file_ != nullptr) sf_close(file_);
    relay_.reset();
    if (spool_ >= 0) close(spool_);
}

void InputFile::checkReads() const {
    if (source_ && source_->error != 0) throw Error("cannot read " + name_ + ": " + std::strerror(source_->error));
}

std::int64_t InputFile::read(float* buffer, std::int64_t frames) {
    if (relay_ && (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) return readAhead(buffer, frames);
    return readDecoded(buffer, frames);
}

std::int64_t InputFile::readAhead(float* buffer, std::int64_t frames) {
    const auto width = static_cast<std::size_t>(info_.channels);
    const auto heldFrames = [&] { return static_cast<std::int64_t>((held_.size() - heldAt_) / width); };
    while (!heldEnded_ && heldFrames() < frames + kTrimAhead) {
        if (heldAt_ > 0) {
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(heldAt_));
            heldAt_ = 0;
        }
        const std::int64_t wanted = frames + kTrimAhead - heldFrames();
        const std::size_t at = held_.size();
        held_.resize(at + static_cast<std::size_t>(wanted) * width);
        const std::int64_t got = readDecoded(held_.data() + at, wanted);
        held_.resize(at + static_cast<std::size_t>(got) * width);
        heldEnded_ = got < wanted;
        if (!heldEnded_) continue;
        // The stream's last page gives the frames it holds; libsndfile
        // decodes to the end of its last packet, which a stream without
        // the page that ends it leaves untrimmed.
        const OggPages& pages = relay_->finish();
        const std::int64_t beyond = heldDelivered_ + heldFrames() - pages.lastGranule;
        if (!pages.endOfStream && pages.lastGranule >= 0 && beyond > 0) {
            held_.resize(held_.size() - static_cast<std::size_t>(std::min(beyond, heldFrames())) * width);
        }
    }
    const std::int64_t ready = heldEnded_ ? heldFrames() : heldFrames() - kTrimAhead;
    const std::int64_t given = std::max<std::int64_t>(0, std::min(frames, ready));
    std::copy_n(held_.data() + heldAt_, static_cast<std::size_t>(given) * width, buffer);
    heldAt_ += static_cast<std::size_t>(given) * width;
    heldDelivered_ += given;
    return given;
}

std::int64_t InputFile::readDecoded(float* buffer, std::int64_t frames) {
    if (damaged_) return 0;
    if (flac_) return readFlac(buffer, frames);
    if (file_ == nullptr) return 0;
    if (limit_ >= 0) frames = std::min(frames, limit_ - framesRead_);
    if (frames <= 0) return 0;
    const std::int64_t asked = frames;
    // libsndfile reads a whole request from a pipe, however little of it
    // lies within the data: past the header's length it would take samples
    // that are to be read on from.
    if (pipe_ >= 0) frames = std::min(frames, headerFrames_ - framesRead_);
    sf_count_t got = 0;
    if ((info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE) {
        doubles_.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(info_.channels));
        got = sf_readf_double(file_, doubles_.data(), frames);
        const std::size_t count = static_cast<std::size_t>(got) * static_cast<std::size_t>(info_.channels);
        for (std::size_t i = 0; i < count; ++i) {
            buffer[i] = static_cast<float>(doubles_[i]);
            if (std::isfinite(doubles_[i]) && !std::isfinite(buffer[i])) ++beyondFloat_;
        }
    } else {
        got = sf_readf_float(file_, buffer, frames);
    }
    checkReads();
    if (got < frames && relay_) {
        // The end of an Ogg stream from a pipe: what its pages said.
        endsEarly_ = relay_->finish().endsEarly();
        oggDamaged_ = relay_->finish().damaged;
        if (relay_->error() != 0) throw Error("cannot read " + name_ + ": " + std::strerror(relay_->error()));
    }
    const bool flac = (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    // What libsndfile says at the end of an Ogg stream that ends early or
    // is damaged ("file is malformed") the pages say better; FLAC read to
    // the length STREAMINFO declares is whole, whatever bytes follow it.
    const bool explained = (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && (endsEarly_ || oggDamaged_);
    const bool whole = flac && info_.frames != SF_COUNT_MAX && framesRead_ + got >= info_.frames;
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR && !explained && !whole) {
        // FLAC cut or damaged within its first frame holds no whole frame:
        // read as none, as a WAV cut right after its header is.
        if (framesRead_ + got == 0 && !flac) {
            throw Error("cannot read " + name_ + ": " + decodeFailure(sf_strerror(file_)));
        }
        damaged_ = true;
        damage_ = damageReason(sf_strerror(file_));
    }
    framesRead_ += got;
    // Raw samples from a pipe end where the stream does.
    if (got < asked && source_ && source_->pipe && bytesPerFrame(info_) > 0) {
        leftover_ = source_->at % bytesPerFrame(info_);
    }
    if (got < asked && pipe_ >= 0 && framesRead_ == headerFrames_) refuseSecondData();
    if (got < asked && !damaged_ && (pipe_ < 0 || got < frames || framesRead_ == headerFrames_) &&
        readOnAsRaw()) {
        return got + readDecoded(buffer + got * info_.channels, asked - got);
    }
    return got;
}

std::int64_t InputFile::readFlac(float* buffer, std::int64_t frames) {
    const std::int64_t got = flac_->read(buffer, frames);
    // As libsndfile: a decoding error is told when the data ends, also
    // within the first frame.
    if (got < frames && !flac_->damage().empty()) {
        damaged_ = true;
        damage_ = damageReason(flac_->damage());
    }
    framesRead_ += got;
    return got;
}

bool InputFile::readOnAsRaw() {
    if (pipe_ < 0) return false;
    const int fd = pipe_;
    pipe_ = -1;
    // What follows the data: nothing, a chunk (a name of four letters or
    // digits and a plausible size), or more samples. After a streaming
    // writer's placeholder it is always samples.
    // A chunk after the data comes past the data chunk's last bytes that
    // make no whole frame and its pad byte, or, from a writer that leaves
    // the pad out, right before it (right after the frames when those fill
    // the data).
    unsigned char next[8 + kLargestDataRest] = {};
    const ssize_t peeked = peekPipe(fd, next, 8 + static_cast<std::size_t>(dataRest_));
    const auto chunkAt = [&](std::int64_t at) {
        if (peeked < at + 8) return false;
        const bool named = std::all_of(next + at, next + at + 4, [](unsigned char c) {
            return std::isalnum(c) != 0 || c == ' ' || c == '_';
        });
        return named && littleEndian32(next + at + 4) < (1u << 24);
    };
    const bool chunk = peeked <= 0 || (!placeholder_ && (riffEndsWithData_ || peeked < 8 + dataRest_ || chunkAt(0) ||
                                                         chunkAt(dataRest_) || (dataPad_ && chunkAt(dataRest_ - 1))));
    SF_INFO raw{};
    raw.format = SF_FORMAT_RAW | SF_ENDIAN_LITTLE | (info_.format & SF_FORMAT_SUBMASK);
    raw.channels = info_.channels;
    raw.samplerate = info_.samplerate;
    SNDFILE* rest = chunk ? nullptr : openOnCopy(fd, SFM_READ, &raw);
    close(fd);
    if (rest == nullptr) return false;
    sf_close(file_);
    file_ = rest;
    readOnFrom_ = framesRead_;
    return true;
}

OutputFile::OutputFile(const OutputTarget& target, int format, bool lengthKnown, int channels, int rate,
                       const Tags& tags)
    : pending_(target) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    // Formats that go back to their header are held whole in a scratch file
    // before they go to a pipe; a few stream as they are written. A file
    // opened for appending takes only what never goes back: Ogg.
    const int major = format & SF_FORMAT_TYPEMASK;
    const bool pipe = lseek(pending_.fd(), 0, SEEK_CUR) < 0;
    // WAV of fixed frame size streams to a pipe with placeholder lengths.
    SF_INFO frameSize = info;
    const bool wavStream =
        pipe && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) && bytesPerFrame(frameSize) > 0;
    const bool streams = major == SF_FORMAT_OGG || wavStream ||
                         (pipe && (major == SF_FORMAT_AU || major == SF_FORMAT_RAW));
    const bool wav = major == SF_FORMAT_WAV && !lengthKnown && !wavStream;
    int fd = pending_.fd();
    if (!pending_.seekable() && !streams) {
        spool_ = openScratchFile("the output");
        fd = spool_;
    }
    // A WAV of unknown length is written as RF64 that stays WAV unless it
    // passes 4 GiB.
    if (wav) info.format = SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK);
    if (fd == pending_.fd() && !pending_.seekable() && major != SF_FORMAT_OGG && !wavStream) {
        // AU or raw to a pipe: libsndfile writes a streamed header only on a
        // descriptor it knows to be a pipe.
        file_ = openOnCopy(fd, SFM_WRITE, &info);
    } else {
        sink_ = std::make_unique<OutputSink>(fd, info.format);
        // A file is flushed to disk before it is put in place: its writing
        // starts as it is made, not all at the flush.
        startsWriteback_ = fd == pending_.fd() && target.kind() == OutputTarget::Kind::File;
        if (startsWriteback_) sink_->startWritebackEvery(kWritebackBytes);
        if (major == SF_FORMAT_MPEG) sink_->putPrefix(id3Tag(tags));
        file_ = sf_open_virtual(OutputSink::calls(), SFM_WRITE, &info, sink_.get());
    }
    if (file_ != nullptr && wav) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    if (file_ == nullptr) fail(sf_strerror(nullptr));
    format_ = format;
    const int subtype = format & SF_FORMAT_SUBMASK;
    keepsNonfinite_ = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    channels_ = channels;
    const int endian = format & SF_FORMAT_ENDMASK;
    samplesAsBytes_ = sink_ && std::endian::native == std::endian::little && subtype == SF_FORMAT_FLOAT &&
                      (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64) &&
                      (endian == SF_ENDIAN_FILE || endian == SF_ENDIAN_LITTLE);
    if (samplesAsBytes_) peaks_.resize(static_cast<std::size_t>(channels));
    // Integer formats saturate instead of wrapping around.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Where the format holds them; others are dropped.
    // MP3's tag is already written, in UTF-8.
    // Vorbis comments (FLAC, Ogg) are UTF-8 by definition, and their encoders
    // must never see other bytes: those become U+FFFD.
    const bool vorbisComments = major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG;
    if (major != SF_FORMAT_MPEG || !sink_) {
        for (const auto& [kind, text] : tags) {
            sf_set_string(file_, kind, (vorbisComments ? text::asUtf8(text) : text).c_str());
        }
    }
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) sf_close(file_);
    if (spool_ >= 0) close(spool_);
}

void OutputFile::fail(const std::string& reason) const {
    const OutputTarget& target = pending_.target();
    throw Error("cannot write " + OutputTarget::shownName(target.name()) + ": " + writeReason(target, reason));
}

void OutputFile::checkWrites() const {
    if (sink_ && sink_->error() != 0) {
        fail(spool_ >= 0 ? "cannot hold it in the temporary folder: " + std::string(std::strerror(sink_->error()))
                         : std::strerror(sink_->error()));
    }
}

void OutputFile::expectFrames(std::int64_t frames) {
    SF_INFO info{};
    info.format = format_;
    info.channels = channels_;
    const int perFrame = bytesPerFrame(info);
    if (startsWriteback_ && perFrame > 0 && frames > 0) sink_->reserve(frames * perFrame);
}

void OutputFile::write(const float* buffer, std::int64_t frames) {
    if (!keepsNonfinite_) {
        // No encoding but floating point holds NaN or infinity, and some
        // encoders fail or abort on them: they are written as 0.
        const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
        const float* end = buffer + count;
        if (std::find_if(buffer, end, [](float x) { return !std::isfinite(x); }) != end) {
            zeroed_.assign(buffer, end);
            for (float& x : zeroed_) {
                if (!std::isfinite(x)) {
                    x = 0.0f;
                    ++nonfiniteZeroed_;
                }
            }
            buffer = zeroed_.data();
        }
    }
    sf_count_t written = 0;
    if (samplesAsBytes_) {
        const sf_count_t frameBytes = static_cast<sf_count_t>(channels_) * static_cast<sf_count_t>(sizeof(float));
        written = sf_write_raw(file_, buffer, frames * frameBytes) / frameBytes;
        notePeaks(peaks_, buffer, written, framesWritten_);
    } else {
        written = sf_writef_float(file_, buffer, frames);
    }
    framesWritten_ += written;
    checkWrites();
    if (written != frames) fail(sf_strerror(file_));
}

void OutputFile::finish() {
    if (finished_) return;
    // Closing writes what the encoder still holds and the final header.
    if (sink_) sink_->setFrames(framesWritten_);
    if (samplesAsBytes_) sink_->setPeaks(peaks_);
    // libsndfile puts the tags of a WAV, RF64 or AIFF into the header at
    // the first write of samples; with none, only its closing header has
    // them, and sizes it by the header first written, which has not. A
    // header written now makes the file the size the closing one takes.
    const int major = format_ & SF_FORMAT_TYPEMASK;
    if (framesWritten_ == 0 && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
                                major == SF_FORMAT_AIFF)) {
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (sink_) {
        sink_->flush();
        sink_->endOggStream();
    }
    checkWrites();
    // Some encoders start with the first frame (FLAC, MP3): with none they
    // write nothing at all, which no reader takes for an empty file.
    if (sink_ && sink_->written() == 0 && (format_ & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW) {
        fail(typeName(format_) + " cannot hold an input of no frames");
    }
    checkWrites();
    if (closed != 0) fail(sf_error_number(closed));
    if (spool_ >= 0) {
        if (lseek(spool_, 0, SEEK_SET) != 0) fail(std::strerror(errno));
        const std::string error = copyAll(spool_, pending_.fd());
        if (!error.empty()) fail(error);
    }
    if (sink_) sink_->releaseReserve();
    pending_.finish();
    finished_ = true;
}

void OutputFile::commit() {
    finish();
    const SignalsHeld held;
    pending_.replace(false);
    markCommitted();
}

void refuseSameFile(const std::string& input, const OutputTarget& output) {
    if (!output.exists()) return;
    struct stat in {};
    const int got = InputFile::namesStandardInput(input) ? fstat(STDIN_FILENO, &in) : stat(input.c_str(), &in);
    if (got != 0 || in.st_dev != output.status().st_dev || in.st_ino != output.status().st_ino) return;
    // Standard output may be the input file too (`1<>in.wav`), written in
    // place while it is read.
    const bool file = output.kind() == OutputTarget::Kind::File ||
                      (output.kind() == OutputTarget::Kind::Stdout && S_ISREG(output.status().st_mode));
    const std::string shown = output.kind() == OutputTarget::Kind::Stdout ? "standard output"
                                                                          : "output " + text::printable(output.name());
    if (file && S_ISREG(in.st_mode)) {
        throw RequestError(shown + " is the input file itself");
    }
    // One pipe or FIFO both read and written (`<>fifo >&0`) would wait on
    // itself for ever.
    if (S_ISFIFO(in.st_mode) && S_ISFIFO(output.status().st_mode)) {
        throw RequestError(shown + " is the input: the same pipe or FIFO");
    }
}

}  // namespace zelk::audio
