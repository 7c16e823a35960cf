// Text for people. The libraries and the tool print names that come from
// modules and from the file system (parameter names, labels, file names);
// this is the one place that makes such text safe for a terminal (counts
// with their nouns are in counts.h). It uses
// nothing but the standard library, so every library may use it.
#pragma once

#include <string>

namespace zelk::text {

// Text made safe for a terminal: control characters (C0, DEL and C1) and
// bytes that are not UTF-8 become \xNN escapes, and a backslash becomes
// "\\". JSON output keeps the text exact instead.
std::string printable(const std::string& text);

// True when `text` is well-formed UTF-8 (C1 controls included).
bool isUtf8(const std::string& text);

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, for fields a format defines as UTF-8 (Vorbis comments).
std::string asUtf8(const std::string& text);

}  // namespace zelk::text
