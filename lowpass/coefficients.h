// Cutoff frequency to the one-pole coefficients. Pure 32-bit float
// arithmetic; the operations run in exactly the order written, so the
// module must be built without floating-point contraction or fast-math.
#pragma once

#include <cstdint>

namespace zelk::lowpass {

// At and above this cutoff the filter passes audio through untouched.
inline constexpr float kPassThroughCutoff = 22000.0f;
inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kTwoThirds = 0.6666667f;

struct Coefficients {
    float gain;      // input weight of each one-pole stage
    float feedback;  // weight of the stage's previous value
};

// Below the knee (outputRate / pi) the one-pole law holds; between the knee
// and 22000 Hz the gain blends linearly from 2/3 up to 1.
inline Coefficients coefficientsFor(float cutoff, std::int32_t outputRate) noexcept {
    const float rate = static_cast<float>(outputRate);
    const float inv = 1.0f / rate;
    const float knee = rate / kPi;
    if (cutoff >= kPassThroughCutoff) return {1.0f, 0.0f};
    float gain;
    if (cutoff <= knee) {
        // A cutoff of 0 gives 1/0 = +inf and so a gain of 0: leave it unguarded.
        gain = inv / (1.0f / (cutoff * kTwoPi) + inv);
    } else {
        gain = (cutoff - knee) / ((kPassThroughCutoff - knee) * 3.0f) + kTwoThirds;
    }
    return {gain, 1.0f - gain};
}

}  // namespace zelk::lowpass
