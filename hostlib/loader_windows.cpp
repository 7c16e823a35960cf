// SharedLibrary on Windows, through LoadLibraryExW.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "hostlib/loader.h"

namespace zelk::host {
namespace {

// The system's text for an error code, on one line, with the file named
// where the text leaves a place for it.
std::string describe(DWORD code, const std::string& file) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string reason = length != 0 && text != nullptr ? std::string(text, length) : std::string();
    if (text != nullptr) LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                               reason.back() == '.')) {
        reason.pop_back();
    }
    for (std::size_t at = reason.find("%1"); at != std::string::npos; at = reason.find("%1", at + file.size())) {
        reason.replace(at, 2, file);
    }
    if (reason.empty()) reason = "unknown loader error";
    return reason + " (error " + std::to_string(code) + ")";
}

bool readableProtection(DWORD protect) {
    if ((protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return (protect & kReadable) != 0;
}

}  // namespace

bool copyReadable(const void* address, void* to, std::size_t size) noexcept {
    if (size == 0) return true;
    if (address == nullptr) return false;
    // Every region the range touches must be committed and readable.
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    if (start + size < start) return false;
    const std::uintptr_t end = start + size;
    for (std::uintptr_t at = start; at < end;) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) return false;
        if (info.State != MEM_COMMIT || !readableProtection(info.Protect)) return false;
        at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    std::memcpy(to, address, size);
    return true;
}

SharedLibrary SharedLibrary::open(const std::filesystem::path& path) {
    const std::filesystem::path file = std::filesystem::absolute(path).make_preferred();
    // A module that cannot be loaded is reported here, not in a dialog box.
    DWORD previousMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    // The module's own folder is searched first for anything it imports.
    HMODULE handle = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = GetLastError();
    SetThreadErrorMode(previousMode, nullptr);
    if (handle == nullptr) {
        throw HostError("cannot load module " + path.string() + ": " + describe(error, file.filename().string()));
    }
    return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const {
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    void* result = nullptr;
    static_assert(sizeof address == sizeof result);
    std::memcpy(&result, &address, sizeof result);
    return result;
}

void SharedLibrary::close(void* handle) noexcept {
    if (handle != nullptr) FreeLibrary(static_cast<HMODULE>(handle));
}

}  // namespace zelk::host
