/*
 * Picks the libsndfile format word (container and subtype) for an output, gives formats the names
 * users see, and builds ID3 tag bytes. Two constant tables drive the choice: one ties extensions
 * to containers, the other ties encoding names and bit depths to subtypes. chooseOutputFormat()
 * settles the container first, from the type asked, the file's extension or the input, then looks
 * for a subtype that libsndfile accepts with that container, channel count and rate. A request
 * that cannot be met is thrown as RequestError. Nothing here keeps state between calls.
 */
#include "audio/audio_format.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "audio/errors.h"
#include "text/counts.h"
#include "text/printable.h"

namespace zelk::audio {
namespace {

// Read both ways: findType() goes from name to row, typeName() from format to the first row that
// fits. Where two names share a format the earlier is the one shown, so AIFF is "aiff" and never
// "aif".
struct TypeRow {
    const char* name;
    int major;
    int subtype;  // 0: chosen from the input or the options
};

// The extension table, in the order messages list it.
constexpr TypeRow kTypes[] = {
    {"wav", SF_FORMAT_WAV, 0},
    {"w64", SF_FORMAT_W64, 0},
    {"rf64", SF_FORMAT_RF64, 0},
    {"flac", SF_FORMAT_FLAC, 0},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
    {"aiff", SF_FORMAT_AIFF, 0},
    {"aif", SF_FORMAT_AIFF, 0},
    {"caf", SF_FORMAT_CAF, 0},
    {"au", SF_FORMAT_AU, 0},
    {"snd", SF_FORMAT_AU, 0},
    {"raw", SF_FORMAT_RAW, 0},
};

// Rows may share a name and differ in bits, and the searches take the first that fits, so moving a
// row changes which encoding is chosen by default.
struct EncodingRow {
    int subtype;
    const char* name;
    int bits;       // as stored; 0 for lossy codecs
    // Zero also serves as the test for a lossy encoding. It differs from `bits` where the stored
    // form is companded or floating: u-law stores 8 bits but keeps 14.
    int precision;  // bits kept; 0 when lossy
};

// In order of preference among the rows of one name.
constexpr EncodingRow kEncodings[] = {
    {SF_FORMAT_PCM_16, "signed-integer", 16, 16},
    {SF_FORMAT_PCM_24, "signed-integer", 24, 24},
    {SF_FORMAT_PCM_32, "signed-integer", 32, 32},
    {SF_FORMAT_PCM_S8, "signed-integer", 8, 8},
    {SF_FORMAT_PCM_U8, "unsigned-integer", 8, 8},
    {SF_FORMAT_FLOAT, "floating-point", 32, 24},
    {SF_FORMAT_DOUBLE, "floating-point", 64, 53},
    {SF_FORMAT_ULAW, "u-law", 8, 14},
    {SF_FORMAT_ALAW, "a-law", 8, 13},
    {SF_FORMAT_ALAC_16, "alac", 16, 16},
    {SF_FORMAT_ALAC_20, "alac", 20, 20},
    {SF_FORMAT_ALAC_24, "alac", 24, 24},
    {SF_FORMAT_ALAC_32, "alac", 32, 32},
    {SF_FORMAT_DWVW_16, "dwvw", 16, 16},
    {SF_FORMAT_DWVW_24, "dwvw", 24, 24},
    {SF_FORMAT_DWVW_12, "dwvw", 12, 12},
    {SF_FORMAT_DPCM_16, "dpcm", 16, 16},
    {SF_FORMAT_DPCM_8, "dpcm", 8, 8},
    {SF_FORMAT_IMA_ADPCM, "ima-adpcm", 4, 0},
    {SF_FORMAT_MS_ADPCM, "ms-adpcm", 4, 0},
    {SF_FORMAT_VOX_ADPCM, "oki-adpcm", 4, 0},
    {SF_FORMAT_NMS_ADPCM_16, "nms-adpcm", 2, 0},
    {SF_FORMAT_NMS_ADPCM_24, "nms-adpcm", 3, 0},
    {SF_FORMAT_NMS_ADPCM_32, "nms-adpcm", 4, 0},
    {SF_FORMAT_G721_32, "g721", 4, 0},
    {SF_FORMAT_G723_24, "g723", 3, 0},
    {SF_FORMAT_G723_40, "g723", 5, 0},
    {SF_FORMAT_GSM610, "gsm-full-rate", 0, 0},
    {SF_FORMAT_VORBIS, "vorbis", 0, 0},
    {SF_FORMAT_OPUS, "opus", 0, 0},
    {SF_FORMAT_MPEG_LAYER_I, "mp1", 0, 0},
    {SF_FORMAT_MPEG_LAYER_II, "mp2", 0, 0},
    {SF_FORMAT_MPEG_LAYER_III, "mp3", 0, 0},
};

// Both columns are lower case, because the text compared has been through lower(). No name on the
// right is itself an alias, so the replacing loops change a name at most once.
struct Alias {
    const char* alias;
    const char* name;
};
constexpr Alias kAliases[] = {
    {"signed", "signed-integer"},  {"unsigned", "unsigned-integer"}, {"float", "floating-point"},
    {"mu-law", "u-law"},           {"ulaw", "u-law"},                {"alaw", "a-law"},
    {"gsm", "gsm-full-rate"},      {"ima", "ima-adpcm"},             {"ms", "ms-adpcm"},
};

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of UTF-8 would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Ignores case and expects no leading dot. The pointer is into the constant table, so it stays
// valid; null means an unknown name.
const TypeRow* findType(const std::string& name) {
    for (const TypeRow& row : kTypes) {
        if (lower(name) == row.name) return &row;
    }
    return nullptr;
}

// Masks off the container and byte order, so a whole format word may be passed. Null for a subtype
// the table lacks, which callers must allow for.
const EncodingRow* findEncoding(int format) {
    for (const EncodingRow& row : kEncodings) {
        if (row.subtype == (format & SF_FORMAT_SUBMASK)) return &row;
    }
    return nullptr;
}

// The answer holds only for this channel count and rate: the same format may be refused with
// others.
bool writable(int format, int channels, int rate) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    return sf_format_check(&info) != 0;
}

std::string libsndfileName(int format, int command) {
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, command, &info, sizeof info) != 0 || info.name == nullptr) return "unknown";
    return info.name;
}

// --encoding and --bits as a subtype that `major` holds.
int requestedSubtype(const FormatRequest& request, int major, int inputFormat, int channels, int rate,
                     const std::string& typeShown) {
    // The caller has made sure that an encoding or a bit depth was given. Candidates are gathered
    // in three passes, from closest to the input to plain table order, and the first one writable
    // wins; a row gathered twice does no harm.
    std::string encoding = lower(request.encoding);
    for (const Alias& a : kAliases) {
        if (encoding == a.alias) encoding = a.name;
    }
    const int bits = request.bits;
    if (!encoding.empty() &&
        std::none_of(std::begin(kEncodings), std::end(kEncodings),
                     [&](const EncodingRow& row) { return encoding == row.name; })) {
        throw RequestError("unknown --encoding '" + request.encoding +
                         "' (signed-integer, unsigned-integer, floating-point, u-law, a-law, "
                         "ima-adpcm, ms-adpcm, gsm-full-rate, vorbis, opus, mp3, ...)");
    }
    const EncodingRow* input = findEncoding(inputFormat);
    std::vector<const EncodingRow*> candidates;
    // The input's own encoding first, when it matches what is asked.
    if (input != nullptr && (encoding.empty() || encoding == input->name) &&
        (bits == 0 || bits == input->bits) && (!encoding.empty() || input->precision > 0)) {
        candidates.push_back(input);
    }
    // Only bits were asked: the input's kind of sample goes ahead of table order. A 64-bit float
    // input with 32 bits asked becomes 32-bit float here, where the table alone would give 32-bit
    // integers.
    if (encoding.empty() && input != nullptr && input->precision > 0) {
        for (const EncodingRow& row : kEncodings) {
            // The std::string makes this compare text; two plain char pointers would compare
            // addresses.
            if (row.name == std::string(input->name) && row.bits == bits) candidates.push_back(&row);
        }
    }
    for (const EncodingRow& row : kEncodings) {
        // A lossy encoding must be asked for by name. Bits of 4 alone find no candidate, since
        // each 4-bit row has precision 0.
        const bool nameFits = encoding.empty() ? row.precision > 0 : encoding == row.name;
        if (nameFits && (bits == 0 || bits == row.bits)) candidates.push_back(&row);
    }
    // Asking 8 bits for a WAV meets signed 8-bit first, which WAV does not take, and so settles on
    // unsigned 8-bit.
    for (const EncodingRow* row : candidates) {
        if (writable(major | row->subtype, channels, rate)) return row->subtype;
    }
    std::string asked = encoding.empty() ? "" : encoding;
    if (bits > 0) asked += (asked.empty() ? "" : " ") + std::to_string(bits) + "-bit";
    throw RequestError(typeShown + " cannot hold " + asked + " samples");
}

}  // namespace

// Unchanged when the length is unknown or the encoding has no fixed bits, as the size cannot then
// be worked out.
int largeWavAsRf64(int format, std::int64_t frames, int channels) {
    const int bits = encodingBits(format);
    if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || frames <= 0 || bits == 0) return format;
    // Room for the header and the tags within the 32-bit sizes.
    constexpr double kLimit = 4294967295.0 - 1048576.0;
    // Bits are rounded up to whole bytes, so 4-bit ADPCM counts as one byte a sample. Stereo
    // 16-bit takes 4 bytes a frame: 1073479679 frames stay WAV, one more makes RF64. The cast
    // comes first so that the product is not formed in integers.
    const double bytes = static_cast<double>(frames) * channels * ((bits + 7) / 8);
    return bytes > kLimit ? SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK) : format;
}

std::string knownTypes() {
    std::string list;
    for (const TypeRow& row : kTypes) list += (list.empty() ? "" : ", ") + std::string(row.name);
    return list;
}

namespace {

// The table's row for the output's type: --type's, else the extension's;
// none when the input's type is kept.
const TypeRow* outputType(const std::string& outputName, const std::string& type) {
    if (!type.empty()) {
        const TypeRow* row = findType(type);
        if (row == nullptr) throw RequestError("unknown --type '" + type + "' (known: " + knownTypes() + ")");
        return row;
    }
    if (outputName == "-") return nullptr;
    const std::string extension = std::filesystem::path(outputName).extension().string();
    // A name such as ".flac" has no extension by the rules of std::filesystem, so it too keeps the
    // input's type.
    if (extension.empty()) return nullptr;
    // Drops the dot. A name ending in a bare dot leaves an empty type, which no row matches, and
    // is refused below.
    const TypeRow* row = findType(extension.substr(1));
    if (row == nullptr) {
        throw RequestError("unknown output type '" + text::printable(extension) + "' of " +
                           text::printable(outputName) + " (known: " + knownTypes() + "; --type chooses one)");
    }
    return row;
}

}  // namespace

// Runs the lookup only for the error it may throw. It needs no input format, so it can be called
// before the input is opened.
void checkOutputType(const std::string& outputName, const std::string& type) { outputType(outputName, type); }

// The input's byte order is masked away and not put back, so the result asks for the container's
// default order.
int chooseOutputFormat(const std::string& outputName, const FormatRequest& request, int inputFormat,
                       int channels, int rate) {
    const int inputMajor = inputFormat & SF_FORMAT_TYPEMASK;
    const int inputSubtype = inputFormat & SF_FORMAT_SUBMASK;
    const TypeRow* row = outputType(outputName, request.type);
    const int major = row != nullptr ? row->major : inputMajor;
    const std::string typeShown = row != nullptr ? row->name : typeName(inputFormat);
    // A lossy container keeps its codec: the table's, or the input's own.
    const bool lossyType = major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG;

    int subtype = 0;
    if (!request.encoding.empty() || request.bits > 0) {
        subtype = requestedSubtype(request, major, inputFormat, channels, rate, typeShown);
    } else if (lossyType) {
        subtype = row != nullptr ? row->subtype : inputSubtype;
    } else {
        const EncodingRow* input = findEncoding(inputFormat);
        // A lossy input is not encoded again with its own codec unless asked: an ima-adpcm WAV
        // written to WAV becomes 16-bit PCM. A subtype missing from the table is tried as it is.
        const bool lossless = input == nullptr || input->precision > 0;
        if (lossless && writable(major | inputSubtype, channels, rate)) {
            subtype = inputSubtype;
        } else {
            // The closest PCM encoding the type takes.
            const int keep = input != nullptr ? input->precision : 0;
            // Float input (precision 24) going to FLAC starts with 24-bit, u-law (14) with 16-bit.
            // The 8-bit encodings come last, as they lose the most.
            const int order[] = {keep > 16 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16,
                                 SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_PCM_32,
                                 SF_FORMAT_FLOAT, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8};
            for (const int candidate : order) {
                if (writable(major | candidate, channels, rate)) {
                    subtype = candidate;
                    break;
                }
            }
        }
    }
    // Zero means that no candidate was writable. For a lossy container this is the first time its
    // codec is checked, as that branch takes it without asking.
    if (subtype == 0 || !writable(major | subtype, channels, rate)) {
        throw RequestError("cannot write " + text::printable(outputName) + " as " + typeShown + " with " +
                         text::counted(channels, "channel") + " at " + std::to_string(rate) +
                         " Hz (this libsndfile does not write it)");
    }
    return major | subtype;
}

std::string typeName(int format) {
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX) return "wav";
    for (const TypeRow& row : kTypes) {
        if (row.major == (format & SF_FORMAT_TYPEMASK) &&
            (row.subtype == 0 || row.subtype == (format & SF_FORMAT_SUBMASK))) {
            return row.name;
        }
    }
    return libsndfileName(format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO);
}

// The fallback passes the subtype alone, because with the container bits left in libsndfile would
// name the container.
std::string encodingName(int format) {
    const EncodingRow* row = findEncoding(format);
    return row != nullptr ? row->name : libsndfileName(format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO);
}

// Zero means either an unknown subtype or a codec without a fixed sample size.
int encodingBits(int format) {
    const EncodingRow* row = findEncoding(format);
    return row != nullptr ? row->bits : 0;
}

// Zero for ADPCM as well, although encodingBits() gives it a size: this is the figure that tells
// lossy from lossless.
int precisionBits(int format) {
    const EncodingRow* row = findEncoding(format);
    return row != nullptr ? row->precision : 0;
}

// Lists the exceptions only, so u-law, ADPCM, GSM and subtypes unknown to the table all count as
// integer.
bool isIntegerFormat(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III:
            return false;
        default:
            return true;
    }
}

namespace {

// Writes seven bits a byte, highest first, with each top bit clear, over four bytes that must
// already exist. The value must be below 2^28. 300 is 2 * 128 + 44, so it becomes 0, 0, 2, 44.
void putSyncsafe(std::vector<unsigned char>& out, std::size_t at, std::size_t value) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>((value >> (7 * (3 - i))) & 0x7f);
}

}  // namespace

std::vector<unsigned char> id3Tag(const std::vector<std::pair<int, std::string>>& tags) {
    std::vector<unsigned char> tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
    // Appends a ten-byte frame header (four of id, four of size, two of flags) and the body. `at`
    // is an index because the inserts may move the vector's storage.
    const auto frame = [&tag](const char* id, const std::string& body) {
        const std::size_t at = tag.size();
        tag.insert(tag.end(), id, id + 4);
        tag.insert(tag.end(), 6, 0);
        putSyncsafe(tag, at + 4, body.size());
        tag.insert(tag.end(), body.begin(), body.end());
    };
    // The leading byte of each text body, which marks the text as UTF-8.
    const std::string utf8(1, '\x03');
    for (const auto& [kind, text] : tags) {
        switch (kind) {
            case SF_STR_TITLE: frame("TIT2", utf8 + text); break;
            case SF_STR_COPYRIGHT: frame("TCOP", utf8 + text); break;
            case SF_STR_SOFTWARE: frame("TSSE", utf8 + text); break;
            case SF_STR_ARTIST: frame("TPE1", utf8 + text); break;
            case SF_STR_DATE: frame("TDRC", utf8 + text); break;
            case SF_STR_ALBUM: frame("TALB", utf8 + text); break;
            case SF_STR_TRACKNUMBER: frame("TRCK", utf8 + text); break;
            case SF_STR_GENRE: frame("TCON", utf8 + text); break;
            // A comment has a language and a description (empty) first.
            case SF_STR_COMMENT: frame("COMM", utf8 + "und" + std::string(1, '\0') + text); break;
            // Goes into a user-defined text frame: a description, a zero byte, then the value. The
            // zero is built by count, since a "\0" literal would add nothing.
            case SF_STR_LICENSE: frame("TXXX", utf8 + "LICENSE" + std::string(1, '\0') + text); break;
            default: break;
        }
    }
    // No frame was added, so the caller gets no bytes at all instead of a bare header.
    if (tag.size() == 10) return {};
    // The size leaves out the header's own ten bytes. A lone title "Hi" has a body of 3 and a
    // frame of 13, so 13 is written in a tag of 23 bytes.
    putSyncsafe(tag, 6, tag.size() - 10);
    return tag;
}

}  // namespace zelk::audio

namespace zelk::audio {

// Unlike requestedSubtype(), takes no account of the input and does not throw. With bits of 0 the
// first writable row of the name is taken, 16-bit for signed-integer in a WAV.
int namedSubtype(const std::string& encoding, int bits, int major, int channels, int rate) {
    std::string name = lower(encoding);
    for (const Alias& a : kAliases) {
        if (name == a.alias) name = a.name;
    }
    bool known = false;
    for (const EncodingRow& row : kEncodings) {
        if (name != row.name) continue;
        known = true;
        if ((bits == 0 || bits == row.bits) && writable(major | row.subtype, channels, rate)) return row.subtype;
    }
    // -1 for a known name that does not fit these bits, container, channels or rate; 0 for an
    // unknown name. No row has subtype 0, so the results cannot be confused.
    return known ? -1 : 0;
}

}  // namespace zelk::audio
