#include "audio/output_sink.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zelk::audio {
namespace {

// Any number serves for the one logical stream of a file; a fixed one makes
// the bytes the same each time.
constexpr std::uint32_t kOggSerial = 0x2a5e1f07;

// The data length a WAV streamed to a pipe declares, as sox writes it.
constexpr std::uint32_t kStreamedLength = 0x7ffff000;

std::uint32_t get32(const unsigned char* p, bool bigEndian) {
    return bigEndian ? static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                           static_cast<std::uint32_t>(p[2]) << 8 | p[3]
                     : static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
                           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

void put32(unsigned char* p, std::uint32_t value, bool bigEndian) {
    for (int i = 0; i < 4; ++i) {
        p[bigEndian ? 3 - i : i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// A float's bits as libsndfile puts a float into a header: taken apart
// into sign, exponent and mantissa, which gives the float itself but for
// magnitudes below 1e-30, put as 0, and infinities, which come out as 0.5.
std::uint32_t headerFloatBits(float value) {
    const std::uint32_t sign = std::signbit(value) ? 0x80000000u : 0u;
    if (std::fabs(static_cast<double>(value)) < 1e-30) return 0;
    if (std::isinf(value)) return sign | 0x3f000000u;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// SOURCE_DATE_EPOCH, as reproducible builds set it; 0 when unset or not a
// time a 32-bit field holds.
std::uint32_t sourceDate() {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || seconds > 0xffffffffull) return 0;
    return static_cast<std::uint32_t>(seconds);
}

// The checksum of an Ogg page: CRC-32 with polynomial 0x04c11db7, not
// reflected, starting from 0.
std::uint32_t oggChecksum(const unsigned char* data, std::size_t size) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xff];
    return crc;
}

}  // namespace

OutputSink::OutputSink(int fd, int format) : fd_(fd), time_(sourceDate()) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    pipe_ = at < 0;
    base_ = std::max<off_t>(0, at);
    const int major = format & SF_FORMAT_TYPEMASK;
    wav_ = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
    aiff_ = major == SF_FORMAT_AIFF;
    ogg_ = major == SF_FORMAT_OGG;
    fact_ = wav_ && (format & SF_FORMAT_SUBMASK) == SF_FORMAT_IMA_ADPCM;
}

void OutputSink::putPrefix(const std::vector<unsigned char>& bytes) {
    put(bytes.data(), bytes.size());
    base_ += static_cast<off_t>(bytes.size());
    written_ = 0;
}

SF_VIRTUAL_IO* OutputSink::calls() {
    static SF_VIRTUAL_IO io{length, seek, read, write, tell};
    return &io;
}

sf_count_t OutputSink::length(void* user) {
    OutputSink& sink = of(user);
    struct stat status {};
    if (fstat(sink.fd_, &status) != 0) return -1;
    if (!S_ISREG(status.st_mode)) return sink.written_ + sink.grown_;
    return std::max<sf_count_t>(0, status.st_size - sink.base_);
}

sf_count_t OutputSink::seek(sf_count_t offset, int whence, void* user) {
    OutputSink& sink = of(user);
    if (sink.pipe_) {
        // A pipe cannot go back: the position is kept here, and what is
        // written before the end of what has gone out is dropped (the
        // header rewritten at the end: a piped WAV keeps its placeholders).
        const sf_count_t end = sink.written_ + sink.grown_;
        const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? sink.pos_ + offset : end + offset;
        if (to < 0) return -1;
        sink.pos_ = to;
        return to;
    }
    const off_t to = whence == SEEK_SET ? lseek(sink.fd_, sink.base_ + offset, SEEK_SET)
                                        : lseek(sink.fd_, offset, whence);
    return to < 0 ? -1 : to - sink.base_;
}

sf_count_t OutputSink::read(void* data, sf_count_t size, void* user) {
    OutputSink& sink = of(user);
    for (;;) {
        const ssize_t got = ::read(sink.fd_, data, static_cast<std::size_t>(size));
        if (got >= 0) return got;
        if (errno != EINTR) return 0;
    }
}

sf_count_t OutputSink::tell(void* user) {
    OutputSink& sink = of(user);
    if (sink.pipe_) return sink.pos_;
    const off_t at = lseek(sink.fd_, 0, SEEK_CUR);
    const sf_count_t held = static_cast<sf_count_t>(sink.page_.size());
    return (at < 0 ? sink.written_ : at - sink.base_) + held;
}

sf_count_t OutputSink::put(const unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error_ == 0) error_ = n < 0 && errno != 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += static_cast<off_t>(done);
    sinceWriteback_ += done;
    if (reserveLimit_ > reservedTo_ && base_ + written_ >= reservedTo_ - (off_t{32} << 20)) reserveStep();
    if (writebackEvery_ > 0 && sinceWriteback_ >= writebackEvery_) startWriteback();
    return static_cast<sf_count_t>(done);
}

void OutputSink::reserve(std::int64_t bytes) {
    struct statfs fs {};
    if (pipe_ || bytes <= 0 || fstatfs(fd_, &fs) != 0) return;
    if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC) return;
    reservedTo_ = base_ + written_;
    reserveLimit_ = reservedTo_ + bytes;
    reserveStep();
}

void OutputSink::reserveStep() {
    // 64 MiB ahead, taken once the writes are half way into the last step.
    constexpr off_t kStep = off_t{64} << 20;
    const off_t length = std::min(kStep, reserveLimit_ - reservedTo_);
    struct statfs fs {};
    // Ample room: the step is a small part of what is free.
    const bool ample = fstatfs(fd_, &fs) == 0 && static_cast<off_t>(fs.f_bavail) / 8 >= length / fs.f_bsize + 1;
    if (length <= 0 || !ample) {
        reserveLimit_ = reservedTo_;
        return;
    }
    // The file's size stays what has been written. Even a failed call may
    // have set some aside.
    [[maybe_unused]] const int set = fallocate(fd_, FALLOC_FL_KEEP_SIZE, reservedTo_, length);
    reserved_ = true;
    reservedTo_ += length;
}

void OutputSink::releaseReserve() {
    struct stat status {};
    if (!reserved_ || fstat(fd_, &status) != 0) return;
    // Cutting a file to its own size frees the blocks past its end.
    [[maybe_unused]] const int cut = ftruncate(fd_, status.st_size);
    reserved_ = false;
}

void OutputSink::startWriteback() {
    sinceWriteback_ = 0;
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end <= writebackFrom_) return;
    // Asynchronous: the pages are queued for the disk, not waited for.
    sync_file_range(fd_, writebackFrom_, end - writebackFrom_, SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = end;
}

sf_count_t OutputSink::write(const void* data, sf_count_t size, void* user) {
    OutputSink& sink = of(user);
    const auto* bytes = static_cast<const unsigned char*>(data);
    auto count = static_cast<std::size_t>(size);
    if (sink.ogg_) {
        sink.page_.insert(sink.page_.end(), bytes, bytes + count);
        sink.pos_ += size;
        sink.putOggPages();
        return sink.error_ == 0 ? size : 0;
    }
    const sf_count_t at = tell(user);
    if (sink.pipe_) {
        sink.pos_ += size;
        // Only what follows what has gone out is kept. A write that starts
        // before its end rewrites the header, all of it dropped; one grown
        // by tags (libsndfile adds them at the first write of samples, or
        // at closing when there were none) moves what comes after it on by
        // as much. Past the end is nothing a stream can hold.
        const sf_count_t end = sink.written_ + sink.grown_;
        if (at < end) {
            sink.grown_ += std::max<sf_count_t>(0, at + size - end);
            return size;
        }
        if (at != end) return size;
        if (at > 0) return sink.put(bytes, count);
    }
    if ((sink.wav_ || sink.aiff_) && at == 0) {
        sink.scratch_.assign(bytes, bytes + count);
        sink.patchHeader(sink.scratch_.data(), count);
        bytes = sink.scratch_.data();
    }
    return sink.put(bytes, count);
}

void OutputSink::patchHeader(unsigned char* header, std::size_t size) const {
    if (size < 12) return;
    const bool big = aiff_;
    if (std::memcmp(header + 8, big ? "AIF" : "WAVE", big ? 3 : 4) != 0) return;
    unsigned char* comm = nullptr;  // AIFF: the COMM chunk's body
    for (std::size_t at = 12; at + 8 <= size;) {
        const std::uint32_t chunk = get32(header + at + 4, big);
        const unsigned char* id = header + at;
        if (aiff_ && std::memcmp(id, "COMM", 4) == 0 && chunk >= 18 && at + 16 <= size) comm = header + at + 8;
        if (comm != nullptr && std::memcmp(id, "SSND", 4) == 0) {
            // libsndfile counts the pad byte of an odd number of bytes of
            // samples in SSND's size, and for 8-bit samples as one more
            // frame in COMM: the pad stays, the counts are those written.
            const std::uint64_t channels = static_cast<std::uint64_t>(comm[0]) << 8 | comm[1];
            const std::uint64_t bits = static_cast<std::uint64_t>(comm[6]) << 8 | comm[7];
            const std::uint64_t frames = static_cast<std::uint64_t>(std::max<std::int64_t>(frames_, 0));
            if (bits <= 8 && get32(comm + 2, big) > frames && frames < 0xffffffff) {
                put32(comm + 2, static_cast<std::uint32_t>(frames), big);
            }
            const std::uint64_t samples = frames * channels * ((bits + 7) / 8);
            if (at + 12 <= size && frames > 0) {
                const std::uint64_t exact = 8 + get32(header + at + 8, big) + samples;
                if (exact < chunk && chunk - exact <= channels + 1) put32(header + at + 4, static_cast<std::uint32_t>(exact), big);
            }
        }
        if (std::memcmp(id, "data", 4) == 0 || std::memcmp(id, "SSND", 4) == 0) {
            // A WAV on a pipe cannot have its lengths set at the end: they
            // are the placeholders streaming writers use, which readers
            // take as "to the end of the stream".
            if (pipe_ && wav_ && std::memcmp(header, "RIFF", 4) == 0) {
                put32(header + at + 4, kStreamedLength, false);
                put32(header + 4, static_cast<std::uint32_t>(kStreamedLength + at + 8 - 8), false);
            }
            return;
        }
        // PEAK: a version, the time of writing, then the peaks. On a pipe
        // the peaks stay those of the header written first, none: the
        // chunk is made one that readers skip.
        if (std::memcmp(id, "PEAK", 4) == 0 && chunk >= 8 && at + 16 <= size) {
            put32(header + at + 12, time_, big);
            if (pipe_ && wav_) std::memcpy(header + at, "JUNK", 4);
            // Then a value (a float) and a frame (its low 32 bits) per channel.
            if (!peaks_.empty() && chunk == 8 + 8 * peaks_.size() && at + 8 + chunk <= size) {
                for (std::size_t ch = 0; ch < peaks_.size(); ++ch) {
                    put32(header + at + 16 + 8 * ch, headerFloatBits(peaks_[ch].value), big);
                    put32(header + at + 20 + 8 * ch, static_cast<std::uint32_t>(peaks_[ch].frame), big);
                }
            }
        }
        // fact: the frames of a compressed WAV.
        if (fact_ && std::memcmp(id, "fact", 4) == 0 && chunk >= 4 && at + 12 <= size) {
            put32(header + at + 8, static_cast<std::uint32_t>(std::min<std::int64_t>(frames_, 0xffffffff)), big);
        }
        at += 8 + static_cast<std::size_t>(chunk) + (chunk & 1);
    }
}

void OutputSink::putOggPages() {
    // A page: a 27-byte header whose last byte counts the segments, the
    // segment table, then the segments.
    while (page_.size() >= 27) {
        if (std::memcmp(page_.data(), "OggS", 4) != 0) {
            flush();
            return;
        }
        const std::size_t segments = page_[26];
        if (page_.size() < 27 + segments) return;
        std::size_t size = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) size += page_[27 + i];
        if (page_.size() < size) return;
        put32(page_.data() + 14, kOggSerial, false);
        put32(page_.data() + 22, 0, false);
        put32(page_.data() + 22, oggChecksum(page_.data(), size), false);
        oggEnded_ = (page_[5] & 0x04) != 0;
        oggSequence_ = static_cast<std::int64_t>(get32(page_.data() + 18, false));
        put(page_.data(), size);
        page_.erase(page_.begin(), page_.begin() + static_cast<std::ptrdiff_t>(size));
    }
}

void OutputSink::flush() {
    if (page_.empty()) return;
    put(page_.data(), page_.size());
    page_.clear();
}

void OutputSink::endOggStream() {
    if (!ogg_ || oggSequence_ < 0 || oggEnded_) return;
    // A page of no packets: the end-of-stream flag, the granule position
    // -1 (no packet ends here), the next sequence number, no segments.
    std::vector<unsigned char> page(27, 0);
    std::memcpy(page.data(), "OggS", 4);
    page[5] = 0x04;
    std::fill(page.begin() + 6, page.begin() + 14, 0xff);
    put32(page.data() + 14, kOggSerial, false);
    put32(page.data() + 18, static_cast<std::uint32_t>(oggSequence_ + 1), false);
    put32(page.data() + 22, oggChecksum(page.data(), page.size()), false);
    put(page.data(), page.size());
    oggEnded_ = true;
}

}  // namespace zelk::audio
