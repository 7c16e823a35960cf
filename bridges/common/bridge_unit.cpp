/*
 * Runs one module unit behind a host's numbered plugin ports. The constructor makes the unit and
 * sizes its buffers, connect() files the host's pointers by port number, and run() reads through
 * those pointers to pass on changed controls and then filter the audio. The channel count and
 * inPlaceSafe, both fixed at construction, decide which of run()'s three paths is taken: direct,
 * mono through a copy, or interleaved. Every audio port must be connected before run() writes any
 * output.
 */
#include "bridges/common/bridge_unit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zelk::bridge {

// The negated range test also rejects NaN, for which both comparisons are false. 44100.4 gives
// 44100, and the upper bound keeps the rounded value within 32 bits.
std::int32_t unitRate(double rate) {
    if (!(rate >= 1.0 && rate <= 2147483647.0)) {
        throw std::invalid_argument("unsupported sample rate " + std::to_string(rate));
    }
    return static_cast<std::int32_t>(std::lround(rate));
}

// ports is kept by reference, so the caller's object must outlive this unit. scratchFrames must be
// at least 1 wherever run() works in chunks, as a chunk of 0 frames would never advance.
BridgeUnit::BridgeUnit(std::shared_ptr<const host::Module> module, const Ports& ports, double rate,
                       std::uint32_t scratchFrames, bool inPlaceSafe)
    : module_(std::move(module)), ports_(ports), scratchFrames_(scratchFrames), inPlaceSafe_(inPlaceSafe) {
    if (module_->descriptor().parameterCount != static_cast<std::int32_t>(ports.controls.size())) {
        throw std::invalid_argument("the module has " +
                                    std::to_string(module_->descriptor().parameterCount) +
                                    " parameters where the plugin has " +
                                    std::to_string(ports.controls.size()) + " control ports");
    }
    host::UnitOptions options;
    options.outputRate = unitRate(rate);
    options.channelMask = 0xFFFF;
    unit_ = host::makeUnit(module_, options);
    const std::size_t samples =
        static_cast<std::size_t>(scratchFrames_) * static_cast<std::size_t>(ports.channels);
    // Mono in place needs no scratch, and only several channels that are not in place need both
    // buffers. Six channels at 512 frames take 3072 samples per buffer.
    if (ports.channels > 1 || !inPlaceSafe_) scratch_.assign(samples, 0.0f);
    if (ports.channels > 1 && !inPlaceSafe_) scratchOut_.assign(samples, 0.0f);
    inputs_.assign(static_cast<std::size_t>(ports.channels), nullptr);
    outputs_.assign(static_cast<std::size_t>(ports.channels), nullptr);
    controls_.assign(ports.controls.size(), nullptr);
    sent_.assign(ports.controls.size(), 0.0f);
    haveSent_.assign(ports.controls.size(), false);
}

// With 2 channels and 3 controls, ports 0-1 are inputs, 2-3 outputs, 4-6 controls and 7 the
// latency; a higher number is ignored.
void BridgeUnit::connect(std::uint32_t port, void* data) {
    const auto channels = static_cast<std::uint32_t>(ports_.channels);
    if (port < channels) {
        inputs_[port] = static_cast<const float*>(data);
    } else if (port < 2 * channels) {
        outputs_[port - channels] = static_cast<float*>(data);
    } else if (port < ports_.latencyPort()) {
        controls_[port - ports_.firstControl()] = static_cast<const float*>(data);
    } else if (port == ports_.latencyPort()) {
        latency_ = static_cast<float*>(data);
    }
}

// sent_ and haveSent_ are left alone, so the next run() still sends only the controls whose port
// value has changed.
void BridgeUnit::activate() { unit_->reset(); }

void BridgeUnit::applyControls() noexcept {
    for (std::size_t i = 0; i < controls_.size(); ++i) {
        if (controls_[i] == nullptr) continue;
        const float port = *controls_[i];
        // Comparing bits rather than values lets an unchanged NaN count as unchanged, where ==
        // would find it different on every run. sent_ holds the raw port value, not the clamped
        // one, and a NaN is recorded although controlValue() then keeps it from the module.
        if (haveSent_[i] && std::memcmp(&port, &sent_[i], sizeof port) == 0) continue;
        sent_[i] = port;
        haveSent_[i] = true;
        float value = 0.0f;
        if (controlValue(ports_.controls[i], port, value)) {
            unit_->setParameter(ports_.controls[i].index, value);
        }
    }
}

void BridgeUnit::run(std::uint32_t frames) noexcept {
    applyControls();
    if (latency_ != nullptr) *latency_ = 0.0f;
    const int channels = ports_.channels;
    // One unconnected audio port stops the whole run with the outputs untouched, but the controls
    // and the latency have been handled by then, as they also are for a run of 0 frames.
    for (int c = 0; c < channels; ++c) {
        if (inputs_[static_cast<std::size_t>(c)] == nullptr ||
            outputs_[static_cast<std::size_t>(c)] == nullptr) {
            return;
        }
    }
    if (frames == 0) return;
    if (channels == 1 && inPlaceSafe_) {
        // Input and output may be one buffer, which the trial showed the
        // module to be safe with.
        if (unit_->read(inputs_[0], outputs_[0], frames, 1) != kResultOk) {
            std::fill(outputs_[0], outputs_[0] + frames, 0.0f);
        }
        return;
    }
    if (channels == 1) {
        // With a scratch of 256 frames, a run of 1000 goes through as 256, 256, 256 and 232. Each
        // chunk is copied before its output is written, so the host may pass one buffer for both.
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t n = std::min(scratchFrames_, frames - done);
            std::copy(inputs_[0] + done, inputs_[0] + done + n, scratch_.data());
            if (unit_->read(scratch_.data(), outputs_[0] + done, n, 1) != kResultOk) {
                std::fill(outputs_[0] + done, outputs_[0] + done + n, 0.0f);
            }
            done += n;
        }
        return;
    }
    float* scratch = scratch_.data();
    // When the module is safe in place, it overwrites the interleaved input with its output.
    float* result = inPlaceSafe_ ? scratch : scratchOut_.data();
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(scratchFrames_, frames - done);
        // All inputs of the chunk are read before any output is written,
        // so in-place buffers are safe.
        for (int c = 0; c < channels; ++c) {
            const float* in = inputs_[static_cast<std::size_t>(c)] + done;
            for (std::uint32_t f = 0; f < n; ++f) {
                // Frame f of channel c sits at f * channels + c: in stereo, frame 3 of the right
                // channel is sample 7.
                scratch[static_cast<std::size_t>(f) * static_cast<std::size_t>(channels) +
                        static_cast<std::size_t>(c)] = in[f];
            }
        }
        if (unit_->read(scratch, result, n, channels) != kResultOk) {
            // Only this chunk is silenced; the loop goes on and offers the next one to the module.
            std::fill(result, result + static_cast<std::size_t>(n) * static_cast<std::size_t>(channels),
                      0.0f);
        }
        for (int c = 0; c < channels; ++c) {
            float* out = outputs_[static_cast<std::size_t>(c)] + done;
            for (std::uint32_t f = 0; f < n; ++f) {
                out[f] = result[static_cast<std::size_t>(f) * static_cast<std::size_t>(channels) +
                                static_cast<std::size_t>(c)];
            }
        }
        done += n;
    }
}

}  // namespace zelk::bridge
