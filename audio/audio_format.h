// Output formats by name: the extension table (also the names --type
// takes) and the encodings --encoding and --bits choose, named as sox
// names them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelk::audio {

struct FormatRequest {
    std::string type;      // --type: a name of the table, or empty
    std::string encoding;  // --encoding, or empty
    int bits = 0;          // --bits, or 0
};

// The libsndfile format to write `outputName` in: --type or the name's
// extension chooses the type (no extension, and "-", keep the input's);
// --encoding and --bits the encoding, otherwise the input's where the type
// holds it and it is not lossy, else a PCM encoding the type takes. Throws
// RequestError for an unknown type or an encoding the type cannot hold.
int chooseOutputFormat(const std::string& outputName, const FormatRequest& request, int inputFormat,
                       int channels, int rate);

// Throws RequestError, as chooseOutputFormat does, when --type or the
// name's extension names no type of the table.
void checkOutputType(const std::string& outputName, const std::string& type);

// WAV holds at most 4 GiB: a WAV output of `frames` frames that would
// pass that is written as RF64 instead. `frames` of 0 or less: unknown.
int largeWavAsRf64(int format, std::int64_t frames, int channels);

// The extension table as text, for messages: "wav, w64, ...".
std::string knownTypes();

// "wav", "flac", ...: the table's name for the format's type (libsndfile's
// own name for types the table lacks).
std::string typeName(int format);
// "signed-integer", "floating-point", "vorbis", ...
std::string encodingName(int format);
// Bits per sample as stored, 0 for lossy encodings.
int encodingBits(int format);
// Bits of precision an encoding keeps, 0 when it is lossy (unknown).
int precisionBits(int format);

// True for formats that store integer samples (and so may clip).
bool isIntegerFormat(int format);

// An ID3v2.4 tag holding `tags` (libsndfile's SF_STR_* numbers) in UTF-8,
// for the start of an MP3 file: libsndfile's own writes them as Latin-1
// (so UTF-8 text comes out twice encoded) and drops the copyright.
std::vector<unsigned char> id3Tag(const std::vector<std::pair<int, std::string>>& tags);

}  // namespace zelk::audio

namespace zelk::audio {

// The libsndfile subtype an encoding name (sox's, or an alias such as
// "signed" or "float") and a size in bits (0: the first the type takes)
// name within `major`, for `channels` at `rate`. 0 when the name is not
// an encoding, -1 when `major` holds no such samples.
int namedSubtype(const std::string& encoding, int bits, int major, int channels, int rate);

}  // namespace zelk::audio
