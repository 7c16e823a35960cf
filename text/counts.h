// Counts in messages, as people write them: "1 frame", "2 frames".
// Standard library only, as the rest of text/.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::text {

// `count` and the noun, plural unless the count is one: counted(1, "byte")
// is "1 byte", counted(3, "byte") "3 bytes". `plural` is for nouns that do
// not take an "s".
std::string counted(std::int64_t count, const std::string& noun, const std::string& plural = "");

// The verb that goes with `count` of a thing: "is" for one, else "are".
const char* isOrAre(std::int64_t count);

// "was" for one, else "were".
const char* wasOrWere(std::int64_t count);

}  // namespace zelk::text
