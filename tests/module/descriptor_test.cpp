// The descriptor as a host reads it: byte layout, values, rebuilding.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/module_fixture.h"

#if defined(__linux__)
#include <fstream>
#include <sstream>
#endif

namespace zelk::test {
namespace {

using Bytes = std::array<unsigned char, sizeof(DSPDescriptionEx)>;

// Copies every byte of the record, padding included, so the result stays fixed while later calls
// rewrite the record, and two snapshots compare with ==. The pointer must not be null.
Bytes snapshot(const DSPDescriptionEx* d) {
    Bytes b;
    std::memcpy(b.data(), d, b.size());
    return b;
}

// Byte ranges of the fields the descriptor fills in.
struct Field {
    std::size_t offset, width;
};
// Gaps between entries count as unlisted: {32, 4} ends at byte 35 and the next entry starts at 40,
// so bytes 36 to 39 must read zero.
constexpr Field kListedFields[] = {{0, 32},  {32, 4},  {40, 8},  {56, 8},  {64, 8},  {80, 4},
                                   {88, 8},  {96, 8},  {104, 8}, {164, 4}, {168, 4}, {216, 8}};

bool isListed(std::size_t byte) {
    for (const Field& f : kListedFields) {
        if (byte >= f.offset && byte < f.offset + f.width) return true;
    }
    return false;
}

TEST(Descriptor, FieldsHoldTheirValues) {
    const DSPDescriptionEx* d = module()->entry()();
    // Stops the test here on null, since the snapshot below reads through the pointer.
    ASSERT_NE(d, nullptr);
    const Bytes b = snapshot(d);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "ZELK Lowpass Simple");
    // The name takes bytes 0 to 18, so its terminator and the rest of the 32-byte field must be
    // zero.
    for (std::size_t i = 19; i < 32; ++i) EXPECT_EQ(b[i], 0u) << "name byte " << i;
    EXPECT_EQ(d->version, 0x00010100u);
    EXPECT_EQ(d->parameterCount, 1);
    EXPECT_EQ(d->effectKind, 19);
    EXPECT_EQ(d->unitSize, 616);
    EXPECT_EQ(d->field172, 0);
    for (const void* callback :
         {reinterpret_cast<const void*>(d->create), reinterpret_cast<const void*>(d->reset),
          reinterpret_cast<const void*>(d->read), reinterpret_cast<const void*>(d->setParameter),
          reinterpret_cast<const void*>(d->getParameter),
          reinterpret_cast<const void*>(d->getMemoryUsed)}) {
        EXPECT_NE(callback, nullptr);
    }
    // Goes through the raw bytes rather than the members, so a stray value in padding between
    // members fails too.
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (!isListed(i)) {
            EXPECT_EQ(b[i], 0u) << "unlisted byte " << i;
        }
    }
}

TEST(Descriptor, ParameterRowIsTheCutoff) {
    const DSPDescriptionEx* d = module()->entry()();
    const DSPParameterDesc& row = d->parameters[0];
    EXPECT_EQ(row.minValue, 10.0f);
    EXPECT_EQ(row.maxValue, 22000.0f);
    EXPECT_EQ(row.defaultValue, 5000.0f);
    EXPECT_STREQ(row.name, "Cutoff freq");
    EXPECT_STREQ(row.label, "hz");
    // The text fills label[0] and label[1]. The string comparison stops at the first terminator,
    // so the remaining bytes are checked here one by one.
    for (std::size_t i = 2; i < sizeof row.label; ++i) EXPECT_EQ(row.label[i], '\0');
    EXPECT_STREQ(row.description,
                 "Lowpass cutoff frequency in hz.  1.0 to 22000.0.  Default = 5000.0");
}

TEST(Descriptor, EveryCallRebuildsTheSameRecordInPlace) {
    DSPGetDescriptionFn entry = module()->entry();
    DSPDescriptionEx* first = entry();
    const Bytes original = snapshot(first);
    // A host scribbling over the record, listed fields and padding alike.
    std::memset(reinterpret_cast<void*>(first), 0xA5, sizeof(DSPDescriptionEx));
    // The fill left no zero byte behind, so an unlisted byte that this call failed to clear would
    // still hold 0xA5 and break the comparison with the first snapshot.
    DSPDescriptionEx* second = entry();
    EXPECT_EQ(second, first);
    EXPECT_EQ(snapshot(second), original);
}

// Hosts that load the module at once call the export at once: every call
// on every thread returns the one record, whole, never one half cleared
// or half filled by another thread's call.
TEST(Descriptor, CallsFromManyThreadsAtOnceSeeOneWholeRecord) {
    constexpr int kThreads = 16;
    constexpr int kCalls = 5000;
    DSPGetDescriptionFn entry = module()->entry();
    // The reference copy is taken while only this thread runs, so no other call can disturb it.
    const DSPDescriptionEx* first = entry();
    const Bytes original = snapshot(first);
    std::atomic<int> ready{0};
    std::atomic<int> differing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // A starting gate: each thread counts itself in and waits for the other fifteen, so
            // the calls overlap instead of finishing while later threads are still being created.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int call = 0; call < kCalls; ++call) {
                const DSPDescriptionEx* d = entry();
                // Threads only count mismatches, and the main thread checks the total once.
                if (d != first || snapshot(d) != original) differing.fetch_add(1);
            }
        });
    }
    // The threads hold references to this function's locals, so all must end before it returns.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(differing.load(), 0) << "of " << kThreads * kCalls << " calls";
}

#if defined(__linux__)
// The parameter table and its texts sit in memory the process cannot write.
bool inReadOnlyMapping(const void* p) {
    // Looks for the mapping whose range holds the address, end excluded, and tests the second
    // permission character: "r--p" gives true, "rw-p" false. An address in no mapping also gives
    // false.
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const auto dash = range.find('-');
        const auto lo = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address >= lo && address < hi) return perms.size() > 1 && perms[1] == '-';
    }
    return false;
}

TEST(Descriptor, ParameterTableIsReadOnlyData) {
    const DSPDescriptionEx* d = module()->entry()();
    EXPECT_TRUE(inReadOnlyMapping(d->parameters));
    EXPECT_TRUE(inReadOnlyMapping(d->parameters[0].description));
    EXPECT_FALSE(inReadOnlyMapping(d));  // the record itself is rebuilt in place
}
#endif

}  // namespace
}  // namespace zelk::test
