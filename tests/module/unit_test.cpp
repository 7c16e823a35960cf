// Create, parameters, reset and memory usage, through the host layer.
#include <gtest/gtest.h>

#include "support/module_fixture.h"

namespace zelk::test {
namespace {

TEST(Create, AppliesTheDefaultCutoff) {
    auto unit = makeUnit();
    const host::ParameterReading r = unit->getParameter(0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.value, 5000.0f);
    EXPECT_EQ(r.text, "5000.00");
}

}  // namespace
}  // namespace zelk::test
