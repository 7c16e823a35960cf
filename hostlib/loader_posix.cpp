// SharedLibrary on POSIX systems, through dlopen.
#include <dlfcn.h>

#include "hostlib/loader.h"

namespace zelk::host {

SharedLibrary SharedLibrary::open(const std::filesystem::path& path) {
    const std::string file = std::filesystem::absolute(path).string();
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw HostError("cannot load module " + path.string() + ": " +
                        (reason != nullptr ? reason : "unknown loader error"));
    }
    return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

void SharedLibrary::close(void* handle) noexcept {
    if (handle != nullptr) dlclose(handle);
}

}  // namespace zelk::host
