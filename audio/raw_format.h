// Headerless samples as input: nothing in the file says its rate, channels
// or encoding, so the user does, as sox's -r, -c, -e and -b do for a raw
// file.
#pragma once

#include <sndfile.h>

#include <string>

namespace zelk::audio {

struct RawLayout {
    int rate = 0;          // frames per second
    int channels = 0;
    std::string encoding;  // sox's names: signed-integer, floating-point, u-law, ...
    int bits = 0;          // 0: the encoding's first size (16 for signed-integer, 32 for floating-point)
    std::string endian;    // "little", "big", or "" for this machine's own
};

// True when `name` ends in .raw (any case): headerless samples.
bool hasRawExtension(const std::string& name);

// What libsndfile needs to read headerless samples laid out as `layout`.
// Throws RequestError for a missing rate, channel count or encoding, an
// unknown encoding or one raw samples cannot hold. Each is named by
// `optionPrefix` and its sox name ("--input-" gives --input-rate, ...).
SF_INFO rawInfo(const RawLayout& layout, const std::string& optionPrefix);

}  // namespace zelk::audio
