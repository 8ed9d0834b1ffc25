#pragma once

#include "libraries/nqmedialib/NqObject.h"

#include <array>
#include <istream>
#include <ostream>
#include <string>

// The small value types of the project model and their text forms.
//
// Numbers are written in the shortest form that reads back to the same double
// ("0.1", "-3.25", "1e+20", "nan", "inf"), so writing and reading a value gives
// it back exactly. Readers accept exactly the written form: no blanks inside
// (a stream that skips whitespace skips blanks before it); on a mismatch they
// set the stream's failbit.
//
//   Point            "(x,y,z)"                      e.g. (10,20.5,0)
//   Color            "(red,green,blue,alpha)"       e.g. (1,0.5,0,1)
//   AudioPosition    "(x,y,z)"                      e.g. (-1,0,0.25)
//   TransformMatrix  "(m00,m01,...,m33)", 16 numbers row by row
//   Language         the language code: one or more non-blank characters, e.g. en-US
//   CaptionData      "position:text": the position number, a colon, then the
//                    caption text up to the end of the input (any characters)
namespace NqMediaLib {

class Point : public NqObject {
public:
    Point() = default;
    Point(double x, double y, double z = 0.0) : x(x), y(y), z(z) {}
    Point(Point const& other) = default;
    Point& operator=(Point const& other) = default;
    ~Point() override;

    bool operator==(Point const& other) const { return x == other.x && y == other.y && z == other.z; }
    bool operator!=(Point const& other) const { return !(*this == other); }
    Point operator*(double factor) const { return Point(x * factor, y * factor, z * factor); }
    Point operator+(Point const& other) const { return Point(x + other.x, y + other.y, z + other.z); }

    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

class Color : public NqObject {
public:
    Color() = default;
    Color(double red, double green, double blue, double alpha = 1.0) : red(red), green(green), blue(blue), alpha(alpha)
    {
    }
    Color(Color const& other) = default;
    Color& operator=(Color const& other) = default;
    ~Color() override;

    bool operator==(Color const& other) const
    {
        return red == other.red && green == other.green && blue == other.blue && alpha == other.alpha;
    }
    bool operator!=(Color const& other) const { return !(*this == other); }
    Color operator*(double factor) const { return Color(red * factor, green * factor, blue * factor, alpha * factor); }
    Color operator+(Color const& other) const
    {
        return Color(red + other.red, green + other.green, blue + other.blue, alpha + other.alpha);
    }

    // Opaque black by default.
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
    double alpha = 1.0;
};

// The position of a sound source in space.
class AudioPosition : public NqObject {
public:
    AudioPosition() = default;
    AudioPosition(double x, double y, double z) : x(x), y(y), z(z) {}
    AudioPosition(AudioPosition const& other) = default;
    AudioPosition& operator=(AudioPosition const& other) = default;
    ~AudioPosition() override;

    bool operator==(AudioPosition const& other) const { return x == other.x && y == other.y && z == other.z; }
    bool operator!=(AudioPosition const& other) const { return !(*this == other); }
    AudioPosition operator*(double factor) const { return AudioPosition(x * factor, y * factor, z * factor); }
    AudioPosition operator+(AudioPosition const& other) const
    {
        return AudioPosition(x + other.x, y + other.y, z + other.z);
    }

    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// A language, by its code ("en", "de-CH").
class Language : public NqObject {
public:
    Language() = default;
    explicit Language(std::string code) : code(std::move(code)) {}
    Language(Language const& other) = default;
    Language& operator=(Language const& other) = default;
    ~Language() override;

    bool operator==(Language const& other) const { return code == other.code; }
    bool operator!=(Language const& other) const { return !(*this == other); }

    std::string code = "en";
};

// The content of one caption: where it stands and its text.
class CaptionData : public NqObject {
public:
    enum Position { Bottom = 0, Top = 1 };

    CaptionData() = default;
    CaptionData(std::string text, Position position) : text(std::move(text)), position(position) {}
    CaptionData(CaptionData const& other) = default;
    CaptionData& operator=(CaptionData const& other) = default;
    ~CaptionData() override;

    bool operator==(CaptionData const& other) const { return text == other.text && position == other.position; }
    bool operator!=(CaptionData const& other) const { return !(*this == other); }

    std::string text;
    Position position = Bottom;
};

// A 4x4 transform, row by row; the identity by default.
class TransformMatrix : public NqObject {
public:
    TransformMatrix();
    explicit TransformMatrix(std::array<double, 16> const& values) : values(values) {}
    TransformMatrix(TransformMatrix const& other) = default;
    TransformMatrix& operator=(TransformMatrix const& other) = default;
    ~TransformMatrix() override;

    bool operator==(TransformMatrix const& other) const { return values == other.values; }
    bool operator!=(TransformMatrix const& other) const { return !(*this == other); }
    double at(int row, int column) const { return values[static_cast<std::size_t>(row * 4 + column)]; }

    std::array<double, 16> values;
};

std::ostream& operator<<(std::ostream& out, Point const& value);
std::ostream& operator<<(std::ostream& out, Color const& value);
std::ostream& operator<<(std::ostream& out, AudioPosition const& value);
std::ostream& operator<<(std::ostream& out, Language const& value);
std::ostream& operator<<(std::ostream& out, CaptionData const& value);
std::ostream& operator<<(std::ostream& out, TransformMatrix const& value);

std::istream& operator>>(std::istream& in, Point& value);
std::istream& operator>>(std::istream& in, Color& value);
std::istream& operator>>(std::istream& in, AudioPosition& value);
std::istream& operator>>(std::istream& in, Language& value);
std::istream& operator>>(std::istream& in, CaptionData& value);
std::istream& operator>>(std::istream& in, TransformMatrix& value);

// The shortest text that reads back to the same double.
std::string numberText(double value);

}  // namespace NqMediaLib
