// The LV2 bridge: M_lv2.so in a bundle offers the module M.so beside it as
// one plugin per channel layout the bundle's record names; the bundle's
// Turtle files, written by `zelk-host bundle`, describe the ports.
// Instantiate loads the module, checks its descriptor and that it is still
// the one the bundle was made from, creates a unit and allocates the
// scratch, sized to the host's maximum block length when the host states
// one (options feature, buf-size maxBlockLength); run never allocates.
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Scratch frames when the host states no maximum block length; longer runs
// go through in chunks. A stated maximum above the cap is chunked too.
constexpr std::uint32_t kDefaultScratchFrames = 1024;
constexpr std::uint32_t kMaxScratchFrames = 65536;

struct Instance {
    std::shared_ptr<const host::Module> module;
    Ports ports;
    std::unique_ptr<BridgeUnit> unit;
};

// This binary's own file, symlinks resolved: a library linked into
// another folder still finds the files beside its real self.
std::string ownPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&lv2_descriptor), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    char* real = ::realpath(info.dli_fname, nullptr);
    if (real == nullptr) return info.dli_fname;
    std::string out = real;
    std::free(real);
    return out;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

// What the bundle around this binary offers: its stem and its record.
struct Bundle {
    std::string stem;
    BundleRecord record;
    std::string problem;  // why nothing is offered, when it is not empty
};

const Bundle& bundle() {
    static const Bundle b = [] {
        Bundle out;
        const std::string self = ownPath();
        out.stem = moduleStemFromBridge(self, kLv2Suffix);
        try {
            if (out.stem.empty()) {
                throw std::runtime_error("the file name " + self + " does not end in " +
                                         std::string(kLv2Suffix) + ".so");
            }
            out.record = readRecord(folderOf(self) + kRecordFileName);
            if (out.record.format != "lv2" || out.record.stem != out.stem) {
                throw std::runtime_error("the bundle record beside " + self + " is not this bundle's");
            }
        } catch (const std::exception& e) {
            out.problem = e.what();
            out.record.layouts.clear();
        }
        return out;
    }();
    return b;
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
        const Bundle& b = bundle();
        if (!b.problem.empty()) throw std::runtime_error(b.problem);
        const Layout* chosen = nullptr;
        for (const Layout* l : b.record.layouts) {
            if (lv2Uri(b.stem, *l) == descriptor->URI) chosen = l;
        }
        if (chosen == nullptr) throw std::runtime_error(std::string("unknown plugin ") + descriptor->URI);
        std::string dir = bundlePath != nullptr ? bundlePath : folderOf(ownPath());
        if (!dir.empty() && dir.back() != '/') dir += '/';
        auto instance = std::make_unique<Instance>();
        const std::string modulePath = dir + host::moduleFileName(b.stem);
        // The file's bytes first: the record's layouts and in-place safety
        // were tried on exactly these, and no other module's code is run.
        const std::string notOurs =
            "the module " + modulePath + " is not the one this bundle was made from; run zelk-host bundle again";
        if (!matchesFile(b.record, modulePath)) throw std::runtime_error(notOurs);
        instance->module = host::Module::load(modulePath);
        if (!matches(b.record, instance->module->descriptor())) throw std::runtime_error(notOurs);
        instance->ports = derivePorts(instance->module->descriptor(), *chosen);
        std::uint32_t frames = maxBlockLength(features);
        if (frames == 0) frames = kDefaultScratchFrames;
        if (frames > kMaxScratchFrames) frames = kMaxScratchFrames;
        instance->unit = std::make_unique<BridgeUnit>(instance->module, instance->ports, rate, frames,
                                                      b.record.inPlaceSafe);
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
        const Bundle& b = bundle();
        if (!b.problem.empty()) {
            std::fprintf(stderr, "zelk lv2 bridge: %s\n", b.problem.c_str());
            return d;
        }
        for (const Layout* layout : b.record.layouts) d.uris.push_back(lv2Uri(b.stem, *layout));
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
