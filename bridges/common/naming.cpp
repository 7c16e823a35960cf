/*
 * Derives everything a host sees of a module from its file stem, its descriptor and a layout.
 * identityFrom() turns the stem into an identifier, on which ladspaLabel() and lv2Uri() build, and
 * ladspaUniqueId() hashes the label into a number. derivePorts() cleans the descriptor's text with
 * displayText() and symbolFrom() and lists the ports, whose ranges controlValue() later applies to
 * the host's values. The results depend on nothing but the arguments and the constant layout
 * table, so separate callers get the same names.
 */
#include "bridges/common/naming.h"

#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

namespace zelk::bridge {
namespace {

// Interleaved orders follow WAV files (front left, front right, centre,
// LFE, back left, back right, side left, side right).
constexpr Channel kMono[] = {{"mono", "Mono", "center"}};
constexpr Channel kStereo[] = {{"left", "Left", "left"}, {"right", "Right", "right"}};
// An entry's position is both the channel's slot in an interleaved frame and its audio port
// offset, and its key becomes part of port symbols such as "in_lfe". Reordering or renaming
// entries changes the ports that hosts see.
constexpr Channel kSurround51[] = {
    {"left", "Left", "left"},           {"right", "Right", "right"},
    {"center", "Center", "center"},     {"lfe", "LFE", "lowFrequencyEffects"},
    {"rear_left", "Rear Left", "rearLeft"}, {"rear_right", "Rear Right", "rearRight"}};
constexpr Channel kSurround71[] = {
    {"left", "Left", "left"},               {"right", "Right", "right"},
    {"center", "Center", "center"},         {"lfe", "LFE", "lowFrequencyEffects"},
    {"rear_left", "Rear Left", "rearLeft"}, {"rear_right", "Rear Right", "rearRight"},
    {"side_left", "Side Left", "sideLeft"}, {"side_right", "Side Right", "sideRight"}};

// Returns the symbol itself if it is free, else the first free numbered form, and marks the result
// as taken. The names "gain", "gain" and "gain_2", in that order, give "gain", "gain_2" and
// "gain_2_2".
std::string uniqueSymbol(std::string symbol, std::set<std::string>& taken) {
    if (taken.insert(symbol).second) return symbol;
    for (int n = 2;; ++n) {
        std::string candidate = symbol + "_" + std::to_string(n);
        if (taken.insert(candidate).second) return candidate;
    }
}

}  // namespace

const std::vector<Layout>& layouts() {
    // Each count must equal the length of its channel array, since the array is kept as a bare
    // pointer. The vector is built once and never changed, so pointers to its elements, as
    // layoutByKey() returns them, stay valid while the program runs.
    static const std::vector<Layout> all = {
        {"mono", "Mono", "MonoGroup", 1, kMono},
        {"stereo", "Stereo", "StereoGroup", 2, kStereo},
        {"5_1", "5.1", "FivePointOneGroup", 6, kSurround51},
        {"7_1", "7.1", "SevenPointOneGroup", 8, kSurround71},
    };
    return all;
}

const Layout* layoutByKey(std::string_view key) {
    for (const Layout& layout : layouts()) {
        if (key == layout.key) return &layout;
    }
    return nullptr;
}

std::string moduleStem(std::string_view fileName) {
    // The name must be longer than the extension, so a file called just ".so" keeps its whole name
    // instead of getting an empty stem.
    if (fileName.size() > 3) {
        const std::string_view tail = fileName.substr(fileName.size() - 3);
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (tail[0] == '.' && lower(tail[1]) == 's' && lower(tail[2]) == 'o') {
            return std::string(fileName.substr(0, fileName.size() - 3));
        }
    }
    return std::string(fileName);
}

// Whether `symbol` ends as a hashed identity does: "_" and eight
// lower-case hex digits.
bool looksHashed(const std::string& symbol) {
    // The length test comes first, as the index of the "_" would otherwise wrap below zero.
    // Upper-case digits do not count, since identityFrom() writes only lower-case ones.
    if (symbol.size() < 9 || symbol[symbol.size() - 9] != '_') return false;
    for (std::size_t i = symbol.size() - 8; i < symbol.size(); ++i) {
        const char c = symbol[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string identityFrom(std::string_view stem) {
    const std::string symbol = symbolFrom(stem);
    // A stem kept as it is never looks like a hashed one, so no stem's
    // identity can be another's.
    if (symbol == stem && !looksHashed(symbol)) return symbol;
    // The hash runs over the stem's own bytes, not over the symbol, so "a-b" and "a b", which
    // share the symbol "a_b", still get different endings. The multiplication is meant to wrap at
    // 32 bits.
    std::uint32_t hash = 2166136261u;
    for (const char c : stem) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    static const char* hex = "0123456789abcdef";
    std::string out = symbol + "_";
    // Goes from the top four bits down and keeps leading zeros, so there are always the eight
    // digits looksHashed() tests for.
    for (int shift = 28; shift >= 0; shift -= 4) out += hex[(hash >> shift) & 15u];
    return out;
}

// "/p/gain_lv2.so" with the suffix "_lv2" is cut to "gain_lv2.so", "gain_lv2" and then "gain".
// Only the last extension goes, so "a.b_lv2.so" gives "a.b".
std::string moduleStemFromBridge(const std::string& bridgePath, std::string_view suffix) {
    const std::size_t slash = bridgePath.find_last_of('/');
    std::string name = slash == std::string::npos ? bridgePath : bridgePath.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    // A name that is no longer than the suffix is refused before the subtraction could wrap, so
    // the suffix alone gives no stem either.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(),
                                                     suffix.data(), suffix.size()) != 0) {
        return {};
    }
    name.resize(name.size() - suffix.size());
    return name;
}

std::string symbolFrom(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!keep) {
            gap = true;
            continue;
        }
        // The "_" for a gap is written only once another kept character follows, which leaves none
        // at either end: "Cut-off (Hz)" becomes "cut_off_hz".
        if (gap && !out.empty()) out += '_';
        gap = false;
        out += static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
    }
    if (out.empty()) return "x";
    // "3 Band" becomes "_3_band". Applying the function again gives the same text, so
    // identityFrom() can keep such a stem as it is.
    if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8Length(std::string_view text) {
    // Reads the first byte unchecked, so the text must not be empty.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) return 1;
    // The lead bytes C0 and C1 could only begin overlong forms and those above F4 only codes past
    // U+10FFFF, so they end in the last branch, as stray continuation bytes do.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, which needs no three bytes,
    // ED A0 80 to the surrogate D800, and F4 90 80 80 to 110000, above the last code point.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) return 0;
    return length;
}

}  // namespace

std::string displayText(std::string_view text) {
    std::string out;
    // Adds nothing at the start or after another space, which is how runs are folded and leading
    // spaces dropped.
    auto space = [&] {
        if (!out.empty() && out.back() != ' ') out += ' ';
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8Length(text.substr(i));
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if (n == 0) {
            // Only one byte is skipped, so decoding can resume at the next valid character; a
            // sequence cut short to E2 82 gives two replacement characters.
            out += "\xEF\xBF\xBD";
            i += 1;
        } else if (u < 0x20 || u == 0x7F || u == ' ') {
            space();
            i += 1;
        } else if (n == 2 && u == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // These are U+0080 to U+009F, encoded as C2 80 to C2 9F; n == 2 has already shown that
            // the second byte exists.
            space();  // C1 control
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Reading stops at the first null byte or at capacity, so a completely filled field is taken
// whole.
std::string fieldText(const char* field, std::size_t capacity) {
    return std::string(field, strnlen(field, capacity));
}

// For the stem "gain" in stereo this is "gain_stereo", and lv2Uri() gives "urn:zelk:gain:stereo".
std::string ladspaLabel(const std::string& stem, const Layout& layout) {
    return identityFrom(stem) + "_" + layout.key;
}

std::uint32_t ladspaUniqueId(const std::string& label) {
    // 64-bit FNV-1a, whose low bits depend only on the low bits before, so
    // every bit is mixed into the ones kept: two labels that share an ID
    // say nothing of the same stems' other layouts.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : label) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    // Multiplication carries only upwards, so the shifts bring the high half down into the bits
    // that are kept. Changing a constant here would renumber the plugins.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ull;
    hash ^= hash >> 33;
    return 0x400000u | static_cast<std::uint32_t>(hash & 0x3FFFFFu);
}

std::string lv2Uri(const std::string& stem, const Layout& layout) {
    return "urn:zelk:" + identityFrom(stem) + ":" + layout.key;
}

std::string pluginName(const DSPDescriptionEx& descriptor, const Layout& layout) {
    std::string name = displayText(fieldText(descriptor.name, sizeof descriptor.name));
    // Also reached when the field held only spaces or control characters, which displayText()
    // removes.
    if (name.empty()) name = "ZELK module";
    return name + " (" + layout.title + ")";
}

Ports derivePorts(const DSPDescriptionEx& descriptor, const Layout& layout) {
    Ports ports;
    ports.channels = layout.channels;
    // Symbols are claimed in the order audio, latency, parameters, so the fixed ports keep their
    // plain names and a parameter gives way: a mono plugin's parameter "In" becomes "in_2", and
    // one called "Latency" becomes "latency_2".
    std::set<std::string> taken;
    for (int c = 0; c < layout.channels; ++c) {
        const Channel& ch = layout.channel[c];
        const bool mono = layout.channels == 1;
        ports.inputSymbols.push_back(uniqueSymbol(mono ? "in" : std::string("in_") + ch.key, taken));
        ports.inputNames.push_back(mono ? "Input" : std::string("Input ") + ch.name);
    }
    for (int c = 0; c < layout.channels; ++c) {
        const Channel& ch = layout.channel[c];
        const bool mono = layout.channels == 1;
        ports.outputSymbols.push_back(uniqueSymbol(mono ? "out" : std::string("out_") + ch.key, taken));
        ports.outputNames.push_back(mono ? "Output" : std::string("Output ") + ch.name);
    }
    taken.insert("latency");
    for (std::int32_t i = 0; i < descriptor.parameterCount; ++i) {
        const DSPParameterDesc& row = descriptor.parameters[i];
        Control control;
        control.index = i;
        const std::string rowName = fieldText(row.name, sizeof row.name);
        control.name = displayText(rowName);
        if (control.name.empty()) control.name = "Parameter " + std::to_string(i);
        control.symbol = uniqueSymbol(symbolFrom(control.name), taken);
        control.label = displayText(fieldText(row.label, sizeof row.label));
        control.comment = row.description != nullptr ? displayText(row.description) : "";
        control.minimum = row.minValue;
        control.maximum = row.maxValue;
        control.defaultValue = row.defaultValue;
        // Equal bounds are accepted. controlValue() relies on minimum <= maximum, and a bad row
        // throws instead of being skipped, so a control's place in the list stays equal to its
        // parameter index.
        if (!std::isfinite(row.minValue) || !std::isfinite(row.maxValue) ||
            !std::isfinite(row.defaultValue) || !(row.minValue <= row.defaultValue) ||
            !(row.defaultValue <= row.maxValue)) {
            throw std::invalid_argument("parameter " + std::to_string(i) + " ('" + control.name +
                                        "') needs finite bounds with min <= default <= max");
        }
        // Going through symbolFrom() ignores case and punctuation, so "Hz" and "(HZ)" both match.
        // A range that starts at 0 stays linear, as a logarithmic scale cannot reach 0.
        control.hertz = symbolFrom(control.label) == "hz";
        control.logarithmic = control.hertz && row.minValue > 0.0f;
        ports.controls.push_back(std::move(control));
    }
    ports.latencySymbol = "latency";
    return ports;
}

// value is left untouched for NaN. With a range of 0 to 1, 1.5 gives 1 and minus infinity gives 0.
bool controlValue(const Control& control, float portValue, float& value) {
    if (std::isnan(portValue)) return false;
    value = portValue < control.minimum   ? control.minimum
            : portValue > control.maximum ? control.maximum
                                          : portValue;
    return true;
}

}  // namespace zelk::bridge
