/*
 * Opens a LADSPA library, finds one plugin in it by label, and runs two instances of that plugin
 * in series on a single channel. Audio passes from the caller's input through the first instance
 * into a middle buffer, and from there through the second to the output. Each chain shares
 * ownership of the plugin, which keeps the library loaded while instances exist.
 */
#include "bench/ladspa_peer.h"

#include <dlfcn.h>

#include <stdexcept>

namespace zelk::bench {

std::shared_ptr<LadspaPlugin> LadspaPlugin::open(const std::string& path, const std::string& label,
                                                 std::string& error) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        error = path + ": " + (why != nullptr ? why : "cannot be loaded");
        return nullptr;
    }
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(library, "ladspa_descriptor"));
    if (entry == nullptr) {
        dlclose(library);
        error = path + ": no ladspa_descriptor";
        return nullptr;
    }
    // Descriptors are numbered from 0 and a null one marks the end. On a match the new object
    // takes over the library handle and closes it in its destructor.
    for (unsigned long i = 0;; ++i) {
        const LADSPA_Descriptor* d = entry(i);
        if (d == nullptr) break;
        if (label == d->Label) return std::shared_ptr<LadspaPlugin>(new LadspaPlugin(library, d));
    }
    dlclose(library);
    error = path + ": no plugin labelled " + label;
    return nullptr;
}

LadspaPlugin::~LadspaPlugin() { dlclose(library_); }

LadspaChain::LadspaChain(std::shared_ptr<LadspaPlugin> plugin, unsigned long rate, float control,
                         std::uint32_t maxFrames)
    : plugin_(std::move(plugin)), control_(control), middle_(maxFrames) {
    const LADSPA_Descriptor& d = plugin_->descriptor();
    first_ = d.instantiate(&d, rate);
    second_ = d.instantiate(&d, rate);
    if (first_ == nullptr || second_ == nullptr) throw std::runtime_error(std::string(d.Label) + ": instantiate failed");
    // The middle buffer serves as a placeholder so that the audio ports point at real memory
    // before activate; run() connects the caller's buffers.
    connect(first_, middle_.data(), middle_.data());
    connect(second_, middle_.data(), middle_.data());
    if (d.activate != nullptr) {
        d.activate(first_);
        d.activate(second_);
    }
}

LadspaChain::~LadspaChain() {
    const LADSPA_Descriptor& d = plugin_->descriptor();
    for (LADSPA_Handle h : {first_, second_}) {
        if (h == nullptr) continue;
        // LADSPA lets deactivate be null, but cleanup is required.
        if (d.deactivate != nullptr) d.deactivate(h);
        d.cleanup(h);
    }
}

// Control input to the cutoff, audio input to `in`, audio output to `out`.
void LadspaChain::connect(LADSPA_Handle handle, const float* in, float* out) {
    const LADSPA_Descriptor& d = plugin_->descriptor();
    for (unsigned long p = 0; p < d.PortCount; ++p) {
        const LADSPA_PortDescriptor kind = d.PortDescriptors[p];
        if (LADSPA_IS_PORT_CONTROL(kind) && LADSPA_IS_PORT_INPUT(kind)) {
            // The plugin keeps this address and reads the value during run, so the chain must not
            // move.
            d.connect_port(handle, p, &control_);
        } else if (LADSPA_IS_PORT_AUDIO(kind) && LADSPA_IS_PORT_INPUT(kind)) {
            d.connect_port(handle, p, const_cast<float*>(in));
        } else if (LADSPA_IS_PORT_AUDIO(kind) && LADSPA_IS_PORT_OUTPUT(kind)) {
            d.connect_port(handle, p, out);
        }
    }
}

// `frames` must not exceed the maxFrames given to the constructor, which sized the middle buffer.
// Ports are reconnected only when a pointer changes.
void LadspaChain::run(const float* in, float* out, std::uint32_t frames) {
    const LADSPA_Descriptor& d = plugin_->descriptor();
    if (in != connectedIn_ || out != connectedOut_) {
        connect(first_, in, middle_.data());
        connect(second_, middle_.data(), out);
        connectedIn_ = in;
        connectedOut_ = out;
    }
    d.run(first_, frames);
    d.run(second_, frames);
}

}  // namespace zelk::bench
