// Runs the zelk-host tool as a user would and captures what it says.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::test {

// Joins the tool's path and its arguments into one shell command, runs it to its end, and hands
// back exit status and output, which pass through two files in the caller's TempDir.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::string quoted(const std::string& arg) {
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // \' and reopens it: it's becomes 'it'\''s'.
    for (const char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A fresh folder for one test, removed with it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "zelk-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

inline ToolRun runTool(const std::vector<std::string>& args, const TempDir& dir) {
    std::string command = quoted(ZELK_HOST_TOOL);
    for (const std::string& a : args) command += " " + quoted(a);
    const auto out = dir.path / ".stdout";
    const auto err = dir.path / ".stderr";
    command += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
    ToolRun run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readText(out);
    run.err = readText(err);
    // Both captures go once read, so a test listing the folder afterwards does not find them.
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

}  // namespace zelk::test
