// The report a command prints about the files it wrote goes out before
// those files are put in place: a report that cannot be written (a full
// disk, a closed pipe) then stops the command with the old files as they
// were, so that the exit status tells the truth about them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace zelk::tool {

// Flushes the report written to `text`. When it is standard output and
// anything written to it was lost, throws ToolError naming the reason and
// `keeping` (what stays as it was, e.g. "out.wav is left as it was").
void requireReportWritten(std::FILE* text, const std::string& keeping);

// Refuses an output file that is standard output itself (`> out.wav` in a
// shell beside the output out.wav), when a report is to go there: the
// report would vanish with the file it is written into when the output
// replaces it. `otherwise` says what to do instead. Throws UsageError.
void refuseReportIntoOutput(const std::string& output, const std::string& otherwise,
                            int stdoutFd = STDOUT_FILENO);

}  // namespace zelk::tool
