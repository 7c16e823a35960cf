/*
 * Guards a command's report: one function makes sure it was written, the other refuses an output
 * that would replace it.
 */
#include "report_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "options.h"

namespace zelk::tool {

void requireReportWritten(std::FILE* text, const std::string& keeping) {
    // Standard error has nowhere to say that it failed.
    if (text == stderr) return;
    // Cleared so that an error from an earlier write, known only through ferror, is not given an
    // unrelated reason.
    errno = 0;
    const bool flushed = std::fflush(text) == 0;
    const int error = errno;
    if (flushed && std::ferror(text) == 0) return;
    throw ToolError("cannot write standard output: " +
                    std::string(error != 0 ? std::strerror(error) : "a write failed") +
                    (keeping.empty() ? "" : "; " + keeping));
}

void refuseReportIntoOutput(const std::string& output, const std::string& otherwise, int stdoutFd) {
    struct stat out {};
    struct stat file {};
    // Device and inode together identify a file, whatever name or link leads to it; a pipe or
    // terminal, or an output that does not exist yet, passes.
    if (output == "-" || fstat(stdoutFd, &out) != 0 || !S_ISREG(out.st_mode) ||
        stat(output.c_str(), &file) != 0 || file.st_dev != out.st_dev || file.st_ino != out.st_ino) {
        return;
    }
    throw UsageError("standard output is " + output + " itself: the report would be lost when the output "
                     "replaces it (" + otherwise + ")");
}

}  // namespace zelk::tool
