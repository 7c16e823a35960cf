// Where standard output goes while process and response write their files
// (a file, a pipe, a pipe its reader has closed, /dev/full, a terminal),
// and terminals named as data outputs: the exit status tells the truth
// about the output file, which is replaced only when the report was
// delivered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tool/tool_harness.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// OutputItself: the output file, as `> out.wav` beside the output out.wav.
enum class Stdout { File, Pipe, ClosedPipe, Full, Terminal, OutputItself };

struct Outcome {
    int status = -1;
    std::string out;  // what reached standard output (on a terminal: both streams)
    std::string err;
};

[[noreturn]] void execTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZELK_HOST_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
}

// Runs the tool with standard output on `where`; `{pty}` in `args` is the
// terminal's own path.
Outcome runWith(Stdout where, std::vector<std::string> args, const ScratchDir& dir) {
    Outcome outcome;
    if (where == Stdout::Terminal) {
        int master = -1;
        int slave = -1;
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        for (std::string& a : args) {
            if (a == "{pty}") a = name;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(master);
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            execTool(args);
        }
        close(slave);
        char buffer[4096];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
            if (n > 0) outcome.out.append(buffer, static_cast<std::size_t>(n));
        }
        close(master);
        outcome.status = waitStatus(pid);
        return outcome;
    }
    int err[2];
    int out[2] = {-1, -1};
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int target = -1;
    const std::string file = dir / "stdout.txt";
    switch (where) {
        case Stdout::File:
            target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            break;
        case Stdout::Full:
            target = open("/dev/full", O_WRONLY | O_CLOEXEC);
            break;
        case Stdout::OutputItself:
            target = open((dir / "old.wav").c_str(), O_WRONLY | O_CLOEXEC);
            break;
        case Stdout::Pipe:
        case Stdout::ClosedPipe:
            if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            target = out[1];
            if (where == Stdout::ClosedPipe) {
                close(out[0]);
                out[0] = -1;
            }
            break;
        case Stdout::Terminal:
            break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // SIGPIPE as a shell leaves it: the default.
        signal(SIGPIPE, SIG_DFL);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(target, 1);
        dup2(err[1], 2);
        execTool(args);
    }
    close(err[1]);
    close(target);
    std::thread errors([&] { outcome.err = drain(err[0]); });
    if (out[0] >= 0) outcome.out = drain(out[0]);
    errors.join();
    outcome.status = waitStatus(pid);
    if (where == Stdout::File) outcome.out = slurp(file);
    return outcome;
}

bool replacedByAudio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return false;
    sf_close(file);
    return info.frames == 300;
}

struct TargetCase {
    const char* what;
    Stdout where;
    std::vector<std::string> extra;  // after "process in.wav"; {out} is the old output file
    int status;
    const char* message;  // in stderr (or on the terminal); "" for none
    bool replaced;        // the old output replaced, else left as it was
    const char* report = "";  // what standard output must hold
};

TEST(ToolStdoutTargets, TheOutputFileIsReplacedOnlyWhenTheReportIsDelivered) {
    const std::string full = "cannot write standard output: No space left on device; ";
    const TargetCase cases[] = {
        {"report into a file", Stdout::File, {"{out}"}, 0, "", true, "Processed "},
        {"report into a pipe", Stdout::Pipe, {"{out}"}, 0, "", true, "Processed "},
        {"JSON into a pipe", Stdout::Pipe, {"{out}", "--json"}, 0, "", true, "{\n  \"input\""},
        {"report into /dev/full", Stdout::Full, {"{out}"}, 1, "is left as it was", false},
        {"JSON into /dev/full", Stdout::Full, {"{out}", "--json"}, 1, "is left as it was", false},
        {"a new file, report into /dev/full", Stdout::Full, {"{new}"}, 1, "was not made", false},
        {"--quiet into /dev/full: nothing to lose", Stdout::Full, {"{out}", "--quiet"}, 0, "", true},
        {"report into a pipe its reader closed", Stdout::ClosedPipe, {"{out}"}, 141, "", false},
        {"report onto a terminal", Stdout::Terminal, {"{out}"}, 0, "Processed ", true},
        {"/dev/tty as the output", Stdout::Terminal, {"/dev/tty"}, 1, "cannot write /dev/tty: it is a terminal", false},
        {"the terminal's own path as the output", Stdout::Terminal, {"{pty}"}, 1, ": it is a terminal", false},
        {"- on a terminal", Stdout::Terminal, {"-"}, 1, "cannot write standard output: it is a terminal", false},
        {"the output file itself", Stdout::OutputItself, {"{out}"}, 2,
         "/old.wav itself: the report would be lost when the output replaces it", false},
        {"the output file itself, with no report", Stdout::OutputItself, {"{out}", "--quiet"}, 0, "", true},
        {"/dev/full as the output", Stdout::Pipe, {"/dev/full"}, 1, "cannot write /dev/full: No space left on device",
         false},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string in = dir / "in.wav";
        const std::string old = dir / "old.wav";
        writeAudio(in, noise(48000, 2, 300));
        std::ofstream(old) << "old";
        std::vector<std::string> args{"process", in};
        for (const std::string& a : c.extra) args.push_back(a == "{out}" ? old : a == "{new}" ? dir / "new.wav" : a);
        const Outcome run = runWith(c.where, args, dir);
        EXPECT_EQ(run.status, c.status) << run.err << run.out;
        const std::string& said = c.where == Stdout::Terminal ? run.out : run.err;
        if (*c.message != '\0') {
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
            if (c.status != 0) {
                EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            }
        }
        if (c.where == Stdout::Full && c.status == 1) {
            EXPECT_NE(run.err.find(full), std::string::npos) << run.err;
        }
        EXPECT_TRUE(run.out.starts_with(c.report)) << run.out.substr(0, 200);
        // A run that fails never reports what it did not do.
        if (c.status != 0) {
            EXPECT_EQ((run.out + run.err).find("Processed "), std::string::npos) << run.out << run.err;
        }
        EXPECT_EQ(replacedByAudio(old), c.replaced);
        if (!c.replaced) {
            EXPECT_EQ(slurp(old), "old");
        }
        // Nothing else is left: no new file, no hidden temporary.
        std::vector<std::string> names = dir.entries();
        std::erase(names, "stdout.txt");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"in.wav", "old.wav"}));
    }
}

// response's files likewise: all kept as they were when the report, or a
// stream among the outputs, cannot be written.
TEST(ToolStdoutTargets, ResponseFilesStayAsTheyWereWhenStandardOutputFails) {
    ScratchDir dir;
    const std::string csv = dir / "r.csv";
    const std::string svg = dir / "r.svg";
    std::ofstream(csv) << "old csv";
    std::ofstream(svg) << "old svg";
    const Outcome summary = runWith(Stdout::Full, {"response", "--csv", csv}, dir);
    EXPECT_EQ(summary.status, 1) << summary.err;
    EXPECT_NE(summary.err.find("cannot write standard output: No space left on device; no output file was written"),
              std::string::npos) << summary.err;
    EXPECT_EQ(slurp(csv), "old csv");
    const Outcome json = runWith(Stdout::Full, {"response", "--csv", csv, "--json"}, dir);
    EXPECT_EQ(json.status, 1) << json.err;
    EXPECT_EQ(slurp(csv), "old csv");
    // The CSV on standard output comes after the picture is in place: the
    // picture is put back when it fails.
    const Outcome stream = runWith(Stdout::Full, {"response", "--csv", "-", "--svg", svg}, dir);
    if (stream.err.find("gnuplot is not installed") != std::string::npos) {
        std::printf("skipped (gnuplot is not installed): a picture beside a stream\n");
    } else {
        EXPECT_EQ(stream.status, 1) << stream.err;
        EXPECT_NE(stream.err.find("cannot write standard output: No space left on device"), std::string::npos)
            << stream.err;
        EXPECT_EQ(slurp(svg), "old svg");
        EXPECT_EQ(stream.err.find("Wrote"), std::string::npos) << stream.err;
    }
    // A stream that fails is never reported as written, on standard output
    // or as a named output, in text or JSON.
    const std::vector<std::string> failedStreams[] = {
        {"response", "--svg", "-"}, {"response", "--csv", csv, "--svg", "/dev/full"},
        {"response", "--csv", csv, "--svg", "/dev/full", "--json"}};
    for (const std::vector<std::string>& args : failedStreams) {
        SCOPED_TRACE(args[2]);
        const Outcome failed = runWith(args[2] == "-" ? Stdout::Full : Stdout::Pipe, args, dir);
        EXPECT_EQ(failed.status, 1) << failed.err;
        EXPECT_NE(failed.err.find(": No space left on device\n"), std::string::npos) << failed.err;
        EXPECT_EQ((failed.out + failed.err).find("Wrote"), std::string::npos) << failed.out << failed.err;
        EXPECT_EQ((failed.out + failed.err).find("\"files\""), std::string::npos) << failed.out;
        EXPECT_EQ(slurp(csv), "old csv");
    }
    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"r.csv", "r.svg"}));
    const Outcome delivered = runWith(Stdout::Pipe, {"response", "--csv", csv}, dir);
    EXPECT_EQ(delivered.status, 0) << delivered.err;
    EXPECT_TRUE(slurp(csv).starts_with("frequency_hz,"));
    EXPECT_NE(delivered.out.find("\nWrote " + csv + "\n"), std::string::npos) << delivered.out;
}

TEST(ToolStdoutTargets, HelpAndVersionIntoAFullOutputAreErrors) {
    ScratchDir dir;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"process", "--help"}, {"--version"}}) {
        SCOPED_TRACE(args.front());
        const Outcome run = runWith(Stdout::Full, args, dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "zelk-host: cannot write standard output: No space left on device\n");
    }
}

}  // namespace
}  // namespace zelk::test
