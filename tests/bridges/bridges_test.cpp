// The bridges driven through their own entry points, as a host loads them
// (dlopen, ladspa_descriptor / lv2_descriptor), against the module run
// through the host library; the names they derive; and `zelk-host bundle`.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ladspa.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bridges/common/naming.h"
#include "bridges/host_harness.h"
#include "hostlib/host.h"

// Every call to the allocator while `gCounting` is set is counted: the
// bridges' run must make none. (Sanitizer builds have their own allocator
// and are not counted.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZELK_COUNT_ALLOCATIONS 1
// Entry points that glibc exports beside its public allocator functions; no public header declares
// them. The replacements below forward to them, so each block still comes from glibc's own heap
// and the library's unreplaced free can release it.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
namespace {
// Both are set by constant initialisation, so calls to malloc made before main, while other
// globals are built, already see counting switched off. Volatile makes the compiler perform each
// store and load, so the flag is really set before the code being measured and cleared after it.
volatile bool gCounting = false;
volatile int gAllocations = 0;
}  // namespace
// A malloc defined in the test program comes first in the dynamic linker's lookup, so calls from
// the bridges loaded with dlopen land here too, not just the test's own. The function must not
// allocate or print: that would call it again.
extern "C" void* malloc(std::size_t n) {
    if (gCounting) gAllocations = gAllocations + 1;
    return __libc_malloc(n);
}
// Forwards to the calloc entry, not to malloc with a product, which keeps the zeroed memory and
// glibc's check that n * size does not overflow.
extern "C" void* calloc(std::size_t n, std::size_t size) {
    if (gCounting) gAllocations = gAllocations + 1;
    return __libc_calloc(n, size);
}
// Counts once per call, even when the block stays in place or shrinks: a realloc on the audio path
// is an allocator call whatever it returns.
extern "C" void* realloc(void* p, std::size_t n) {
    if (gCounting) gAllocations = gAllocations + 1;
    return __libc_realloc(p, n);
}
#endif

namespace zelk::test {
namespace {

// The paths, labels and URIs used by the lowpass tests are built from this stem, so it must equal
// the module's file name without ".so".
const std::string kStem = "dsp_lowpass_simple64";
// Holds the LV2 bridge library and the module's own .so side by side. There is no trailing slash
// here; callers that pass it as an LV2 bundle path append one, since LV2 bundle paths end in the
// separator.
const std::string kBundle = std::string(ZELK_LV2_DIR) + "/" + kStem + ".lv2";

// Counts allocator calls from construction until stop(). There is no destructor to end the count,
// so a test must call stop() itself, and before gtest builds a failure message, which may
// allocate.
class AllocationCount {
public:
    // The counter is cleared before the flag goes up; in the other order a call in between would
    // be lost.
    AllocationCount() {
#ifdef ZELK_COUNT_ALLOCATIONS
        gAllocations = 0;
        gCounting = true;
#endif
    }
    // Switches counting off before reading the total. Without ZELK_COUNT_ALLOCATIONS it returns 0,
    // so the "no allocation" expectations still compile and pass but then prove nothing.
    int stop() {
#ifdef ZELK_COUNT_ALLOCATIONS
        gCounting = false;
        return gAllocations;
#else
        return 0;
#endif
    }
};

// Planar noise, no sample zero (so the module's alternating offset, shared
// by every unit in the process, cannot show in the output bits).
std::vector<std::vector<float>> planarNoise(int channels, std::size_t frames, unsigned seed) {
    // The fixed seed makes a failing run repeatable. Callers add the channel count to their seed,
    // so each layout gets its own noise.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(0.01f, 0.5f);
    std::bernoulli_distribution sign;
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(frames));
    for (auto& plane : planes) {
        // The sign is drawn first, then a magnitude from 0.01 up to 0.5, so samples lie on both
        // sides of zero, never nearer to it than 0.01.
        for (float& s : plane) s = sign(random) ? uniform(random) : -uniform(random);
    }
    return planes;
}

// One segment of a stream at one cutoff.
struct Segment {
    // Segments lie end to end: each starts where the one before it stopped. Their sum must not
    // exceed the length of the planes, which reference() indexes without a check.
    std::size_t frames;
    float cutoff;
};

// The module through the host library: one unit, the cutoff set before
// each segment, each segment one block, interleaved.
std::vector<std::vector<float>> reference(const std::vector<std::vector<float>>& planes, int rate,
                                          const std::vector<Segment>& segments) {
    // Loads the module file that lies in the LV2 bundle, so the expected output comes from the
    // same build of the module that the bundle ships.
    const auto module = host::Module::load(kBundle + "/" + kStem + ".so");
    host::UnitOptions options;
    options.outputRate = rate;
    // One unit serves all segments, so its filter history carries over from one to the next, as it
    // does in a bridge instance between runs.
    auto unit = host::makeUnit(module, options);
    const std::size_t channels = planes.size();
    std::vector<std::vector<float>> out(channels, std::vector<float>(planes[0].size()));
    std::size_t at = 0;
    for (const Segment& s : segments) {
        std::vector<float> block(s.frames * channels);
        for (std::size_t f = 0; f < s.frames; ++f) {
            // Planar to interleaved: sample f of channel c goes to f * channels + c. In stereo,
            // frame 3 of channel 1 lands at index 7.
            for (std::size_t c = 0; c < channels; ++c) block[f * channels + c] = planes[c][at + f];
        }
        // Parameter 0 is the cutoff. It must be set before the read, since it is to hold from the
        // segment's first frame.
        unit->setParameter(0, s.cutoff);
        // The block is both input and output here, so the reference itself relies on the lowpass
        // module giving the right result in place.
        unit->read(block.data(), block.data(), static_cast<std::uint32_t>(s.frames),
                   static_cast<std::int32_t>(channels));
        for (std::size_t f = 0; f < s.frames; ++f) {
            for (std::size_t c = 0; c < channels; ++c) out[c][at + f] = block[f * channels + c];
        }
        at += s.frames;
    }
    return out;
}

// Compares bit patterns, not values: +0.0 and -0.0 differ, and a NaN equals another with the same
// bits. The sizes are compared first, so memcmp never reads past the shorter vector.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Owns one dlopen handle. Descriptors and function pointers obtained through it point into the
// loaded library, so the object must outlive them and each instance; the tests declare it first
// and call cleanup before it goes out of scope.
class Library {
public:
    // RTLD_NOW resolves all functions at load, so an undefined one fails here with dlerror's text
    // and not in the middle of a run. RTLD_LOCAL keeps the library's symbols out of the lookup of
    // libraries loaded later. When the constructor throws, the destructor does not run, so dlclose
    // never sees the null handle.
    explicit Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
    }
    ~Library() { dlclose(handle_); }
    // Gives null for a name the library lacks; the callers test for that before they call through
    // the pointer.
    void* symbol(const char* name) const { return dlsym(handle_, name); }

private:
    void* handle_;
};

// ---- LADSPA ----------------------------------------------------------------

class LadspaBridge : public ::testing::TestWithParam<int> {};

// Long runs (chunked through the scratch), a run of one frame, a cutoff
// change between runs, a not-a-number control value (ignored), in-place
// buffers on channel 0; no allocation in any run; activate resets.
TEST_P(LadspaBridge, RunsLikeTheModuleThroughTheHostLibrary) {
    const int channels = GetParam();
    const Library library(std::string(ZELK_LADSPA_DIR) + "/" + kStem + "_ladspa.so");
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(library.symbol("ladspa_descriptor"));
    ASSERT_NE(entry, nullptr);
    // Four layouts give indices 0 to 3. Checking that index 4 is null also bounds the loop below,
    // which uses the same index for the descriptors and for bridge::layouts().
    ASSERT_EQ(entry(4), nullptr);
    const LADSPA_Descriptor* d = nullptr;
    for (unsigned long i = 0; entry(i) != nullptr; ++i) {
        // One side is a std::string, so this compares the text of the label and not its address.
        // Label and channel count must both fit, which ties descriptor i to layout i.
        if (entry(i)->Label == kStem + "_" + bridge::layouts()[i].key &&
            bridge::layouts()[i].channels == channels) {
            d = entry(i);
        }
    }
    ASSERT_NE(d, nullptr);
    // One input and one output port per channel plus the cutoff: 5 ports for stereo, 17 for eight
    // channels.
    ASSERT_EQ(d->PortCount, 2u * static_cast<unsigned long>(channels) + 1u);

    const int rate = 44100;
    // The total, 8701, is written as the lengths of the four runs below; the connect offsets 0,
    // 5000, 5001 and 8001 are their running sums.
    const std::size_t frames = 5000 + 1 + 3000 + 700;
    const auto input = planarNoise(channels, frames, 5u + static_cast<unsigned>(channels));
    // The reference needs just two blocks: the first two runs share 800 Hz (5000 + 1 = 5001
    // frames), and the last two share 3000 Hz (3000 + 700 = 3700), because the not-a-number value
    // leaves the cutoff alone. Equal bits then also show that the bridge's block boundaries do not
    // affect the sound.
    const auto expected = reference(input, rate, {{5001, 800.0f}, {3700, 3000.0f}});

    LADSPA_Handle h = d->instantiate(d, rate);
    ASSERT_NE(h, nullptr);
    // A copy, because the in-place channel is overwritten, while the untouched input is needed
    // again for the checks after the second activate.
    auto buffers = input;  // channel 0 is filtered in place
    std::vector<std::vector<float>> outputs(static_cast<std::size_t>(channels), std::vector<float>(frames));
    float cutoff = 800.0f;
    // A LADSPA run has no notion of position: it starts at the connected pointers. They must
    // therefore be moved before each run that continues the stream. In stereo at offset 5000,
    // ports 0 and 2 both get buffers[0] + 5000, port 1 gets buffers[1] + 5000 and port 3 gets
    // outputs[1] + 5000.
    auto connect = [&](std::size_t offset) {
        for (int c = 0; c < channels; ++c) {
            const auto cc = static_cast<std::size_t>(c);
            d->connect_port(h, cc, buffers[cc].data() + offset);
            d->connect_port(h, cc + static_cast<std::size_t>(channels),
                            (c == 0 ? buffers[cc].data() : outputs[cc].data()) + offset);
        }
    };
    // The control port is connected once, by address. Later assignments to `cutoff` reach the
    // bridge at the next run without reconnecting, so the variable has to live as long as the
    // instance is used.
    d->connect_port(h, 2u * static_cast<unsigned long>(channels), &cutoff);
    d->activate(h);
    // Starts after instantiate and activate, which may allocate. The connect calls between the
    // runs are inside the count as well.
    AllocationCount count;
    connect(0);
    d->run(h, 5000);
    connect(5000);
    d->run(h, 1);
    cutoff = 3000.0f;
    connect(5001);
    d->run(h, 3000);
    cutoff = std::numeric_limits<float>::quiet_NaN();
    connect(8001);
    d->run(h, 700);
    EXPECT_EQ(count.stop(), 0) << "allocations in run";
    // Channel 0 was filtered in place, so its result lies in buffers[0] and outputs[0] still holds
    // zeros. Copying it over lets the loop below treat the channels alike.
    outputs[0] = buffers[0];
    for (int c = 0; c < channels; ++c) {
        EXPECT_TRUE(sameBits(outputs[static_cast<std::size_t>(c)], expected[static_cast<std::size_t>(c)]))
            << "channel " << c;
    }

    // Activated again: the history is cleared, so the start of the stream
    // comes out as it did the first time.
    std::vector<std::vector<float>> again(static_cast<std::size_t>(channels), std::vector<float>(5000));
    for (int c = 0; c < channels; ++c) {
        const auto cc = static_cast<std::size_t>(c);
        // The cast is needed because LADSPA declares port pointers non-const. Unlike before,
        // channel 0 now has a separate output buffer, so the stream's start can be read again from
        // `input`.
        d->connect_port(h, cc, const_cast<float*>(input[cc].data()));
        d->connect_port(h, cc + static_cast<std::size_t>(channels), again[cc].data());
    }
    // The variable still holds the not-a-number value from the last run; without this line the
    // restarted stream would not be filtered at the first segment's 800 Hz.
    cutoff = 800.0f;
    d->activate(h);
    d->run(h, 5000);
    for (int c = 0; c < channels; ++c) {
        const auto& first = expected[static_cast<std::size_t>(c)];
        // The 5000 frames lie wholly in the reference's first segment of 5001, so its beginning
        // can be compared as it is.
        EXPECT_TRUE(sameBits(again[static_cast<std::size_t>(c)], std::vector<float>(first.begin(), first.begin() + 5000)))
            << "channel " << c << " after activate";
    }

    // Values beyond the range are clamped to it: above it the unit passes
    // audio through untouched (22000 Hz).
    cutoff = 1.0e6f;
    // Not activated in between and still on the same buffers: the filter keeps its history from
    // the 800 Hz run, and the output must equal the input from the first frame all the same.
    d->run(h, 5000);
    for (int c = 0; c < channels; ++c) {
        const auto& in = input[static_cast<std::size_t>(c)];
        EXPECT_TRUE(sameBits(again[static_cast<std::size_t>(c)], std::vector<float>(in.begin(), in.begin() + 5000)))
            << "channel " << c << " at a clamped cutoff";
    }
    d->cleanup(h);
}

// One instance of the test per channel count that the bridges have a layout for, named "1ch",
// "2ch" and so on.
INSTANTIATE_TEST_SUITE_P(Layouts, LadspaBridge, ::testing::Values(1, 2, 6, 8),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "ch"; });

// ---- LV2 -------------------------------------------------------------------

// A minimal URID map for the options feature.
struct UridMap {
    // The position in this list defines the ID: the entry at index i has URID i + 1, so entries
    // must never be removed or reordered. LV2 reserves 0 for "no URID", hence the offset.
    std::vector<std::string> uris;
    // The handle is the object's own address, so a UridMap must stay where it was built; a copy
    // would still map through the original. The lambda captures nothing, which lets it convert to
    // the plain function pointer LV2 wants.
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
                         auto* self = static_cast<UridMap*>(handle);
                         for (std::size_t i = 0; i < self->uris.size(); ++i) {
                             if (self->uris[i] == uri) return static_cast<LV2_URID>(i + 1);
                         }
                         self->uris.emplace_back(uri);
                         // After the append the size equals the new index + 1, the same number the
                         // search above returns for this URI next time. Mapping maxBlockLength and
                         // then atom Int gives 1 and 2.
                         return static_cast<LV2_URID>(self->uris.size());
                     }};
};

// Null means either that the library lacks lv2_descriptor or that no descriptor has this URI.
// Indices are tried upwards until the first null, which is how LV2 marks the end of the list. The
// result belongs to the library.
const LV2_Descriptor* lv2Plugin(const Library& library, const std::string& uri) {
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(library.symbol("lv2_descriptor"));
    if (entry == nullptr) return nullptr;
    for (std::uint32_t i = 0; entry(i) != nullptr; ++i) {
        if (uri == entry(i)->URI) return entry(i);
    }
    return nullptr;
}

class Lv2Bridge : public ::testing::TestWithParam<int> {};

// With the host's maximum block length (256 frames, so a run of 1000 is
// chunked) and without any feature (lv2apply and ecasound give none): the
// module's output, no allocation in run, latency 0.
TEST_P(Lv2Bridge, RunsLikeTheModuleWithAndWithoutTheHostsBlockLength) {
    const int channels = GetParam();
    const bridge::Layout* layout = nullptr;
    for (const bridge::Layout& l : bridge::layouts()) {
        if (l.channels == channels) layout = &l;
    }
    const Library library(kBundle + "/" + kStem + "_lv2.so");
    const LV2_Descriptor* d = lv2Plugin(library, bridge::lv2Uri(kStem, *layout));
    ASSERT_NE(d, nullptr);

    UridMap urids;
    // Its type has to be 32 bits wide, because the option is announced as an atom Int of sizeof
    // maxBlock bytes. It is passed by address, so it must still exist at instantiate.
    const std::int32_t maxBlock = 256;
    // LV2 has no count for options: the array ends at the entry whose key and value are zero.
    const LV2_Options_Option options[] = {
        {LV2_OPTIONS_INSTANCE, 0, urids.map.map(&urids, LV2_BUF_SIZE__maxBlockLength), sizeof maxBlock,
         urids.map.map(&urids, LV2_ATOM__Int), &maxBlock},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    const LV2_Feature mapFeature{LV2_URID__map, &urids.map};
    const LV2_Feature optionsFeature{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)};
    const LV2_Feature bounded{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    // The features are pointers ended by a null one. The bounded feature carries no data; its
    // presence alone is the message.
    const LV2_Feature* withBlockLength[] = {&mapFeature, &optionsFeature, &bounded, nullptr};

    const int rate = 96000;
    const std::size_t frames = 1000;
    const auto input = planarNoise(channels, frames, 9u + static_cast<unsigned>(channels));
    const auto expected = reference(input, rate, {{frames, 1500.0f}});
    // Two passes over fresh instances, first with the list, then with a null pointer in place of a
    // list. The casts give both the one type an initializer list needs.
    for (const LV2_Feature* const* features : {static_cast<const LV2_Feature* const*>(withBlockLength),
                                               static_cast<const LV2_Feature* const*>(nullptr)}) {
        const std::string bundlePath = kBundle + "/";
        LV2_Handle h = d->instantiate(d, rate, bundlePath.c_str(), features);
        ASSERT_NE(h, nullptr);
        std::vector<std::vector<float>> outputs(static_cast<std::size_t>(channels), std::vector<float>(frames));
        // Latency starts at -1, a value the test does not expect, so reading 0 afterwards proves
        // that run wrote the port.
        float cutoff = 1500.0f, latency = -1.0f;
        for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(channels); ++c) {
            // Port order is inputs, outputs, cutoff, latency. For stereo: 0 and 1 in, 2 and 3 out,
            // 4 the cutoff, 5 the latency.
            d->connect_port(h, c, const_cast<float*>(input[c].data()));
            d->connect_port(h, c + static_cast<std::uint32_t>(channels), outputs[c].data());
        }
        d->connect_port(h, 2u * static_cast<std::uint32_t>(channels), &cutoff);
        d->connect_port(h, 2u * static_cast<std::uint32_t>(channels) + 1u, &latency);
        d->activate(h);
        AllocationCount count;
        d->run(h, static_cast<std::uint32_t>(frames));
        EXPECT_EQ(count.stop(), 0) << "allocations in run";
        EXPECT_EQ(latency, 0.0f);
        for (std::size_t c = 0; c < outputs.size(); ++c) {
            EXPECT_TRUE(sameBits(outputs[c], expected[c]))
                << "channel " << c << (features != nullptr ? " with" : " without") << " maxBlockLength";
        }
        d->deactivate(h);
        // The instance is released in each pass, while the library that holds its code is still
        // loaded.
        d->cleanup(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Lv2Bridge, ::testing::Values(1, 2, 6, 8),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "ch"; });

// A plugin the bridge cannot set up is refused at instantiate, not in run.
TEST(Lv2Bridge, RefusesAtInstantiate) {
    const Library library(kBundle + "/" + kStem + "_lv2.so");
    const LV2_Descriptor* d = lv2Plugin(library, bridge::lv2Uri(kStem, bridge::layouts()[1]));
    ASSERT_NE(d, nullptr);
    const ScratchDir empty;  // no module in this "bundle"
    // The library is loaded from the good bundle and just the path names an empty folder, so this
    // shows that the module is looked for through the bundle path the host passes.
    EXPECT_EQ(d->instantiate(d, 48000, (empty.path().string() + "/").c_str(), nullptr), nullptr);
    // With the valid bundle path, the sample rate is the one thing left to refuse: first zero,
    // then not-a-number, which ordinary comparisons such as rate <= 0 would let through.
    EXPECT_EQ(d->instantiate(d, 0.0, (kBundle + "/").c_str(), nullptr), nullptr);
    EXPECT_EQ(d->instantiate(d, std::numeric_limits<double>::quiet_NaN(), (kBundle + "/").c_str(), nullptr),
              nullptr);
}

// A control value reaches the module only when the port's value changed
// (clamped to the range; a not-a-number value is not passed on), and a
// block the module fails is silence, in both formats: a module that counts
// its set-parameter calls shows them.
TEST(BridgeControls, PassedOnOnlyWhenChanged) {
    const ScratchDir dir;
    const HostRun bundle = run({ZELK_HOST_TOOL, "bundle", "--module", ZELK_COUNTING_MODULE, "--lv2",
                                dir / "lv2", "--ladspa", dir / "ladspa"});
    // Fatal on purpose: the libraries opened below are the ones this command has just written.
    ASSERT_EQ(bundle.status, 0) << bundle.err;
    // (port value, calls expected after the run, last value set); at -1
    // (-7 clamped) the module fails the block, which comes out silent.
    const std::tuple<float, float, float> steps[] = {
        {0.5f, 1, 0.5f},  {0.5f, 1, 0.5f},  {0.25f, 2, 0.25f}, {std::nanf(""), 2, 0.25f},
        {0.25f, 3, 0.25f}, {2.0f, 4, 1.0f}, {2.0f, 4, 1.0f},   {-7.0f, 0, 0.0f}};

    const Library ladspa(dir / "ladspa/counting_module_ladspa.so");
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(ladspa.symbol("ladspa_descriptor"));
    ASSERT_NE(entry, nullptr);
    const LADSPA_Descriptor* d = entry(0);
    ASSERT_NE(d, nullptr);
    LADSPA_Handle h = d->instantiate(d, 48000);
    ASSERT_NE(h, nullptr);
    // The module puts its call count in the block's first sample and the last value set in the
    // second. Through this mono plugin they appear as two successive frames of channel 0, hence
    // arrays of two.
    float level = 0.0f, in[2] = {0.0f, 0.0f}, out[2] = {};
    d->connect_port(h, 0, in);
    d->connect_port(h, 1, out);
    d->connect_port(h, 2, &level);
    d->activate(h);
    // A change is judged by the port's value, not by what the module holds. After 0.25 (call 2),
    // not-a-number is not passed on, yet the 0.25 that follows counts as a change and makes call
    // 3. Then 2.0 is clamped to 1.0 as call 4, and its repeat adds none. The final -7 makes the
    // module fail, so both samples are 0.
    for (const auto& [value, calls, last] : steps) {
        level = value;
        d->run(h, 2);
        EXPECT_EQ(out[0], calls) << "LADSPA, port value " << value;
        EXPECT_EQ(out[1], last) << "LADSPA, port value " << value;
    }
    d->cleanup(h);

    const Library lv2(dir / "lv2/counting_module.lv2/counting_module_lv2.so");
    // The URI is spelled out rather than derived with bridge::lv2Uri, so the test also fixes its
    // form: prefix, module name, layout key.
    const LV2_Descriptor* l = lv2Plugin(lv2, "urn:zelk:counting_module:stereo");
    ASSERT_NE(l, nullptr);
    const std::string bundlePath = dir / "lv2/counting_module.lv2/";
    LV2_Handle i = l->instantiate(l, 48000, bundlePath.c_str(), nullptr);
    ASSERT_NE(i, nullptr);
    float left = 0.0f, right = 0.0f, outLeft = 0.0f, outRight = 0.0f, latency = 0.0f;
    l->connect_port(i, 0, &left);
    l->connect_port(i, 1, &right);
    l->connect_port(i, 2, &outLeft);
    l->connect_port(i, 3, &outRight);
    l->connect_port(i, 4, &level);
    l->connect_port(i, 5, &latency);
    l->activate(i);
    // The same table again, so the new instance must count from 1 afresh. In stereo one frame is
    // enough: the block's first sample is the left output and the second the right.
    for (const auto& [value, calls, last] : steps) {
        level = value;
        l->run(i, 1);
        EXPECT_EQ(outLeft, calls) << "LV2, port value " << value;
        EXPECT_EQ(outRight, last) << "LV2, port value " << value;
    }
    l->cleanup(i);
}

// ---- First blocks and buffers ------------------------------------------------

struct EdgeCase {
    // File name without ".so"; it also serves as the stem from which the bundle's paths, URI and
    // label are built.
    const char* module;  // a stand-in in ZELK_HOSTILE_DIR
    int channels;
    bool zeroControls;   // every control port at +0.0 before the first run, else at its default
    bool aliased;        // each output buffer is its input buffer
};

// gtest finds this by argument-dependent lookup, so it must stay in EdgeCase's namespace. Without
// it, a failure would show the case as raw bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.module << " " << c.channels << " ch, controls at " << (c.zeroControls ? "+0.0" : "default")
        << (c.aliased ? ", in place" : "");
}

class BridgeEdges : public ::testing::TestWithParam<EdgeCase> {};

// The very first run after instantiate, with the control ports at +0.0
// (clamped into range) or at their defaults, and with aliased buffers: in
// both formats the output is the module's with separate buffers and those
// values, whether or not the module is safe in place.
TEST_P(BridgeEdges, FirstRunIsTheModules) {
    const EdgeCase& c = GetParam();
    const ScratchDir dir;
    const std::string module = std::string(ZELK_HOSTILE_DIR) + "/" + c.module + ".so";
    const HostRun bundle = run({ZELK_HOST_TOOL, "bundle", "--module", module, "--lv2", dir / "lv2", "--ladspa",
                                dir / "ladspa"});
    ASSERT_EQ(bundle.status, 0) << bundle.err;
    const bridge::Layout* layout = nullptr;
    for (const bridge::Layout& l : bridge::layouts()) {
        if (l.channels == c.channels) layout = &l;
    }
    const auto loaded = host::Module::load(module);
    const DSPDescriptionEx& desc = loaded->descriptor();
    std::vector<float> ports, values;
    // `ports` holds what a host writes to the control ports, `values` what the module should
    // receive from them. With a range of 1 to 10 and a control at +0.0, the port keeps 0 and the
    // reference is set to 1.
    for (std::int32_t i = 0; i < desc.parameterCount; ++i) {
        const DSPParameterDesc& row = desc.parameters[i];
        ports.push_back(c.zeroControls ? 0.0f : row.defaultValue);
        values.push_back(std::clamp(ports.back(), row.minValue, row.maxValue));
    }
    const std::size_t frames = 1500;
    const auto channels = static_cast<std::size_t>(c.channels);
    const auto input = planarNoise(c.channels, frames, 3);
    std::vector<float> interleaved(frames * channels), expected(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t ch = 0; ch < channels; ++ch) interleaved[f * channels + ch] = input[ch][f];
    }
    {
        // The expected block comes from a fresh unit with separate input and output buffers, even
        // for aliased cases. A module that is not safe in place thus shows whether the bridge
        // shields it from the shared buffers.
        auto unit = host::makeUnit(loaded, {});
        for (std::size_t i = 0; i < values.size(); ++i) unit->setParameter(static_cast<std::int32_t>(i), values[i]);
        ASSERT_EQ(unit->read(interleaved.data(), expected.data(), frames, c.channels), kResultOk);
    }
    // Picks each channel out of the interleaved reference and compares its bits with the planar
    // output; the format name tells the two bridges apart in a failure.
    auto check = [&](const std::vector<std::vector<float>>& out, const char* format) {
        for (std::size_t ch = 0; ch < channels; ++ch) {
            std::vector<float> want(frames);
            for (std::size_t f = 0; f < frames; ++f) want[f] = expected[f * channels + ch];
            EXPECT_TRUE(sameBits(out[ch], want)) << format << " channel " << ch;
        }
    };
    // Ports: inputs, outputs, controls (then LV2's latency).
    auto connectAll = [&](auto connect, std::vector<std::vector<float>>& ins, std::vector<std::vector<float>>& outs,
                          float* latency) {
        // The connect function is a parameter because the formats differ in handle and port index
        // type. In an aliased case the output port gets the input's address, so `outs` stays
        // untouched and the caller has to check `ins`.
        for (std::size_t ch = 0; ch < channels; ++ch) {
            connect(ch, ins[ch].data());
            connect(channels + ch, c.aliased ? ins[ch].data() : outs[ch].data());
        }
        // Controls follow the audio ports in parameter order. With two channels and three
        // parameters they are ports 4, 5 and 6, and LV2's latency is 7. The bridge receives
        // addresses into `ports`, so that vector must not grow from here on.
        for (std::size_t i = 0; i < ports.size(); ++i) connect(2 * channels + i, &ports[i]);
        if (latency != nullptr) connect(2 * channels + ports.size(), latency);
    };
    const std::string stem = c.module;
    {
        const Library library(dir / ("lv2/" + stem + ".lv2/" + stem + "_lv2.so"));
        const LV2_Descriptor* d = lv2Plugin(library, bridge::lv2Uri(stem, *layout));
        ASSERT_NE(d, nullptr);
        const std::string bundlePath = dir / ("lv2/" + stem + ".lv2/");
        LV2_Handle h = d->instantiate(d, 48000, bundlePath.c_str(), nullptr);
        ASSERT_NE(h, nullptr);
        // A copy for each format: an in-place run overwrites it, and the LADSPA half needs the
        // original noise again.
        auto ins = input;
        std::vector<std::vector<float>> outs(channels, std::vector<float>(frames));
        float latency = -1.0f;
        connectAll([&](std::size_t port, float* data) { d->connect_port(h, static_cast<std::uint32_t>(port), data); },
                   ins, outs, &latency);
        d->activate(h);
        // A single run straight after activate, with nothing before it to settle the controls, so
        // a parameter applied one block late would show in the comparison.
        d->run(h, static_cast<std::uint32_t>(frames));
        d->cleanup(h);
        check(c.aliased ? ins : outs, "LV2");
    }
    {
        const Library library(dir / ("ladspa/" + stem + "_ladspa.so"));
        auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(library.symbol("ladspa_descriptor"));
        ASSERT_NE(entry, nullptr);
        const LADSPA_Descriptor* d = nullptr;
        for (unsigned long i = 0; entry(i) != nullptr; ++i) {
            // The label is derived by the bridge's own naming function, so this also checks that
            // the library and bridge::ladspaLabel agree on it.
            if (entry(i)->Label == bridge::ladspaLabel(stem, *layout)) d = entry(i);
        }
        ASSERT_NE(d, nullptr);
        LADSPA_Handle h = d->instantiate(d, 48000);
        ASSERT_NE(h, nullptr);
        auto ins = input;
        std::vector<std::vector<float>> outs(channels, std::vector<float>(frames));
        // No latency pointer: the LADSPA plugin ends with its controls, and connectAll then skips
        // the extra port.
        connectAll([&](std::size_t port, float* data) { d->connect_port(h, port, data); }, ins, outs, nullptr);
        d->activate(h);
        d->run(h, frames);
        d->cleanup(h);
        check(c.aliased ? ins : outs, "LADSPA");
    }
}

// A module with one parameter and one with three; one safe in place and
// one that is not.
const EdgeCase kEdges[] = {
    {"hostile_plain", 1, true, false},   {"hostile_plain", 2, false, true},
    {"hostile_named", 2, true, false},   {"hostile_named", 6, false, false},
    {"hostile_unsafe", 1, false, true},  {"hostile_unsafe", 2, true, true},
    {"hostile_unsafe", 8, false, true},
};

// The name generator must give each case its own name, since gtest refuses duplicates, and may use
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modules, BridgeEdges, ::testing::ValuesIn(kEdges),
                         [](const ::testing::TestParamInfo<EdgeCase>& p) {
                             // Drops the eight characters of "hostile_", so a new module name must
                             // start with them too. {"hostile_unsafe", 2, true, true} becomes
                             // "unsafe_2ch_zero_inplace".
                             return std::string(p.param.module).substr(8) + "_" + std::to_string(p.param.channels) +
                                    "ch_" + (p.param.zeroControls ? "zero" : "default") +
                                    (p.param.aliased ? "_inplace" : "");
                         });

// ---- Names -----------------------------------------------------------------

TEST(BridgeNames, SymbolsAreValidAndStable) {
    const std::pair<const char*, const char*> cases[] = {
        {"Cutoff freq", "cutoff_freq"}, {"  Q  ", "q"},       {"3 band", "_3_band"},
        {"\xc3\xbc-gain", "gain"},      {"", "x"},            {"--", "x"},
        {"A__B", "a_b"},                {"dsp_lowpass_simple64", "dsp_lowpass_simple64"},
    };
    // The table fixes these rules: letters become lower case, a run of other characters folds into
    // one underscore, and none is left at the ends from such a run. A leading digit gets an
    // underscore in front, as LV2 symbols may not begin with a digit, and text with nothing usable
    // becomes "x".
    for (const auto& [text, symbol] : cases) EXPECT_EQ(bridge::symbolFrom(text), symbol) << text;
    // The stem is the file name without its folder and the bridge's suffix, kept as it is, spaces
    // included. An empty result stands for both failures: nothing before the suffix, or no such
    // suffix.
    EXPECT_EQ(bridge::moduleStemFromBridge("/a/b/dsp_lowpass_simple64_lv2.so", bridge::kLv2Suffix),
              "dsp_lowpass_simple64");
    EXPECT_EQ(bridge::moduleStemFromBridge("/a/my module_ladspa.so", bridge::kLadspaSuffix), "my module");
    EXPECT_EQ(bridge::moduleStemFromBridge("/a/_lv2.so", bridge::kLv2Suffix), "");
    EXPECT_EQ(bridge::moduleStemFromBridge("/a/other.so", bridge::kLv2Suffix), "");
    // Stems: a final ".so" in any case goes; identities: a stem that is no
    // symbol gets its hash, so names that fold together stay apart.
    const std::pair<const char*, const char*> stems[] = {{"X.SO", "X"}, {"x.so.1", "x.so.1"}, {"noext", "noext"},
                                                         {"m.So", "m"}, {".so", ".so"}};
    // In "x.so.1" the ".so" is not at the end, so it stays; ".so" alone stays too, since removing
    // it would leave an empty stem.
    for (const auto& [file, stem] : stems) EXPECT_EQ(bridge::moduleStem(file), stem) << file;
    EXPECT_EQ(bridge::identityFrom("dsp_lowpass_simple64"), "dsp_lowpass_simple64");
    // "a-b" folds to a_b, which a module really called "a_b" also has. The eight hex digits,
    // derived from the original name, keep their URIs and labels apart.
    EXPECT_EQ(bridge::identityFrom("a-b"), "a_b_2a89df63");
    EXPECT_EQ(bridge::identityFrom("caf\xc3\xa9"), "caf_a82b5049");
    // Upper case counts as a change too: "A_B" is not its own symbol, so it takes a hash, while
    // "a_b" stays bare.
    EXPECT_NE(bridge::identityFrom("A_B"), bridge::identityFrom("a_b"));
}

// Display text: valid UTF-8 kept, control characters (C0, DEL, C1) as
// spaces, every byte of an invalid sequence (overlong, surrogate, beyond
// U+10FFFF, cut short) as U+FFFD.
TEST(BridgeNames, DisplayTextIsValidUtf8WithoutControls) {
    // U+FFFD in UTF-8. The cases expect one for each bad byte, not one per sequence: the cut-off
    // "\xe2\x82" gives two.
    const std::string r = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"Tiefpa\xc3\x9f F\xc3\xaflter", "Tiefpa\xc3\x9f F\xc3\xaflter"},
        {"a\nb\r\tc\x1b[0m\x7f", "a b c [0m"},
        {"C1\xc2\x85 here", "C1 here"},
        {"\xff", r},
        {"\xc0\xaf", r + r},
        {"\xed\xa0\x80", r + r + r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"cut \xe2\x82", "cut " + r + r},
        {"\xf0\x9f\x8e\xb5 ok", "\xf0\x9f\x8e\xb5 ok"},
        {"  spaced   out  ", "spaced out"},
    };
    // Spaces are folded after controls have turned into them, and trimmed at the ends: in the
    // second case \r\t leaves one space, and the final DEL leaves none.
    for (const auto& [text, shown] : cases) EXPECT_EQ(bridge::displayText(text), shown) << text;
}

// Port symbols stay unique: parameters named like an audio port, the
// latency port or each other get _2, _3.
TEST(BridgeNames, PortSymbolsNeverClash) {
    const DSPParameterDesc rows[] = {
        {0.0f, 1.0f, 0.5f, "Gain", "", nullptr}, {0.0f, 1.0f, 0.5f, "gain", "dB", nullptr},
        {0.0f, 1.0f, 0.5f, "In", "", nullptr},   {0.0f, 1.0f, 0.5f, "Latency", "", nullptr},
        {0.0f, 1.0f, 0.5f, "g a i n", "", nullptr}};
    // Everything but the parameter table stays zero or null, so derivePorts has to manage with the
    // parameters and the layout alone.
    DSPDescriptionEx d{};
    d.parameterCount = 5;
    d.parameters = rows;
    const bridge::Ports mono = bridge::derivePorts(d, bridge::layouts()[0]);
    std::vector<std::string> symbols;
    for (const bridge::Control& c : mono.controls) symbols.push_back(c.symbol);
    // Names are settled in order and the audio and latency symbols are taken beforehand. The first
    // "Gain" keeps gain and the second gets gain_2; "In" and "Latency" find theirs in use. "g a i
    // n" becomes g_a_i_n, which clashes with nothing.
    EXPECT_EQ(symbols, (std::vector<std::string>{"gain", "gain_2", "in_2", "latency_2", "g_a_i_n"}));
    EXPECT_EQ(mono.inputSymbols, std::vector<std::string>{"in"});

    const DSPParameterDesc backwards[] = {{10.0f, 1.0f, 5.0f, "Range", "", nullptr}};
    d.parameterCount = 1;
    d.parameters = backwards;
    // A range whose minimum (10) lies above its maximum (1) cannot be clamped to, so the port
    // derivation refuses it with an exception.
    EXPECT_THROW(bridge::derivePorts(d, bridge::layouts()[0]), std::invalid_argument);
}

// The unique IDs the README documents for the lowpass module's labels.
TEST(BridgeNames, LadspaUniqueIdsArePinned) {
    const std::pair<const char*, std::uint32_t> ids[] = {
        {"dsp_lowpass_simple64_mono", 4304714u},
        {"dsp_lowpass_simple64_stereo", 4574212u},
        {"dsp_lowpass_simple64_5_1", 6570915u},
        {"dsp_lowpass_simple64_7_1", 4785786u},
    };
    // LADSPA hosts may store these numbers to find a plugin again, so a change to the hash or to a
    // label would break saved sessions. They must also stay below 2^24, the limit LADSPA sets for
    // unique IDs.
    for (const auto& [label, id] : ids) EXPECT_EQ(bridge::ladspaUniqueId(label), id) << label;
}

// ---- zelk-host bundle --------------------------------------------------------

TEST(BundleCommand, WritesBothFormatsAndReplacesAnEarlierBundle) {
    const ScratchDir dir;
    // The second pass writes over the first one's result in the same folders and must succeed with
    // the same output; the listings below are taken after it.
    for (int pass = 0; pass < 2; ++pass) {
        const HostRun bundle = run({ZELK_HOST_TOOL, "bundle", "--module", ZELK_DEFAULT_MODULE, "--lv2",
                                    dir / "lv2", "--ladspa", dir / "ladspa"});
        ASSERT_EQ(bundle.status, 0) << bundle.err;
        EXPECT_NE(bundle.out.find("urn:zelk:dsp_lowpass_simple64:7_1"), std::string::npos) << bundle.out;
        EXPECT_NE(bundle.out.find("dsp_lowpass_simple64_stereo  id 4574212"), std::string::npos);
    }
    // Sets, because a directory is listed in no particular order. Comparing whole sets also
    // catches a temporary or set-aside folder left behind by the replacement.
    std::set<std::string> lv2, ladspa;
    for (const auto& e : std::filesystem::directory_iterator(dir / "lv2")) lv2.insert(e.path().filename());
    for (const auto& e : std::filesystem::directory_iterator(dir / "ladspa")) {
        ladspa.insert(e.path().filename());
    }
    EXPECT_EQ(lv2, (std::set<std::string>{"dsp_lowpass_simple64.lv2"}));
    EXPECT_EQ(ladspa, (std::set<std::string>{"dsp_lowpass_simple64_ladspa", "dsp_lowpass_simple64_ladspa.so"}));
    std::set<std::string> inside;
    for (const auto& e : std::filesystem::directory_iterator(dir / "lv2/dsp_lowpass_simple64.lv2")) {
        inside.insert(e.path().filename());
    }
    EXPECT_EQ(inside, (std::set<std::string>{"manifest.ttl", "dsp_lowpass_simple64.ttl", "dsp_lowpass_simple64.so",
                                              "dsp_lowpass_simple64_lv2.so", "zelk-bundle.txt"}));
    // The bundled module must be a byte-for-byte copy of the one given on the command line.
    EXPECT_EQ(slurp(dir / "lv2/dsp_lowpass_simple64.lv2/dsp_lowpass_simple64.so"), slurp(ZELK_DEFAULT_MODULE));
}

TEST(BundleCommand, RefusesBadInputWithOneLineAndWritesNothing) {
    const ScratchDir dir;
    const HostRun noTarget = run({ZELK_HOST_TOOL, "bundle", "--module", ZELK_DEFAULT_MODULE});
    // Status 2 is for a command line that cannot be carried out as written; the cases further
    // down, where the module itself is at fault, expect 1.
    EXPECT_EQ(noTarget.status, 2);
    EXPECT_EQ(std::count(noTarget.err.begin(), noTarget.err.end(), '\n'), 1) << noTarget.err;

    // An empty name is no name: not the default module, not no folder.
    for (const std::vector<std::string>& empty :
         {std::vector<std::string>{"--module", "", "--lv2", dir / "out"}, {"--lv2", "", "--ladspa", dir / "out"},
          {"--lv2", dir / "out", "--ladspa", ""}}) {
        std::vector<std::string> argv = {ZELK_HOST_TOOL, "bundle"};
        argv.insert(argv.end(), empty.begin(), empty.end());
        const HostRun refused = run(argv);
        EXPECT_EQ(refused.status, 2) << refused.command;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_NE(refused.err.find("empty"), std::string::npos) << refused.err;
        // In the second and third cases the other target is usable, yet it must not appear either:
        // the arguments have to be checked before the first write. Each case leaves "out" absent,
        // which the next one relies on.
        EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    }

    const HostRun broken = run({ZELK_HOST_TOOL, "bundle", "--module", ZELK_FAKE_NO_EXPORT, "--lv2",
                                dir / "out", "--ladspa", dir / "out"});
    // The file exists but lacks the module's entry point, so the command line is fine and the
    // failure comes from loading. Both targets name the same folder, so one check covers them.
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1) << broken.err;
    EXPECT_NE(broken.err.find("does not export"), std::string::npos) << broken.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));

    const HostRun missing = run({ZELK_HOST_TOOL, "bundle", "--module", dir / "none.so", "--lv2", dir / "out"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

}  // namespace
}  // namespace zelk::test
