/*
 * Builds count phrases for messages by comparing the count with exactly one, so zero and negative
 * counts take the plural: "0 bytes", "-1 bytes".
 */
#include "text/counts.h"

namespace zelk::text {

std::string counted(std::int64_t count, const std::string& noun, const std::string& plural) {
    const std::string many = plural.empty() ? noun + "s" : plural;
    return std::to_string(count) + " " + (count == 1 ? noun : many);
}

const char* isOrAre(std::int64_t count) { return count == 1 ? "is" : "are"; }

const char* wasOrWere(std::int64_t count) { return count == 1 ? "was" : "were"; }

}  // namespace zelk::text
