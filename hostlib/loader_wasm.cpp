// SharedLibrary on wasm32, where there is no dynamic loading: a host
// program is linked with the module's code, and "opening" a module file
// resolves the entry point linked in. The file must still be there (the
// module's .wasm build), so that a host names the module it means; its
// bytes are not read. Every address of linear memory below its current
// size is readable.
#include "hostlib/loader.h"

#include <cstdint>
#include <cstring>

#include "host/contract.h"

// Weak, so that a host linked without a module finds no export.
extern "C" [[gnu::weak]] zelk::DSPDescriptionEx* ZELKGetDSPDescriptionEx();

namespace zelk::host {
namespace {

// Any non-null handle: there is one module, the one linked in.
char gLinkedModule;

}  // namespace

bool copyReadable(const void* address, void* to, std::size_t size) noexcept {
    if (size == 0) return true;
    if (address == nullptr) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t limit = __builtin_wasm_memory_size(0) * std::uintptr_t{65536};
    if (start >= limit || size > limit - start) return false;
    std::memcpy(to, address, size);
    return true;
}

SharedLibrary SharedLibrary::open(const std::filesystem::path& path) {
    (void)path;
    return SharedLibrary(&gLinkedModule);
}

void* SharedLibrary::symbol(const char* name) const {
    if (std::strcmp(name, ZELK_DESCRIPTION_EXPORT) != 0 || ZELKGetDSPDescriptionEx == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(&ZELKGetDSPDescriptionEx);
}

void SharedLibrary::close(void* handle) noexcept { (void)handle; }

}  // namespace zelk::host
