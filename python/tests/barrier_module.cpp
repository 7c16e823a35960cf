// A stand-in module whose block callback waits for a second caller: calls
// meet in pairs, and each waits (at most ten seconds) until its partner
// has entered too. A call writes 1.0 to every output sample when its
// partner arrived while it waited or before, 0.0 when it gave up. Two
// Python threads that each get all ones were inside the callback at the
// same time, which they can only be if the GIL is released around it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "host/contract.h"
#include "plugin/export.h"
#include "tests/support/stand_in_descriptor.h"

namespace {

using namespace zelk;

std::atomic<std::uint32_t> gEntered{0};

std::int32_t read(DSPState*, const float*, float* out, std::uint32_t length, std::int32_t,
                  std::int32_t outChannels) noexcept {
    const std::uint32_t arrival = gEntered.fetch_add(1) + 1;
    const std::uint32_t pairEnd = (arrival + 1) / 2 * 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool met = gEntered.load() >= pairEnd;
    while (!met && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        met = gEntered.load() >= pairEnd;
    }
    const std::uint64_t count = std::uint64_t{length} * static_cast<std::uint32_t>(outChannels);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = met ? 1.0f : 0.0f;
    return 0;
}

DSPDescriptionEx gDescription;

}  // namespace

ZELK_EXPORT DSPDescriptionEx* ZELKGetDSPDescriptionEx() {
    gDescription = test::describe({.name = "Barrier", .read = read});
    return &gDescription;
}
