#pragma once

#include "NqMediaLib/src/model/Range.h"
#include "NqMediaLib/src/model/Rect.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/ProjectEditRate.h"

#include <boost/lexical_cast.hpp>

#include <istream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

// The text forms of the values that project file attributes hold, and their
// conversions. Every conversion goes through boost::lexical_cast, so a text is
// accepted only when it is consumed whole, without blanks around it.
namespace NqMediaLib {

class AudioPosition;
class Color;
class Point;

// A text that cannot be read as the value asked for. It is the conversion's
// own error with the text added; the parser reports it as a parse error that
// names the element, its line and the text.
// A text that reads but gives a value that cannot be used (a negative rate, a
// size no drawing can take) carries the reason as well.
class UnreadableValue : public boost::bad_lexical_cast {
public:
    UnreadableValue(std::string const& text, boost::bad_lexical_cast const& cause, std::string const& reason = "")
        : boost::bad_lexical_cast(cause), m_text(text), m_reason(reason)
    {
    }

    std::string const& text() const { return m_text; }
    std::string const& reason() const { return m_reason; }

private:
    std::string m_text;
    std::string m_reason;
};

// "(x,y,width,height)": one character, then four integers each followed by
// one character; the five characters are not compared ("[0;0;1024;768]" reads
// the same).
std::istream& operator>>(std::istream& in, Rect<int>& rect);
// "(start,length)": one character, a 64-bit start, one character, a 64-bit
// length, one character.
std::istream& operator>>(std::istream& in, Range<long long>& range);
// A track type is written as its number.
std::istream& operator>>(std::istream& in, MediaFileStats::TrackType& type);

// Each reader raises UnreadableValue for a text it cannot read.
Rect<int> readRect(std::string const& text);
Range<long long> readRange(std::string const& text);
MediaFileStats::TrackType readTrackType(std::string const& text);
// "numerator/denominator", reduced; a zero denominator or a minus sign (the
// numbers are unsigned, and the stream would take "-1000" round to a huge
// one), like any other malformed text, raises UnreadableValue.
ProjectEditRate::EditRate readEditRate(std::string const& text);
// A caption font size in pixels: a decimal integer from 0 to
// kMaxCaptionFontSize; one outside raises UnreadableValue with the reason.
int readCaptionFontSize(std::string const& text);
// A rate or a count that the export uses (a sample rate, a channel count) as
// an unsigned number; the stream would read "-48000" by going round to a huge
// one, which raises UnreadableValue instead.
unsigned int readNonNegative(std::string const& text);
int const kMaxCaptionFontSize = 16384;
// An audio mixer's channel count: 0 (the movie's own default) up to
// kMaxMixerChannels, the most the export's movies carry (7.1); a negative
// one or one above raises UnreadableValue with the reason.
unsigned int readMixerChannels(std::string const& text);
unsigned int const kMaxMixerChannels = 8;
// A scale factor of a transformer: a number from kMinScale to kMaxScale.
// Above, a single pixel would outgrow the largest frame; below, the largest
// picture would shrink under a pixel, and the drawing's matrices would no
// longer invert. Anything else (0, a negative number, nan, inf) raises
// UnreadableValue with the reason.
double readScale(std::string const& text);
double const kMaxScale = 16384;
double const kMinScale = 1.0 / 16384;
// A rotation of a transformer, in degrees: a finite number from -kMaxRotation
// to kMaxRotation, nearly three million turns. Within it a double keeps the
// angle to a millionth of a degree, also once turned into radians; beyond it
// the angle drawn is no longer the one written (at 1e30 degrees neighbouring
// doubles lie 10^14 degrees apart), and from about 5.7e307 on the conversion
// to radians overflows and the picture is left out. Anything else raises
// UnreadableValue with the reason.
double readRotation(std::string const& text);
double const kMaxRotation = 1e9;
// A translation or an anchor of a transformer, in pixels: a finite number from
// -kMaxOffset to kMaxOffset, 1024 times the largest frame's side, far more
// than a slide in or out takes. The drawing adds the offsets of a picture, its
// track and the mixer, and places a picture shown at its own size in whole
// pixels (an int): within the bound their sum stays far inside an int, where
// beyond it a picture moved out of the frame comes back into it (a
// translation of 2^32 draws it as one of 0). Anything else raises
// UnreadableValue with the reason.
double readTranslation(std::string const& text);
double readAnchor(std::string const& text);
double const kMaxOffset = 16777216;
// A shear factor of a transformer: a finite number from -kMaxShear to
// kMaxShear, the bound of the scale and for its reason: beyond it a single
// pixel is slanted across more than the largest frame, and the drawing's
// matrices, multiplied through a picture, its track and the mixer, grow
// towards what a double cannot hold. Anything else raises UnreadableValue
// with the reason.
double readShear(std::string const& text);
double const kMaxShear = 16384;
// The pieces of a ";"-separated list, empty pieces dropped: "a;b;;c;" gives a, b, c.
std::vector<std::string> readMetaData(std::string const& text);

// Whether every number of a keyframe's value is finite: a double or a float,
// each part of a colour, a point or an audio position. A value that holds no
// number (a text, a caption, an interpolator) is.
bool isFiniteValue(double value);
bool isFiniteValue(float value);
bool isFiniteValue(Color const& value);
bool isFiniteValue(Point const& value);
bool isFiniteValue(AudioPosition const& value);
template <class T> bool isFiniteValue(T const&)
{
    return true;
}

// The value of text as boost::lexical_cast<double> (or <float>) gives it,
// failures and all. The plain decimal texts project files are full of (an
// optional "-", 1 to 20 characters of digits with at most one "." between
// digits) are read without lexical_cast's stream, with the same correctly
// rounded result, while the program's global locale is the classic one.
bool readPlainDecimal(std::string const& text, double& value);
bool readPlainDecimal(std::string const& text, float& value);

// Raises UnreadableValue for text, which does not read as a T (a number out
// of the range the reader allows, say).
template <class T> [[noreturn]] void throwUnreadableValue(std::string const& text, std::string const& reason = "")
{
    throw UnreadableValue(text, boost::bad_lexical_cast(typeid(std::string), typeid(T)), reason);
}

// text as boost::lexical_cast<T> reads it; a text it refuses, or that the
// value's own reader rejects (an unknown interpolator code), raises
// UnreadableValue with that text.
template <class T> T readValue(std::string const& text)
{
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        T value;
        if (readPlainDecimal(text, value))
            return value;
    }
    try {
        return boost::lexical_cast<T>(text);
    } catch (boost::bad_lexical_cast const& error) {
        throw UnreadableValue(text, error);
    } catch (NqMediaLibException const&) {
        throwUnreadableValue<T>(text);
    }
}

// The value of a keyframe, read as readValue reads it. A number in it that is
// nan or inf (either sign) raises UnreadableValue with the reason: no
// parameter can draw or play it (an opacity of nan leaves its picture out, a
// fade of an opacity of inf makes it nan).
template <class T> T readKeyframeValue(std::string const& text)
{
    T const value = readValue<T>(text);
    if (!isFiniteValue(value))
        throwUnreadableValue<T>(text, "it must be a finite number");
    return value;
}

}  // namespace NqMediaLib
