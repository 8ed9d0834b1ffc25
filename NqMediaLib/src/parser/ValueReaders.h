#pragma once

#include "NqMediaLib/src/model/Range.h"
#include "NqMediaLib/src/model/Rect.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/ProjectEditRate.h"

#include <boost/lexical_cast.hpp>

#include <istream>
#include <string>
#include <type_traits>
#include <vector>

// The text forms of the values that project file attributes hold, and their
// conversions. Every conversion goes through boost::lexical_cast, so a text is
// accepted only when it is consumed whole, without blanks around it.
namespace NqMediaLib {

// "(x,y,width,height)": one character, then four integers each followed by
// one character; the five characters are not compared ("[0;0;1024;768]" reads
// the same).
std::istream& operator>>(std::istream& in, Rect<int>& rect);
// "(start,length)": one character, a 64-bit start, one character, a 64-bit
// length, one character.
std::istream& operator>>(std::istream& in, Range<long long>& range);
// A track type is written as its number.
std::istream& operator>>(std::istream& in, MediaFileStats::TrackType& type);

Rect<int> readRect(std::string const& text);
Range<long long> readRange(std::string const& text);
MediaFileStats::TrackType readTrackType(std::string const& text);
// "numerator/denominator", reduced; a zero denominator raises boost::bad_rational,
// any other malformed text boost::bad_lexical_cast.
ProjectEditRate::EditRate readEditRate(std::string const& text);
// The pieces of a ";"-separated list, empty pieces dropped: "a;b;;c;" gives a, b, c.
std::vector<std::string> readMetaData(std::string const& text);

// The value of text as boost::lexical_cast<double> (or <float>) gives it,
// failures and all. The plain decimal texts project files are full of (an
// optional "-", 1 to 20 characters of digits with at most one "." between
// digits) are read without lexical_cast's stream, with the same correctly
// rounded result, while the program's global locale is the classic one.
bool readPlainDecimal(std::string const& text, double& value);
bool readPlainDecimal(std::string const& text, float& value);

template <class T> T readValue(std::string const& text)
{
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        T value;
        if (readPlainDecimal(text, value))
            return value;
    }
    return boost::lexical_cast<T>(text);
}

}  // namespace NqMediaLib
