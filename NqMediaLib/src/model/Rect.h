#pragma once

#include "libraries/nqmedialib/NqObject.h"

#include <ostream>

namespace NqMediaLib {

// A rectangle: origin and size.
template <class T> class Rect : public NqObject {
public:
    Rect() : x(), y(), width(), height() {}
    Rect(T x, T y, T width, T height) : x(x), y(y), width(width), height(height) {}
    Rect(Rect<T> const& other) : NqObject(other), x(other.x), y(other.y), width(other.width), height(other.height) {}
    Rect& operator=(Rect<T> const& other) = default;
    ~Rect() override = default;

    // Equal when the four coordinates are equal (a NaN coordinate never is).
    bool operator==(Rect<T> const& other) const
    {
        return x == other.x && y == other.y && width == other.width && height == other.height;
    }
    bool operator!=(Rect<T> const& other) const { return !(*this == other); }

    T x;
    T y;
    T width;
    T height;
};

// "(x,y,width,height)", each coordinate written as a double in the stream's
// current number format, e.g. (0,0,640,480).
template <class T> std::ostream& operator<<(std::ostream& out, Rect<T> const& rect)
{
    out << "(" << static_cast<double>(rect.x) << "," << static_cast<double>(rect.y) << ","
        << static_cast<double>(rect.width) << "," << static_cast<double>(rect.height) << ")";
    return out;
}

}  // namespace NqMediaLib
