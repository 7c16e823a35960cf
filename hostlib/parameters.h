// A module's parameters by name: the text of its fixed-size fields, and
// "NAME=VALUE" assignments checked against the row's range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "hostlib/host.h"

namespace zelk::host {

// The text of a fixed-size, NUL-padded field of a descriptor record.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The parameter row's name as text.
std::string parameterName(const DSPParameterDesc& row);

// Row `index`'s name, printable, for messages.
std::string displayName(const Module& module, std::int32_t index);

struct ParameterValue {
    std::int32_t index;
    float value;
};

// "NAME=VALUE" with NAME an index or a name prefix; the value must lie in
// the row's range. Throws ValueError.
ParameterValue parseAssignment(const Module& module, const std::string& text);

// Row `index`'s value checked against its range; `typed`, when given, is
// the value as written by the user, which the error echoes. Throws
// ValueError.
void checkRange(const Module& module, std::int32_t index, float value, const std::string& typed = {});

}  // namespace zelk::host
