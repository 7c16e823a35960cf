/*
 * Moves blocks of audio between arrays of various sample types, strides and byte orders and the
 * interleaved float32 blocks a filter works on. For each block, input() supplies the floats, the
 * caller fills the buffer from output(), and commit() stores them with the same start and frame
 * count. Arrays that are already interleaved native floats are used in place, the others pass
 * through block buffers. Integers take one more step through raw_, where Pcm has libsndfile
 * convert them by reading and writing memory as if it were one long raw file.
 */
#include "samples.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zelk::python {
namespace {

// ---- libsndfile on a window of memory ------------------------------------

// The reader's file is as long as any array could be: libsndfile stops
// reading at the length it was told when it opened the file.
constexpr sf_count_t kEndless = sf_count_t{1} << 60;

Pcm::Window& window(void* user) { return *static_cast<Pcm::Window*>(user); }

// The writer's end is wherever it has got to, so its file grows with each block and SEEK_END with
// offset 0 stays at the current position.
sf_count_t fileLength(void* user) {
    const Pcm::Window& w = window(user);
    return w.reading ? kEndless : w.position;
}

// Positions count from the start of the imaginary file, not of the window, and are not checked
// here: a read or write outside the window transfers 0 bytes.
sf_count_t seekTo(sf_count_t offset, int whence, void* user) {
    Pcm::Window& w = window(user);
    if (whence == SEEK_SET) w.position = offset;
    if (whence == SEEK_CUR) w.position += offset;
    if (whence == SEEK_END) w.position = fileLength(user) + offset;
    return w.position;
}

// The window covers bytes [base, base + size) of the file. With base 200, size 200 and position
// 300, offset is 100 and at most 100 bytes are copied. Without a source, between conversions,
// nothing is read.
sf_count_t readFrom(void* ptr, sf_count_t count, void* user) {
    Pcm::Window& w = window(user);
    const sf_count_t offset = w.position - w.base;
    if (w.source == nullptr || offset < 0 || offset >= w.size) return 0;
    const sf_count_t n = std::min(count, w.size - offset);
    std::memcpy(ptr, w.source + offset, static_cast<std::size_t>(n));
    w.position += n;
    return n;
}

sf_count_t writeTo(const void* ptr, sf_count_t count, void* user) {
    Pcm::Window& w = window(user);
    const sf_count_t offset = w.position - w.base;
    if (w.target == nullptr || offset < 0 || offset >= w.size) return 0;
    const sf_count_t n = std::min(count, w.size - offset);
    std::memcpy(w.target + offset, ptr, static_cast<std::size_t>(n));
    w.position += n;
    return n;
}

sf_count_t tell(void* user) { return window(user).position; }

SF_VIRTUAL_IO kMemoryIo = {fileLength, seekTo, readFrom, writeTo, tell};

int pcmSubtype(SampleType type) {
    switch (type) {
        case SampleType::Int8: return SF_FORMAT_PCM_S8;
        case SampleType::UInt8: return SF_FORMAT_PCM_U8;
        case SampleType::Int16: return SF_FORMAT_PCM_16;
        case SampleType::Int32: return SF_FORMAT_PCM_32;
        default: throw std::logic_error("not an integer sample type");
    }
}

// Opens a headerless mono stream, so that one libsndfile frame is one sample and interleaved
// channels pass as a flat run. Raw data carries no description of itself, hence the format must be
// filled in for reading too. The sample rate has no effect on the values.
SNDFILE* openMemory(int mode, int subtype, Pcm::Window* w) {
    SF_INFO info{};
    info.format = SF_FORMAT_RAW | subtype | SF_ENDIAN_CPU;
    info.channels = 1;
    info.samplerate = 48000;
    // libsndfile keeps `w` and hands it to every callback, so the window must stay at this address
    // until the file is closed.
    SNDFILE* file = sf_open_virtual(&kMemoryIo, mode, &info, w);
    if (file == nullptr) {
        throw std::runtime_error(std::string("libsndfile cannot convert samples: ") + sf_strerror(nullptr));
    }
    return file;
}

// ---- single samples --------------------------------------------------------

template <typename T>
using BitsOf = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                     std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// Single bytes have no order and come back unchanged.
template <typename Bits>
Bits swapBytes(Bits bits) {
    if constexpr (sizeof(Bits) == 2) return __builtin_bswap16(bits);
    if constexpr (sizeof(Bits) == 4) return __builtin_bswap32(bits);
    if constexpr (sizeof(Bits) == 8) return __builtin_bswap64(bits);
    return bits;
}

// memcpy lets `p` have any alignment, which strided arrays may need. The swap is done on the
// integer bits, so a float with its bytes reversed never exists as a float value.
template <typename T, bool Swapped>
T load(const char* p) {
    BitsOf<T> bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (Swapped) bits = swapBytes(bits);
    return std::bit_cast<T>(bits);
}

template <typename T, bool Swapped>
void store(char* p, T value) {
    auto bits = std::bit_cast<BitsOf<T>>(value);
    if constexpr (Swapped) bits = swapBytes(bits);
    std::memcpy(p, &bits, sizeof bits);
}

// Frames [start, start + frames) of `s` as `To`, interleaved: floats
// rounded to float32, integers as they are (in the machine's order).
template <typename From, typename To, bool Swapped>
void gatherAs(const Samples& s, std::size_t start, std::size_t frames, To* out) {
    const std::ptrdiff_t step = s.channelStride;
    for (std::size_t f = 0; f < frames; ++f) {
        const char* p = s.at(start + f, 0);
        for (std::size_t c = 0; c < s.channels; ++c, p += step) *out++ = static_cast<To>(load<From, Swapped>(p));
    }
}

// Settles the byte order once per block, so that the loop over samples has no test for it.
template <typename From, typename To>
void gather(const Samples& s, std::size_t start, std::size_t frames, To* out) {
    if (s.swapped) {
        gatherAs<From, To, true>(s, start, frames, out);
    } else {
        gatherAs<From, To, false>(s, start, frames, out);
    }
}

template <typename T, bool Swapped, typename From>
void scatterAs(const Samples& out, const std::vector<char>& filtered, bool all, std::size_t start,
               std::size_t frames, const From* values) {
    const std::ptrdiff_t step = out.channelStride;
    for (std::size_t f = 0; f < frames; ++f) {
        char* p = out.at(start + f, 0);
        if (all) {
            for (std::size_t c = 0; c < out.channels; ++c, p += step) store<T, Swapped>(p, static_cast<T>(*values++));
        } else {
            // `values` advances for skipped channels too, since the block has a slot for every
            // channel. With two channels and only the first filtered, values 0, 2, 4 are stored
            // and 1, 3, 5 passed over.
            for (std::size_t c = 0; c < out.channels; ++c, p += step, ++values) {
                if (filtered[c] != 0) store<T, Swapped>(p, static_cast<T>(*values));
            }
        }
    }
}

// The block `values` into frames [start, start + frames) of `out`, the
// channels not filtered copied from `in` (zero past its end). Those are
// left alone by the first pass, so that in place they are still the input.
template <typename T, typename From>
void scatter(const Samples& out, const Samples& in, const std::vector<char>& filtered,
             const std::vector<std::size_t>& unfiltered, std::size_t start, std::size_t frames,
             const From* values) {
    const bool all = unfiltered.empty();
    if (out.swapped) {
        scatterAs<T, true>(out, filtered, all, start, frames, values);
    } else {
        scatterAs<T, false>(out, filtered, all, start, frames, values);
    }
    for (const std::size_t c : unfiltered) {
        for (std::size_t frame = start; frame < start + frames; ++frame) {
            if (frame < in.frames) {
                // In place, source and destination are the same bytes, which memmove allows and
                // memcpy does not.
                std::memmove(out.at(frame, c), in.at(frame, c), sizeof(T));  // same type and order
            } else {
                std::memset(out.at(frame, c), 0, sizeof(T));
            }
        }
    }
}

bool isInteger(SampleType type) { return type != SampleType::Float32 && type != SampleType::Float64; }

}  // namespace

std::size_t Samples::itemSize() const {
    switch (type) {
        case SampleType::Float32: return 4;
        case SampleType::Float64: return 8;
        case SampleType::Int8: return 1;
        case SampleType::UInt8: return 1;
        case SampleType::Int16: return 2;
        case SampleType::Int32: return 4;
    }
    return 0;
}

// True if the array can be handed out as a plain float pointer, which also needs float alignment.
// For stereo that means a channel stride of 4 and a frame stride of 8. A stride that is never
// stepped over, with one channel or at most one frame, is not looked at.
bool Samples::interleavedFloat() const {
    const auto width = static_cast<std::ptrdiff_t>(sizeof(float));
    return type == SampleType::Float32 && !swapped &&
           reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0 &&
           (channels == 1 || channelStride == width) &&
           (frames <= 1 || frameStride == width * static_cast<std::ptrdiff_t>(channels));
}

// libsndfile holds pointers to the two window members, so a Pcm must not change its address once
// built; Transfer keeps it behind a unique_ptr.
Pcm::Pcm(SampleType type) : width_(Samples{nullptr, 0, 0, 0, 0, type, false}.itemSize()) {
    const int subtype = pcmSubtype(type);
    // Must be set before opening, because libsndfile asks for the length then.
    readWindow_.reading = true;
    reader_ = openMemory(SFM_READ, subtype, &readWindow_);
    try {
        writer_ = openMemory(SFM_WRITE, subtype, &writeWindow_);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the reader has to be closed
        // here.
        sf_close(reader_);
        throw;
    }
    // As the tool writes integer files: saturating, not wrapping around.
    sf_command(writer_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

Pcm::~Pcm() {
    sf_close(reader_);
    sf_close(writer_);
}

// Integers become floats with full scale at 1: an Int16 of 16384 gives 0.5. `samples` must be
// packed and in the machine's byte order.
void Pcm::toFloat(const void* samples, float* out, std::size_t count) {
    readWindow_.source = static_cast<const char*>(samples);
    // The file position is never rewound; the window moves up to it instead. For 100 Int16 samples
    // per call, the first window covers bytes 0 to 199 and the second starts at 200.
    readWindow_.base = readWindow_.position;
    readWindow_.size = static_cast<sf_count_t>(count * width_);
    const sf_count_t got = sf_read_float(reader_, out, static_cast<sf_count_t>(count));
    readWindow_.source = nullptr;
    if (got != static_cast<sf_count_t>(count)) throw std::runtime_error("libsndfile read fewer samples than given");
}

// The reverse of toFloat, with its own window and position. Values beyond full scale are clipped:
// 1.5 becomes 32767 in Int16.
void Pcm::fromFloat(const float* in, void* samples, std::size_t count) {
    writeWindow_.target = static_cast<char*>(samples);
    writeWindow_.base = writeWindow_.position;
    writeWindow_.size = static_cast<sf_count_t>(count * width_);
    const sf_count_t put = sf_write_float(writer_, in, static_cast<sf_count_t>(count));
    writeWindow_.target = nullptr;
    if (put != static_cast<sf_count_t>(count)) throw std::runtime_error("libsndfile wrote fewer samples than given");
}

// `filtered` needs one entry per channel, and both arrays the same number of channels. Buffers are
// sized for `maxFrames`, the largest block that may be asked for.
Transfer::Transfer(const Samples& in, const Samples& out, std::vector<bool> filtered, std::size_t maxFrames)
    : in_(in),
      out_(out),
      inDirect_(in.interleavedFloat()),
      outDirect_(out.interleavedFloat() && out.data != in.data) {
    for (std::size_t c = 0; c < filtered.size(); ++c) {
        filtered_.push_back(filtered[c] ? 1 : 0);
        if (!filtered[c]) unfiltered_.push_back(c);
    }
    const std::size_t samples = maxFrames * in.channels;
    if (!inDirect_) inBlock_.resize(samples);
    if (!outDirect_) outBlock_.resize(samples);
    if (isInteger(in.type)) {
        raw_.resize(samples * in.itemSize());
        inPcm_ = std::make_unique<Pcm>(in.type);
    }
    if (isInteger(out.type)) {
        raw_.resize(samples * out.itemSize());
        outPcm_ = std::make_unique<Pcm>(out.type);
    }
}

// The result points into the input array or into inBlock_, which the next call may overwrite. A
// block must lie wholly before or wholly after the end of the input, as only `start` is compared
// with it.
const float* Transfer::input(std::size_t start, std::size_t frames) {
    if (start >= in_.frames) {
        // With direct input inBlock_ was left empty, so the first block of silence makes room for
        // itself.
        if (inBlock_.size() < frames * in_.channels) inBlock_.resize(frames * in_.channels);
        std::fill_n(inBlock_.begin(), frames * in_.channels, 0.0f);
        return inBlock_.data();
    }
    if (inDirect_) return reinterpret_cast<const float*>(in_.at(start, 0));
    float* block = inBlock_.data();
    const std::size_t count = frames * in_.channels;
    switch (in_.type) {
        case SampleType::Float32: gather<float>(in_, start, frames, block); break;
        case SampleType::Float64: gather<double>(in_, start, frames, block); break;
        case SampleType::Int8: gather<std::int8_t>(in_, start, frames, reinterpret_cast<std::int8_t*>(raw_.data())); break;
        case SampleType::UInt8: gather<std::uint8_t>(in_, start, frames, reinterpret_cast<std::uint8_t*>(raw_.data())); break;
        case SampleType::Int16: gather<std::int16_t>(in_, start, frames, reinterpret_cast<std::int16_t*>(raw_.data())); break;
        case SampleType::Int32: gather<std::int32_t>(in_, start, frames, reinterpret_cast<std::int32_t*>(raw_.data())); break;
    }
    // For integer types gather has filled only raw_; the float types went straight into `block`.
    if (inPcm_) inPcm_->toFloat(raw_.data(), block, count);
    return block;
}

float* Transfer::output(std::size_t start) {
    return outDirect_ ? reinterpret_cast<float*>(out_.at(start, 0)) : outBlock_.data();
}

// With direct output the floats are already in the array, so whatever the caller put there is
// final, unfiltered channels included.
void Transfer::commit(std::size_t start, std::size_t frames) {
    if (outDirect_) return;
    const float* block = outBlock_.data();
    // raw_ also served input(), whose integers are no longer needed once converted to floats.
    if (outPcm_) outPcm_->fromFloat(block, raw_.data(), frames * out_.channels);
    const char* raw = raw_.data();
    switch (out_.type) {
        case SampleType::Float32: scatter<float>(out_, in_, filtered_, unfiltered_, start, frames, block); break;
        case SampleType::Float64: scatter<double>(out_, in_, filtered_, unfiltered_, start, frames, block); break;
        case SampleType::Int8: scatter<std::int8_t>(out_, in_, filtered_, unfiltered_, start, frames, reinterpret_cast<const std::int8_t*>(raw)); break;
        case SampleType::UInt8: scatter<std::uint8_t>(out_, in_, filtered_, unfiltered_, start, frames, reinterpret_cast<const std::uint8_t*>(raw)); break;
        case SampleType::Int16: scatter<std::int16_t>(out_, in_, filtered_, unfiltered_, start, frames, reinterpret_cast<const std::int16_t*>(raw)); break;
        case SampleType::Int32: scatter<std::int32_t>(out_, in_, filtered_, unfiltered_, start, frames, reinterpret_cast<const std::int32_t*>(raw)); break;
    }
}

}  // namespace zelk::python
