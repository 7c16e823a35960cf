// The loader-independent half of SharedLibrary; each platform's file
// provides open, symbol and close.
#include "hostlib/loader.h"

namespace zelk::host {

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        close(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

SharedLibrary::~SharedLibrary() { close(handle_); }

}  // namespace zelk::host
