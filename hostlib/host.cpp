#include "hostlib/host.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace zelk::host {
namespace {

extern "C" std::int32_t hostSetParameter(HostUnit* unit, std::int32_t index, float value) {
    const DSPSetParameterCallback set = unit->descriptionCopy.setParameter;
    return set(&unit->state, index, value);
}

constexpr HostUnitMethods kMethods{hostSetParameter};

// Units are aligned for the widest vector loads a module may use.
constexpr std::size_t kUnitAlignment = 64;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void requireCallback(const void* callback, const char* name, const std::filesystem::path& path) {
    if (callback == nullptr) {
        throw HostError("module " + path.string() + " has no " + name + " callback");
    }
}

}  // namespace

const HostUnitMethods& defaultMethods() { return kMethods; }

std::string moduleFileName(const std::string& stem) {
#if defined(_WIN32)
    return stem + ".dll";
#else
    return stem + ".so";
#endif
}

Module::Module(std::filesystem::path path, SharedLibrary library)
    : path_(std::move(path)), library_(std::move(library)) {}

std::shared_ptr<Module> Module::load(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw HostError("module not found: " + path.string());
    }
    std::shared_ptr<Module> module(new Module(path, SharedLibrary::open(path)));
    void* entry = module->library_.symbol(ZELK_DESCRIPTION_EXPORT);
    if (entry == nullptr) {
        throw HostError("module " + path.string() + " does not export " ZELK_DESCRIPTION_EXPORT);
    }
    module->entry_ = reinterpret_cast<DSPGetDescriptionFn>(entry);
    const DSPDescriptionEx* description = module->entry_();
    if (description == nullptr) {
        throw HostError("module " + path.string() + ": " ZELK_DESCRIPTION_EXPORT " returned null");
    }
    module->descriptor_ = *description;
    const DSPDescriptionEx& d = module->descriptor_;
    requireCallback(reinterpret_cast<const void*>(d.create), "create", path);
    requireCallback(reinterpret_cast<const void*>(d.reset), "reset", path);
    requireCallback(reinterpret_cast<const void*>(d.read), "read", path);
    requireCallback(reinterpret_cast<const void*>(d.setParameter), "set-parameter", path);
    requireCallback(reinterpret_cast<const void*>(d.getParameter), "get-parameter", path);
    requireCallback(reinterpret_cast<const void*>(d.getMemoryUsed), "memory-used", path);
    if (d.unitSize < static_cast<std::int32_t>(sizeof(HostUnit))) {
        throw HostError("module " + path.string() + ": unit size " + std::to_string(d.unitSize) +
                        " is smaller than the host's part (" + std::to_string(sizeof(HostUnit)) +
                        " bytes)");
    }
    if (d.parameterCount < 0 || (d.parameterCount > 0 && d.parameters == nullptr)) {
        throw HostError("module " + path.string() + ": bad parameter table");
    }
    return module;
}

std::int32_t Module::findParameter(const std::string& key) const {
    const DSPDescriptionEx& d = descriptor_;
    if (key.empty()) throw HostError("empty parameter name");
    if (std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) {
        std::int32_t index = -1;
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
        if (ec != std::errc() || end != key.data() + key.size() || index >= d.parameterCount) {
            throw HostError("no parameter with index " + key + " (the module has " +
                            std::to_string(d.parameterCount) + ")");
        }
        return index;
    }
    const std::string wanted = lower(key);
    std::vector<std::int32_t> matches;
    for (std::int32_t i = 0; i < d.parameterCount; ++i) {
        const std::string name = lower(std::string(
            d.parameters[i].name, strnlen(d.parameters[i].name, sizeof d.parameters[i].name)));
        if (name == wanted) return i;
        if (name.compare(0, wanted.size(), wanted) == 0) matches.push_back(i);
    }
    if (matches.empty()) throw HostError("unknown parameter '" + key + "'");
    if (matches.size() > 1) throw HostError("ambiguous parameter '" + key + "'");
    return matches.front();
}

Unit::Unit(std::shared_ptr<const Module> module, UnitOptions options)
    : module_(std::move(module)), system_(std::make_unique<HostSystem>()) {
    const DSPDescriptionEx& d = module_->descriptor();
    size_ = static_cast<std::size_t>(d.unitSize);
    const std::size_t rounded = (size_ + kUnitAlignment - 1) / kUnitAlignment * kUnitAlignment;
    // Aligned operator new, not std::aligned_alloc: the Windows C runtime
    // has no aligned_alloc. It throws std::bad_alloc itself.
    memory_ = static_cast<std::byte*>(::operator new(rounded, std::align_val_t{kUnitAlignment}));
    std::memset(memory_, 0, rounded);
    std::memset(system_.get(), 0, sizeof(HostSystem));
    system_->outputRate = options.outputRate;

    HostUnit* unit = raw();
    unit->methods = &kMethods;
    unit->system = system_.get();
    unit->state.hostData[0] = this;
    unit->state.channelMask = options.channelMask;
    unit->descriptionCopy = d;
}

Unit::~Unit() { ::operator delete(memory_, std::align_val_t{kUnitAlignment}); }

std::int32_t Unit::create() { return descriptor().create(state()); }
std::int32_t Unit::reset() { return descriptor().reset(state()); }

std::int32_t Unit::setParameter(std::int32_t index, float value) {
    return descriptor().setParameter(state(), index, value);
}

ParameterReading Unit::getParameter(std::int32_t index) {
    char text[kParameterTextCapacity] = {};
    ParameterReading reading;
    reading.result = descriptor().getParameter(state(), index, &reading.value, text);
    reading.text.assign(text, strnlen(text, sizeof text));
    return reading;
}

std::int32_t Unit::getMemoryUsed(UsageTally* tally) {
    return descriptor().getMemoryUsed(state(), tally);
}

std::int32_t Unit::read(const float* in, float* out, std::uint32_t length, std::int32_t inChannels,
                        std::int32_t outChannels) {
    return descriptor().read(state(), in, out, length, inChannels, outChannels);
}

float Unit::floatAt(std::size_t offset) const {
    float value;
    std::memcpy(&value, memory_ + offset, sizeof value);
    return value;
}

std::unique_ptr<Unit> makeUnit(std::shared_ptr<const Module> module, UnitOptions options) {
    auto unit = std::make_unique<Unit>(std::move(module), options);
    const std::int32_t result = unit->create();
    if (result != kResultOk) {
        throw HostError("create failed with result " + std::to_string(result));
    }
    return unit;
}

}  // namespace zelk::host
