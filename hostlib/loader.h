// The one seam between the host and the OS's dynamic-library loader.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelk::host {

// Every failure of the host layer: one line a person can act on.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An open dynamic library; closed when destroyed.
class SharedLibrary {
public:
    // Opens the file at `path` (made absolute, so no search path is used).
    // Throws HostError with the loader's reason when it cannot.
    static SharedLibrary open(const std::filesystem::path& path);

    // The address of the export `name`, or nullptr when there is none.
    void* symbol(const char* name) const;

    SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    static void close(void* handle) noexcept;
    void* handle_;
};

// Copies `size` bytes at `address` of this process into `to` when all of
// them are mapped readable, and returns false, without faulting, when they
// are not. The host reads every record a module points it to this way.
bool copyReadable(const void* address, void* to, std::size_t size) noexcept;

}  // namespace zelk::host
