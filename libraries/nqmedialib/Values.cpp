/*
 * Converts the small value types to text and back. The numeric types share writeTuple and
 * readTuple, which differ only in the count N, while Language and CaptionData have their own
 * forms. Each reader parses into locals and assigns the target only after everything matched, so a
 * failed read leaves the caller's value as it was, though the characters read are gone from the
 * stream.
 */
#include "libraries/nqmedialib/Values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace NqMediaLib {

Point::~Point() = default;
Color::~Color() = default;
AudioPosition::~AudioPosition() = default;
Language::~Language() = default;
CaptionData::~CaptionData() = default;
TransformMatrix::~TransformMatrix() = default;

TransformMatrix::TransformMatrix() : values{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}

std::string numberText(double value)
{
    // The longest shortest-form double has 24 characters, such as -2.2250738585072014e-308, so 32
    // always suffice. to_chars writes no terminator; the length comes from result.ptr.
    char buffer[32];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

namespace {

typedef std::char_traits<char> Traits;

// Writes "(n1,n2,...)".
template <std::size_t N> std::ostream& writeTuple(std::ostream& out, std::array<double, N> const& numbers)
{
    // Built as one string so that the stream's precision does not touch the numbers and a field
    // width applies to the whole tuple, not to its first character.
    std::string text = "(";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            text += ',';
        text += numberText(numbers[i]);
    }
    text += ')';
    return out << text;
}

// Reads "(n1,n2,...)" into numbers; on any mismatch sets failbit and leaves
// numbers partly written (callers assign only on success).
template <std::size_t N> bool readTuple(std::istream& in, std::array<double, N>& numbers)
{
    std::istream::sentry sentry(in);  // skips leading blanks when the stream asks for it
    if (!sentry)
        return false;
    // From here the characters come straight from the buffer, so blanks are no longer skipped and
    // the state bits must be set by hand.
    std::streambuf* buffer = in.rdbuf();
    auto fail = [&in](std::ios::iostate extra = std::ios::goodbit) {
        in.setstate(std::ios::failbit | extra);
        return false;
    };
    if (Traits::eq_int_type(buffer->sgetc(), Traits::eof()))
        return fail(std::ios::eofbit);
    if (buffer->sbumpc() != '(')
        return fail();
    for (std::size_t i = 0; i < N; ++i) {
        // Each number but the last ends at a comma. With N = 3, "(1,2)" fails: the second token
        // runs past the bracket looking for a comma.
        char const end = i + 1 < N ? ',' : ')';
        std::string token;
        for (;;) {
            int const c = buffer->sbumpc();
            if (Traits::eq_int_type(c, Traits::eof()))
                return fail(std::ios::eofbit);
            if (c == end)
                break;
            token += static_cast<char>(c);
            // Bounds what is read when the separator is missing: the 65th character of a token
            // ends the attempt.
            if (token.size() > 64)
                return fail();
        }
        char const* first = token.data();
        char const* last = token.data() + token.size();
        if (first != last && *first == '+')
            return fail();
        auto const result = std::from_chars(first, last, numbers[i]);
        // The whole token must be one number. An empty token or "1e999" sets an error code, and "1
        // " or "1x" stops short of last.
        if (result.ec != std::errc() || result.ptr != last)
            return fail();
    }
    // Peeks without consuming, so that eofbit tells the caller nothing follows the bracket, as
    // after reading a built-in number.
    if (Traits::eq_int_type(buffer->sgetc(), Traits::eof()))
        in.setstate(std::ios::eofbit);
    return true;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, Point const& value)
{
    return writeTuple<3>(out, {value.x, value.y, value.z});
}

std::ostream& operator<<(std::ostream& out, Color const& value)
{
    return writeTuple<4>(out, {value.red, value.green, value.blue, value.alpha});
}

std::ostream& operator<<(std::ostream& out, AudioPosition const& value)
{
    return writeTuple<3>(out, {value.x, value.y, value.z});
}

std::ostream& operator<<(std::ostream& out, TransformMatrix const& value)
{
    return writeTuple<16>(out, value.values);
}

std::ostream& operator<<(std::ostream& out, Language const& value)
{
    return out << value.code;
}

std::ostream& operator<<(std::ostream& out, CaptionData const& value)
{
    // The cast writes the position as its number: a Top caption "Hi" becomes "1:Hi".
    return out << static_cast<int>(value.position) << ':' << value.text;
}

std::istream& operator>>(std::istream& in, Point& value)
{
    std::array<double, 3> n{};
    if (readTuple(in, n))
        value = Point(n[0], n[1], n[2]);
    return in;
}

std::istream& operator>>(std::istream& in, Color& value)
{
    std::array<double, 4> n{};
    if (readTuple(in, n))
        value = Color(n[0], n[1], n[2], n[3]);
    return in;
}

std::istream& operator>>(std::istream& in, AudioPosition& value)
{
    std::array<double, 3> n{};
    if (readTuple(in, n))
        value = AudioPosition(n[0], n[1], n[2]);
    return in;
}

std::istream& operator>>(std::istream& in, TransformMatrix& value)
{
    std::array<double, 16> n{};
    if (readTuple(in, n))
        value = TransformMatrix(n);
    return in;
}

std::istream& operator>>(std::istream& in, Language& value)
{
    std::string code;
    if (!(in >> code))  // one word; with whitespace skipping off a leading blank gives none
        return in;
    value = Language(code);
    return in;
}

std::istream& operator>>(std::istream& in, CaptionData& value)
{
    // Blanks are skipped, if the stream does so, only ahead of the position; those after the colon
    // belong to the text.
    std::istream::sentry sentry(in);
    if (!sentry)
        return in;
    std::streambuf* buffer = in.rdbuf();
    std::string number;
    for (;;) {
        int const c = buffer->sbumpc();
        if (Traits::eq_int_type(c, Traits::eof())) {
            in.setstate(std::ios::failbit | std::ios::eofbit);
            return in;
        }
        if (c == ':')
            break;
        number += static_cast<char>(c);
        // Eleven characters hold any 32-bit int, the longest being -2147483648.
        if (number.size() > 11) {
            in.setstate(std::ios::failbit);
            return in;
        }
    }
    int position = 0;
    auto const result = std::from_chars(number.data(), number.data() + number.size(), position);
    // Only the two enum values pass, so the cast further down cannot produce another Position:
    // "2:Hi" fails.
    if (number.empty() || result.ec != std::errc() || result.ptr != number.data() + number.size() ||
        (position != CaptionData::Bottom && position != CaptionData::Top)) {
        in.setstate(std::ios::failbit);
        return in;
    }
    std::string text;
    // Takes everything left, further colons and line breaks included: "1:a:b" gives Top and "a:b",
    // and "0:" gives an empty text. A caption must therefore be the last value in its stream.
    for (int c = buffer->sbumpc(); !Traits::eq_int_type(c, Traits::eof()); c = buffer->sbumpc())
        text += static_cast<char>(c);
    // Reaching the end is the normal finish here, so failbit stays clear and the read counts as a
    // success.
    in.setstate(std::ios::eofbit);
    value = CaptionData(text, static_cast<CaptionData::Position>(position));
    return in;
}

}  // namespace NqMediaLib
