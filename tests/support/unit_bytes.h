// Reads and writes of the effect's fields in a unit, by their fixed byte
// offsets, as a host debugger would see them.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "hostlib/host.h"

namespace zelk::test {

#if ZELK_CONTRACT_WASM32
inline constexpr std::size_t kCurrentCutoff = 372;
inline constexpr std::size_t kTargetCutoff = 376;
inline constexpr std::size_t kHistory = 380;
inline constexpr std::size_t kGain = 508;
inline constexpr std::size_t kFeedback = 512;
inline constexpr std::size_t kUnitSize = 516;
#else
inline constexpr std::size_t kCurrentCutoff = 472;
inline constexpr std::size_t kTargetCutoff = 476;
inline constexpr std::size_t kHistory = 480;
inline constexpr std::size_t kGain = 608;
inline constexpr std::size_t kFeedback = 612;
inline constexpr std::size_t kUnitSize = 616;
#endif

inline float gainOf(const host::Unit& u) { return u.floatAt(kGain); }
inline float feedbackOf(const host::Unit& u) { return u.floatAt(kFeedback); }
inline float currentCutoffOf(const host::Unit& u) { return u.floatAt(kCurrentCutoff); }

// All 32 history values, channel by channel, stage1 then stage2.
inline std::array<float, 32> historyOf(const host::Unit& u) {
    std::array<float, 32> h;
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = u.floatAt(kHistory + 4 * i);
    return h;
}

inline std::vector<std::byte> effectBytes(host::Unit& u) {
    return {u.bytes() + sizeof(HostUnit), u.bytes() + kUnitSize};
}

}  // namespace zelk::test
