// Geometry value types of the drawing layer: points, sizes and rectangles with
// the usual helper functions. CGFloat is single precision, the width it had on
// the 32-bit systems the engine's file formats come from (a CGPoint is 8 bytes).
//
// Semantics: a rectangle with a negative width or height is standardized
// (origin moved to the minimum corner) by every function that reads its
// extent. The null rectangle (origin at infinity) stands for "no rectangle":
// the intersection of disjoint rectangles is null, and null is the identity of
// union. A rectangle is empty when it is null or has no area.
#pragma once

#include <cmath>
#include <limits>

typedef float CGFloat;

struct CGPoint {
    CGFloat x;
    CGFloat y;
};

struct CGSize {
    CGFloat width;
    CGFloat height;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
};

extern const CGPoint CGPointZero;
extern const CGSize CGSizeZero;
extern const CGRect CGRectZero;
extern const CGRect CGRectNull;
extern const CGRect CGRectInfinite;

inline CGPoint CGPointMake(CGFloat x, CGFloat y)
{
    return CGPoint{x, y};
}
inline CGSize CGSizeMake(CGFloat width, CGFloat height)
{
    return CGSize{width, height};
}
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height)
{
    return CGRect{CGPoint{x, y}, CGSize{width, height}};
}

bool CGPointEqualToPoint(CGPoint a, CGPoint b);
bool CGSizeEqualToSize(CGSize a, CGSize b);

bool CGRectIsNull(CGRect rect);
bool CGRectIsEmpty(CGRect rect);

// Same rectangle with a non-negative width and height.
CGRect CGRectStandardize(CGRect rect);

CGFloat CGRectGetMinX(CGRect rect);
CGFloat CGRectGetMidX(CGRect rect);
CGFloat CGRectGetMaxX(CGRect rect);
CGFloat CGRectGetMinY(CGRect rect);
CGFloat CGRectGetMidY(CGRect rect);
CGFloat CGRectGetMaxY(CGRect rect);
CGFloat CGRectGetWidth(CGRect rect);   // always >= 0
CGFloat CGRectGetHeight(CGRect rect);  // always >= 0

// Rectangles that only touch along an edge give a zero-width (or zero-height)
// intersection, not null; CGRectIntersectsRect answers false for them.
CGRect CGRectIntersection(CGRect a, CGRect b);
CGRect CGRectUnion(CGRect a, CGRect b);
bool CGRectIntersectsRect(CGRect a, CGRect b);

// Half-open: the minimum edges belong to the rectangle, the maximum edges do not.
bool CGRectContainsPoint(CGRect rect, CGPoint point);
// True when b lies wholly within a (neither null).
bool CGRectContainsRect(CGRect a, CGRect b);

// Moves every edge inwards by dx and dy (outwards when negative); null when the
// result would have a negative size.
CGRect CGRectInset(CGRect rect, CGFloat dx, CGFloat dy);
CGRect CGRectOffset(CGRect rect, CGFloat dx, CGFloat dy);
// Smallest rectangle with integral edges that contains rect.
CGRect CGRectIntegral(CGRect rect);
bool CGRectEqualToRect(CGRect a, CGRect b);
