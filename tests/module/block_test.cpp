// The block callback, compared bit for bit with the scalar model.
#include <gtest/gtest.h>

#include "support/module_fixture.h"
#include "support/reference_model.h"

namespace zelk::test {
namespace {

TEST(Block, MonoMatchesTheModel) {
    auto unit = makeUnit();
    ReferenceLowpass model(48000);
    float offset = probeDenormalOffset(*makeUnit());
    std::vector<float> in(64, 0.25f), out(64), want(64);
    unit->read(in.data(), out.data(), 64, 1);
    model.read(in.data(), want.data(), 64, 1, 0xFFFF, offset);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(bitsOf(out[i]), bitsOf(want[i])) << i;
}

}  // namespace
}  // namespace zelk::test
