// The lowpass effect's unit: the host's unit followed by the effect's own
// fields, 616 bytes in all (516 on wasm32).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/contract.h"
#include "lowpass/block_filter.h"

namespace zelk::lowpass {

class LowpassSimpleUnit : public HostUnit {
public:
    static LowpassSimpleUnit* fromState(DSPState* state) noexcept {
        return static_cast<LowpassSimpleUnit*>(UnitFromState(state));
    }

    std::int32_t create() noexcept;
    std::int32_t reset() noexcept;
    std::int32_t setParameter(std::int32_t index, float value) noexcept;
    std::int32_t getParameter(std::int32_t index, float* value, char* text) noexcept;
    std::int32_t getMemoryUsed(UsageTally* tally) noexcept;
    std::int32_t read(const float* in, float* out, std::uint32_t length, std::int32_t inChannels,
                      std::int32_t outChannels) noexcept;

    // Recomputes gain and feedback; callers set currentCutoff to the same
    // value first.
    void updateCoefficients(float cutoff) noexcept;

    float currentCutoff;               // cutoff that gain and feedback follow
    std::atomic<float> targetCutoff;   // cutoff as last set; may be set from another thread
    StageState history[kMaxChannels];  // channel i's two stages
    float gain;
    float feedback;

private:
    void clearHistory(int channels) noexcept;
    Coefficients coefficients() const noexcept { return {gain, feedback}; }
};

static_assert(sizeof(std::atomic<float>) == 4);
// The unit extends the host's record, so it is not standard-layout; g++
// lays out such single-inheritance records predictably.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#if ZELK_CONTRACT_WASM32
// wasm32: the host's part is 372 bytes, the unit 516.
static_assert(offsetof(LowpassSimpleUnit, currentCutoff) == 372);
static_assert(offsetof(LowpassSimpleUnit, targetCutoff) == 376);
static_assert(offsetof(LowpassSimpleUnit, history) == 380);
static_assert(offsetof(LowpassSimpleUnit, gain) == 508);
static_assert(offsetof(LowpassSimpleUnit, feedback) == 512);
#else
static_assert(offsetof(LowpassSimpleUnit, currentCutoff) == 472);
static_assert(offsetof(LowpassSimpleUnit, targetCutoff) == 476);
static_assert(offsetof(LowpassSimpleUnit, history) == 480);
static_assert(offsetof(LowpassSimpleUnit, gain) == 608);
static_assert(offsetof(LowpassSimpleUnit, feedback) == 612);
#endif
#pragma GCC diagnostic pop
static_assert(sizeof(StageState) == 8);
#if ZELK_CONTRACT_WASM32
static_assert(sizeof(LowpassSimpleUnit) == 516);
#else
static_assert(sizeof(LowpassSimpleUnit) == 616);
#endif

}  // namespace zelk::lowpass
