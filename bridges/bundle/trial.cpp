// The trial of a module before it is bundled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "bridges/bundle/bundle.h"
#include "bridges/common/record.h"
#include "text/counts.h"

namespace zelk::bundle {
namespace {

// The trial's blocks: one stream of these lengths, then the unit reset and
// the stream again. Together longer than any chunk a bridge hands the
// module (1024 frames, or the LV2 host's block length, at most 65536), so
// state carried from block to block (a delay line) shows what one buffer
// for input and output does to it.
constexpr std::uint32_t kTrialBlocks[] = {1, 511, 1024, 1025, 4096, 65536, 3};
constexpr std::int32_t kTrialRate = 48000;

std::size_t trialFrames() {
    std::size_t n = 0;
    for (const std::uint32_t b : kTrialBlocks) n += b;
    return n;
}

// The descriptor's own fields, the parameter table's address left out: a
// module may build its table anew on every call.
bool sameFields(const DSPDescriptionEx& a, const DSPDescriptionEx& b) {
    DSPDescriptionEx x = a, y = b;
    x.parameters = nullptr;
    y.parameters = nullptr;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// Noise without zeros, so the output does not depend on state that the
// module shares between units.
std::vector<float> noise(std::size_t samples, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> size(0.01f, 0.5f);
    std::bernoulli_distribution sign;
    std::vector<float> out(samples);
    for (float& s : out) s = sign(random) ? size(random) : -size(random);
    return out;
}

std::unique_ptr<host::Unit> trialUnit(const std::shared_ptr<const host::Module>& module) {
    host::UnitOptions options;
    options.outputRate = kTrialRate;
    options.channelMask = 0xFFFF;
    auto unit = host::makeUnit(module, options);
    const DSPDescriptionEx& d = module->descriptor();
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        const std::int32_t result = unit->setParameter(i, d.parameters[i].defaultValue);
        if (result != kResultOk) {
            throw host::HostError("set parameter " + std::to_string(i) + " returned " + std::to_string(result));
        }
    }
    return unit;
}

// The stream, the reset, the stream again, through `unit`: with separate
// buffers into `out`, or in place when `out` starts as a copy of the
// input and `inPlace` is set. Returns the first failing call's text, or
// an empty string.
std::string runStreams(host::Unit& unit, const float* first, const float* second, std::vector<float>& out,
                       bool inPlace, int channels) {
    const auto ch = static_cast<std::size_t>(channels);
    const std::size_t half = out.size() / 2;
    for (int pass = 0; pass < 2; ++pass) {
        const float* input = pass == 0 ? first : second;
        float* output = out.data() + static_cast<std::size_t>(pass) * half;
        if (inPlace) std::copy(input, input + half, output);
        std::size_t at = 0;
        for (const std::uint32_t frames : kTrialBlocks) {
            const float* in = inPlace ? output + at * ch : input + at * ch;
            const std::int32_t result = unit.read(in, output + at * ch, frames, channels);
            if (result != kResultOk) {
                return "a block on " + text::counted(channels, "channel") + " returned " + std::to_string(result);
            }
            at += frames;
        }
        if (pass == 0) {
            // Hosts activate a plugin, which resets its unit.
            const std::int32_t result = unit.reset();
            if (result != kResultOk) return "reset returned " + std::to_string(result);
        }
    }
    return {};
}

}  // namespace

Trial tryModule(const std::shared_ptr<const host::Module>& module) {
    const std::string where = "module " + module->path().string();
    {
        // The rows are read before the second call, which may rewrite them.
        const std::uint64_t before = bridge::descriptorPrint(module->descriptor());
        const auto again = host::Module::load(module->path());
        if (!sameFields(module->descriptor(), again->descriptor()) ||
            bridge::descriptorPrint(again->descriptor()) != before) {
            throw BundleError(where + ": a second call of its entry point gave another descriptor");
        }
    }
    Trial trial;
    trial.descriptorPrint = bridge::descriptorPrint(module->descriptor());
    std::string reasons;
    // The streams of the widest layout; narrower ones take their start.
    const std::size_t widest = trialFrames() * 8;
    const std::vector<float> first = noise(widest, 7), second = noise(widest, 8);
    for (const bridge::Layout& layout : bridge::layouts()) {
        try {
            bridge::derivePorts(module->descriptor(), layout);
        } catch (const std::invalid_argument& e) {
            throw BundleError(where + ": " + e.what());
        }
        const std::size_t samples = trialFrames() * static_cast<std::size_t>(layout.channels);
        std::vector<float> apart(2 * samples, 0.0f), again(2 * samples, 0.0f), inPlace(2 * samples, 0.0f);
        std::string problem;
        try {
            problem = runStreams(*trialUnit(module), first.data(), second.data(), apart, false, layout.channels);
            if (problem.empty()) {
                for (const float s : apart) {
                    if (!std::isfinite(s)) {
                        problem = "its output on " + text::counted(layout.channels, "channel") + " is not finite";
                        break;
                    }
                }
            }
            if (problem.empty()) {
                // A second unit apart tells a module whose output varies
                // from run to run, where in place cannot be told: unsafe.
                const bool same =
                    runStreams(*trialUnit(module), first.data(), second.data(), again, false, layout.channels).empty() &&
                    std::memcmp(again.data(), apart.data(), apart.size() * sizeof(float)) == 0;
                const bool safe =
                    same && runStreams(*trialUnit(module), first.data(), second.data(), inPlace, true, layout.channels).empty() &&
                    std::memcmp(inPlace.data(), apart.data(), apart.size() * sizeof(float)) == 0;
                if (!safe) trial.inPlaceSafe = false;
            }
        } catch (const host::HostError& e) {
            problem = e.what();
            if (problem.rfind(where + ": ", 0) == 0) problem.erase(0, where.size() + 2);
        }
        if (problem.empty()) {
            trial.layouts.push_back(&layout);
        } else {
            trial.notes.push_back(std::string(layout.title) + " left out: " + problem);
            reasons += std::string(reasons.empty() ? "" : "; ") + layout.title + ": " + problem;
            reasons = reasons.size() > 300 ? reasons.substr(0, 300) + "..." : reasons;
        }
    }
    if (trial.layouts.empty()) throw BundleError(where + ": no channel layout works (" + reasons + ")");
    return trial;
}

namespace {

void field(std::string& out, const std::string& text) { out += std::to_string(text.size()) + ":" + text; }

// The next field of `in` at `at`; false when the message ends first.
bool nextField(const std::string& in, std::size_t& at, std::string& text) {
    const std::size_t colon = in.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 9) return false;
    std::size_t size = 0;
    for (std::size_t i = at; i < colon; ++i) {
        if (in[i] < '0' || in[i] > '9') return false;
        size = size * 10 + static_cast<std::size_t>(in[i] - '0');
    }
    if (in.size() - colon - 1 < size) return false;
    text = in.substr(colon + 1, size);
    at = colon + 1 + size;
    return true;
}

std::string encode(const Trial& trial) {
    std::string out;
    field(out, "trial");
    field(out, trial.inPlaceSafe ? "safe" : "copy");
    field(out, std::to_string(trial.descriptorPrint));
    field(out, std::to_string(trial.layouts.size()));
    for (const bridge::Layout* layout : trial.layouts) field(out, layout->key);
    field(out, std::to_string(trial.notes.size()));
    for (const std::string& note : trial.notes) field(out, note);
    return out;
}

// The trial, or a message to throw; false when the message is not whole.
bool decode(const std::string& in, Trial& trial, std::string& error) {
    std::size_t at = 0;
    std::string kind, text;
    if (!nextField(in, at, kind)) return false;
    if (kind == "error") return nextField(in, at, error);
    if (kind != "trial" || !nextField(in, at, text)) return false;
    trial.inPlaceSafe = text == "safe";
    if (!nextField(in, at, text)) return false;
    trial.descriptorPrint = std::stoull(text);
    if (!nextField(in, at, text)) return false;
    for (std::size_t n = std::stoul(text); n > 0; --n) {
        if (!nextField(in, at, text)) return false;
        const bridge::Layout* layout = bridge::layoutByKey(text);
        if (layout == nullptr) return false;
        trial.layouts.push_back(layout);
    }
    if (!nextField(in, at, text)) return false;
    for (std::size_t n = std::stoul(text); n > 0; --n) {
        if (!nextField(in, at, text)) return false;
        trial.notes.push_back(text);
    }
    return at == in.size();
}

[[noreturn]] void childTrial(const std::filesystem::path& file, int out, pid_t parent) {
    // Nothing the module prints reaches the tool's standard output, and
    // it dies with the tool (also when the tool died before this line).
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    std::string message;
    try {
        message = encode(tryModule(host::Module::load(file)));
    } catch (const std::exception& e) {
        message.clear();
        field(message, "error");
        field(message, e.what());
    }
    for (std::size_t done = 0; done < message.size();) {
        const ssize_t n = ::write(out, message.data() + done, message.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

Trial tryModuleApart(const std::filesystem::path& file, const std::string& shownAs, double seconds) {
    const std::string where = "module " + shownAs;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw BundleError(where + ": cannot start its trial: " + std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw BundleError(where + ": cannot start its trial: " + std::strerror(errno));
    }
    if (child == 0) {
        ::close(fds[0]);
        ::setpgid(0, 0);
        childTrial(file, fds[1], parent);
    }
    ::setpgid(child, child);  // either side may win the race; both set it
    ::close(fds[1]);
    std::string message;
    bool exited = false, timedOut = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (bool open = true;;) {
        if (!exited && ::waitpid(child, &status, WNOHANG) == child) exited = true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = !exited;
            break;
        }
        if (!open) {
            if (exited) break;
            // The pipe is closed but the child still runs: wait for it.
            ::usleep(2000);
            continue;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), exited ? 0 : 50)));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            char buffer[4096];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                message.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) open = false;
            continue;
        }
        if (exited) break;  // nothing more to read now: done, even if the module's processes hold the pipe
    }
    ::close(fds[0]);
    // The trial's whole process group, whatever the module started.
    ::kill(-child, SIGKILL);
    if (!exited) ::waitpid(child, &status, 0);
    Trial trial;
    std::string error;
    if (timedOut) {
        throw BundleError(where + ": its trial did not end within " + std::to_string(static_cast<long>(seconds)) +
                          " s (a hang in create, a block or reset?); it was stopped");
    }
    if (WIFSIGNALED(status)) {
        throw BundleError(where + ": it crashed in its trial (signal " + std::to_string(WTERMSIG(status)) + ", " +
                          strsignal(WTERMSIG(status)) + ")");
    }
    bool whole = false;
    try {
        whole = decode(message, trial, error);
    } catch (const std::exception&) {
        whole = false;  // a number that is none: not our child's message
    }
    if (!whole) {
        throw BundleError(where + ": its trial ended without a result (exit status " +
                          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }
    if (!error.empty()) throw BundleError(replaceAll(error, file.string(), shownAs));
    for (std::string& note : trial.notes) note = replaceAll(note, file.string(), shownAs);
    return trial;
}

}  // namespace zelk::bundle
