// The LADSPA bridge: M_ladspa.so offers the module M_ladspa/M.zelk as one
// plugin per channel layout that the bundle record M_ladspa/ names. LADSPA
// describes a plugin's ports in the library itself, so the module is
// loaded, its descriptor checked and compared with the record the first
// time the host asks for a descriptor, and stays loaded until the library
// is unloaded; instantiate creates a unit and allocates its scratch, and
// run processes long blocks in chunks of that scratch.
#include <dlfcn.h>
#include <ladspa.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bridges/common/bridge_unit.h"
#include "bridges/common/naming.h"
#include "bridges/common/record.h"
#include "hostlib/host.h"

namespace zelk::bridge {
namespace {

// Frames per module call; a run of more frames is processed in chunks.
constexpr std::uint32_t kScratchFrames = 1024;

// LADSPA can state only a few defaults; the plugin gets the one nearest
// the module's default (in log terms on a logarithmic port).
LADSPA_PortRangeHintDescriptor defaultHint(const Control& c) {
    const bool log = c.logarithmic;
    auto between = [&](double w) {
        return log ? std::exp(std::log(c.minimum) * (1.0 - w) + std::log(c.maximum) * w)
                   : c.minimum * (1.0 - w) + c.maximum * w;
    };
    struct Candidate {
        LADSPA_PortRangeHintDescriptor hint;
        double value;
    };
    const Candidate candidates[] = {
        {LADSPA_HINT_DEFAULT_MINIMUM, c.minimum}, {LADSPA_HINT_DEFAULT_LOW, between(0.25)},
        {LADSPA_HINT_DEFAULT_MIDDLE, between(0.5)}, {LADSPA_HINT_DEFAULT_HIGH, between(0.75)},
        {LADSPA_HINT_DEFAULT_MAXIMUM, c.maximum},  {LADSPA_HINT_DEFAULT_0, 0.0},
        {LADSPA_HINT_DEFAULT_1, 1.0},              {LADSPA_HINT_DEFAULT_100, 100.0},
        {LADSPA_HINT_DEFAULT_440, 440.0}};
    auto distance = [&](double v) {
        return log ? std::fabs(std::log(v) - std::log(static_cast<double>(c.defaultValue)))
                   : std::fabs(v - static_cast<double>(c.defaultValue));
    };
    LADSPA_PortRangeHintDescriptor best = LADSPA_HINT_DEFAULT_MINIMUM;
    double bestDistance = INFINITY;
    for (const Candidate& candidate : candidates) {
        if (candidate.value < c.minimum || candidate.value > c.maximum) continue;
        if (log && candidate.value <= 0.0) continue;
        const double d = distance(candidate.value);
        if (d < bestDistance) {
            best = candidate.hint;
            bestDistance = d;
        }
    }
    return best;
}

struct Plugin {
    Ports ports;
    std::string label, name;
    std::vector<LADSPA_PortDescriptor> kinds;
    std::vector<std::string> portNames;
    std::vector<const char*> portNamePointers;
    std::vector<LADSPA_PortRangeHint> hints;
    LADSPA_Descriptor descriptor{};
};

struct Library {
    std::shared_ptr<const host::Module> module;
    bool inPlaceSafe = false;
    std::vector<std::unique_ptr<Plugin>> plugins;
};

// This binary's own file, symlinks resolved: a library linked into
// another folder still finds the files beside its real self.
std::string ownPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ladspa_descriptor), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    char* real = ::realpath(info.dli_fname, nullptr);
    if (real == nullptr) return info.dli_fname;
    std::string out = real;
    std::free(real);
    return out;
}

struct Instance {
    const Plugin* plugin;
    BridgeUnit unit;
};

LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long rate) noexcept;
void connectPort(LADSPA_Handle handle, unsigned long port, LADSPA_Data* data) noexcept {
    static_cast<Instance*>(handle)->unit.connect(static_cast<std::uint32_t>(port), data);
}
void activate(LADSPA_Handle handle) noexcept { static_cast<Instance*>(handle)->unit.activate(); }
void run(LADSPA_Handle handle, unsigned long frames) noexcept {
    Instance* instance = static_cast<Instance*>(handle);
    // A run longer than 32 bits of frames goes through in pieces.
    while (frames > 0) {
        const unsigned long n = frames > 0xFFFFFFFFul ? 0xFFFFFFFFul : frames;
        instance->unit.run(static_cast<std::uint32_t>(n));
        frames -= n;
    }
}
void cleanup(LADSPA_Handle handle) noexcept { delete static_cast<Instance*>(handle); }

std::unique_ptr<Plugin> makePlugin(const host::Module& module, const std::string& stem,
                                   const Layout& layout) {
    auto plugin = std::make_unique<Plugin>();
    Plugin& p = *plugin;
    p.ports = derivePorts(module.descriptor(), layout);
    p.label = ladspaLabel(stem, layout);
    p.name = pluginName(module.descriptor(), layout);
    // No latency port: LADSPA hosts take a plugin without one as having
    // none, and sox 14.4.2 would demand a command-line value for it.
    const std::uint32_t count = p.ports.latencyPort();
    p.kinds.resize(count);
    p.portNames.resize(count);
    p.hints.assign(count, LADSPA_PortRangeHint{0, 0.0f, 0.0f});
    for (int c = 0; c < p.ports.channels; ++c) {
        const auto in = static_cast<std::size_t>(c);
        const auto out = static_cast<std::size_t>(p.ports.channels + c);
        p.kinds[in] = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
        p.kinds[out] = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
        p.portNames[in] = p.ports.inputNames[in];
        p.portNames[out] = p.ports.outputNames[in];
    }
    for (std::size_t i = 0; i < p.ports.controls.size(); ++i) {
        const Control& control = p.ports.controls[i];
        const std::size_t port = p.ports.firstControl() + i;
        p.kinds[port] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        p.portNames[port] = control.name + (control.label.empty() ? "" : " (" + control.label + ")");
        LADSPA_PortRangeHintDescriptor hint =
            LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | defaultHint(control);
        if (control.logarithmic) hint |= LADSPA_HINT_LOGARITHMIC;
        p.hints[port] = {hint, control.minimum, control.maximum};
    }
    for (const std::string& name : p.portNames) p.portNamePointers.push_back(name.c_str());

    LADSPA_Descriptor& d = p.descriptor;
    d.UniqueID = ladspaUniqueId(p.label);
    d.Label = p.label.c_str();
    d.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
    d.Name = p.name.c_str();
    d.Maker = "ZELK module bridge";
    d.Copyright = "None";
    d.PortCount = count;
    d.PortDescriptors = p.kinds.data();
    d.PortNames = p.portNamePointers.data();
    d.PortRangeHints = p.hints.data();
    d.ImplementationData = &p;
    d.instantiate = instantiate;
    d.connect_port = connectPort;
    d.activate = activate;
    d.run = run;
    d.cleanup = cleanup;
    return plugin;
}

// The module beside this library, loaded once; no plugins when it cannot
// be loaded or offered, with one line on stderr saying why.
const Library& library() {
    static const Library lib = [] {
        Library l;
        const std::string self = ownPath();
        const std::string stem = moduleStemFromBridge(self, kLadspaSuffix);
        try {
            if (stem.empty()) {
                throw std::runtime_error("the library's file name " + self + " does not end in " +
                                         std::string(kLadspaSuffix) + ".so");
            }
            // M_ladspa.so keeps its module and record in M_ladspa/; the
            // module is not named .so there, for scanners look there too.
            const std::string folder =
                self.substr(0, self.find_last_of('/') + 1) + stem + std::string(kLadspaSuffix) + "/";
            const BundleRecord record = readRecord(folder + kRecordFileName);
            if (record.format != "ladspa" || record.stem != stem) {
                throw std::runtime_error("the bundle record in " + folder + " is not this library's");
            }
            const std::string modulePath = folder + stem + std::string(kLadspaModuleExtension);
            // The file's bytes first: the record's layouts and in-place
            // safety were tried on exactly these.
            const std::string notOurs = "the module " + modulePath +
                                        " is not the one this library was made from; run zelk-host bundle again";
            if (!matchesFile(record, modulePath)) throw std::runtime_error(notOurs);
            l.module = host::Module::load(modulePath);
            if (!matches(record, l.module->descriptor())) throw std::runtime_error(notOurs);
            l.inPlaceSafe = record.inPlaceSafe;
            for (const Layout* layout : record.layouts) {
                l.plugins.push_back(makePlugin(*l.module, stem, *layout));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelk ladspa bridge: %s\n", e.what());
            l.plugins.clear();
            l.module.reset();
        }
        return l;
    }();
    return lib;
}

LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long rate) noexcept {
    const auto* plugin = static_cast<const Plugin*>(descriptor->ImplementationData);
    try {
        return new Instance{plugin, BridgeUnit(library().module, plugin->ports, static_cast<double>(rate),
                                               kScratchFrames, library().inPlaceSafe)};
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk ladspa bridge: %s: %s\n", plugin->label.c_str(), e.what());
        return nullptr;
    }
}

}  // namespace
}  // namespace zelk::bridge

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(
    unsigned long index) {
    const auto& plugins = zelk::bridge::library().plugins;
    return index < plugins.size() ? &plugins[index]->descriptor : nullptr;
}
