// Frequency response of a module: an impulse into a freshly reset unit, run
// until the response has died away, then a real FFT of what came out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/errors.h"
#include "hostlib/host.h"
#include "hostlib/parameters.h"

namespace zelk::analysis {

// One curve measured at `rate`: gain and phase at every FFT bin, and at any
// frequency in between by linear interpolation.
class MeasuredResponse {
public:
    MeasuredResponse(std::vector<double> gainDb, std::vector<double> phaseDeg, double rate);

    double rate() const { return rate_; }
    double nyquist() const { return rate_ / 2.0; }
    // Gain in dB and unwrapped phase in degrees at `hz` (0 to nyquist).
    double gainDb(double hz) const;
    double phaseDeg(double hz) const;

    // The lowest frequency at which the gain has fallen `drop` dB below its
    // value at DC, or nothing if it never does below nyquist.
    std::optional<double> dropFrequency(double drop) const;
    // Local slope in dB per octave at `hz`, over a tenth of an octave around
    // it, or nothing when that span reaches nyquist.
    std::optional<double> slopeAt(double hz) const;

private:
    double interpolate(const std::vector<double>& values, double hz) const;

    std::vector<double> gainDb_;
    std::vector<double> phaseDeg_;
    double rate_;
    double binWidth_;
};

// Frames of impulse response captured: a power of two of at least ten
// seconds, which gives bins of at most 0.1 Hz.
std::size_t responseLength(std::int32_t rate);

// Drives a fresh unit (parameters set, then reset) with a unit impulse on a
// single channel followed by silence. Throws Error if the response has
// not died away by the end.
MeasuredResponse measureResponse(const std::shared_ptr<const host::Module>& module,
                                 std::int32_t rate, const std::vector<host::ParameterValue>& params);

// `count` frequencies spaced evenly in log frequency from 10 Hz to just
// below nyquist.
std::vector<double> logFrequencies(std::int32_t rate, std::size_t count);

}  // namespace zelk::analysis
