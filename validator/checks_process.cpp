// Processing: what the block callback writes, reads and keeps, on guarded
// buffers filled with a sentinel.
#include <cmath>
#include <cstring>

#include "validator/check.h"

namespace zelk::validate {
namespace {

// Runs the block callback on noise and judges the buffers afterwards, either against the guard
// pattern and the input or against a second unit. Setup is the common thread: it draws a rate,
// mask and parameter values once, and each call to make builds another unit configured the same
// way, so two units can differ only in how they are driven. The stream comparisons send both units
// through runBlocks and hand the results to expectClose. Random choices come from the check's
// Context, so the order of draws decides what is tested.
constexpr std::uint32_t kPrimes[] = {2, 3, 5, 7, 13, 31, 127, 251, 509, 1021, 2039, 4093, 8191};

// Block shapes every processing check goes through, plus random ones.
struct Shape {
    std::uint32_t length;
    int channels;
};

// Ten channel counts by seven lengths give 70 fixed shapes, and 24 random ones bring the list to
// 94. Lengths 3, 4 and 5 straddle a multiple of four, and 17 and 32 channels go past the 16 that a
// mask can name.
std::vector<Shape> shapes(Context& context) {
    std::vector<Shape> list;
    const int channelCounts[] = {1, 2, 3, 4, 6, 8, 9, 16, 17, 32};
    const std::uint32_t lengths[] = {1, 3, 4, 5, 64, 127, 1024};
    for (const int ch : channelCounts) {
        for (const std::uint32_t n : lengths) list.push_back({n, ch});
    }
    for (int i = 0; i < 24; ++i) {
        list.push_back({static_cast<std::uint32_t>(context.uniform(1, 8192)), context.uniform(1, 32)});
    }
    return list;
}

std::int32_t randomRate(Context& context) {
    const auto& rates = sampleRates();
    // The bounds are inclusive, hence the minus one; the list of rates must not be empty.
    return rates[static_cast<std::size_t>(context.uniform(0, static_cast<int>(rates.size()) - 1))];
}

// A unit at a random rate, mask and parameters, with a twin set up alike.
struct Setup {
    std::int32_t rate;
    std::uint16_t mask;
    // Indexed like the descriptor's table: entry i is the value for parameter i.
    std::vector<float> parameters;

    static Setup random(Context& context) {
        // Braced initialisers are evaluated left to right, so the rate is drawn before the mask
        // and a given seed yields the same setup.
        Setup s{randomRate(context), randomMask(context), {}};
        const DSPDescriptionEx& d = context.descriptor();
        for (std::int32_t i = 0; i < d.parameterCount; ++i) {
            const DSPParameterDesc& row = d.parameters[i];
            // One draw in four keeps the default; otherwise the value is spread over the row's
            // range.
            s.parameters.push_back(context.uniform(0, 3) == 0
                                       ? row.defaultValue
                                       : context.uniform(row.minValue, row.maxValue));
        }
        return s;
    }

    // Draws nothing from the random source itself; a failing create or set ends the check.
    std::unique_ptr<host::Unit> make(Context& context) const {
        auto unit = context.unit(rate, mask);
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            setParameter(*unit, static_cast<std::int32_t>(i), parameters[i]);
        }
        return unit;
    }

    std::string describe(std::uint32_t length, int channels) const {
        return describeBlock(length, channels, mask, rate);
    }
};

// Feeds `in` through `unit` in blocks of the given lengths, out of place.
std::vector<float> runBlocks(host::Unit& unit, const std::vector<float>& in, int channels,
                             const std::vector<std::uint32_t>& blocks) {
    // The block lengths must add up to the frames in the input, since nothing here stops a longer
    // list from running past the buffers. A sample the module skips comes back as the sentinel
    // NaN, which does not match a number.
    GuardedBuffer input(in), output(in.size());
    std::size_t frame = 0;
    for (const std::uint32_t n : blocks) {
        // Samples are interleaved, so an offset in frames is scaled by the channel count: frame
        // 100 of a 3-channel stream starts at sample 300.
        const std::size_t at = frame * static_cast<std::size_t>(channels);
        callRead(unit, input.data() + at, output.data() + at, n, channels);
        frame += n;
    }
    return output.contents();
}

// Both vectors must hold interleaved samples, with got at least as long as want. The tolerance is
// that of close, so tiny differences pass; sample 7 of a 3-channel stream is reported as frame 2,
// channel 1.
void expectClose(const std::vector<float>& got, const std::vector<float>& want, int channels,
                 const char* what, const std::string& where) {
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!close(got[i], want[i])) {
            fail("%s: frame %zu channel %zu is %.9g, want %.9g (%s)", what, i / channels,
                 i % channels, static_cast<double>(got[i]), static_cast<double>(want[i]),
                 where.c_str());
        }
    }
}

// Both public checks make the same call and differ only in the side they judge, so a module that
// spoils both buffers is reported by each check under its own name.
void checkBlockBuffers(Context& context, bool inputSide) {
    for (const Shape& shape : shapes(context)) {
        const Setup setup = Setup::random(context);
        auto unit = setup.make(context);
        const std::size_t samples = std::size_t(shape.length) * shape.channels;
        const std::vector<float> source = context.noise(samples);
        GuardedBuffer in(source), out(samples);
        callRead(*unit, in.data(), out.data(), shape.length, shape.channels);
        const std::string where = setup.describe(shape.length, shape.channels);
        std::ptrdiff_t at = 0;
        if (inputSide) {
            if (!in.guardsIntact(&at)) fail("wrote into the input's guard zone at sample %td (%s)", at, where.c_str());
            for (std::size_t i = 0; i < samples; ++i) {
                // The comparison is against a separate copy, because the buffer handed to the
                // module is the one that may have changed.
                if (bitsOf(in[i]) != bitsOf(source[i])) {
                    fail("changed input sample %zu out of place (%s)", i, where.c_str());
                }
            }
        } else {
            if (!out.guardsIntact(&at)) {
                // The index is relative to the first output sample, so -1 is just before the
                // buffer and the sample count is just past it.
                fail("wrote %s the output, at sample %td (%s)", at < 0 ? "before" : "past", at,
                     where.c_str());
            }
            // The buffer began as all sentinel, so finding none left means every sample was
            // written; in that case the result equals the sample count.
            const std::size_t gap = out.firstUnwritten();
            if (gap != samples) {
                fail("left output sample %zu of %zu unwritten (%s)", gap, samples, where.c_str());
            }
        }
    }
}

}  // namespace

void checkWrites(Context& context) { checkBlockBuffers(context, false); }
void checkInputUntouched(Context& context) { checkBlockBuffers(context, true); }

void checkInPlace(Context& context) {
    for (const Shape& shape : shapes(context)) {
        const Setup setup = Setup::random(context);
        auto apart = setup.make(context);
        auto inPlace = setup.make(context);
        const std::size_t samples = std::size_t(shape.length) * shape.channels;
        // Three blocks on the same pair of units let a difference in carried state show up after
        // the first one.
        for (int block = 0; block < 3; ++block) {
            const std::vector<float> source = context.noise(samples);
            GuardedBuffer in(source), out(samples), shared(source);
            callRead(*apart, in.data(), out.data(), shape.length, shape.channels);
            // The same pointer serves as input and output, so a module that reads a sample after
            // overwriting it gives a different result here.
            callRead(*inPlace, shared.data(), shared.data(), shape.length, shape.channels);
            expectClose(shared.contents(), out.contents(), shape.channels,
                        "in place differs from out of place",
                        setup.describe(shape.length, shape.channels));
        }
    }
}

void checkNullInput(Context& context) {
    for (const Shape& shape : shapes(context)) {
        const Setup setup = Setup::random(context);
        auto unit = setup.make(context);
        const std::size_t samples = std::size_t(shape.length) * shape.channels;
        GuardedBuffer out(samples);
        // callRead fails the check on a non-zero result, so a null input has to be accepted, not
        // answered with an error code.
        callRead(*unit, nullptr, out.data(), shape.length, shape.channels);
        if (out.firstUnwritten() != 0 || !out.guardsIntact()) {
            fail("wrote output for a null input (%s)", setup.describe(shape.length, shape.channels).c_str());
        }
    }
}

void checkMask(Context& context) {
    std::vector<std::uint16_t> masks = {0x0000, 0x0001, 0x0002, 0x8000, 0x5555, 0xAAAA, 0x00FF, 0xFFFE};
    for (int i = 0; i < 8; ++i) masks.push_back(static_cast<std::uint16_t>(context.uniform(0, 0xFFFF)));
    for (const std::uint16_t mask : masks) {
        for (const int channels : {1, 2, 3, 6, 8, 12, 16, 17, 20, 32}) {
            Setup setup = Setup::random(context);
            // Replaces the random mask before make, so that the unit is created with the mask
            // under test.
            setup.mask = mask;
            auto unit = setup.make(context);
            const std::uint32_t length = static_cast<std::uint32_t>(context.uniform(1, 600));
            const std::size_t samples = std::size_t(length) * channels;
            for (int block = 0; block < 2; ++block) {
                GuardedBuffer in(context.noise(samples)), out(samples);
                callRead(*unit, in.data(), out.data(), length, channels);
                for (std::size_t s = 0; s < samples; ++s) {
                    const int ch = static_cast<int>(s % channels);
                    // Mask 0x5555 selects the even channels 0 to 14, so channel 1 must pass
                    // through. Channels 16 and up have no bit and must pass through under any
                    // mask.
                    const bool selected = ch < 16 && (mask & (1u << ch)) != 0;
                    // Exact bits are required here, without the tolerance of close, because an
                    // unselected channel is meant to be a plain copy.
                    if (!selected && bitsOf(out[s]) != bitsOf(in[s])) {
                        fail("channel %d, outside the mask, changed at frame %zu (%s)", ch,
                             s / channels, setup.describe(length, channels).c_str());
                    }
                }
            }
        }
    }
}

void checkZeroLength(Context& context) {
    for (int channels = 1; channels <= 32; ++channels) {
        const Setup setup = Setup::random(context);
        auto unit = setup.make(context);
        GuardedBuffer in(context.noise(64)), out(64);
        callRead(*unit, in.data(), out.data(), 0, channels);
        if (out.firstUnwritten() != 0 || !out.guardsIntact()) {
            fail("a zero-length block wrote output (%s)", setup.describe(0, channels).c_str());
        }
        // A stream with empty blocks between its blocks is the same stream.
        auto plain = setup.make(context);
        auto gaps = setup.make(context);
        const std::uint32_t n = static_cast<std::uint32_t>(context.uniform(1, 300));
        const std::vector<float> source = context.noise(std::size_t(2 * n) * channels);
        const auto want = runBlocks(*plain, source, channels, {n, n});
        // Empty blocks come first, twice in the middle and last. With n = 100 the offsets are
        // frames 0, 0, 100, 100, 100 and 200; the last points just past the samples, still within
        // the buffer's storage.
        const auto got = runBlocks(*gaps, source, channels, {0, n, 0, 0, n, 0});
        expectClose(got, want, channels, "empty blocks changed the stream",
                    setup.describe(n, channels));
    }
}

void checkSplit(Context& context) {
    for (int trial = 0; trial < 12; ++trial) {
        const Setup setup = Setup::random(context);
        const int channels = context.uniform(1, 32);
        const std::uint32_t frames = static_cast<std::uint32_t>(context.uniform(1, 20000));
        const std::vector<float> source = context.noise(std::size_t(frames) * channels);
        std::vector<std::uint32_t> blocks;
        for (std::uint32_t left = frames; left > 0;) {
            std::uint32_t n = context.uniform(0, 1) == 0
                                  ? kPrimes[context.uniform(0, std::size(kPrimes) - 1)]
                                  : static_cast<std::uint32_t>(context.uniform(1, 8192));
            // Trims the last block so that the lengths add up to exactly the frame count: with 20
            // frames left, a draw of 31 becomes 20. Every draw is at least 1, so the loop ends.
            n = std::min(n, left);
            blocks.push_back(n);
            left -= n;
        }
        auto whole = setup.make(context);
        auto pieces = setup.make(context);
        // The reference unit takes the whole stream in one call, up to 20000 frames, so the module
        // must handle blocks larger than any of the pieces.
        const auto want = runBlocks(*whole, source, channels, {frames});
        const auto got = runBlocks(*pieces, source, channels, blocks);
        expectClose(got, want, channels, "split stream differs from one block",
                    setup.describe(frames, channels) + ", " + std::to_string(blocks.size()) + " blocks");
    }
}

void checkReset(Context& context) {
    for (int trial = 0; trial < 12; ++trial) {
        const Setup setup = Setup::random(context);
        const int channels = context.uniform(1, 32);
        const std::uint32_t n = static_cast<std::uint32_t>(context.uniform(1, 2048));
        auto used = setup.make(context);
        runBlocks(*used, context.noise(std::size_t(n) * channels), channels, {n});
        // Parameters are not set again after this, while the fresh unit gets them from make, so a
        // reset has to clear the signal history and keep the parameter values.
        checkedReset(*used);
        auto fresh = setup.make(context);
        // New noise, so anything left over from the first run shows up as a difference. The two
        // units are independent, and the order in which the runs below are evaluated does not
        // matter.
        const std::vector<float> source = context.noise(std::size_t(n) * channels);
        expectClose(runBlocks(*used, source, channels, {n}), runBlocks(*fresh, source, channels, {n}),
                    channels, "a reset unit differs from a fresh one", setup.describe(n, channels));
    }
}

void checkFinite(Context& context) {
    const DSPDescriptionEx& d = context.descriptor();
    constexpr std::uint32_t kBlock = 4096;
    for (const std::int32_t rate : {8000, 44100, 48000, 192000, randomRate(context)}) {
        for (int setting = 0; setting < 4; ++setting) {
            Setup setup{rate, 0xFFFF, {}};
            for (std::int32_t i = 0; i < d.parameterCount; ++i) {
                const DSPParameterDesc& row = d.parameters[i];
                // Setting 0 uses every minimum, 1 the defaults, 2 every maximum and 3 random
                // values. The random value is drawn even when it is not used.
                const float values[] = {row.minValue, row.defaultValue, row.maxValue,
                                        context.uniform(row.minValue, row.maxValue)};
                setup.parameters.push_back(values[setting]);
            }
            // The channel count goes with the setting: minimum values run in mono, random ones
            // with 8 channels.
            const int channels = std::vector<int>{1, 2, 3, 8}[setting];
            auto unit = setup.make(context);
            const std::size_t samples = std::size_t(kBlock) * channels;
            GuardedBuffer loud(context.noise(samples)), silent(std::vector<float>(samples, 0.0f));
            GuardedBuffer out(samples);
            for (int block = 0; block < 40; ++block) {
                // Two blocks of noise, then 38 of silence, so that decaying state has time to
                // shrink towards the subnormal range: 38 * 4096 = 155648 frames, about 3.2 seconds
                // at 48000.
                const GuardedBuffer& in = block < 2 ? loud : silent;
                callRead(*unit, in.data(), out.data(), kBlock, channels);
                for (std::size_t s = 0; s < samples; ++s) {
                    const int kind = std::fpclassify(out[s]);
                    // An exact zero is classed apart from subnormals, so an output that has
                    // decayed fully to zero passes.
                    if (kind == FP_NAN || kind == FP_INFINITE || kind == FP_SUBNORMAL) {
                        fail("%s output %.9g at frame %zu of block %d (%s)",
                             kind == FP_SUBNORMAL ? "subnormal" : "non-finite",
                             static_cast<double>(out[s]), s / channels, block,
                             setup.describe(kBlock, channels).c_str());
                    }
                }
            }
        }
    }
}

}  // namespace zelk::validate
