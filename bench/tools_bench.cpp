// The tools around the module, against what they are bound by: `zelk-host
// process` on a five-minute stereo float WAV against a plain copy of the
// same file (`cat` into a new file, then `sync` of it), a five-minute
// FLAC through a pipe (decoded as it comes) against the same file as
// standard input (libsndfile), the per-channel statistics of a chunk
// against a copy of its bytes, and `zelk-host validate` on a module whose
// every check hangs against the time limit of one check. Ratios are
// printed at the end, so that machines can be compared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/statistics.h"
#include "bench/collector.h"

extern char** environ;

namespace zelk::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::int64_t kFrames = std::int64_t{kRate} * 300;  // five minutes
constexpr std::size_t kChunkFrames = 1u << 17;              // 1 MiB of stereo floats
constexpr int kValidateTimeout = 3;                         // seconds a check may take
constexpr double kValidateLimit = 10.0;                     // seconds the whole battery may take

// A scratch folder for the files, removed at the end.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "zelk-tools-bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        dir_ = pattern;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

private:
    fs::path dir_;
};

// Five minutes of stereo noise, as a 32-bit float WAV unless `format`
// says otherwise.
void writeInput(const fs::path& path, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> chunk(kChunkFrames * kChannels);
    for (std::int64_t done = 0; done < kFrames;) {
        const std::int64_t n = std::min<std::int64_t>(kChunkFrames, kFrames - done);
        for (float& x : chunk) x = dist(rng);
        sf_writef_float(file, chunk.data(), n);
        done += n;
    }
    sf_close(file);
    // On disk before any run, so that no run pays for its writeback.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) throw std::runtime_error("cannot flush " + path.string());
    close(fd);
}

struct ChildCost {
    double wall;
    double cpu;  // user + system
};

// Runs `argv` to its end, which must be the exit status `expected`, its
// standard output into `output` when one is named; its wall time and the
// CPU time it used.
ChildCost runChild(const std::vector<std::string>& argv, int expected = 0, const std::string& output = "") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run " + argv[0]);
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + argv[0]);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
        throw std::runtime_error(argv[0] + " " + argv[1] + " ended otherwise than with status " +
                                 std::to_string(expected));
    }
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// A command's run, `items` of work, which ends with exit status `expected`;
// its standard output into `output` when one is named.
void runCommand(benchmark::State& state, std::vector<std::string> argv, std::int64_t items, int expected,
                const std::string& output) {
    double cpu = 0.0;
    for (auto _ : state) {
        ChildCost cost{};
        try {
            cost = runChild(argv, expected, output);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.SetIterationTime(cost.wall);
        cpu += cost.cpu;
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * items);
}

// The checks of the validator's battery, one a line in `validate --list`.
int countChecks(const std::string& zelkHost, const std::string& list) {
    runChild({zelkHost, "validate", "--list"}, 0, list);
    std::ifstream lines(list);
    int checks = 0;
    for (std::string line; std::getline(lines, line);) checks += !line.empty();
    return checks;
}

std::vector<float> noiseChunk(int channels) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(kChunkFrames * static_cast<std::size_t>(channels));
    for (float& x : v) x = dist(rng);
    return v;
}

// The per-channel statistics of one chunk in and out, as process keeps them.
void runStatistics(benchmark::State& state, int channels) {
    const std::vector<float> in = noiseChunk(channels);
    const std::vector<float> out = noiseChunk(channels);
    audio::ChannelStatistics statistics(static_cast<std::size_t>(channels), true);
    for (auto _ : state) {
        statistics.addBlock(in.data(), out.data(), kChunkFrames, 0);
        benchmark::DoNotOptimize(statistics.channels().data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{kChunkFrames} * channels);
}

// The floor for reading both chunks once: a copy of their bytes.
void runCopyFloor(benchmark::State& state, int channels) {
    const std::vector<float> in = noiseChunk(channels);
    const std::vector<float> out = noiseChunk(channels);
    std::vector<float> sink(in.size() * 2);
    for (auto _ : state) {
        std::memcpy(sink.data(), in.data(), in.size() * sizeof(float));
        std::memcpy(sink.data() + in.size(), out.data(), out.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{kChunkFrames} * channels);
}

void printRatio(const char* what, double ratio, double limit) {
    std::printf("%-52s %8.2f   want <= %.2f  %s\n", what, ratio, limit,
                std::isnan(ratio) ? "not measured" : ratio <= limit ? "met" : "MISSED");
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) {
    using namespace zelk::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    const char* tool = std::getenv("ZELK_HOST");
    const std::string zelkHost = tool != nullptr && *tool != '\0' ? tool : ZELK_BENCH_TOOL;

    Scratch scratch;
    const std::string in = (scratch / "in.wav").string();
    const std::string flac = (scratch / "in.flac").string();
    try {
        writeInput(in);
        writeInput(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk_tools_bench: %s\n", e.what());
        return 1;
    }
    const std::string out = (scratch / "out.wav").string();
    const std::string copy = (scratch / "copy.wav").string();
    constexpr std::int64_t samples = kFrames * kChannels;
    const std::vector<std::string> process{zelkHost, "process", "--quiet", in, out};
    const std::vector<std::string> copyFile{"sh", "-c", "cat \"$0\" > \"$1\" && sync \"$1\"", in, copy};
    // One run of each first, so that every measured run replaces a file of
    // its own, flushed to disk, as big as the one it writes.
    try {
        runChild(process);
        runChild(copyFile);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk_tools_bench: %s\n", e.what());
        return 1;
    }
    benchmark::RegisterBenchmark("tool/process_file", runCommand, process, samples, 0, "")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("floor/copy_file", runCommand, copyFile, samples, 0, "")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    // Every check hangs, and fails (status 1) at its time limit; with as
    // many jobs as checks they all wait out the same limit at once.
    int checks = 0;
    try {
        checks = countChecks(zelkHost, (scratch / "checks.txt").string());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk_tools_bench: %s\n", e.what());
        return 1;
    }
    benchmark::RegisterBenchmark("tool/validate_hanging", runCommand,
                                 std::vector<std::string>{zelkHost, "validate", "--module", ZELK_BENCH_HANGING,
                                                          "--timeout", std::to_string(kValidateTimeout), "--jobs",
                                                          std::to_string(checks)},
                                 1, 1, "/dev/null")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tool/process_flac_pipe", runCommand,
                                 std::vector<std::string>{"sh", "-c", "cat \"$1\" | \"$0\" process --quiet - \"$2\"",
                                                          zelkHost, flac, out},
                                 samples, 0, "")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    // Standard input on the file itself: libsndfile decodes it, and the
    // output goes a block at a time, as it does for a pipe.
    benchmark::RegisterBenchmark("tool/process_flac_file", runCommand,
                                 std::vector<std::string>{"sh", "-c", "\"$0\" process --quiet - \"$2\" < \"$1\"",
                                                          zelkHost, flac, out},
                                 samples, 0, "")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (const int channels : {2, 8}) {
        const std::string suffix = "/" + std::to_string(channels) + "ch";
        benchmark::RegisterBenchmark(("audio/statistics" + suffix).c_str(), runStatistics, channels);
        benchmark::RegisterBenchmark(("floor/copy_chunks" + suffix).c_str(), runCopyFloor, channels);
    }

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf("\nThe tools against their floors (fastest repetition of each)\n");
    const double processItem = collector.cost("tool/process_file");
    const double copyItem = collector.cost("floor/copy_file");
    printRatio("process / copy of the file, wall (5 min stereo float)", processItem / copyItem, 1.5);
    printRatio("process / copy of the file, CPU", collector.cpu("tool/process_file") / collector.cpu("floor/copy_file"),
               2.0);
    char validateWhat[96];
    std::snprintf(validateWhat, sizeof validateWhat, "validate, %d checks all hanging / --timeout %d, wall", checks,
                  kValidateTimeout);
    printRatio(validateWhat, collector.cost("tool/validate_hanging") / kValidateTimeout, kValidateLimit / kValidateTimeout);
    printRatio("FLAC through a pipe / the file as stdin, wall (5 min)",
               collector.cost("tool/process_flac_pipe") / collector.cost("tool/process_flac_file"), 1.25);
    // The pipe's CPU time has cat's in it, and the bytes' second copy.
    printRatio("FLAC through a pipe / the file as stdin, CPU (cat too)",
               collector.cpu("tool/process_flac_pipe") / collector.cpu("tool/process_flac_file"), 1.35);
    std::printf("\nPer-channel statistics of a 1 MiB chunk in and out (peak, RMS, clips, non-numbers)\n");
    for (const char* channels : {"2ch", "8ch"}) {
        const double ns = collector.cost(std::string("audio/statistics/") + channels) * 1e9;
        const double floor = collector.cost(std::string("floor/copy_chunks/") + channels) * 1e9;
        std::printf("%-8s %8.3f ns per channel-sample, %6.1fx a copy of the same bytes\n", channels, ns,
                    ns / floor);
    }
    benchmark::Shutdown();
    return 0;
}
