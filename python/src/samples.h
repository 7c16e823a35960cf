// Samples between numpy arrays and the float32 interleaved blocks a module
// reads and writes.
//
// An array arrives as a (frames, channels) view of any strides (negative
// ones too), aligned or not, in either byte order, of float32, float64,
// int8, int16, int32 or uint8. A block of it is gathered into float32
// frames, the module runs on them, and the block is scattered back into
// the output array in its own type: floats are rounded to float32 and
// widened back; integers are converted by libsndfile itself, exactly as it
// reads and writes a PCM file of that width (see Pcm). Channels the module
// does not filter are copied from the input sample for sample, without a
// conversion, so they come back exactly. A float32 C-contiguous array is
// read, and written, where it lies.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelk::python {

enum class SampleType { Float32, Float64, Int8, Int16, Int32, UInt8 };

// A (frames, channels) array as raw memory.
struct Samples {
    char* data = nullptr;
    std::ptrdiff_t frameStride = 0;    // bytes
    std::ptrdiff_t channelStride = 0;  // bytes
    std::size_t frames = 0;
    std::size_t channels = 0;
    SampleType type = SampleType::Float32;
    bool swapped = false;  // not in the machine's byte order

    std::size_t itemSize() const;
    // Float32 in the machine's order, frames one after another.
    bool interleavedFloat() const;
    char* at(std::size_t frame, std::size_t channel) const {
        return data + static_cast<std::ptrdiff_t>(frame) * frameStride +
               static_cast<std::ptrdiff_t>(channel) * channelStride;
    }
};

// Integer samples to and from float, by libsndfile's own conversion of a
// PCM file of the same width (a headerless one, read and written through
// memory): read as sample / 2^(bits-1) (uint8 less 128 first), written
// with clipping at full scale. libsndfile scales a float by 2^31, rounds
// it to the nearest 32-bit integer and, for 8 and 16 bits, drops the low
// bits (rounding down), so the tool's PCM output and an array agree.
class Pcm {
public:
    explicit Pcm(SampleType type);
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;
    ~Pcm();

    void toFloat(const void* samples, float* out, std::size_t count);
    void fromFloat(const float* in, void* samples, std::size_t count);

    // A window of memory that libsndfile reads or writes as a file.
    struct Window {
        const char* source = nullptr;
        char* target = nullptr;
        sf_count_t base = 0;  // the file position the window starts at
        sf_count_t size = 0;
        sf_count_t position = 0;
        bool reading = false;
    };

private:
    std::size_t width_;
    Window readWindow_;
    Window writeWindow_;
    SNDFILE* reader_ = nullptr;
    SNDFILE* writer_ = nullptr;
};

// Blocks of an input array in, blocks of the output array out. `filtered`
// says which channels the module filters; the others are copied.
class Transfer {
public:
    Transfer(const Samples& in, const Samples& out, std::vector<bool> filtered, std::size_t maxFrames);

    // Frames [start, start + frames) of the input as float32 frames, or
    // silence past the input's end.
    const float* input(std::size_t start, std::size_t frames);
    // Where the module writes those frames.
    float* output(std::size_t start);
    // The block the module wrote, into the output array.
    void commit(std::size_t start, std::size_t frames);

private:
    Samples in_;
    Samples out_;
    std::vector<char> filtered_;
    std::vector<std::size_t> unfiltered_;
    bool inDirect_;
    bool outDirect_;
    std::vector<float> inBlock_;
    std::vector<float> outBlock_;
    std::vector<char> raw_;  // integer samples on their way to or from Pcm
    std::unique_ptr<Pcm> inPcm_;
    std::unique_ptr<Pcm> outPcm_;
};

}  // namespace zelk::python
