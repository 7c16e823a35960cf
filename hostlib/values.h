// Numbers as people type them for a host: parameter values, durations,
// masks and sizes, parsed strictly (the whole text, nothing around it),
// and floats formatted back the way they read.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelk::host {

// A value someone asked for that cannot be used: a malformed number, one
// out of range, an unknown parameter name. Callers that take values from a
// command line report it as a usage mistake.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole of `text` as a float; "12abc", "" and " 1" are refused.
float parseFloat(const std::string& text, const std::string& what);
double parseDouble(const std::string& text, const std::string& what);

// What a duration may be: never negative, 0 itself only when `zero` is
// set, and at most `most` seconds (infinity: any finite value).
struct DurationBounds {
    bool zero;
    double most;
};

// The whole of `text` as a number of seconds within `bounds`; anything else
// is a ValueError naming `what`: a malformed number, one that is not
// finite, below the least allowed or above the most.
double parseDuration(const std::string& text, const std::string& what, DurationBounds bounds);

// A decimal or 0x-prefixed hexadecimal unsigned value of at most `max`.
std::uint64_t parseUnsigned(const std::string& text, const std::string& what, std::uint64_t max);

// A size in bytes: a whole number with an optional K, M, G or T suffix
// (powers of 1024, "512M", "1G"), from `least` to `most` bytes.
std::uint64_t parseSize(const std::string& text, const std::string& what, std::uint64_t least,
                        std::uint64_t most);

// Formats a float for people: shortest form that reads back the same.
std::string formatFloat(float value);

}  // namespace zelk::host
