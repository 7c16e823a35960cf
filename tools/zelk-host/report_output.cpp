#include "report_output.h"

#include <cerrno>
#include <cstring>

#include "options.h"

namespace zelk::tool {

void requireReportWritten(std::FILE* text, const std::string& keeping) {
    // Standard error has nowhere to say that it failed.
    if (text != stdout) return;
    errno = 0;
    const bool flushed = std::fflush(text) == 0;
    const int error = errno;
    if (flushed && std::ferror(text) == 0) return;
    throw ToolError("cannot write standard output: " +
                    std::string(error != 0 ? std::strerror(error) : "a write failed") +
                    (keeping.empty() ? "" : "; " + keeping));
}

}  // namespace zelk::tool
