// The host layer's refusals: each broken module gives one clear error.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "hostlib/host.h"

namespace zelk::test {
namespace {

std::string loadError(const std::string& path) {
    try {
        host::Module::load(path);
    } catch (const host::HostError& e) {
        return e.what();
    }
    return "";
}

TEST(HostLoader, RefusesBrokenModulesWithAClearReason) {
    const std::string missing = std::string(ZELK_FAKE_DIR) + "/no-such-module";
    const std::string notLoadable = std::string(ZELK_FAKE_DIR) + "/not-a-module.bin";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the loader opens it.
    std::ofstream(notLoadable) << "not a library";
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {missing, "module not found"},
        {notLoadable, "cannot load module"},
        {ZELK_FAKE_NO_EXPORT, "does not export ZELKGetDSPDescriptionEx"},
        {ZELK_FAKE_NULL_READ, "has no read callback"},
        {ZELK_FAKE_SMALL_UNIT, "unit size 471 is smaller than the host's part (472 bytes)"},
    };
    for (const Case& c : cases) {
        const std::string error = loadError(c.path);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": '" << error << "'";
    }
}

TEST(HostLoader, FindsParametersByIndexOrUnambiguousPrefix) {
    const auto module = host::Module::load(ZELK_FAKE_GOOD);
    EXPECT_EQ(module->findParameter("0"), 0);
    EXPECT_EQ(module->findParameter("1"), 1);
    EXPECT_EQ(module->findParameter("cutoff FREQ"), 0);
    EXPECT_EQ(module->findParameter("Cutoff f"), 0);
    EXPECT_EQ(module->findParameter("cutoff q"), 1);
    // "cut" begins both names, so it is ambiguous, and with rows 0 and 1 the index "2" is out of
    // range.
    for (const char* bad : {"cut", "2", "-1", "x", "", "cutoff freqs"}) {
        EXPECT_THROW(module->findParameter(bad), host::HostError) << bad;
    }
}

TEST(HostUnitSetup, FillsTheHostPartAndPassesSetParameterOn) {
    const auto module = host::Module::load(ZELK_FAKE_GOOD);
    host::Unit unit(module, {96000, 0x00F0});
    HostUnit* raw = unit.raw();
    EXPECT_EQ(unit.size(), sizeof(HostUnit));
    EXPECT_EQ(raw->system->outputRate, 96000);
    EXPECT_EQ(raw->state.channelMask, 0x00F0);
    EXPECT_EQ(raw->descriptionCopy.parameters, module->descriptor().parameters);
    EXPECT_EQ(raw->methods->setParameter(raw, 0, 1.0f), 0);
    EXPECT_EQ(HostUnit::fromState(unit.state()), raw);
}

}  // namespace
}  // namespace zelk::test
