// The module under test, loaded once per test program through the host
// layer, as a host loads it. Keeping it loaded keeps its module-wide state
// (the shared denormal offset) alive across tests.
#pragma once

#include <cstdlib>
#include <memory>

#include "hostlib/host.h"

namespace zelk::test {

inline const char* modulePath() {
    const char* env = std::getenv("ZELK_MODULE");
    return env != nullptr && *env != '\0' ? env : ZELK_DEFAULT_MODULE;
}

inline std::shared_ptr<host::Module> module() {
    static const std::shared_ptr<host::Module> loaded = host::Module::load(modulePath());
    return loaded;
}

inline std::unique_ptr<host::Unit> makeUnit(std::int32_t rate = 48000, std::uint16_t mask = 0xFFFF) {
    return host::makeUnit(module(), {rate, mask});
}

}  // namespace zelk::test
