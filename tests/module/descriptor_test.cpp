// The descriptor as a host reads it: byte layout, values, rebuilding.
#include <gtest/gtest.h>

#include <cstring>

#include "support/module_fixture.h"

namespace zelk::test {
namespace {

TEST(Descriptor, FieldsHoldTheirValues) {
    const DSPDescriptionEx* d = module()->entry()();
    ASSERT_NE(d, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(d);
    EXPECT_STREQ(d->name, "ZELK Lowpass Simple");
    for (std::size_t i = 19; i < 32; ++i) EXPECT_EQ(bytes[i], 0u) << "name byte " << i;
    EXPECT_EQ(d->version, 0x00010100u);
    EXPECT_EQ(d->parameterCount, 1);
    EXPECT_EQ(d->effectKind, 19);
    EXPECT_EQ(d->unitSize, 616);
    EXPECT_EQ(d->field172, 0);
    EXPECT_NE(d->create, nullptr);
    EXPECT_NE(d->reset, nullptr);
    EXPECT_NE(d->read, nullptr);
    EXPECT_NE(d->setParameter, nullptr);
    EXPECT_NE(d->getParameter, nullptr);
    EXPECT_NE(d->getMemoryUsed, nullptr);
}

}  // namespace
}  // namespace zelk::test
