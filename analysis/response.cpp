/*
 * Measures a module's frequency response and answers questions about it. measureResponse captures
 * the module's output block by block, rejects a capture that is not finite or has not decayed,
 * transforms it and hands gain and unwrapped phase per bin to a MeasuredResponse. That object then
 * works by interpolating between bins. The FFTW planner is the one piece of state shared between
 * calls, and a mutex guards it.
 */
#include "analysis/response.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <string>

namespace zelk::analysis {
namespace {

constexpr std::uint32_t kBlock = 4096;
// Gains below this floor (-300 dB) are reported as the floor.
constexpr double kGainFloor = 1e-15;
// The last eighth of the capture must stay this far below the peak.
constexpr double kDecayRatio = 1e-7;

// FFTW's planner is not thread-safe (only fftw_execute is), and the Python
// extension measures on several threads at once: making and destroying a
// plan take this lock.
std::mutex gPlanner;

// The fftw plan, freed on every path out.
struct Plan {
    fftw_plan plan;
    ~Plan() {
        const std::lock_guard lock(gPlanner);
        fftw_destroy_plan(plan);
    }
};

Plan planTransform(std::size_t length, double* in, fftw_complex* out) {
    const std::lock_guard lock(gPlanner);
    // FFTW_ESTIMATE plans without touching the arrays, so the captured response in the input
    // survives. The Plan is built directly in the caller's variable; a copy would destroy the same
    // plan twice.
    return Plan{fftw_plan_dft_r2c_1d(static_cast<int>(length), in, out, FFTW_ESTIMATE)};
}

// FFTW chooses its SIMD kernels by the alignment of the arrays a plan is
// made for. The transform's arrays come from FFTW's own allocator, which
// aligns them for every kernel it has, so every process (the tool, the
// Python extension) gets the same plan and the same bits.
struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};

template <typename T>
std::unique_ptr<T[], FftwFree> fftwArray(T* p) {
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], FftwFree>(p);
}

}  // namespace

// N gains from DC to nyquist span N - 1 intervals, so at least two are needed: 5 gains at a rate
// of 8 give bins 1 Hz apart. The width is taken from the member gainDb_, since the parameter has
// been moved from by then, and this relies on gainDb_ being declared before binWidth_.
MeasuredResponse::MeasuredResponse(std::vector<double> gainDb, std::vector<double> phaseDeg,
                                   double rate)
    : gainDb_(std::move(gainDb)),
      phaseDeg_(std::move(phaseDeg)),
      rate_(rate),
      binWidth_(rate / (2.0 * static_cast<double>(gainDb_.size() - 1))) {}

double MeasuredResponse::interpolate(const std::vector<double>& values, double hz) const {
    const double position = std::clamp(hz / binWidth_, 0.0, static_cast<double>(values.size() - 1));
    // At nyquist the position is the last index; stepping back to the last pair gives t = 1 and
    // keeps below + 1 inside the vector.
    const auto below = std::min(static_cast<std::size_t>(position), values.size() - 2);
    const double t = position - static_cast<double>(below);
    return values[below] + (values[below + 1] - values[below]) * t;
}

double MeasuredResponse::gainDb(double hz) const { return interpolate(gainDb_, hz); }
double MeasuredResponse::phaseDeg(double hz) const { return interpolate(phaseDeg_, hz); }

std::optional<double> MeasuredResponse::dropFrequency(double drop) const {
    const double level = gainDb_[0] - drop;
    for (std::size_t k = 1; k < gainDb_.size(); ++k) {
        if (gainDb_[k] < level) {
            // Interpolates where the gain crosses the level between two bins. With gains 0, -2, -4
            // and a drop of 3, the level is -3, k is 2 and t is 0.5, giving 1.5 bin widths. For a
            // drop of zero or more the previous bin is not below the level, so the divisor is
            // positive.
            const double t = (gainDb_[k - 1] - level) / (gainDb_[k - 1] - gainDb_[k]);
            return (static_cast<double>(k - 1) + t) * binWidth_;
        }
    }
    return std::nullopt;
}

std::optional<double> MeasuredResponse::slopeAt(double hz) const {
    constexpr double kHalfSpan = 0.05;  // octaves either side
    const double above = hz * std::exp2(kHalfSpan);
    if (above >= nyquist()) return std::nullopt;
    // A difference of 0.6 dB over the 0.1 octave span is 6 dB per octave.
    return (gainDb(above) - gainDb(hz * std::exp2(-kHalfSpan))) / (2.0 * kHalfSpan);
}

std::size_t responseLength(std::int32_t rate) {
    // At 48000 Hz, ten seconds is 480000 frames, which rounds up to 524288.
    std::size_t length = 1;
    while (length < static_cast<std::size_t>(rate) * 10) length *= 2;
    return length;
}

MeasuredResponse measureResponse(const std::shared_ptr<const host::Module>& module,
                                 std::int32_t rate, const std::vector<host::ParameterValue>& params) {
    auto unit = host::makeUnit(module, {rate, 0xFFFF});
    for (const host::ParameterValue& p : params) {
        host::requireSuccess(*module, unit->setParameter(p.index, p.value), "set-parameter");
    }
    host::requireSuccess(*module, unit->reset(), "reset");

    const std::size_t length = responseLength(rate);
    std::vector<float> in(kBlock, 0.0f);
    std::vector<float> out(kBlock);
    const auto impulse = fftwArray(fftw_alloc_real(length));
    in[0] = 1.0f;
    for (std::size_t done = 0; done < length; done += kBlock) {
        const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(kBlock, length - done));
        host::requireSuccess(*module, unit->read(in.data(), out.data(), frames, 1), "read",
                             " at frame " + std::to_string(done));
        // The impulse belongs to the first block alone; left in place, it would be repeated at the
        // start of every block.
        in[0] = 0.0f;
        for (std::uint32_t i = 0; i < frames; ++i) {
            // A NaN has to be caught here, as it compares false and would slip past the peak and
            // tail maxima below.
            if (!std::isfinite(out[i])) {
                throw Error("the module's response is not finite at frame " +
                                std::to_string(done + i));
            }
            impulse[done + i] = out[i];
        }
    }

    double peak = 0.0;
    double tail = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
        const double magnitude = std::fabs(impulse[i]);
        peak = std::max(peak, magnitude);
        if (i >= length - length / 8) tail = std::max(tail, magnitude);
    }
    // A silent module passes, since 0 > 0 is false, and its gain is then reported as the floor.
    if (tail > peak * kDecayRatio) {
        throw Error("the module's impulse response has not died away after " +
                        std::to_string(length) + " frames");
    }

    // The transform of real input yields only the bins from DC to nyquist, both included.
    const std::size_t bins = length / 2 + 1;
    const auto transform = fftwArray(fftw_alloc_complex(bins));
    {
        const Plan plan = planTransform(length, impulse.get(), transform.get());
        fftw_execute(plan.plan);
    }

    std::vector<double> gain(bins);
    std::vector<double> phase(bins);
    double previous = 0.0;
    double unwrapped = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
        const std::complex<double> bin(transform[k][0], transform[k][1]);
        // No scaling is needed: a unit impulse passed through unchanged has magnitude 1, or 0 dB,
        // in every bin. The floor keeps log10 away from zero.
        gain[k] = 20.0 * std::log10(std::max(std::abs(bin), kGainFloor));
        const double angle = std::arg(bin);
        double step = angle - previous;
        // Removes whole turns so that each step is at most half a turn. From 170 to -170 degrees
        // the raw step is -340, which rounds to -1 turn and becomes +20, so the phase goes on to
        // 190.
        step -= 2.0 * std::numbers::pi * std::round(step / (2.0 * std::numbers::pi));
        unwrapped = k == 0 ? angle : unwrapped + step;
        previous = angle;
        phase[k] = unwrapped * 180.0 / std::numbers::pi;
    }
    return MeasuredResponse(std::move(gain), std::move(phase), rate);
}

std::vector<double> logFrequencies(std::int32_t rate, std::size_t count) {
    const double low = 10.0;
    const double high = 0.4995 * static_cast<double>(rate);
    std::vector<double> frequencies(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Dividing by count - 1 puts the first point at 10 Hz and the last at the upper limit,
        // 23976 Hz for a rate of 48000.
        const double t = static_cast<double>(i) / static_cast<double>(count - 1);
        frequencies[i] = low * std::pow(high / low, t);
    }
    return frequencies;
}

}  // namespace zelk::analysis
