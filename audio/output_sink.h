// The bytes of an output on their way from libsndfile to the descriptor.
// libsndfile writes through these calls rather than on its own descriptor,
// so that every failed write (an encoder's, the final flush at close) is
// seen, and so that what it writes is the same for the same input: the
// time in a PEAK chunk is SOURCE_DATE_EPOCH (or 0), an Ogg stream's serial
// number is fixed, an IMA ADPCM WAV's `fact` chunk holds the frames
// written, and a PEAK chunk can hold figures kept beside libsndfile (for
// samples handed to it as bytes). Positions are from where the descriptor
// stood when the output was opened (after any prefix, such as an MP3's ID3
// tag), so a regular file on standard output is written from its current
// offset. For a file kept on disk it can also set the disk space aside and
// start the writeback as it goes.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zelk::audio {

// A channel's figures in a PEAK chunk: its largest magnitude and the frame
// where it was first reached.
struct ChannelPeak {
    float value = 0.0f;
    std::int64_t frame = 0;
};

class OutputSink {
public:
    // `format` is the libsndfile format written.
    OutputSink(int fd, int format);
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // The calls for sf_open_virtual, with this as their user data.
    static SF_VIRTUAL_IO* calls();

    // Writes `bytes` before anything libsndfile writes, which then counts
    // its positions from their end. Called before the output is opened.
    void putPrefix(const std::vector<unsigned char>& bytes);

    // Has the disk start writing what has been put out every `bytes`, so
    // that the flush at the end (fsync) finds little left to write. For a
    // file kept on disk; a hint only: the flush reports any failure.
    void startWritebackEvery(std::size_t bytes) { writebackEvery_ = bytes; }

    // Sets disk aside for the `bytes` to come after what has been put out,
    // so that writing them takes blocks already there; where that costs
    // only the extent records (ext4, XFS). A step at a time ahead of the
    // writes, and only while the file system has ample room beside it: a
    // header that declares far more than comes (a file cut short) takes no
    // more than a step, and other writers never meet a disk filled by it.
    // A hint: nothing fails for it.
    void reserve(std::int64_t bytes);
    // Gives back what reserve() set aside past the end of the file.
    void releaseReserve();

    // The frames written, for a `fact` chunk written from now on.
    void setFrames(std::int64_t frames) { frames_ = frames; }
    // The channels' peaks, for a PEAK chunk written from now on, in place
    // of libsndfile's own: for samples it was handed as bytes, unseen.
    void setPeaks(std::vector<ChannelPeak> peaks) { peaks_ = std::move(peaks); }
    // Writes what is still held back (the end of an Ogg page).
    void flush();
    // Ends an Ogg stream whose last page does not end it (libsndfile's Opus
    // encoder given no frames writes its headers alone) with an empty page
    // that does, so that readers take it for a whole stream of no frames.
    void endOggStream();
    // The errno of the first write that failed, or 0.
    int error() const { return error_; }
    // Bytes written so far.
    std::int64_t written() const { return written_; }

private:
    static OutputSink& of(void* user) { return *static_cast<OutputSink*>(user); }
    static sf_count_t length(void* user);
    static sf_count_t seek(sf_count_t offset, int whence, void* user);
    static sf_count_t read(void* data, sf_count_t size, void* user);
    static sf_count_t write(const void* data, sf_count_t size, void* user);
    static sf_count_t tell(void* user);

    // Writes all of `size` bytes, or notes the error; returns the bytes written.
    sf_count_t put(const unsigned char* bytes, std::size_t size);
    // A header written at the start: its times and lengths set.
    void patchHeader(unsigned char* header, std::size_t size) const;
    // Ogg pages, whole, with the fixed serial number and their checksum.
    void putOggPages();
    // Starts the writeback of what has been put out since the last start.
    void startWriteback();

    int fd_;
    off_t base_ = 0;
    off_t written_ = 0;  // bytes put out since the prefix
    int error_ = 0;
    bool pipe_ = false;  // cannot seek: positions are kept here
    sf_count_t pos_ = 0;
    // A pipe: the bytes by which rewritten headers grew, never sent. Later
    // positions are this much past where the stream holds them.
    sf_count_t grown_ = 0;
    bool wav_ = false;
    bool aiff_ = false;
    bool ogg_ = false;
    bool fact_ = false;
    std::uint32_t time_ = 0;
    std::int64_t frames_ = 0;
    bool reserved_ = false;
    off_t reservedTo_ = 0;     // the file offset up to which disk has been set aside
    off_t reserveLimit_ = 0;   // ... and up to which it is to be, a step at a time
    // Sets aside the next step, or gives up reserving.
    void reserveStep();
    std::size_t writebackEvery_ = 0;  // 0: left to the system
    off_t writebackFrom_ = 0;          // the file offset up to which writeback has been started
    std::size_t sinceWriteback_ = 0;   // bytes put out since
    std::vector<ChannelPeak> peaks_;
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> page_;  // bytes of the Ogg page being written
    std::int64_t oggSequence_ = -1;    // the last Ogg page's sequence number
    bool oggEnded_ = false;            // ... and whether it ends the stream
};

}  // namespace zelk::audio
