// Lifecycle and parameter operations of the lowpass unit.
#include <cstdio>

#include "lowpass/unit.h"

namespace zelk::lowpass {

void LowpassSimpleUnit::updateCoefficients(float cutoff) noexcept {
    const Coefficients c = coefficientsFor(cutoff, system->outputRate);
    gain = c.gain;
    feedback = c.feedback;
}

void LowpassSimpleUnit::clearHistory(int channels) noexcept {
    for (int i = 0; i < channels; ++i) history[i] = {0.0f, 0.0f};
}

std::int32_t LowpassSimpleUnit::create() noexcept {
    // Defaults go through the host's own operation, which hands them on to
    // setParameter; a failure there is passed on unchanged.
    const DSPParameterDesc* rows = descriptionCopy.parameters;
    for (std::int32_t i = 0; i < descriptionCopy.parameterCount; ++i) {
        const std::int32_t result = methods->setParameter(this, i, rows[i].defaultValue);
        if (result != kResultOk) return result;
    }
    clearHistory(kMaxChannels);
    currentCutoff = targetCutoff.load(std::memory_order_relaxed);
    updateCoefficients(currentCutoff);
    // The CPU is examined here, once per module, never in the block callback.
    selectIsa();
    return kResultOk;
}

std::int32_t LowpassSimpleUnit::reset() noexcept {
    clearHistory(kMaxChannels);
    return kResultOk;
}

std::int32_t LowpassSimpleUnit::setParameter(std::int32_t index, float value) noexcept {
    // Stored as given; the next block applies it.
    if (index == 0) targetCutoff.store(value, std::memory_order_relaxed);
    return kResultOk;
}

std::int32_t LowpassSimpleUnit::getParameter(std::int32_t index, float* value,
                                             char* text) noexcept {
    if (index != 0) return kResultOk;
    const float cutoff = targetCutoff.load(std::memory_order_relaxed);
    *value = cutoff;
    // Stored values are unclamped, so the text may not fit: snprintf
    // truncates it within the host's buffer and always terminates it.
    std::snprintf(text, kParameterTextCapacity, "%.02f", static_cast<double>(cutoff));
    return kResultOk;
}

std::int32_t LowpassSimpleUnit::getMemoryUsed(UsageTally* tally) noexcept {
    if (tally != nullptr) {
        tally->counters[CategoryEffectUnits] += static_cast<std::uint32_t>(descriptionCopy.unitSize);
    }
    return kResultOk;
}

}  // namespace zelk::lowpass
