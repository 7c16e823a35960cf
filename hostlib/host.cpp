/*
 * Loads a DSP module, checks a private copy of its descriptor, and drives units built from it.
 * Module::load checks the file, opens the library, calls the entry point, copies the record and
 * then tests its fields, so units and parameter lookups start from a descriptor that passed. A
 * Unit shares ownership of its module, which therefore outlives it, and passes the address of its
 * own state to each callback. Callback results come back as plain integers, and requireSuccess
 * turns a nonzero one into HostError.
 */
#include "hostlib/host.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace zelk::host {
namespace {

// A module that sets a parameter through its unit's operation table arrives here and is sent back
// to its own callback. The unit's state and descriptor copy must already be filled, which the Unit
// constructor does.
extern "C" std::int32_t hostSetParameter(HostUnit* unit, std::int32_t index, float value) {
    const DSPSetParameterCallback set = unit->descriptionCopy.setParameter;
    return set(&unit->state, index, value);
}

// Static storage keeps this table valid for as long as a unit holds its address.
constexpr HostUnitMethods kMethods{hostSetParameter};

// Units are aligned for the widest vector loads a module may use.
constexpr std::size_t kUnitAlignment = 64;

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can become.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string hexAddress(const void* address) {
    // Room for "0x", two digits per address byte and the terminator: 2 + 16 + 1 = 19 on a 64-bit
    // target.
    char text[2 + 2 * sizeof(std::uintptr_t) + 1];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

// Failures while reading a module's descriptor name the module first.
[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& reason) {
    throw HostError("module " + path.string() + ": " + reason);
}

void requireCallback(const void* callback, const char* name, const std::filesystem::path& path) {
    if (callback == nullptr) {
        throw HostError("module " + path.string() + " has no " + name + " callback");
    }
    // Copying a single byte through copyReadable turns a wild pointer into an error naming the
    // callback and its address, before anything calls it.
    unsigned char firstByte;
    if (!copyReadable(callback, &firstByte, 1)) {
        refuse(path, std::string(name) + " callback at " + hexAddress(callback) +
                         " is not in readable memory");
    }
}

// A fixed-size text field must hold its terminator.
void requireTerminated(const char* field, std::size_t size, const std::string& what,
                       const std::filesystem::path& path) {
    // The search stays inside the field, so a 16-byte name may hold at most 15 characters; 16
    // without a terminator are refused.
    if (std::memchr(field, '\0', size) == nullptr) {
        refuse(path, what + " is not NUL-terminated within its " + std::to_string(size) + " bytes");
    }
}

// A string the module points to, read a page at most at a time so that a
// string ending just before an unmapped page is still read.
void requireString(const char* text, const std::string& what, const std::filesystem::path& path) {
    constexpr std::size_t kPage = 4096;
    std::size_t length = 0;
    char chunk[kPage];
    while (length < kMaxStringLength) {
        const auto at = reinterpret_cast<std::uintptr_t>(text + length);
        // Each chunk ends at a page boundary or at the length limit, whichever comes first. Text
        // starting 4090 bytes into a page is read as 6 bytes, then whole pages of 4096, then a
        // last piece of 4090 that brings the total to 65536.
        const std::size_t size = std::min(kPage - at % kPage, kMaxStringLength - length);
        if (!copyReadable(text + length, chunk, size)) {
            refuse(path, what + " at " + hexAddress(text + length) + " is not readable");
        }
        if (std::memchr(chunk, '\0', size) != nullptr) return;
        length += size;
    }
    refuse(path, what + " is not NUL-terminated within " + std::to_string(kMaxStringLength) +
                     " bytes");
}

// Every field of the copied descriptor that the host follows or trusts.
void checkDescriptor(const DSPDescriptionEx& d, const std::filesystem::path& path) {
    requireTerminated(d.name, sizeof d.name, "the name", path);
    requireCallback(reinterpret_cast<const void*>(d.create), "create", path);
    requireCallback(reinterpret_cast<const void*>(d.reset), "reset", path);
    requireCallback(reinterpret_cast<const void*>(d.read), "read", path);
    requireCallback(reinterpret_cast<const void*>(d.setParameter), "set-parameter", path);
    requireCallback(reinterpret_cast<const void*>(d.getParameter), "get-parameter", path);
    requireCallback(reinterpret_cast<const void*>(d.getMemoryUsed), "memory-used", path);
    // The comparison is signed, so a negative size fails here, before the cast in the next check
    // could turn it into a huge one. The lower bound matters because the Unit constructor writes
    // the whole host part into the unit's memory.
    if (d.unitSize < static_cast<std::int32_t>(sizeof(HostUnit))) {
        throw HostError("module " + path.string() + ": unit size " + std::to_string(d.unitSize) +
                        " is smaller than the host's part (" + std::to_string(sizeof(HostUnit)) +
                        " bytes)");
    }
    if (static_cast<std::size_t>(d.unitSize) > kMaxUnitSize) {
        refuse(path, "unit size " + std::to_string(d.unitSize) + " is beyond the host's limit of " +
                         std::to_string(kMaxUnitSize) + " bytes");
    }
    if (d.parameterCount < 0 || d.parameterCount > kMaxParameterCount) {
        refuse(path, "parameter count " + std::to_string(d.parameterCount) +
                         " is outside the host's limits of 0 to " +
                         std::to_string(kMaxParameterCount));
    }
    // With no parameters the table pointer is not examined, so it may be null.
    if (d.parameterCount == 0) return;
    const auto count = static_cast<std::size_t>(d.parameterCount);
    // The rows are probed and copied in one go, and the text checks work on the copy. The count
    // limit tested above bounds this buffer to 4096 rows, 229376 bytes at 56 bytes each.
    std::vector<DSPParameterDesc> rows(count);
    if (!copyReadable(d.parameters, rows.data(), count * sizeof(DSPParameterDesc))) {
        refuse(path, "parameter table at " + hexAddress(d.parameters) + " (" +
                         std::to_string(count) + " rows of " +
                         std::to_string(sizeof(DSPParameterDesc)) + " bytes) is not readable");
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string row = "parameter " + std::to_string(i);
        requireTerminated(rows[i].name, sizeof rows[i].name, row + "'s name", path);
        requireTerminated(rows[i].label, sizeof rows[i].label, row + "'s label", path);
        // A row may have no description; only a non-null pointer is followed.
        if (rows[i].description != nullptr) {
            requireString(rows[i].description, row + "'s description", path);
        }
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

std::vector<std::filesystem::path> splitSearchPath(const std::string& value) {
#if defined(_WIN32)
    constexpr char kSeparator = ';';
#else
    constexpr char kSeparator = ':';
#endif
    std::vector<std::filesystem::path> folders;
    std::size_t start = 0;
    for (;;) {
        const auto end = value.find(kSeparator, start);
        // For the last entry, end is npos and substr takes the rest. With ':' as separator,
        // "/a::/b" gives /a and /b, and an empty value gives no folders.
        const std::string folder = value.substr(start, end - start);
        if (!folder.empty()) folders.emplace_back(folder);
        if (end == std::string::npos) return folders;
        start = end + 1;
    }
}

std::vector<std::filesystem::path> searchPathFromEnvironment() {
    const char* value = std::getenv("ZELK_MODULE_PATH");
    return value != nullptr ? splitSearchPath(value) : std::vector<std::filesystem::path>{};
}

bool isBareName(const std::string& name) {
#if defined(_WIN32)
    // A backslash or a drive colon also marks a path here, so "c:x.dll" is not looked up on the
    // search path.
    return !name.empty() && name.find_first_of("/\\:") == std::string::npos;
#else
    return !name.empty() && name.find('/') == std::string::npos;
#endif
}

std::filesystem::path findOnSearchPath(const std::string& name,
                                       const std::vector<std::filesystem::path>& folders) {
    // An empty stem leaves just the platform's suffix.
    const std::string suffix = moduleFileName("");
    std::vector<std::string> candidates{name};
    if (!name.ends_with(suffix)) candidates.push_back(name + suffix);
    for (const std::filesystem::path& folder : folders) {
        // Both spellings are tried in one folder before the next folder is considered, so folder
        // order outranks spelling. A query that fails sets ec instead of throwing and counts as no
        // match.
        for (const std::string& candidate : candidates) {
            std::error_code ec;
            const std::filesystem::path file = folder / candidate;
            if (std::filesystem::is_regular_file(file, ec)) return file;
        }
    }
    return {};
}

Module::Module(std::filesystem::path path, SharedLibrary library)
    : path_(std::move(path)), library_(std::move(library)) {}

void requireModuleFile(const std::filesystem::path& path) {
    if (path.empty()) throw HostError("an empty module name");
    std::error_code ec;
    // The tests run from specific to general so that each case gets its own message. They use the
    // error-code overloads, so a query that fails yields false and the path ends at the final "not
    // found" test.
    if (std::filesystem::is_directory(path, ec)) {
        throw HostError("module " + path.string() + " is a folder, not a module file");
    }
    // is_symlink looks at the link itself while exists follows it, so the two together single out
    // a link whose target is missing.
    if (std::filesystem::is_symlink(path, ec) && !std::filesystem::exists(path, ec)) {
        throw HostError("module " + path.string() + " is a symbolic link to " +
                        std::filesystem::read_symlink(path, ec).string() + ", which is not there");
    }
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
        throw HostError("module " + path.string() + " is not a module file (a device, a pipe or a socket)");
    }
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw HostError("module not found: " + path.string());
    }
}

std::shared_ptr<Module> Module::load(const std::filesystem::path& path) {
    requireModuleFile(path);
    // The constructor is private, which std::make_shared cannot reach, hence the plain new. The
    // shared pointer owns the module from here on, so any throw below destroys it.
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
    // The checks and later calls use this copy, so the host does not depend on the module leaving
    // its own record unchanged. The copy is shallow: its parameters pointer still leads into the
    // module's memory, which is one reason the library must stay loaded.
    if (!copyReadable(description, &module->descriptor_, sizeof module->descriptor_)) {
        refuse(path, "the descriptor at " + hexAddress(description) + " is not readable");
    }
    checkDescriptor(module->descriptor_, path);
    return module;
}

std::int32_t Module::findParameter(const std::string& key) const {
    const DSPDescriptionEx& d = descriptor_;
    if (key.empty()) throw HostError("empty parameter name");
    // A key made only of digits is taken as an index and is not tried as a name. "-1" contains a
    // non-digit and goes to the name search.
    if (std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) {
        std::int32_t index = -1;
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
        // A number too large for 32 bits fails through ec, and one at or past the parameter count
        // through the last test. "007" is accepted as 7.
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
        // An exact name returns at once, even after prefix matches were collected. With rows "Gain
        // 2" and "Gain", the key "gain" finds the second, while "ga" matches both and is
        // ambiguous. Of two rows with equal names the first wins.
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
    // Rounds the size up to a multiple of the alignment: 472 becomes (472 + 63) / 64 * 64 = 512.
    // size() still reports the declared 472.
    const std::size_t rounded = (size_ + kUnitAlignment - 1) / kUnitAlignment * kUnitAlignment;
    // Aligned operator new, not std::aligned_alloc: the Windows C runtime
    // has no aligned_alloc. It throws std::bad_alloc itself.
    memory_ = static_cast<std::byte*>(::operator new(rounded, std::align_val_t{kUnitAlignment}));
    // operator new leaves the bytes undefined, so they are cleared before any field is set.
    // Reserved fields and the module's own part of the unit thus start at zero.
    std::memset(memory_, 0, rounded);
    std::memset(system_.get(), 0, sizeof(HostSystem));
    system_->outputRate = options.outputRate;

    HostUnit* unit = raw();
    unit->methods = &kMethods;
    unit->system = system_.get();
    // A pointer back to this object. Unit can be neither copied nor moved, so the address stays
    // right for the unit's lifetime.
    unit->state.hostData[0] = this;
    unit->state.channelMask = options.channelMask;
    // The unit carries its own copy of the descriptor, which is where hostSetParameter finds the
    // callback.
    unit->descriptionCopy = d;
}

// Memory from the aligned operator new must go back through the matching aligned delete. The
// system record and the module reference are members, so they are released after this body.
Unit::~Unit() { ::operator delete(memory_, std::align_val_t{kUnitAlignment}); }

std::int32_t Unit::create() { return descriptor().create(state()); }
std::int32_t Unit::reset() { return descriptor().reset(state()); }

std::int32_t Unit::setParameter(std::int32_t index, float value) {
    return descriptor().setParameter(state(), index, value);
}

ParameterReading Unit::getParameter(std::int32_t index) {
    // The buffer starts zeroed, so a callback that writes no text yields an empty string, and
    // strnlen below stops at 32 bytes if no terminator was left. The result is stored unchecked
    // for the caller to judge.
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
    // memcpy works for an offset that is not aligned for a float. The caller must keep offset + 4
    // within size().
    std::memcpy(&value, memory_ + offset, sizeof value);
    return value;
}

std::unique_ptr<Unit> makeUnit(std::shared_ptr<const Module> module, UnitOptions options) {
    auto unit = std::make_unique<Unit>(std::move(module), options);
    // If create fails, the exception leaves through the unique pointer and the unit's memory is
    // freed. The module is reached through the unit because the argument has been moved from.
    requireSuccess(unit->module(), unit->create(), "create");
    return unit;
}

void requireSuccess(const Module& module, std::int32_t result, const std::string& callback,
                    const std::string& where) {
    if (result != kResultOk) {
        // A nonzero result of either sign counts as failure: -3 from create reads "create returned
        // -3". The where text is appended as it stands, so it must bring its own leading space.
        refuse(module.path(), callback + " returned " + std::to_string(result) + where);
    }
}

}  // namespace zelk::host
