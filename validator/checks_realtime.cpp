// Real time: the block callback makes no blocking call, and a decaying
// tail costs about what noise costs.
#include <time.h>

#include <algorithm>
#include <vector>

#include "validator/check.h"
#include "validator/realtime_guard.h"
#include "text/counts.h"

namespace zelk::validate {

// Blocks of several shapes, each after a parameter change on most
// rounds, on a thread whose every system call is watched (or, where the
// kernel refuses the watch, with the interposed calls alone). The module
// is loaded on that thread, so that every thread it starts, in its export
// or in create, inherits the watch.
void checkNoBlockingCalls(Context& context) {
    realtime::SyscallWatch watch;
    const auto body = [&] {
        const DSPDescriptionEx& d = context.descriptor();
        // The hosts' usual block lengths, powers of two and not, each
        // run at least once (in an order the seed shuffles), with random
        // lengths between them; rates and the blocks per unit vary too.
        std::vector<std::uint32_t> usual = {1,   32,  64,  128, 256,  512,  1024, 2048,
                                            4096, 44, 100, 441, 480, 735, 1000, 1023};
        std::shuffle(usual.begin(), usual.end(), context.rng());
        const std::int32_t rates[] = {8000, 22050, 44100, 48000, 88200, 96000, 176400, 192000};
        std::size_t next = 0;
        int unitIndex = 0;
        for (const int channels : {1, 2, 3, 6, 8, 16, 20, 32}) {
            for (const std::uint16_t mask : {std::uint16_t{0xFFFF}, std::uint16_t{0}, std::uint16_t{0x5}}) {
                const std::int32_t rate = rates[(unitIndex++ + context.uniform(0, 7)) % 8];
                auto unit = context.unit(rate, mask);
                GuardedBuffer in(context.noise(4096 * std::size_t(channels))), out(in.size());
                const int rounds = context.uniform(5, 9);
                for (int round = 0; round < rounds; ++round) {
                    // Parameters change before most blocks, so blocks that
                    // pick a change up are watched too.
                    if (round % 3 != 2) randomParameters(context, *unit);
                    if (round == 3) checkedReset(*unit);
                    const std::uint32_t length = round % 2 == 0 ? usual[next++ % usual.size()]
                                                                : static_cast<std::uint32_t>(context.uniform(1, 4096));
                    realtime::arm();
                    watch.arm();
                    const std::int32_t result =
                        d.read(unit->state(), in.data(), out.data(), length, channels, channels);
                    // Both stop before any text is built: the text's own
                    // allocations are not the module's.
                    realtime::disarm();
                    watch.disarm();
                    const std::string systemCalls = watch.calls();
                    const std::string calls = realtime::calls();
                    const std::string where = describeBlock(length, channels, mask, rate);
                    if (!systemCalls.empty() || !calls.empty()) {
                        std::string what;
                        if (!calls.empty()) what = "called " + calls;
                        if (!systemCalls.empty()) {
                            what += (what.empty() ? "" : "; ") + std::string("made system calls: ") + systemCalls;
                        }
                        fail("the block callback %s (%s)", what.c_str(), where.c_str());
                    }
                    if (result != kResultOk) {
                        fail("read(separate input, %s, %s in and out) returned %d (%s)",
                             text::counted(length, "frame").c_str(), text::counted(channels, "channel").c_str(),
                             result, where.c_str());
                    }
                }
            }
        }
    };
    try {
        watch.run(body);
    } catch (const realtime::WatchRefused&) {
        body();  // the kernel refuses the watch: interposed calls only
    }
}

namespace {

double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

// Noise for a second, then ten seconds of silence: the slowest silent
// block, each block timed at its fastest over several runs, may cost at
// most a few times the typical noise block. Subnormal arithmetic costs
// tens of times more, so the margin leaves room for ordinary jitter.
void checkTailCost(Context& context) {
    constexpr std::uint32_t kBlock = 1024;
    constexpr int kChannels = 2;
    constexpr int kNoiseBlocks = 47;
    constexpr int kBlocks = kNoiseBlocks * 11;
    constexpr int kRuns = 7;
    constexpr double kMaxRatio = 4.0;
    const DSPDescriptionEx& d = context.descriptor();
    GuardedBuffer loud(context.noise(kBlock * kChannels)), silent(std::vector<float>(kBlock * kChannels, 0.0f));
    GuardedBuffer out(kBlock * kChannels);
    for (const bool atMinimum : {true, false}) {
        std::vector<double> best(kBlocks, 1e9);
        for (int run = 0; run < kRuns; ++run) {
            auto unit = context.unit(48000);
            for (std::int32_t i = 0; i < d.parameterCount; ++i) {
                setParameter(*unit, i, atMinimum ? d.parameters[i].minValue : d.parameters[i].defaultValue);
            }
            for (int block = 0; block < kBlocks; ++block) {
                const GuardedBuffer& in = block < kNoiseBlocks ? loud : silent;
                const double start = threadSeconds();
                callRead(*unit, in.data(), out.data(), kBlock, kChannels);
                best[block] = std::min(best[block], threadSeconds() - start);
            }
        }
        // The first blocks warm caches and pick the parameters up.
        std::vector<double> noise(best.begin() + 4, best.begin() + kNoiseBlocks);
        std::nth_element(noise.begin(), noise.begin() + noise.size() / 2, noise.end());
        const double typical = std::max(noise[noise.size() / 2], 1e-7);
        const auto slowest = std::max_element(best.begin() + kNoiseBlocks, best.end());
        if (*slowest > kMaxRatio * typical) {
            fail("silent block %td of the tail took %.1f us, noise blocks %.1f us (parameters at %s)",
                 slowest - best.begin() - kNoiseBlocks, *slowest * 1e6, typical * 1e6,
                 atMinimum ? "their minimum" : "their defaults");
        }
    }
}

}  // namespace zelk::validate
