/*
 * Checks the C-style rectangle functions against values worked out by hand, from the makers and
 * edge getters to inset, offset and rounding. Rectangle results mostly go through sameRect, which
 * prints both sides when they differ. Pairs of rectangles are rows of a table, and one
 * parameterized test runs each row through intersection, overlap and union. The expected
 * coordinates are whole numbers that a 4-byte float holds exactly, so the comparisons need no
 * tolerance.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/CGGeometry.h"

namespace {

::testing::AssertionResult sameRect(CGRect a, CGRect b)
{
    // Equality is that of CGRectEqualToRect, which takes a flipped rectangle and its standardized
    // form as equal, so the raw origins and sizes may differ.
    if (CGRectEqualToRect(a, b))
        return ::testing::AssertionSuccess();
    auto text = [](CGRect r) {
        return "{" + std::to_string(r.origin.x) + ", " + std::to_string(r.origin.y) + ", " +
               std::to_string(r.size.width) + ", " + std::to_string(r.size.height) + "}";
    };
    return ::testing::AssertionFailure() << text(a) << " != " << text(b);
}

TEST(GeometryTest, ValueTypesKeepTheFileWidths)
{
    // One float is 4 bytes, a point holds two and a rectangle four. A CGFloat of double width
    // would give 8, 16 and 32 instead.
    EXPECT_EQ(sizeof(CGFloat), 4u);
    EXPECT_EQ(sizeof(CGPoint), 8u);
    EXPECT_EQ(sizeof(CGRect), 16u);
}

TEST(GeometryTest, MakersAndGetters)
{
    const CGRect r = CGRectMake(10, 20, 30, 40);
    EXPECT_EQ(CGRectGetMinX(r), 10);
    // The middle is the origin plus half the size: 10 + 30 / 2 = 25 across and 20 + 40 / 2 = 40
    // down.
    EXPECT_EQ(CGRectGetMidX(r), 25);
    EXPECT_EQ(CGRectGetMaxX(r), 40);
    EXPECT_EQ(CGRectGetMinY(r), 20);
    EXPECT_EQ(CGRectGetMidY(r), 40);
    EXPECT_EQ(CGRectGetMaxY(r), 60);
    EXPECT_EQ(CGRectGetWidth(r), 30);
    EXPECT_EQ(CGRectGetHeight(r), 40);
    EXPECT_TRUE(CGPointEqualToPoint(CGPointMake(1, 2), CGPoint{1, 2}));
    EXPECT_TRUE(CGSizeEqualToSize(CGSizeMake(3, 4), CGSize{3, 4}));

    // A negative size reads as its standardized rectangle.
    const CGRect flipped = CGRectMake(40, 60, -30, -40);
    // Origin 40 with width -30 spans 10 to 40, and origin 60 with height -40 spans 20 to 60, the
    // same edges as r.
    EXPECT_EQ(CGRectGetMinX(flipped), 10);
    EXPECT_EQ(CGRectGetMaxY(flipped), 60);
    EXPECT_EQ(CGRectGetWidth(flipped), 30);
    EXPECT_TRUE(sameRect(CGRectStandardize(flipped), r));
    EXPECT_TRUE(CGRectEqualToRect(flipped, r));
}

TEST(GeometryTest, NullAndEmpty)
{
    // Both special rectangles are empty, but only CGRectNull is null, and the two do not compare
    // equal.
    EXPECT_TRUE(CGRectIsNull(CGRectNull));
    EXPECT_TRUE(CGRectIsEmpty(CGRectNull));
    EXPECT_FALSE(CGRectIsNull(CGRectZero));
    EXPECT_TRUE(CGRectIsEmpty(CGRectZero));
    EXPECT_TRUE(CGRectIsEmpty(CGRectMake(5, 5, 0, 10)));
    // Only a size of zero makes a rectangle empty. Width -1 from x = 5 covers 4 to 5.
    EXPECT_FALSE(CGRectIsEmpty(CGRectMake(5, 5, -1, 10)));
    EXPECT_TRUE(CGRectEqualToRect(CGRectNull, CGRectNull));
    EXPECT_FALSE(CGRectEqualToRect(CGRectNull, CGRectZero));
    EXPECT_TRUE(CGRectIsNull(CGRectOffset(CGRectNull, 1, 1)));
    EXPECT_TRUE(CGRectIsNull(CGRectIntegral(CGRectNull)));
}

struct PairCase {
    // Ends up in the generated test name, so it must be unique and made of characters that gtest
    // accepts there.
    const char* name;
    CGRect a, b;
    CGRect intersection;
    // Kept apart from the intersection because touching rectangles have one that is not null and
    // still do not overlap.
    bool intersects;
    CGRect unionRect;
};

class RectPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(RectPairTest, IntersectionUnionAndOverlapAgree)
{
    const PairCase& c = GetParam();
    EXPECT_TRUE(sameRect(CGRectIntersection(c.a, c.b), c.intersection));
    // The order of the arguments must not matter for the intersection.
    EXPECT_TRUE(sameRect(CGRectIntersection(c.b, c.a), c.intersection));
    EXPECT_EQ(CGRectIntersectsRect(c.a, c.b), c.intersects);
    EXPECT_TRUE(sameRect(CGRectUnion(c.a, c.b), c.unionRect));
}

// In "touching" the second rectangle starts at x = 10, where the first ends: the intersection has
// width 0 and height 10, yet there is no overlap. In "disjoint" the union also spans the gap, 0 to
// 25. A null rectangle makes the intersection null but adds nothing to a union.
INSTANTIATE_TEST_SUITE_P(Pairs, RectPairTest,
                         ::testing::Values(PairCase{"overlapping", CGRectMake(0, 0, 10, 10), CGRectMake(5, 5, 10, 10),
                                                    CGRectMake(5, 5, 5, 5), true, CGRectMake(0, 0, 15, 15)},
                                           PairCase{"inside", CGRectMake(0, 0, 10, 10), CGRectMake(2, 3, 4, 5),
                                                    CGRectMake(2, 3, 4, 5), true, CGRectMake(0, 0, 10, 10)},
                                           PairCase{"disjoint", CGRectMake(0, 0, 10, 10), CGRectMake(20, 0, 5, 5),
                                                    CGRectNull, false, CGRectMake(0, 0, 25, 10)},
                                           PairCase{"touching", CGRectMake(0, 0, 10, 10), CGRectMake(10, 0, 10, 10),
                                                    CGRectMake(10, 0, 0, 10), false, CGRectMake(0, 0, 20, 10)},
                                           PairCase{"negativeSize", CGRectMake(10, 10, -10, -10),
                                                    CGRectMake(5, 5, 10, 10), CGRectMake(5, 5, 5, 5), true,
                                                    CGRectMake(0, 0, 15, 15)},
                                           PairCase{"withNull", CGRectMake(1, 2, 3, 4), CGRectNull, CGRectNull, false,
                                                    CGRectMake(1, 2, 3, 4)}),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

TEST(GeometryTest, Containment)
{
    const CGRect r = CGRectMake(0, 0, 10, 10);
    // The lower edges belong to the rectangle and the upper ones do not, so x = 10 or y = 10 is
    // already outside.
    EXPECT_TRUE(CGRectContainsPoint(r, CGPointMake(0, 0)));
    EXPECT_TRUE(CGRectContainsPoint(r, CGPointMake(9.5f, 9.5f)));
    EXPECT_FALSE(CGRectContainsPoint(r, CGPointMake(10, 5)));
    EXPECT_FALSE(CGRectContainsPoint(r, CGPointMake(5, 10)));
    EXPECT_FALSE(CGRectContainsPoint(CGRectNull, CGPointMake(0, 0)));
    EXPECT_TRUE(CGRectContainsRect(r, CGRectMake(0, 0, 10, 10)));
    EXPECT_TRUE(CGRectContainsRect(r, CGRectMake(2, 2, 3, 3)));
    // 8 + 3 = 11 reaches past the edge at 10.
    EXPECT_FALSE(CGRectContainsRect(r, CGRectMake(8, 8, 3, 3)));
    EXPECT_FALSE(CGRectContainsRect(r, CGRectNull));
}

TEST(GeometryTest, InsetOffsetIntegral)
{
    EXPECT_TRUE(sameRect(CGRectInset(CGRectMake(0, 0, 10, 10), 2, 3), CGRectMake(2, 3, 6, 4)));
    EXPECT_TRUE(sameRect(CGRectInset(CGRectMake(0, 0, 10, 10), -1, -1), CGRectMake(-1, -1, 12, 12)));
    // An inset of 6 on both sides would leave a width of 10 - 12 = -2. The result is null, not a
    // flipped rectangle.
    EXPECT_TRUE(CGRectIsNull(CGRectInset(CGRectMake(0, 0, 10, 10), 6, 0)));
    EXPECT_TRUE(sameRect(CGRectOffset(CGRectMake(1, 2, 3, 4), 10, -2), CGRectMake(11, 0, 3, 4)));
    // The edges are rounded outwards, not the size: y runs from 1.2 to 4.1, which becomes 1 to 5,
    // so the height is 4 although 2.9 alone would round up to 3.
    EXPECT_TRUE(sameRect(CGRectIntegral(CGRectMake(0.5f, 1.2f, 2.0f, 2.9f)), CGRectMake(0, 1, 3, 4)));
    // Negative origins round down, away from zero: -1.5 to -0.5 becomes -2 to 0.
    EXPECT_TRUE(sameRect(CGRectIntegral(CGRectMake(-0.5f, -1.5f, 1.0f, 1.0f)), CGRectMake(-1, -2, 2, 2)));
}

}  // namespace
