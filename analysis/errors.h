// The analysis library: a module's frequency response measured from its
// own output (an impulse through a fresh unit, then a real FFT) and gain
// curves drawn by gnuplot. It uses the host library (hostlib/) to drive
// the module, FFTW for the transform, and runs gnuplot as a child process.
#pragma once

#include <stdexcept>

namespace zelk::analysis {

// A measurement or a plot that could not be made: a response that does not
// die away or is not finite, gnuplot missing or failing.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace zelk::analysis
