// One plugin instance of a bridge: a unit of the module, its interleaving
// scratch and the control values last handed to it. Everything is
// allocated in the constructor; run() allocates nothing, takes no lock and
// makes no call but the module's callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bridges/common/naming.h"
#include "hostlib/host.h"

namespace zelk::bridge {

class BridgeUnit {
public:
    // A created unit at `rate` Hz, every channel filtered, and a scratch of
    // `scratchFrames` frames. `inPlaceSafe` says the module gives the same
    // output with one buffer for input and output: a mono plugin then
    // filters in the host's buffers and a multichannel one interleaves into
    // one scratch; otherwise the module always gets an input scratch apart
    // from its output. Throws std::exception with a one-line reason.
    BridgeUnit(std::shared_ptr<const host::Module> module, const Ports& ports, double rate,
               std::uint32_t scratchFrames, bool inPlaceSafe);

    // The host's buffers, as connected; the bridge keeps only pointers.
    void connect(std::uint32_t port, void* data);

    // The unit's signal history cleared, as when the plugin is activated.
    void activate();

    // One run of `frames` frames: control values that changed since the
    // last run are passed to the module, then the audio goes through the
    // unit in chunks of the scratch (a stream's output does not depend on
    // how it is split), and the latency port reads 0. A block the module
    // reports as failed comes out silent.
    void run(std::uint32_t frames) noexcept;

    std::uint32_t scratchFrames() const { return scratchFrames_; }

private:
    void applyControls() noexcept;

    std::shared_ptr<const host::Module> module_;
    const Ports& ports_;
    std::unique_ptr<host::Unit> unit_;
    std::uint32_t scratchFrames_;
    bool inPlaceSafe_;
    std::vector<float> scratch_;     // interleaved input (and output, when safe in place)
    std::vector<float> scratchOut_;  // interleaved output, when not
    std::vector<const float*> inputs_;
    std::vector<float*> outputs_;
    std::vector<const float*> controls_;
    std::vector<float> sent_;       // the port value last passed on, per control
    std::vector<bool> haveSent_;
    float* latency_ = nullptr;
};

// The rate a unit runs at: the host's rate rounded to whole hertz; throws
// std::invalid_argument when it is not between 1 Hz and 2^31 - 1 Hz.
std::int32_t unitRate(double rate);

}  // namespace zelk::bridge
