/*
 * Runs one check in a forked child and turns what happens to it into an Outcome. The child writes
 * PASS or FAIL with a reason to a pipe and exits; the parent collects the text until the pipe
 * closes or the deadline passes, then reaps the child. The verdict weighs the timeout first, then
 * a fatal signal, then the report together with the exit status. A check therefore passes only if
 * it reported PASS and its process also ended with status 0.
 */
#include "runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace zelk::validate {
namespace {

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A pipe may take only part of the text, so the pointer and the remaining count advance by
        // what was accepted.
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The child's side: run the check, report "PASS" or "FAIL reason" on the
// pipe, and leave through exit() so a sanitizer can still fail the run.
[[noreturn]] void runChild(const Check& check, const std::filesystem::path& path,
                           std::uint64_t seed, int fd) {
    std::string result;
    try {
        Context context(path, seed);
        // The context is destroyed at the end of the try block, before the report is written, so a
        // crash during its teardown leaves no PASS behind.
        check.run(context);
        result = "PASS";
    } catch (const std::exception& e) {
        result = std::string("FAIL ") + e.what();
    } catch (...) {
        result = "FAIL an unknown exception escaped";
    }
    // Keeps the reason on one line, whatever the exception text holds.
    for (char& c : result) {
        if (c == '\n') c = ' ';
    }
    writeAll(fd, result);
    ::close(fd);
    std::fflush(nullptr);
    std::exit(0);
}

}  // namespace

std::uint64_t checkSeed(std::uint64_t runSeed, const std::string& name) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the name
    // The unsigned type keeps bytes above 127 from being sign-extended into the hash.
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    std::uint64_t z = runSeed ^ h;  // then one splitmix64 step
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

Outcome runIsolated(const Check& check, const std::filesystem::path& path, std::uint64_t seed,
                    double timeoutSeconds) {
    int fds[2];
    if (::pipe(fds) != 0) return {false, std::string("cannot create a pipe: ") + std::strerror(errno)};
    // Buffered output would otherwise be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {false, std::string("cannot fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        ::close(fds[0]);
        runChild(check, path, checkSeed(seed, check.name), fds[1]);
    }
    ::close(fds[1]);

    std::string report;
    bool timedOut = false;
    // Fixed once, so partial output cannot extend the limit: with 10 s allowed and data after 4 s,
    // the next poll waits at most 6 s.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond rounds down to zero and counts as expired. This also keeps a
        // negative timeout, which means wait forever, from reaching poll.
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // End of file comes only when all write ends are closed, which is why the parent closed
        // its own copy before this loop.
        if (n <= 0) break;  // the child closed its end or died
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The kill must come before waitpid, which would otherwise block on a hung child.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    if (timedOut) {
        char text[96];
        std::snprintf(text, sizeof text, "timed out after %g s", timeoutSeconds);
        return {false, text};
    }
    // Tested before the report, because a child can write PASS and still crash while exiting.
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return {false, std::string("crashed with signal ") + std::to_string(sig) + " (" +
                           strsignal(sig) + ")" +
                           (report.empty() ? "" : " after reporting: " + report)};
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A reported failure keeps its own reason, whatever the exit status; substr(5) drops "FAIL ".
    if (report.rfind("FAIL ", 0) == 0) return {false, report.substr(5)};
    if (report == "PASS" && code == 0) return {true, ""};
    if (report == "PASS") {
        return {false, "passed, but the process exited with status " + std::to_string(code) +
                           " (see the sanitizer report above)"};
    }
    // Reached, for example, when the module itself calls exit(3) and nothing was written.
    return {false, "exited with status " + std::to_string(code) + " without a result"};
}

}  // namespace zelk::validate
