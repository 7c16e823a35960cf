// The audio library: audio files in and out through libsndfile (reading,
// FLAC from a pipe through libFLAC, the format table, tags), output files that appear only when complete
// (safe output targets, several outputs all or none), what a signal must
// still clean up, and per-channel statistics of the samples. It uses
// nothing of the project's but the text escaping (text/); the tool and the
// Python package are built on it. Its failures are of two kinds, below.
#pragma once

#include <stdexcept>

namespace zelk::audio {

// A file that cannot be read or written: the file system's or the
// decoder's reason, with the file's name.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something asked of the library that it cannot do: an unknown format, an
// encoding a type cannot hold, two names of one output. A command line
// reports it as a usage mistake.
class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace zelk::audio
