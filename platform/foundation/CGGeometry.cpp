/*
 * Does rectangle arithmetic on values passed by copy, with no state beyond a few constants.
 * Functions that combine or move rectangles settle the null rectangle first, because its infinite
 * origin would spoil the sums, and then standardize so that the origin is the minimum corner.
 * Intersection, union and rounding work on the four edges and turn them back into an origin and a
 * size at the end.
 */
#include "platform/foundation/CGGeometry.h"

#include <algorithm>

namespace {
constexpr CGFloat kInf = std::numeric_limits<CGFloat>::infinity();
}

const CGPoint CGPointZero = {0, 0};
const CGSize CGSizeZero = {0, 0};
const CGRect CGRectZero = {{0, 0}, {0, 0}};
const CGRect CGRectNull = {{kInf, kInf}, {0, 0}};
// The far edge is -max/2 + max = max/2, so both edges stay finite and CGRectIsNull is false for
// this rectangle.
const CGRect CGRectInfinite = {{-std::numeric_limits<CGFloat>::max() / 2, -std::numeric_limits<CGFloat>::max() / 2},
                               {std::numeric_limits<CGFloat>::max(), std::numeric_limits<CGFloat>::max()}};

bool CGPointEqualToPoint(CGPoint a, CGPoint b)
{
    return a.x == b.x && a.y == b.y;
}
bool CGSizeEqualToSize(CGSize a, CGSize b)
{
    return a.width == b.width && a.height == b.height;
}

bool CGRectIsNull(CGRect rect)
{
    // One infinite coordinate of either sign is enough, and the size is ignored.
    return std::isinf(rect.origin.x) || std::isinf(rect.origin.y);
}

bool CGRectIsEmpty(CGRect rect)
{
    // Tested against exactly 0, because a negative width still covers an area once standardized.
    return CGRectIsNull(rect) || rect.size.width == 0 || rect.size.height == 0;
}

CGRect CGRectStandardize(CGRect rect)
{
    if (CGRectIsNull(rect))
        return CGRectNull;
    // x 10 with width -4 becomes x 6 with width 4; the area covered is the same.
    if (rect.size.width < 0) {
        rect.origin.x += rect.size.width;
        rect.size.width = -rect.size.width;
    }
    if (rect.size.height < 0) {
        rect.origin.y += rect.size.height;
        rect.size.height = -rect.size.height;
    }
    return rect;
}

CGFloat CGRectGetMinX(CGRect r)
{
    return CGRectStandardize(r).origin.x;
}
CGFloat CGRectGetMinY(CGRect r)
{
    return CGRectStandardize(r).origin.y;
}
CGFloat CGRectGetMaxX(CGRect r)
{
    r = CGRectStandardize(r);
    return r.origin.x + r.size.width;
}
CGFloat CGRectGetMaxY(CGRect r)
{
    r = CGRectStandardize(r);
    return r.origin.y + r.size.height;
}
CGFloat CGRectGetMidX(CGRect r)
{
    r = CGRectStandardize(r);
    return r.origin.x + r.size.width / 2;
}
CGFloat CGRectGetMidY(CGRect r)
{
    r = CGRectStandardize(r);
    return r.origin.y + r.size.height / 2;
}
CGFloat CGRectGetWidth(CGRect r)
{
    return std::fabs(r.size.width);
}
CGFloat CGRectGetHeight(CGRect r)
{
    return std::fabs(r.size.height);
}

CGRect CGRectIntersection(CGRect a, CGRect b)
{
    if (CGRectIsNull(a) || CGRectIsNull(b))
        return CGRectNull;
    a = CGRectStandardize(a);
    b = CGRectStandardize(b);
    // The larger minimum and the smaller maximum bound the overlap: spans 0..10 and 6..20 give
    // 6..10, so width 4.
    const CGFloat x0 = std::max(a.origin.x, b.origin.x);
    const CGFloat y0 = std::max(a.origin.y, b.origin.y);
    const CGFloat x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
    const CGFloat y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
    // Strict, so that spans 0..5 and 5..9 give width 0 at x 5 instead of null.
    if (x1 < x0 || y1 < y0)
        return CGRectNull;
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

CGRect CGRectUnion(CGRect a, CGRect b)
{
    if (CGRectIsNull(a))
        return CGRectStandardize(b);
    if (CGRectIsNull(b))
        return CGRectStandardize(a);
    a = CGRectStandardize(a);
    b = CGRectStandardize(b);
    // An empty rectangle that is not null still counts: CGRectZero joined with a 2 x 2 rectangle
    // at (5, 5) gives 7 x 7 at the origin.
    const CGFloat x0 = std::min(a.origin.x, b.origin.x);
    const CGFloat y0 = std::min(a.origin.y, b.origin.y);
    const CGFloat x1 = std::max(a.origin.x + a.size.width, b.origin.x + b.size.width);
    const CGFloat y1 = std::max(a.origin.y + a.size.height, b.origin.y + b.size.height);
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

bool CGRectIntersectsRect(CGRect a, CGRect b)
{
    return !CGRectIsEmpty(CGRectIntersection(a, b));
}

bool CGRectContainsPoint(CGRect rect, CGPoint p)
{
    if (CGRectIsNull(rect))
        return false;
    rect = CGRectStandardize(rect);
    // With x 0 and width 10, 0 is inside and 10 is not, so a point on the shared edge of two
    // neighbours belongs to one of them. A rectangle of zero width or height contains no point.
    return p.x >= rect.origin.x && p.x < rect.origin.x + rect.size.width && p.y >= rect.origin.y &&
           p.y < rect.origin.y + rect.size.height;
}

bool CGRectContainsRect(CGRect a, CGRect b)
{
    if (CGRectIsNull(a) || CGRectIsNull(b))
        return false;
    a = CGRectStandardize(a);
    b = CGRectStandardize(b);
    // Edges may coincide here, unlike in the point test, so a rectangle contains itself.
    return b.origin.x >= a.origin.x && b.origin.y >= a.origin.y &&
           b.origin.x + b.size.width <= a.origin.x + a.size.width &&
           b.origin.y + b.size.height <= a.origin.y + a.size.height;
}

CGRect CGRectInset(CGRect rect, CGFloat dx, CGFloat dy)
{
    if (CGRectIsNull(rect))
        return CGRectNull;
    rect = CGRectStandardize(rect);
    rect.origin.x += dx;
    rect.origin.y += dy;
    // Both opposite edges move, hence twice the inset: width 10 inset by 3 leaves 4, by 5 leaves
    // an empty rectangle of width 0, and by 6 would give -2, so null.
    rect.size.width -= 2 * dx;
    rect.size.height -= 2 * dy;
    if (rect.size.width < 0 || rect.size.height < 0)
        return CGRectNull;
    return rect;
}

CGRect CGRectOffset(CGRect rect, CGFloat dx, CGFloat dy)
{
    if (CGRectIsNull(rect))
        return CGRectNull;
    rect = CGRectStandardize(rect);
    rect.origin.x += dx;
    rect.origin.y += dy;
    return rect;
}

CGRect CGRectIntegral(CGRect rect)
{
    if (CGRectIsNull(rect))
        return CGRectNull;
    rect = CGRectStandardize(rect);
    // The edges are rounded, not the size: x 1.5 with width 2 spans 1.5..3.5 and becomes 1..4,
    // width 3. Keeping the width at 2 would cut off the end.
    const CGFloat x0 = std::floor(rect.origin.x);
    const CGFloat y0 = std::floor(rect.origin.y);
    const CGFloat x1 = std::ceil(rect.origin.x + rect.size.width);
    const CGFloat y1 = std::ceil(rect.origin.y + rect.size.height);
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

bool CGRectEqualToRect(CGRect a, CGRect b)
{
    const bool an = CGRectIsNull(a), bn = CGRectIsNull(b);
    // Two null rectangles are equal even when their sizes or infinite coordinates differ, which
    // the comparison below would not give.
    if (an || bn)
        return an && bn;
    a = CGRectStandardize(a);
    b = CGRectStandardize(b);
    return CGPointEqualToPoint(a.origin, b.origin) && CGSizeEqualToSize(a.size, b.size);
}
