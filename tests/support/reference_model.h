// A plain scalar model of the lowpass unit, written straight from the
// arithmetic rules, one sample at a time: the oracle that every path of
// the module is compared with bit for bit.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hostlib/host.h"

namespace zelk::test {

struct ReferenceLowpass {
    std::int32_t rate = 48000;
    float currentCutoff = 5000.0f;
    float targetCutoff = 5000.0f;
    float gain = 0.0f;
    float feedback = 0.0f;
    std::array<std::array<float, 2>, 16> history{};

    explicit ReferenceLowpass(std::int32_t outputRate) : rate(outputRate) { update(); }

    void update() {
        const float r = static_cast<float>(rate);
        const float inv = 1.0f / r;
        const float knee = r / 3.1415927f;
        if (currentCutoff >= 22000.0f) {
            gain = 1.0f;
            feedback = 0.0f;
            return;
        }
        if (currentCutoff <= knee) {
            const float product = currentCutoff * 6.2831855f;
            const float reciprocal = 1.0f / product;
            const float sum = reciprocal + inv;
            gain = inv / sum;
        } else {
            const float span = (22000.0f - knee) * 3.0f;
            gain = (currentCutoff - knee) / span + 0.6666667f;
        }
        feedback = 1.0f - gain;
    }

    float step(int ch, float x, float offset) {
        float& s1 = history[ch][0];
        float& s2 = history[ch][1];
        const float sum = offset + x;
        s1 = sum * gain + feedback * s1;
        s2 = feedback * s2 + gain * s1;
        return s2;
    }

    // One block; `offset` is the module-wide offset, updated as the module
    // updates it. Writes length * channels samples of `out` (none for a
    // null input), so `out` may alias `in`.
    void read(const float* in, float* out, std::uint32_t length, std::int32_t channels,
              std::uint16_t channelMask, float& offset) {
        if (in == nullptr) return;
        if (!(targetCutoff == currentCutoff)) {
            currentCutoff = targetCutoff;
            update();
        }
        const int n = std::max(channels, 0);
        const std::size_t total = std::size_t(length) * std::size_t(n);
        const int stateChannels = std::min(n, 16);
        std::uint32_t mask = channelMask;
        if (stateChannels < 16) mask &= (1u << stateChannels) - 1u;
        if (gain == 1.0f || mask == 0) {
            std::memmove(out, in, total * sizeof(float));
            return;
        }
        if (gain == 0.0f) {
            std::fill(out, out + total, 0.0f);
            for (int ch = 0; ch < stateChannels; ++ch) history[ch] = {0.0f, 0.0f};
            return;
        }
        const bool straight = (n == 1 || n == 2 || n == 6 || n == 8) && mask == (1u << n) - 1u;
        if (straight) {
            std::vector<float> frame(n);
            for (std::uint32_t f = 0; f < length; ++f) {
                for (int ch = 0; ch < n; ++ch) frame[ch] = in[f * n + ch];
                for (int ch = 0; ch < n; ++ch) out[f * n + ch] = step(ch, frame[ch], offset);
                offset = -offset;
            }
            return;
        }
        for (int ch = 0; ch < n; ++ch) {
            const bool filtered = ch < 16 && (mask & (1u << ch)) != 0;
            for (std::uint32_t f = 0; f < length; ++f) {
                const std::size_t i = std::size_t(f) * n + ch;
                if (filtered) {
                    out[i] = step(ch, in[i], offset);
                    offset = -offset;
                } else {
                    out[i] = in[i];
                }
            }
        }
    }
};

// The module-wide offset as the module holds it now, found by filtering
// one silent frame through a fresh mono unit: the output is
// offset * gain * gain, so its sign is the offset's. The probe itself
// flips the offset once; the value returned is the one after the probe.
inline float probeDenormalOffset(host::Unit& freshMono) {
    const float in = 0.0f;
    float out = 0.0f;
    freshMono.read(&in, &out, 1, 1);
    return out > 0.0f ? -1e-20f : 1e-20f;
}

inline std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

}  // namespace zelk::test
