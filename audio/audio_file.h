// Audio files through libsndfile: a reader (a file, or "-" for standard
// input), and a writer that puts its output in place only when complete.
// FLAC from a pipe, which libsndfile refuses, is read through libFLAC
// (flac_stream.h).
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/data_chunk.h"
#include "audio/ogg_pages.h"
#include "audio/output_sink.h"
#include "audio/output_target.h"
#include "audio/tags.h"

namespace zelk::audio {

class FlacStream;

class InputFile {
public:
    // "-" reads standard input. From standard input, a FIFO or a device
    // that cannot seek, raw samples, FLAC, WAV, AU, Ogg and AIFF (COMM
    // before SSND) are read as they come; other formats are first copied to an unnamed scratch
    // file, so that every format decodes. `raw`, when given, says the
    // layout of headerless samples (see raw_format.h).
    explicit InputFile(const std::string& name, const SF_INFO* raw = nullptr);
    // "-", "/dev/stdin", "/dev/fd/0" and "/proc/self/fd/0": names of
    // standard input, read and named as "-" is.
    static bool namesStandardInput(const std::string& name);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    const SF_INFO& info() const { return info_; }
    // The frames the header declares, when it declares more than the file
    // holds (a truncated file); libsndfile's count is then what is there.
    std::optional<std::int64_t> declaredFrames() const { return declared_; }
    const Tags& tags() const { return tags_; }
    // Reads up to `frames` frames as floats; returns the frames read. A
    // decoding error once some frames have been read ends the data (see
    // damage()); one before is thrown as Error.
    std::int64_t read(float* buffer, std::int64_t frames);
    // The bytes of a raw input past its last whole frame, which are not
    // read; from a pipe, known once the input has been read to its end.
    std::int64_t leftoverBytes() const { return leftover_; }
    // True when decoding failed part-way, which ended the data early;
    // damage() says why in plain words, or is "" when nothing more is known.
    bool damaged() const { return damaged_; }
    const std::string& damage() const { return damage_; }
    // An Ogg stream that ends early: cut within a page or without the page
    // that ends the stream. Its frames are those of its whole pages; it
    // declares no length. From a pipe, known once the data has ended.
    bool endsEarly() const { return endsEarly_; }
    // An Ogg stream with a page missing or corrupt (see OggPages): its
    // frames are those its other pages hold. From a pipe, known once the
    // data has ended.
    bool oggDamaged() const { return oggDamaged_; }
    // Samples of a double-precision input beyond the range of a float,
    // read as infinite.
    std::int64_t beyondFloat() const { return beyondFloat_; }
    // A WAV from a pipe whose samples went on past the frames its header
    // gives: those frames (read on to the end of the stream), else nothing.
    // Not for the placeholder lengths of a streaming writer.
    std::optional<std::int64_t> shortHeader() const {
        return readOnFrom_ >= 0 && info_.frames != SF_COUNT_MAX ? std::optional<std::int64_t>(readOnFrom_)
                                                                : std::nullopt;
    }

    // The reads of the input, through which libsndfile reads a file or a
    // scratch copy; it keeps the first read that failed.
    struct Source;

private:
    // Throws Error when a read of the input failed.
    void checkReads() const;
    // The frames of FLAC from a pipe, with libsndfile's handling of damage.
    std::int64_t readFlac(float* buffer, std::int64_t frames);
    // The frames as libsndfile decodes them.
    std::int64_t readDecoded(float* buffer, std::int64_t frames);
    // Vorbis from a pipe: the frames read ahead by more than the last
    // packet holds, so that those past the last page's position are
    // dropped as from a file.
    std::int64_t readAhead(float* buffer, std::int64_t frames);
    // An Ogg stream that libsndfile refuses but whose whole pages hold its
    // headers and no audio: opened as no frames. False for any other.
    bool openWithoutAudio(const OggPages& pages);
    // Finds the chunk of samples of a file through source_ and shows
    // libsndfile the size it reads exactly: the samples a W64's header
    // gives and no padding after, a CAF's samples as far as they go, the
    // samples after a size of 0 a streaming writer left. Throws Error for a
    // file cut short within its header.
    void showSamplesChunk();
    // For a WAV, AU or AIFF on the pipe `stream`: finds its chunk of
    // samples; false when they must be copied whole first (an AIFF whose
    // samples start after an offset). Throws Error for a stream cut short
    // within its header.
    bool readsFrontToBack(int stream);
    // Throws Error when the pipe of a WAV read as it comes holds a second
    // data chunk after the first.
    void refuseSecondData() const;
    // The frames the chunk of samples declares, when its size gives them.
    std::optional<std::int64_t> lengthOfSamplesChunk() const;
    DataChunk chunk_;
    std::string name_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    std::unique_ptr<Source> source_;
    std::unique_ptr<FlacStream> flac_;  // FLAC from a pipe, in place of file_
    std::int64_t leftover_ = 0;
    int spool_ = -1;
    std::optional<std::int64_t> declared_;
    Tags tags_;
    std::int64_t framesRead_ = 0;
    std::int64_t limit_ = -1;  // the frames present, where libsndfile would read on (ADPCM)
    bool damaged_ = false;
    bool endsEarly_ = false;
    bool oggDamaged_ = false;
    static constexpr std::int64_t kTrimAhead = 8192;  // more than a Vorbis packet decodes to
    std::vector<float> held_;  // frames read ahead, from heldAt_
    std::size_t heldAt_ = 0;
    std::int64_t heldDelivered_ = 0;
    bool heldEnded_ = false;
    OggPages oggPages_;  // of an Ogg input read through source_, or refused from a pipe
    std::unique_ptr<OggRelay> relay_;  // an Ogg stream from a pipe, page by page
    std::string damage_;
    std::vector<double> doubles_;  // a double-precision input is read through here
    std::int64_t beyondFloat_ = 0;
    // The pipe of a WAV read as it comes, to read on past its header's length.
    bool readOnAsRaw();
    int pipe_ = -1;
    std::int64_t headerFrames_ = 0;  // the frames its header gives
    std::int64_t dataRest_ = 0;      // its data chunk's bytes past those frames, its pad byte included
    bool placeholder_ = false;       // a streaming writer's length, not the stream's
    bool dataPad_ = false;           // its data chunk's size is odd: dataRest_ holds the pad byte
    bool riffEndsWithData_ = false;  // its RIFF size ends the file with the data chunk
    std::int64_t readOnFrom_ = -1;
};

class OutputFile {
public:
    // `format` is a libsndfile format. Nothing appears at a file target
    // until commit() succeeds. A WAV output whose length is not known
    // (`lengthKnown` false) is written as RF64 that libsndfile turns back
    // into WAV at the end unless it has passed 4 GiB. Throws Error.
    OutputFile(const OutputTarget& target, int format, bool lengthKnown, int channels, int rate,
               const Tags& tags);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // The frames about to be written, when known: a file of an encoding
    // whose frames are all one size sets their disk space aside at once.
    void expectFrames(std::int64_t frames);
    // Samples that are not numbers are written as 0 into every encoding but
    // floating point (see nonfiniteZeroed()).
    void write(const float* buffer, std::int64_t frames);
    // The data complete and flushed, but not yet in place: a file target
    // still has no name, so a failure after this (a report that cannot be
    // written) leaves any old file as it was. A stream is closed. Throws
    // Error.
    void finish();
    // Puts a file in place (finishing it first if need be). Throws Error.
    void commit();
    // After commit(): "" or a warning that the file, in place, may not
    // survive a crash (its folder could not be flushed to disk).
    const std::string& notDurable() const { return pending_.notDurable(); }
    // The samples written as 0 because the encoding cannot hold them.
    std::int64_t nonfiniteZeroed() const { return nonfiniteZeroed_; }

private:
    [[noreturn]] void fail(const std::string& reason) const;
    // Throws Error if any write so far has failed.
    void checkWrites() const;

    PendingOutput pending_;
    std::unique_ptr<OutputSink> sink_;  // libsndfile writes through it
    SNDFILE* file_ = nullptr;
    int spool_ = -1;  // a format that cannot stream to a pipe is held here first
    int channels_ = 0;
    int format_ = 0;
    bool keepsNonfinite_ = true;
    std::int64_t framesWritten_ = 0;
    std::int64_t nonfiniteZeroed_ = 0;
    std::vector<float> zeroed_;
    // A little-endian float WAV takes the samples as they are in memory:
    // their bytes go out unconverted, and the PEAK chunk's figures are
    // kept here as libsndfile would keep them.
    bool samplesAsBytes_ = false;
    bool startsWriteback_ = false;  // a file target, written straight through the sink
    std::vector<ChannelPeak> peaks_;
    bool finished_ = false;
};

// Refuses an output that is the input itself, also through a link, and
// one pipe or FIFO as both. Looks only at names and descriptors: called
// before the input is opened (a FIFO's open would wait).
void refuseSameFile(const std::string& input, const OutputTarget& output);

// An input's name as messages and reports give it to people: "standard
// input" for its names, any other escaped as file names are.
std::string inputShownName(const std::string& name);

}  // namespace zelk::audio
