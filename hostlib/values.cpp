/*
 * Turns typed text into floats, doubles, durations, unsigned integers and byte sizes, and floats
 * back into text. Each parser runs std::from_chars, which skips no leading space, and requires it
 * to stop exactly at the end of the text. Malformed text is refused before the range is judged;
 * both cases throw ValueError quoting the text and the caller's `what`.
 */
#include "hostlib/values.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace zelk::host {

template <typename T>
T parseReal(const std::string& text, const std::string& what) {
    T value{};
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a leading minus but no plus, so "+3" is read from the 3 on.
    if (!text.empty() && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    // A range error still sets `end` past the whole number, so for a float "1e99x" is malformed
    // while "1e99" goes on to the range message.
    if (text.empty() || end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        throw ValueError("malformed number '" + text + "' for " + what);
    }
    if (ec == std::errc::result_out_of_range) {
        // Too large in magnitude, or so small that it is not even a
        // subnormal: which one decides the words.
        long double wide = 0;
        const auto widened = std::from_chars(first, last, wide);
        // For a float, 1e39 widens to a value above 1 and reads "beyond"; 1e-50 reads "below".
        const bool large = widened.ec == std::errc() ? std::fabs(wide) > 1 : true;
        throw ValueError(text + " for " + what + " is " + (large ? "beyond" : "below") +
                         " the range of a " + std::to_string(8 * sizeof(T)) + "-bit float");
    }
    return value;
}

// "inf" and "nan" are numbers to from_chars and are returned as such.
float parseFloat(const std::string& text, const std::string& what) {
    return parseReal<float>(text, what);
}

double parseDouble(const std::string& text, const std::string& what) {
    return parseReal<double>(text, what);
}

double parseDuration(const std::string& text, const std::string& what, DurationBounds bounds) {
    const double value = parseReal<double>(text, what);
    // Infinities and NaN stop here, so an infinite `most` admits every finite value below.
    if (!std::isfinite(value) || value < 0.0 || (!bounds.zero && !(value > 0.0))) {
        throw ValueError(what + " " + text + " must be a finite number of seconds" +
                         (bounds.zero ? ", not negative" : " above 0"));
    }
    if (value > bounds.most) {
        char most[32];
        std::snprintf(most, sizeof most, "%g", bounds.most);
        throw ValueError(what + " " + text + " is too long (at most " + most + " seconds)");
    }
    return value;
}

std::uint64_t parseUnsigned(const std::string& text, const std::string& what, std::uint64_t max) {
    int base = 10;
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars knows no 0x prefix, even in base 16. "0x10" gives 16; a bare "0x" stays decimal,
    // stops at the x and is malformed.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        first += 2;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, base);
    if (text.empty() || ec == std::errc::invalid_argument || end != last) {
        throw ValueError("malformed number '" + text + "' for " + what);
    }
    // On overflow from_chars leaves `value` at 0, which would pass the comparison, so `ec` is
    // tested too.
    if (ec == std::errc::result_out_of_range || value > max) {
        throw ValueError(what + " " + text + " is out of range (at most " + std::to_string(max) + ")");
    }
    return value;
}

std::uint64_t parseSize(const std::string& text, const std::string& what, std::uint64_t least,
                        std::uint64_t most) {
    std::string digits = text;
    unsigned shift = 0;
    if (!digits.empty()) {
        const char* suffixes = "KMGT";
        // strchr also matches the terminating NUL, hence the second test for text ending in a NUL
        // byte.
        if (const char* at = std::strchr(suffixes, std::toupper(static_cast<unsigned char>(digits.back())));
            at != nullptr && *at != '\0') {
            shift = 10 * static_cast<unsigned>(at - suffixes + 1);
            digits.pop_back();
        }
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        throw ValueError("malformed size '" + text + "' for " + what + " (bytes, or a number with K, M, G or T)");
    }
    // Shifting `most` down avoids losing high bits of `value`: with `most` at 1G, "2G" compares 2
    // with 1.
    const bool overflow = ec == std::errc::result_out_of_range || (shift != 0 && value > (most >> shift));
    const std::uint64_t bytes = overflow ? most + 1 : value << shift;
    if (bytes < least || bytes > most) {
        throw ValueError(what + " " + text + " is out of range (" + std::to_string(least >> 20) + "M to " +
                         std::to_string(most >> 30) + "G)");
    }
    return bytes;
}

std::string formatFloat(float value) {
    char buffer[64];
    // to_chars writes no NUL; `end` gives the length.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace zelk::host
