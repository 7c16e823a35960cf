// Runs a helper program as a child process, without a shell: its input is
// written to its stdin and its stdout and stderr are read back in full.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::analysis {

struct ChildResult {
    int exitStatus = 0;  // the child's exit status, or 128 + signal number
    int signal = 0;      // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// The program named by argv[0] could not be found on PATH.
class ProgramNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long a child may take before it is stopped: generous, for a plot.
constexpr int kChildSeconds = 300;

// Starts argv[0] (looked up on PATH) with the arguments that follow, in a
// process group of its own, feeds it `input` and waits for it. Throws
// ProgramNotFound when the program is not installed, and Error when it
// cannot be started or does not finish within kChildSeconds.
ChildResult runChild(const std::vector<std::string>& argv, const std::string& input);

}  // namespace zelk::analysis
