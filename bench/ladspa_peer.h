// A LADSPA plugin from a system library, run as a peer to compare with:
// one-pole lowpass plugins give two poles as two instances in series.
#pragma once

#include <ladspa.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk::bench {

// A plugin library, opened with the OS loader, and one plugin of it.
class LadspaPlugin {
public:
    // Opens `path` and finds the plugin labelled `label`; returns null and
    // sets `error` when either is missing.
    static std::shared_ptr<LadspaPlugin> open(const std::string& path, const std::string& label,
                                              std::string& error);
    ~LadspaPlugin();
    LadspaPlugin(const LadspaPlugin&) = delete;
    LadspaPlugin& operator=(const LadspaPlugin&) = delete;

    const LADSPA_Descriptor& descriptor() const { return *descriptor_; }

private:
    LadspaPlugin(void* library, const LADSPA_Descriptor* descriptor)
        : library_(library), descriptor_(descriptor) {}
    void* library_;
    const LADSPA_Descriptor* descriptor_;
};

// One channel through two instances of a filter plugin in series, with the
// control input (the cutoff) at `control`.
class LadspaChain {
public:
    LadspaChain(std::shared_ptr<LadspaPlugin> plugin, unsigned long rate, float control,
                std::uint32_t maxFrames);
    ~LadspaChain();
    LadspaChain(const LadspaChain&) = delete;
    LadspaChain& operator=(const LadspaChain&) = delete;

    // Filters `frames` (at most maxFrames) samples of `in` into `out`.
    void run(const float* in, float* out, std::uint32_t frames);

private:
    void connect(LADSPA_Handle handle, const float* in, float* out);

    std::shared_ptr<LadspaPlugin> plugin_;
    LADSPA_Handle first_ = nullptr;
    LADSPA_Handle second_ = nullptr;
    float control_;
    std::vector<float> middle_;
    const float* connectedIn_ = nullptr;
    float* connectedOut_ = nullptr;
};

}  // namespace zelk::bench
