#pragma once
// Compares rectangles to a hundredth of a point, the precision layouts are
// specified to.

#include <gtest/gtest.h>

#include "platform/ui/Geometry.h"

namespace slate::test {

inline void expectRect(const ui::Rect& actual, const ui::Rect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 0.01);
    EXPECT_NEAR(actual.y, expected.y, 0.01);
    EXPECT_NEAR(actual.width, expected.width, 0.01);
    EXPECT_NEAR(actual.height, expected.height, 0.01);
}

}  // namespace slate::test
