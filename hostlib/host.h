// A small reference host for ZELK DSP modules: loads a module, checks its
// descriptor, and allocates, fills, creates and frees units. Beside it in
// this library: parameters by name (parameters.h), values as people type
// them (values.h) and automation (automation.h). It uses the contract
// records (host/) and the text escaping (text/), nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/contract.h"
#include "hostlib/loader.h"

namespace zelk::host {

// The host's limits on what a descriptor may declare, far beyond any real
// module's needs: parameters in the table, bytes in a unit, and bytes in a
// description string, its terminator included.
inline constexpr std::int32_t kMaxParameterCount = 4096;
inline constexpr std::size_t kMaxUnitSize = std::size_t{64} << 20;
inline constexpr std::size_t kMaxStringLength = std::size_t{64} << 10;

// A loaded module and the host's copy of its descriptor.
class Module {
public:
    // Loads the module file at `path` and checks its descriptor. Throws
    // HostError when the file is missing or cannot be loaded, the export is
    // missing, or the descriptor is not one the host can follow: every
    // record it points to is probed before it is read, every text field
    // must be terminated, a callback must not be null, and the counts and
    // sizes must lie within the limits above.
    static std::shared_ptr<Module> load(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    // The descriptor as the host copied it after calling the entry point.
    const DSPDescriptionEx& descriptor() const { return descriptor_; }
    // The module's entry point, for callers that inspect the live record.
    DSPGetDescriptionFn entry() const { return entry_; }

    // Index of the parameter named by `key`: a decimal index or a
    // case-insensitive unambiguous prefix of a row's name. Throws HostError.
    std::int32_t findParameter(const std::string& key) const;

private:
    Module(std::filesystem::path path, SharedLibrary library);

    std::filesystem::path path_;
    SharedLibrary library_;
    DSPGetDescriptionFn entry_ = nullptr;
    DSPDescriptionEx descriptor_{};
};

struct UnitOptions {
    std::int32_t outputRate = 48000;
    std::uint16_t channelMask = 0xFFFF;
};

// Result of reading a parameter through the host's 32-byte text buffer.
struct ParameterReading {
    std::int32_t result = 0;
    float value = 0.0f;
    std::string text;
};

// One unit: unitSize bytes, the host part filled in. Not created until
// create() is called (Module-side helper makeUnit does both).
class Unit {
public:
    Unit(std::shared_ptr<const Module> module, UnitOptions options);
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    ~Unit();

    std::int32_t create();
    std::int32_t reset();
    std::int32_t setParameter(std::int32_t index, float value);
    ParameterReading getParameter(std::int32_t index);
    std::int32_t getMemoryUsed(UsageTally* tally);
    std::int32_t read(const float* in, float* out, std::uint32_t length, std::int32_t inChannels,
                      std::int32_t outChannels);
    std::int32_t read(const float* in, float* out, std::uint32_t length, std::int32_t channels) {
        return read(in, out, length, channels, channels);
    }

    void setChannelMask(std::uint16_t mask) { raw()->state.channelMask = mask; }
    // Replaces the host's table of operations (tests use it to make the
    // host's set-parameter fail).
    void setMethods(const HostUnitMethods* methods) { raw()->methods = methods; }

    HostUnit* raw() { return reinterpret_cast<HostUnit*>(memory_); }
    DSPState* state() { return &raw()->state; }
    std::byte* bytes() { return memory_; }
    std::size_t size() const { return size_; }
    const DSPDescriptionEx& descriptor() const { return module_->descriptor(); }
    const Module& module() const { return *module_; }

    // Copies one 32-bit float out of the unit at byte `offset`.
    float floatAt(std::size_t offset) const;

private:
    std::shared_ptr<const Module> module_;
    std::unique_ptr<HostSystem> system_;
    std::byte* memory_ = nullptr;
    std::size_t size_ = 0;
};

// A unit allocated and created; throws HostError if create fails.
std::unique_ptr<Unit> makeUnit(std::shared_ptr<const Module> module, UnitOptions options = {});

// Throws HostError "module PATH: CALLBACK returned RESULT" followed by
// `where` (" at frame 1024", say) unless `result` is success.
void requireSuccess(const Module& module, std::int32_t result, const std::string& callback,
                    const std::string& where = {});

// The host's operation table: entry 0 hands the value on to the module's
// set-parameter callback from the unit's descriptor copy.
const HostUnitMethods& defaultMethods();

// File name of a module built for this platform.
std::string moduleFileName(const std::string& stem);

// The module search path: folders separated by ':' (';' on Windows), in
// order, empty entries left out.
std::vector<std::filesystem::path> splitSearchPath(const std::string& value);

// The folders of ZELK_MODULE_PATH, or none when it is unset or empty.
std::vector<std::filesystem::path> searchPathFromEnvironment();

// True when `name` names no folder ("dsp_lowpass_simple64", not "./x.so"),
// so that it is looked up on the search path.
bool isBareName(const std::string& name);

// The first file named `name`, or `name` with the platform's module suffix,
// in `folders`; an empty path when there is none.
std::filesystem::path findOnSearchPath(const std::string& name,
                                       const std::vector<std::filesystem::path>& folders);

// Throws HostError unless `path` is a file that can be a module: "module
// PATH is a folder, not a module file" or "module not found: PATH".
// Module::load checks this first.
void requireModuleFile(const std::filesystem::path& path);

}  // namespace zelk::host
