// Running zelk-host with call_log_shim.cpp preloaded, and reading back the
// calls it recorded: the temporary files made, the flushes, links and
// renames, in order, each with the inode it acted on.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace zelk::test {

// One recorded call: its name, the inode of the file it acted on.
struct Call {
    std::string name;
    unsigned long long inode = 0;
    std::vector<std::string> args;  // the fields after the inode
    bool failed() const {
        return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("failed "); });
    }
};

inline std::vector<Call> readCalls(const std::string& path) {
    std::vector<Call> calls;
    std::istringstream lines(slurp(path));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() < 2) continue;
        Call call{fields[0], std::stoull(fields[1]), {fields.begin() + 2, fields.end()}};
        calls.push_back(std::move(call));
    }
    return calls;
}

inline std::string describe(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& c : calls) {
        text += c.name + " " + std::to_string(c.inode);
        for (const std::string& a : c.args) text += " " + a;
        text += "\n";
    }
    return text;
}

// The shim rides along in the tool's own process. Under AddressSanitizer
// its runtime wants to come first among the loaded libraries, which a
// preloaded library prevents: that check is turned off for the tool's run.
class PreloadedShim {
public:
    PreloadedShim() {
        const char* asan = std::getenv("ASAN_OPTIONS");
        if (asan != nullptr) saved_ = asan;
        const std::string options = saved_ ? *saved_ + ":verify_asan_link_order=0" : "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    ~PreloadedShim() {
        if (saved_) {
            setenv("ASAN_OPTIONS", saved_->c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
    }
    PreloadedShim(const PreloadedShim&) = delete;
    PreloadedShim& operator=(const PreloadedShim&) = delete;

private:
    std::optional<std::string> saved_;
};

struct Recorded {
    ToolRun run;
    std::vector<Call> calls;
};

// Runs the tool with the shim, its log in `logDir`.
inline Recorded runRecorded(ToolInvocation how, const ScratchDir& logDir) {
    const PreloadedShim shim;
    const std::string log = logDir / "calls.log";
    std::filesystem::remove(log);
    how.env.push_back(std::string("LD_PRELOAD=") + ZELK_CALL_LOG_SHIM);
    how.env.push_back("ZELK_CALL_LOG=" + log);
    Recorded recorded;
    recorded.run = runToolWith(how);
    recorded.calls = readCalls(log);
    return recorded;
}

}  // namespace zelk::test
