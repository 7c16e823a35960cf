// zelk-host process on small generated files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Tool, InfoShowsTheModule) {
    const std::string cmd = std::string(ZELK_HOST_TOOL) + " info > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
