// The LV2 bridge: M_lv2.so in a bundle offers the module M.so beside it as
// one plugin per channel layout; the bundle's Turtle files, written by
// `zelk-host bundle`, describe the ports. Instantiate loads the module and
// checks its descriptor, creates a unit and allocates the interleaving
// scratch, sized to the host's maximum block length when the host states
// one (options feature, buf-size maxBlockLength); run never allocates.
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bridges/common/bridge_unit.h"
#include "bridges/common/naming.h"
#include "hostlib/host.h"

namespace zelk::bridge {
namespace {

// Scratch frames when the host states no maximum block length; longer runs
// go through in chunks. A stated maximum above the cap is chunked too.
constexpr std::uint32_t kDefaultScratchFrames = 1024;
constexpr std::uint32_t kMaxScratchFrames = 65536;

struct Instance {
    std::shared_ptr<const host::Module> module;
    Ports ports;
    std::unique_ptr<BridgeUnit> unit;
};

std::string ownPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&lv2_descriptor), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
}

// The host's maximum block length from the options feature, or 0.
std::uint32_t maxBlockLength(const LV2_Feature* const* features) {
    const LV2_URID_Map* map = nullptr;
    const LV2_Options_Option* options = nullptr;
    for (const LV2_Feature* const* f = features; f != nullptr && *f != nullptr; ++f) {
        if (std::strcmp((*f)->URI, LV2_URID__map) == 0) {
            map = static_cast<const LV2_URID_Map*>((*f)->data);
        } else if (std::strcmp((*f)->URI, LV2_OPTIONS__options) == 0) {
            options = static_cast<const LV2_Options_Option*>((*f)->data);
        }
    }
    if (map == nullptr || options == nullptr) return 0;
    const LV2_URID key = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID atomInt = map->map(map->handle, LV2_ATOM__Int);
    for (const LV2_Options_Option* o = options; o->key != 0 || o->value != nullptr; ++o) {
        if (o->key == key && o->type == atomInt && o->size == sizeof(std::int32_t) &&
            o->value != nullptr) {
            std::int32_t value = 0;
            std::memcpy(&value, o->value, sizeof value);
            return value > 0 ? static_cast<std::uint32_t>(value) : 0;
        }
    }
    return 0;
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundlePath,
                       const LV2_Feature* const* features) noexcept {
    try {
        const std::string self = ownPath();
        const std::string stem = moduleStemFromBridge(self, kLv2Suffix);
        if (stem.empty()) throw std::runtime_error("cannot tell the module from " + self);
        const Layout* chosen = nullptr;
        for (const Layout& l : layouts()) {
            if (lv2Uri(stem, l) == descriptor->URI) chosen = &l;
        }
        if (chosen == nullptr) throw std::runtime_error(std::string("unknown plugin ") + descriptor->URI);
        std::string dir = bundlePath != nullptr ? bundlePath : "";
        if (!dir.empty() && dir.back() != '/') dir += '/';
        auto instance = std::make_unique<Instance>();
        instance->module = host::Module::load(dir + host::moduleFileName(stem));
        instance->ports = derivePorts(instance->module->descriptor(), *chosen);
        std::uint32_t frames = maxBlockLength(features);
        if (frames == 0) frames = kDefaultScratchFrames;
        if (frames > kMaxScratchFrames) frames = kMaxScratchFrames;
        instance->unit =
            std::make_unique<BridgeUnit>(instance->module, instance->ports, rate, frames);
        return instance.release();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk lv2 bridge: %s: %s\n", descriptor->URI, e.what());
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, std::uint32_t port, void* data) noexcept {
    static_cast<Instance*>(handle)->unit->connect(port, data);
}
void activate(LV2_Handle handle) noexcept { static_cast<Instance*>(handle)->unit->activate(); }
void run(LV2_Handle handle, std::uint32_t frames) noexcept {
    static_cast<Instance*>(handle)->unit->run(frames);
}
void deactivate(LV2_Handle) noexcept {}
void cleanup(LV2_Handle handle) noexcept { delete static_cast<Instance*>(handle); }
const void* extensionData(const char*) noexcept { return nullptr; }

struct Descriptors {
    std::vector<std::string> uris;
    std::vector<LV2_Descriptor> descriptors;
};

const Descriptors& descriptors() {
    static const Descriptors all = [] {
        Descriptors d;
        const std::string stem = moduleStemFromBridge(ownPath(), kLv2Suffix);
        if (stem.empty()) {
            std::fprintf(stderr, "zelk lv2 bridge: the file name %s does not end in %s.so\n",
                         ownPath().c_str(), std::string(kLv2Suffix).c_str());
            return d;
        }
        for (const Layout& layout : layouts()) d.uris.push_back(lv2Uri(stem, layout));
        for (const std::string& uri : d.uris) {
            d.descriptors.push_back(LV2_Descriptor{uri.c_str(), instantiate, connectPort, activate,
                                                   run, deactivate, cleanup, extensionData});
        }
        return d;
    }();
    return all;
}

}  // namespace
}  // namespace zelk::bridge

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    const auto& d = zelk::bridge::descriptors().descriptors;
    return index < d.size() ? &d[index] : nullptr;
}
