/*
 * Walks byte strings as UTF-8 to check them, repair them or escape them for a terminal. The three
 * loops handle ASCII themselves and pass a byte of 0x80 or more to one shared decoder, which gives
 * a sequence length or 0, so they agree on what is well formed. After a 0, repairing and escaping
 * step on by a single byte, so good text right behind a bad byte survives.
 */
#include "text/printable.h"

#include <cstdio>

namespace zelk::text {

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (a lead byte of
// 0x80 or more), or 0.
std::size_t sequenceAt(const std::string& text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // 0xc0 and 0xc1 could only begin overlong forms, and 0xf5 upwards would pass U+10FFFF; these
    // and stray continuation bytes get 0.
    const std::size_t length = byte >= 0xf0 && byte <= 0xf4   ? 4
                               : byte >= 0xe0 && byte < 0xf0  ? 3
                               : byte >= 0xc2 && byte <= 0xdf ? 2
                                                              : 0;
    // Tested before the loop, so a sequence cut off by the end of the text is not read past it.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
        valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    // 0xe0 and 0xf0 must not begin overlong forms, 0xed surrogates, or 0xf4 values above U+10FFFF:
    // ed a0 80 (U+D800) gives 0.
    if (valid && byte == 0xe0 && static_cast<unsigned char>(text[i + 1]) < 0xa0) valid = false;
    if (valid && byte == 0xed && static_cast<unsigned char>(text[i + 1]) >= 0xa0) valid = false;
    if (valid && byte == 0xf0 && static_cast<unsigned char>(text[i + 1]) < 0x90) valid = false;
    if (valid && byte == 0xf4 && static_cast<unsigned char>(text[i + 1]) >= 0x90) valid = false;
    return valid ? length : 0;
}

}  // namespace

bool isUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = sequenceAt(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string asUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : sequenceAt(text, i);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string printable(const std::string& text) {
    std::string out;
    const auto escape = [&out](unsigned char byte) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Doubled so that a literal \x1b in the text cannot be taken for an escaped control byte.
        if (byte == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // A UTF-8 sequence passes when it is well formed and not a C1
        // control (U+0080 to U+009F); anything else is escaped byte by byte.
        const std::size_t length = sequenceAt(text, i);
        // For c2 85 only the lead is escaped here; 85 then fails as a lead itself, giving
        // \xc2\x85.
        const bool valid = length > 0 && !(byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0);
        if (!valid) {
            escape(byte);
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace zelk::text
