// The benchmark suite: the module through the host layer, the floors any
// implementation is bound by, and peer LADSPA lowpass plugins, all in one
// run; then a table of the ratios against the targets.
//
// Throughput is counted in channel-samples per second (items_per_second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/collector.h"
#include "bench/ladspa_peer.h"
#include "hostlib/host.h"
#include "lowpass/block_filter.h"
#include "lowpass/isa.h"

namespace zelk::bench {
namespace {

// Module, kernel and peer cases all run at this one rate, so that their costs can be set against
// each other.
constexpr std::int32_t kRate = 48000;
constexpr float kCutoff = 5000.0f;
// Block sizes in frames. The tables look results up by these same values, and the small-block
// check at the end needs 64 and 1024 to be among them.
constexpr std::uint32_t kSizes[] = {64, 256, 1024, 4096};

// A sample buffer that starts `skew` floats past a page boundary. Every
// case uses the same placement, so that the copy and fill floors see the
// same addresses as the module (string copies are sensitive to alignment).
class Buffer {
public:
    // The byte count is rounded up to whole pages, as aligned_alloc wants a multiple of the
    // alignment. A full page is added before the division, so a count of 0 still gets a page: 64
    // floats are 256 bytes and (256 + 4096) / 4096 * 4096 gives 4096, while 1024 floats fill a
    // page exactly and get 8192.
    explicit Buffer(std::size_t count, std::size_t skew = 0)
        : count_(count),
          storage_(static_cast<float*>(std::aligned_alloc(
              kPage, ((count + skew) * sizeof(float) + kPage) / kPage * kPage))),
          data_(storage_.get() + skew) {
        if (storage_ == nullptr) throw std::bad_alloc();
        // Writing every sample also makes the system map the pages now, so that first-touch page
        // faults do not land in a timed loop.
        std::fill(data_, data_ + count_, 0.0f);
    }
    float* data() { return data_; }
    const float* data() const { return data_; }
    std::size_t size() const { return count_; }
    float* begin() { return data_; }
    float* end() { return data_ + count_; }

private:
    static constexpr std::size_t kPage = 4096;
    // Memory from aligned_alloc must go back through free(); the default deleter would use delete.
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    std::size_t count_;
    // Must be declared before data_, whose initializer reads it. The unique_ptr makes a Buffer
    // movable but not copyable, and a move hands over the heap block without relocating it, so the
    // data_ taken along still points at the right samples.
    std::unique_ptr<float, Free> storage_;
    float* data_;
};

// Outputs sit this far past their page start; inputs start at one.
constexpr std::size_t kOutputSkew = 0;

// The seed fixes the samples, so cases that share a seed and a count filter identical input and
// differ only in the code being timed.
Buffer noise(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Buffer v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

Buffer output(std::size_t count) { return Buffer(count, kOutputSkew); }

// Registration and table lookup both build their keys here, so they cannot drift apart:
// "module/1ch" and 64 give "module/1ch/64".
std::string sized(const std::string& name, std::uint32_t frames) {
    return name + "/" + std::to_string(frames);
}

// From this total the library derives items_per_second, which Collector inverts into a cost; a
// case that does not call this has no cost and counts as not measured. One iteration of 64 frames
// on 2 channels is 128 items.
void count(benchmark::State& state, std::uint32_t frames, int channels) {
    state.SetItemsProcessed(state.iterations() * std::int64_t(frames) * channels);
}

// ---- The module, through the host layer -----------------------------------

enum class Input { Noise, Tail };

struct ModuleCase {
    std::string name;
    int channels;
    std::uint16_t mask;
    float cutoff;
    Input input;
};

// The library may call this several times with different iteration counts, and each call starts
// from a new unit. Only the loop over `state` is timed, so the allocation, the noise and the
// impulse stay out of the result.
void runModule(benchmark::State& state, std::shared_ptr<host::Module> module, ModuleCase c,
               std::uint32_t frames) {
    auto unit = host::makeUnit(module, {kRate, c.mask});
    unit->setParameter(0, c.cutoff);
    const std::size_t samples = std::size_t(frames) * std::size_t(c.channels);
    Buffer in = noise(samples, 7), out = output(samples);
    if (c.input == Input::Tail) {
        // An impulse on every channel, then silence from there on: the
        // stages decay towards zero, where they would turn subnormal.
        std::fill(in.begin(), in.end(), 0.0f);
        Buffer impulse(samples);
        // Samples are interleaved, so the first c.channels floats are frame 0 with one sample for
        // each channel.
        std::fill(impulse.begin(), impulse.begin() + c.channels, 1.0f);
        // One untimed block charges the filter state; the timed loop then feeds the zeros in `in`,
        // and the state carries on decaying from one iteration to the next.
        unit->read(impulse.data(), out.data(), frames, c.channels);
    }
    for (auto _ : state) {
        unit->read(in.data(), out.data(), frames, c.channels);
        // The pointer escapes and memory counts as read and changed, so the compiler has to carry
        // out the writes of each pass instead of dropping or merging them.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    count(state, frames, c.channels);
}

// One list drives both the registration in main() and the rows of the first table, so a case added
// here appears in both. The targets in printTables() refer to cases by string, so a renamed case
// must be renamed there too.
const std::vector<ModuleCase>& moduleCases() {
    static const std::vector<ModuleCase> cases = {
        {"module/1ch", 1, 0xFFFF, kCutoff, Input::Noise},
        {"module/2ch", 2, 0xFFFF, kCutoff, Input::Noise},
        {"module/6ch", 6, 0xFFFF, kCutoff, Input::Noise},
        {"module/8ch", 8, 0xFFFF, kCutoff, Input::Noise},
        {"module/3ch", 3, 0xFFFF, kCutoff, Input::Noise},
        {"module/4ch", 4, 0xFFFF, kCutoff, Input::Noise},
        {"module/5ch", 5, 0xFFFF, kCutoff, Input::Noise},
        {"module/7ch", 7, 0xFFFF, kCutoff, Input::Noise},
        {"module/16ch", 16, 0xFFFF, kCutoff, Input::Noise},
        {"module/20ch", 20, 0xFFFF, kCutoff, Input::Noise},
        {"module/2ch_one_masked", 2, 0x0001, kCutoff, Input::Noise},
        {"module/pass_through_2ch", 2, 0xFFFF, 22000.0f, Input::Noise},
        {"module/silence_2ch", 2, 0xFFFF, 0.0f, Input::Noise},
        {"module/tail_1ch", 1, 0xFFFF, kCutoff, Input::Tail},
        {"module/tail_8ch", 8, 0xFFFF, kCutoff, Input::Tail},
    };
    return cases;
}

// ---- Threads --------------------------------------------------------------

// Each of T threads drives a unit of its own, as a host with several mixer
// threads does; the units share only the module's offset. 64 frames negate
// it an even number of times per block, so no block stores it; 63 frames
// negate it once per block, so every block must store it. The "copies"
// cases load a copy of the module file per thread, so that nothing at all
// is shared: what they lose with T is the machine's own share (clock, the
// caches and memory shared by all cores, other load), the floor for the
// shared cases.
constexpr std::uint32_t kThreadFrames[] = {64, 63};
constexpr int kThreadChannels[] = {2, 8};

// Powers of two below the core count, then the core count itself: 6 cores give 1, 2, 4, 6 and 8
// give 1, 2, 4, 8. The strict `<` keeps the last value from appearing twice. The list starts at 1,
// which the table uses as its base, and ends at its largest value, which sets how many module
// copies are loaded.
std::vector<int> threadCounts() {
    // hardware_concurrency() may return 0 when the count is unknown; that is taken as one core.
    const int cores = std::max(1, int(std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int t = 1; t < cores; t *= 2) counts.push_back(t);
    counts.push_back(cores);
    return counts;
}

// The name without its thread count. Collector files the runs under this plus "/threads:T", and
// the table adds the same suffix to find them.
std::string threadCase(bool copies, int channels, std::uint32_t frames) {
    return std::string(copies ? "copies/" : "threads/") + std::to_string(channels) + "ch/" +
           std::to_string(frames);
}

using Modules = std::vector<std::shared_ptr<host::Module>>;

// One copy of the module file per thread, each loaded under its own name
// (the loader would hand the same file back as the module already loaded),
// then removed: the loaded copies stay mapped.
Modules moduleCopies(const std::string& file, int count) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char dir[] = "/tmp/zelk_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    Modules copies;
    for (int i = 0; i < count; ++i) {
        const std::filesystem::path copy =
            std::filesystem::path(dir) / ("copy" + std::to_string(i) + ".so");
        std::filesystem::copy_file(file, copy);
        // The load has to come between the copy and the removal: the loader needs the file by name
        // once, and afterwards the mapping keeps its contents alive without the name.
        copies.push_back(host::Module::load(copy));
        std::filesystem::remove(copy);
    }
    // remove() deletes a folder only when it is empty, so this waits until the last copy is gone.
    std::filesystem::remove(dir);
    return copies;
}

// Each thread runs this function for itself, so unit and buffers are private to it. A null
// `copies` means that all threads use `shared`; otherwise the thread index picks the module, which
// needs at least as many copies as threads.
void runThreaded(benchmark::State& state, std::shared_ptr<host::Module> shared,
                 std::shared_ptr<const Modules> copies, int channels, std::uint32_t frames) {
    const auto& module = copies != nullptr ? (*copies)[std::size_t(state.thread_index())] : shared;
    auto unit = host::makeUnit(module, {kRate, 0xFFFF});
    unit->setParameter(0, kCutoff);
    const std::size_t samples = std::size_t(frames) * std::size_t(channels);
    // The thread index is added to the seed, so each thread filters noise of its own.
    Buffer in = noise(samples, 7 + unsigned(state.thread_index())), out = output(samples);
    for (auto _ : state) {
        unit->read(in.data(), out.data(), frames, channels);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Every thread reports its own items and the library adds them up, so the rate is that of all
    // threads together.
    count(state, frames, channels);
}

// ---- Floors ---------------------------------------------------------------

void runMemcpy(benchmark::State& state, std::uint32_t frames) {
    // Two channels, to move as many bytes as the 2-channel module cases this is compared with: 64
    // frames are 64 * 2 * 4 = 512 bytes.
    const std::size_t samples = std::size_t(frames) * 2;
    Buffer in = noise(samples, 7), out = output(samples);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), samples * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    count(state, frames, 2);
}

void runMemset(benchmark::State& state, std::uint32_t frames) {
    const std::size_t samples = std::size_t(frames) * 2;
    Buffer out = output(samples);
    for (auto _ : state) {
        std::memset(out.data(), 0, samples * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    count(state, frames, 2);
}

// One stage, one multiply and one add per sample: the loop-carried chain
// that bounds any bit-exact one-pole recurrence on one channel.
[[gnu::noinline]] float chain(const float* in, float* out, std::uint32_t frames, float feedback,
                              float s) {
    for (std::uint32_t n = 0; n < frames; ++n) {
        s = feedback * s + in[n];
        out[n] = s;
    }
    return s;
}

void runChain(benchmark::State& state, std::uint32_t frames) {
    Buffer in = noise(frames, 7), out = output(frames);
    float s = 0.0f;
    for (auto _ : state) {
        // The state runs on from block to block as in a real stream. With feedback 0.6 and input
        // within 1 of zero, it stays within 1 / (1 - 0.6) = 2.5 however many iterations run, so
        // the values neither overflow nor fade into subnormals.
        s = chain(in.data(), out.data(), frames, 0.6f, s);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    count(state, frames, 1);
}

// ---- The filter library's paths, called directly ---------------------------

void runKernel(benchmark::State& state, lowpass::Isa isa, int channels, std::uint32_t frames) {
    const std::size_t samples = std::size_t(frames) * std::size_t(channels);
    Buffer in = noise(samples, 7), out = output(samples);
    lowpass::StageState history[lowpass::kMaxChannels] = {};
    const lowpass::Coefficients c = lowpass::coefficientsFor(kCutoff, kRate);
    // One bit per channel, all set: 8 channels give (1 << 8) - 1 = 0xFF. From 16 channels on the
    // mask stays at 0xFFFF.
    const std::uint32_t mask = channels >= 16 ? 0xFFFFu : (1u << channels) - 1u;
    float offset = lowpass::kDenormalOffsetStart;
    for (auto _ : state) {
        // The returned offset goes into the next call, and `history` is kept across calls too, so
        // successive iterations behave as consecutive blocks of one stream. The path is given
        // explicitly and does not depend on what selectIsa() would choose.
        offset = lowpass::filterBlock(in.data(), out.data(), frames, channels, mask, history, c,
                                      offset, isa);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    count(state, frames, channels);
}

// ---- Peers ----------------------------------------------------------------

struct Peer {
    std::string name;
    std::string file;
};

void runPeer(benchmark::State& state, std::shared_ptr<LadspaPlugin> plugin, int channels,
             std::uint32_t frames) {
    // Plugins take one buffer per channel; each channel gets its own chain.
    std::vector<std::unique_ptr<LadspaChain>> chains;
    std::vector<Buffer> in, out;
    for (int ch = 0; ch < channels; ++ch) {
        // Chains are held by pointer so that their addresses stay put while the vector grows: the
        // plugin instances keep a pointer to the control value inside their chain.
        chains.push_back(std::make_unique<LadspaChain>(plugin, kRate, kCutoff, frames));
        in.push_back(noise(frames, 7 + unsigned(ch)));
        out.push_back(output(frames));
    }
    for (auto _ : state) {
        // Each channel passes the same two buffers every time, so the ports are connected in the
        // first iteration and later ones only run the plugins.
        for (int ch = 0; ch < channels; ++ch) chains[ch]->run(in[ch].data(), out[ch].data(), frames);
        benchmark::ClobberMemory();
    }
    count(state, frames, channels);
}

// ---- Results and the table of targets -------------------------------------

struct Target {
    std::string what;
    std::string numerator;    // benchmark name without the size
    std::string denominator;  // the same
    double limit;
    bool atMost;  // true: ratio <= limit; false: ratio >= limit
};

// Works purely from names looked up in `results`. A case that was filtered out or skipped yields
// NaN, which spreads through the ratios and ends as "not measured" in the verdicts.
void printTables(const Collector& results) {
    std::printf("\nCost per channel-sample (ns, fastest repetition) by block size, and max/min across sizes (target <= 1.25)\n");
    std::printf("%-28s", "case");
    for (const auto frames : kSizes) std::printf("%9u", frames);
    std::printf("%9s\n", "max/min");
    auto row = [&](const std::string& name) {
        double lo = INFINITY, hi = 0.0;
        std::printf("%-28s", name.c_str());
        for (const auto frames : kSizes) {
            const double ns = results.cost(sized(name, frames)) * 1e9;
            std::printf("%9.3f", ns);
            // A NaN cost fails both comparisons inside min and max, so a size that did not run
            // leaves the spread of the others untouched.
            lo = std::min(lo, ns);
            hi = std::max(hi, ns);
        }
        std::printf("%9.2f\n", hi / lo);
    };
    for (const ModuleCase& c : moduleCases()) row(c.name);
    for (const char* name : {"floor/memcpy_2ch", "floor/memset_2ch", "floor/chain_1ch",
                             "peer/cmt_lpf/1ch", "peer/cmt_lpf/8ch", "peer/sdk_lpf/1ch",
                             "peer/sdk_lpf/8ch"}) {
        // Peers depend on what is installed, so a row whose first size has no result is left out
        // instead of printed as NaN.
        if (!std::isnan(results.cost(sized(name, kSizes[0])))) row(name);
    }

    // Both sides are costs, where smaller is faster. A speed-up therefore has the peer on top and
    // a lower limit: 4.0 ns against 2.0 ns is 2.0, above 1.6. The channel ratios compare cost per
    // channel-sample, so eight channels filtered in the time of one would give 1 / 8 = 0.125,
    // within the 0.15 allowed.
    const std::vector<Target> targets = {
        {"mono / latency floor", "module/1ch", "floor/chain_1ch", 1.10, true},
        {"8 ch / mono (per ch-sample)", "module/8ch", "module/1ch", 0.15, true},
        {"16 ch / mono", "module/16ch", "module/1ch", 0.15, true},
        {"3 ch / mono", "module/3ch", "module/1ch", 0.40, true},
        {"4 ch / mono", "module/4ch", "module/1ch", 0.40, true},
        {"5 ch / mono", "module/5ch", "module/1ch", 0.40, true},
        {"6 ch / mono", "module/6ch", "module/1ch", 0.40, true},
        {"7 ch / mono", "module/7ch", "module/1ch", 0.40, true},
        {"speed-up vs cmt lpf, mono", "peer/cmt_lpf/1ch", "module/1ch", 1.6, false},
        {"speed-up vs sdk lpf, mono", "peer/sdk_lpf/1ch", "module/1ch", 1.6, false},
        {"speed-up vs cmt lpf, 8 ch", "peer/cmt_lpf/8ch", "module/8ch", 10.0, false},
        {"speed-up vs sdk lpf, 8 ch", "peer/sdk_lpf/8ch", "module/8ch", 10.0, false},
        {"pass-through / memcpy", "module/pass_through_2ch", "floor/memcpy_2ch", 1.10, true},
        {"silence / memset", "module/silence_2ch", "floor/memset_2ch", 1.10, true},
        {"tail / noise, mono", "module/tail_1ch", "module/1ch", 1.10, true},
        {"tail / noise, 8 ch", "module/tail_8ch", "module/8ch", 1.10, true},
    };
    std::printf("\nRatios against the targets, by block size (* marks a size that misses)\n");
    std::printf("%-30s", "target");
    for (const auto frames : kSizes) std::printf("%8u", frames);
    std::printf("%10s  %s\n", "want", "verdict");
    for (const Target& t : targets) {
        bool met = true, measured = true;
        std::printf("%-30s", t.what.c_str());
        for (const auto frames : kSizes) {
            const double r = results.cost(sized(t.numerator, frames)) /
                             results.cost(sized(t.denominator, frames));
            // Comparisons with NaN are false, so an unmeasured size also gets a star and clears
            // `met`; `measured` is kept apart so that the verdict can tell a gap from a miss.
            if (std::isnan(r)) measured = false;
            const bool ok = t.atMost ? r <= t.limit : r >= t.limit;
            if (!ok) met = false;
            std::printf("%7.3f%c", r, ok ? ' ' : '*');
        }
        std::printf("%5s %4.2f  %s\n", t.atMost ? "<=" : ">=", t.limit,
                    !measured ? "not measured" : met ? "met" : "MISSED");
    }
    std::printf("\nSmall blocks: cost per channel-sample at 64 frames over that at 1024 (target <= 1.08)\n");
    for (const char* name : {"module/2ch", "module/8ch", "module/16ch"}) {
        const double r = results.cost(sized(name, 64)) / results.cost(sized(name, 1024));
        std::printf("%-28s%7.3f  %s\n", name, r,
                    std::isnan(r) ? "not measured" : r <= 1.08 ? "met" : "MISSED");
    }

    // Must be the same list that main() registered, or the lookups below would find nothing.
    const std::vector<int> counts = threadCounts();
    std::printf("\nPer-thread cost with T threads each driving its own unit, relative to one thread (target <= 1.10 at %d threads, 64 frames)\n",
                counts.back());
    std::printf("%-28s", "case");
    for (const int t : counts) std::printf("%7d", t);
    std::printf("%9s  %s\n", "1 (ns)", "verdict");
    for (const bool copies : {false, true}) {
        for (const std::uint32_t frames : kThreadFrames) {
            for (const int channels : kThreadChannels) {
                const std::string name = threadCase(copies, channels, frames);
                // The cost is per thread, so perfect scaling gives 1.00 in every column. If one
                // thread handles 1e9 items per second (1 ns) and four together 3.2e9, the cost is
                // 4 / 3.2e9 = 1.25 ns and the column shows 1.25.
                const double one = results.cost(name + "/threads:1");
                std::printf("%-28s", name.c_str());
                double last = NAN;
                for (const int t : counts) {
                    last = results.cost(name + "/threads:" + std::to_string(t)) / one;
                    std::printf("%7.2f", last);
                }
                // `last` now holds the ratio at the highest thread count, the only one judged.
                // Just the shared module with an even frame count is held to the limit; the copies
                // and the odd blocks are there for comparison and get a description instead.
                const char* verdict = std::isnan(last) ? "not measured"
                                      : copies         ? "nothing shared"
                                      : frames % 2 != 0 ? "odd: every block stores the offset"
                                      : last <= 1.10   ? "met"
                                                       : "MISSED";
                std::printf("%9.3f  %s", one * 1e9, verdict);
                if (!copies) {
                    // The shared module's cost at the core count over that of
                    // separate copies: what the sharing itself costs.
                    const std::string at = "/threads:" + std::to_string(counts.back());
                    std::printf(" (%.2fx the copies)",
                                results.cost(name + at) / results.cost(threadCase(true, channels, frames) + at));
                }
                std::printf("\n");
            }
        }
    }

    lowpass::selectIsa();
    std::printf("\nFilter paths: %s selected on this CPU.\n",
                lowpass::activeIsa() == lowpass::Isa::Avx ? "AVX" : "SSE2");
}

// ZELK_MODULE overrides the path built into the program; set but empty, it counts as unset.
std::string moduleFile() {
    const char* env = std::getenv("ZELK_MODULE");
    return env != nullptr && *env != '\0' ? env : ZELK_BENCH_MODULE;
}

std::string ladspaDir() {
    const char* env = std::getenv("LADSPA_PATH");
    if (env == nullptr || *env == '\0') return "/usr/lib/ladspa";
    const std::string path = env;
    // Only the first folder of a colon-separated list is searched: "/a:/b" gives "/a". Without a
    // colon, find() returns npos and substr() keeps the whole string.
    return path.substr(0, path.find(':'));
}

}  // namespace
}  // namespace zelk::bench

// Everything is registered first, then run, then tabulated from what the collector kept. Bad
// arguments return 2 and a module that cannot be loaded returns 1; missing copies or peers only
// cost their own cases.
int main(int argc, char** argv) {
    using namespace zelk::bench;
    // Takes the library's own flags out of argv, so what remains afterwards is unknown and is
    // rejected.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    std::shared_ptr<zelk::host::Module> module;
    try {
        module = zelk::host::Module::load(moduleFile());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk_bench: %s\n", e.what());
        return 1;
    }

    for (const ModuleCase& c : moduleCases()) {
        for (const auto frames : kSizes) {
            // The arguments are stored with the benchmark and handed to runModule on each call;
            // the stored shared_ptr keeps the module loaded until then.
            benchmark::RegisterBenchmark(sized(c.name, frames).c_str(), runModule, module, c, frames);
        }
    }
    std::shared_ptr<const Modules> copies;
    try {
        // Loaded once for the highest thread count; runs with fewer threads use the first entries.
        copies = std::make_shared<const Modules>(moduleCopies(moduleFile(), threadCounts().back()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk_bench: the copies/* cases are skipped: %s\n", e.what());
    }
    for (const bool separate : {false, true}) {
        if (separate && copies == nullptr) continue;
        for (const std::uint32_t frames : kThreadFrames) {
            for (const int channels : kThreadChannels) {
                for (const int threads : threadCounts()) {
                    // Real time makes the rate count wall time, so time a thread spends waiting
                    // shows up in its cost. A null pointer in place of the copies selects the
                    // shared module in runThreaded().
                    benchmark::RegisterBenchmark(threadCase(separate, channels, frames).c_str(), runThreaded,
                                                 module, separate ? copies : nullptr, channels, frames)
                        ->Threads(threads)
                        ->UseRealTime();
                }
            }
        }
    }
    for (const auto frames : kSizes) {
        benchmark::RegisterBenchmark(sized("floor/memcpy_2ch", frames).c_str(), runMemcpy, frames);
        benchmark::RegisterBenchmark(sized("floor/memset_2ch", frames).c_str(), runMemset, frames);
        benchmark::RegisterBenchmark(sized("floor/chain_1ch", frames).c_str(), runChain, frames);
    }
    const Peer peers[] = {{"cmt_lpf", "cmt.so"}, {"sdk_lpf", "filter.so"}};
    for (const Peer& p : peers) {
        std::string error;
        // A peer that cannot be opened is reported and passed over, and its targets then read "not
        // measured".
        auto plugin = LadspaPlugin::open(ladspaDir() + "/" + p.file, "lpf", error);
        if (plugin == nullptr) {
            std::fprintf(stderr, "zelk_bench: peer %s skipped: %s\n", p.name.c_str(), error.c_str());
            continue;
        }
        for (const int channels : {1, 8}) {
            for (const auto frames : kSizes) {
                // These names are spelled out again in printTables(), so both places must change
                // together.
                const std::string name = "peer/" + p.name + "/" + std::to_string(channels) + "ch";
                benchmark::RegisterBenchmark(sized(name, frames).c_str(), runPeer, plugin, channels, frames);
            }
        }
    }
    using zelk::lowpass::Isa;
    const std::pair<Isa, const char*> paths[] = {
        {Isa::Scalar, "scalar"}, {Isa::Sse2, "sse2"}, {Isa::Avx, "avx"}};
    for (const auto& [isa, label] : paths) {
        // A path this CPU cannot execute must not be registered, as running it would stop the
        // whole suite on an illegal instruction.
        if (!zelk::lowpass::isaSupported(isa)) continue;
        for (const int channels : {8, 16}) {
            // The tables do not look these cases up; their results appear only in the console
            // report.
            const std::string name = std::string("kernel/") + label + "/" + std::to_string(channels) + "ch";
            for (const std::uint32_t frames : {64u, 1024u}) {
                benchmark::RegisterBenchmark(sized(name, frames).c_str(), runKernel, isa, channels, frames);
            }
        }
    }

    Collector collector;
    // The collector prints the usual console report as runs finish and keeps the fastest
    // repetitions, so the tables can only be made after this returns.
    benchmark::RunSpecifiedBenchmarks(&collector);
    printTables(collector);
    benchmark::Shutdown();
    return 0;
}
