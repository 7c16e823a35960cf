// Threads: parameters set while blocks run, and many units on many threads.
#include <atomic>
#include <cmath>
#include <thread>

#include "validator/check.h"
#include "text/counts.h"

namespace zelk::validate {

// Two stress checks that share one pattern: worker threads only record result codes and samples,
// and the calling thread judges them after the join. Here one thread keeps setting parameter 0
// while the calling thread runs blocks on the same unit. The check wants every read to succeed,
// every sample to be finite, and the parameter to end at the last value set.
void checkParametersWhileProcessing(Context& context) {
    const DSPDescriptionEx& d = context.descriptor();
    if (d.parameterCount == 0) return;
    auto unit = context.unit(48000);
    constexpr std::uint32_t kFrames = 256;
    constexpr int kChannels = 2;
    // The values the setter chooses from, drawn before any thread starts.
    std::vector<float> values;
    for (int i = 0; i < 64; ++i) {
        values.push_back(context.uniform(d.parameters[0].minValue, d.parameters[0].maxValue));
    }
    GuardedBuffer in(context.noise(kFrames * kChannels)), out(kFrames * kChannels);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> sets{0};
    std::atomic<std::size_t> last{0};
    std::atomic<std::int32_t> setResult{kResultOk};
    std::thread setter([&] {
        for (std::size_t i = 0; !done.load(); ++i) {
            const std::size_t k = i % values.size();
            if (const std::int32_t r = d.setParameter(unit->state(), 0, values[k]); r != kResultOk) {
                setResult.store(r);
            }
            last.store(k);
            sets.store(i + 1);
            if (i % 64 == 63) std::this_thread::yield();
        }
    });
    // Blocks run until the setter has been at work for a good while, so
    // the two overlap however the threads are scheduled.
    bool finite = true;
    std::int32_t readResult = kResultOk;
    // Both minimums must be met: after 4000 blocks with only 15000 sets, the loop goes on until
    // sets reaches 20000. A non-finite sample ends it early.
    for (int block = 0; finite && (block < 4000 || sets.load() < 20000); ++block) {
        // The setter must be stopped before the check fails.
        if (const std::int32_t r = rawRead(*unit, in.data(), out.data(), kFrames, kChannels); r != kResultOk) {
            readResult = r;
            break;
        }
        for (std::size_t s = 0; s < out.size(); ++s) finite = finite && std::isfinite(out[s]);
    }
    // The flag must come before the join, or the setter would loop forever. After the join no set
    // is in flight, so last names the final value.
    done.store(true);
    setter.join();
    if (readResult != kResultOk) {
        fail("read(separate input, %s, %s in and out) returned %d while parameter 0 was set from another thread",
             text::counted(kFrames, "frame").c_str(), text::counted(kChannels, "channel").c_str(), readResult);
    }
    // This comes before the value comparison because last advances even when a set was refused.
    if (setResult.load() != kResultOk) {
        fail("set-parameter(0, ...) returned %d on the setter's thread", setResult.load());
    }
    if (!finite) fail("non-finite output while parameter 0 was set from another thread");
    const float want = values[last.load()];
    const float got = getParameter(*unit, 0).value;
    // Comparing bits demands the exact float back, so even 0.0 and -0.0 count as different.
    if (bitsOf(got) != bitsOf(want)) {
        fail("parameter 0 reads %.9g after the setter stopped, last set to %.9g",
             static_cast<double>(got), static_cast<double>(want));
    }
}

// Each job first runs alone to get its expected output, then all eight run at once on fresh units
// with the same input and block count. State leaking between units would show up as a difference.
void checkManyUnits(Context& context) {
    constexpr int kThreads = 8;
    constexpr std::uint32_t kFrames = 512;
    constexpr int kBlocks = 200;
    struct Job {
        int channels;
        std::vector<float> input;
        std::vector<float> want;
        std::vector<float> got;
        std::int32_t result = kResultOk;
    };
    // Sized once and never grown, so each thread can hold a reference to its own element and write
    // it without a lock.
    std::vector<Job> jobs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Job& job = jobs[t];
        job.channels = t % 4 == 0 ? 2 : context.uniform(1, 32);
        job.input = context.noise(kFrames * std::size_t(job.channels));
        auto unit = context.unit(48000);
        GuardedBuffer in(job.input), out(job.input.size());
        // The same input goes in 200 times and out is overwritten each time, so want holds only
        // the last block, after 102400 frames of history.
        for (int b = 0; b < kBlocks; ++b) callRead(*unit, in.data(), out.data(), kFrames, job.channels);
        job.want = out.contents();
    }
    std::vector<std::unique_ptr<host::Unit>> units;
    for (int t = 0; t < kThreads; ++t) units.push_back(context.unit(48000));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        threads.emplace_back([&, t] {
            Job& job = jobs[t];
            GuardedBuffer in(job.input), out(job.input.size());
            // A start gate: buffers are built first, then each thread spins until all eight have
            // counted in, so the reads overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int b = 0; b < kBlocks; ++b) {
                const std::int32_t r = rawRead(*units[t], in.data(), out.data(), kFrames, job.channels);
                if (r != kResultOk) job.result = r;
            }
            job.got = out.contents();
        });
    }
    // Every thread is joined before anything can fail, since destroying a joinable std::thread
    // terminates the process.
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        if (jobs[t].result != kResultOk) {
            fail("read(separate input, %s, %s in and out) returned %d on thread %d",
                 text::counted(kFrames, "frame").c_str(), text::counted(jobs[t].channels, "channel").c_str(),
                 jobs[t].result, t);
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        for (std::size_t s = 0; s < jobs[t].want.size(); ++s) {
            if (!close(jobs[t].got[s], jobs[t].want[s])) {
                fail("unit %d of %d (%s) on its own thread differs at sample %zu: %.9g, "
                     "alone %.9g", t, kThreads, text::counted(jobs[t].channels, "channel").c_str(), s,
                     static_cast<double>(jobs[t].got[s]), static_cast<double>(jobs[t].want[s]));
            }
        }
    }
}

}  // namespace zelk::validate
