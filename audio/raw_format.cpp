/*
 * Turns a layout the user typed into the SF_INFO that libsndfile needs for headerless samples.
 * rawInfo() first rejects missing fields, then settles the byte order and the encoding, and lets
 * libsndfile judge the whole combination last, so each error names the narrowest cause.
 */
#include "audio/raw_format.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "audio/audio_format.h"
#include "audio/errors.h"
#include "text/counts.h"

namespace zelk::audio {

// "take.RAW" gives true; a file called just ".raw" gives false, since std::filesystem treats a
// leading dot as part of the stem.
bool hasRawExtension(const std::string& name) {
    std::string extension = std::filesystem::path(name).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".raw";
}

SF_INFO rawInfo(const RawLayout& layout, const std::string& optionPrefix) {
    std::string missing;
    // Gathers every absent field before throwing: with the prefix "--input-", rate 0, 2 channels
    // and no encoding, the message lists "--input-rate, --input-encoding".
    for (const auto& [absent, name] : {std::pair{layout.rate <= 0, "rate"},
                                       std::pair{layout.channels <= 0, "channels"},
                                       std::pair{layout.encoding.empty(), "encoding"}}) {
        if (absent) missing += (missing.empty() ? "" : ", ") + optionPrefix + name;
    }
    if (!missing.empty()) {
        throw RequestError("a raw input has no header to give its layout: it needs " + missing +
                           " (as sox's -r, -c and -e)");
    }
    // Kept when the layout names no byte order.
    int endian = SF_ENDIAN_FILE;
    if (layout.endian == "little") {
        endian = SF_ENDIAN_LITTLE;
    } else if (layout.endian == "big") {
        endian = SF_ENDIAN_BIG;
    } else if (!layout.endian.empty()) {
        throw RequestError("unknown " + optionPrefix + "endian '" + layout.endian + "' (little or big)");
    }
    // The result has three outcomes: positive is a usable subtype, 0 an encoding name not known,
    // negative a known one that raw samples cannot hold at this size.
    const int subtype = namedSubtype(layout.encoding, layout.bits, SF_FORMAT_RAW, layout.channels, layout.rate);
    if (subtype == 0) {
        throw RequestError("unknown " + optionPrefix + "encoding '" + layout.encoding +
                           "' (signed-integer, unsigned-integer, floating-point, u-law, a-law, ...)");
    }
    if (subtype < 0) {
        throw RequestError("raw samples cannot be " + layout.encoding +
                           (layout.bits > 0 ? " of " + std::to_string(layout.bits) + " bits" : std::string()));
    }
    SF_INFO info{};
    // Container, subtype and byte order occupy separate bits of the format, so they combine with
    // an or.
    info.format = SF_FORMAT_RAW | subtype | endian;
    info.channels = layout.channels;
    info.samplerate = layout.rate;
    // Catches what the single checks cannot, such as a channel count libsndfile does not accept.
    if (sf_format_check(&info) == 0) {
        throw RequestError("raw samples cannot be read as " + layout.encoding + " with " +
                           text::counted(layout.channels, "channel") + " at " + std::to_string(layout.rate) + " Hz");
    }
    return info;
}

}  // namespace zelk::audio
