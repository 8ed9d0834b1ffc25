/*
 * Turns value text from a project file into numbers, rectangles, ranges and lists, and refuses
 * values outside the limits of their kind. Composite values pass through small wrapper structs
 * whose stream operators fill them, so the general readValue can handle them like a number. The
 * bounded readers convert first and test afterwards, raising through throwUnreadableValue with a
 * reason. Plain decimals have a direct way through from_chars, which answers false when the text
 * or the locale does not suit it.
 */
#include "NqMediaLib/src/parser/ValueReaders.h"

#include "libraries/nqmedialib/Values.h"

#include <boost/lexical_cast.hpp>
#include <boost/rational.hpp>
#include <boost/tokenizer.hpp>

#include <charconv>
#include <cmath>
#include <locale>

namespace NqMediaLib {

namespace {

// lexical_cast needs a default-constructible target; these carry the value.
struct RectText {
    Rect<int> value{0, 0, 0, 0};
};

struct RangeText {
    Range<long long> value{0, 0};
};

struct TrackTypeText {
    MediaFileStats::TrackType value = MediaFileStats::Video;
};

std::istream& operator>>(std::istream& in, RectText& text)
{
    return in >> text.value;
}

std::istream& operator>>(std::istream& in, RangeText& text)
{
    return in >> text.value;
}

std::istream& operator>>(std::istream& in, TrackTypeText& text)
{
    return in >> text.value;
}

// Whether text is an optional "-" and digits with at most one "." between
// digits, 20 characters at most: a number lexical_cast reads whole, and too
// short to leave the range of a float.
bool isPlainDecimal(std::string const& text)
{
    std::size_t const size = text.size();
    if (size == 0 || size > 20)
        return false;
    std::size_t at = text[0] == '-' ? 1 : 0;
    std::size_t const first = at;
    bool point = false;
    for (; at < size; ++at) {
        char const c = text[at];
        if (c >= '0' && c <= '9')
            continue;
        // A point needs a digit on both sides, so "-1.5" passes while "-.5", "5." and "1.2.3" do
        // not.
        if (c != '.' || point || at == first || at + 1 == size)
            return false;
        point = true;
    }
    // Refuses a lone "-", for which the loop does not run.
    return size > first;
}

// lexical_cast reads through a stream in the global locale; the classic
// locale reads the plain decimals as from_chars does.
bool classicLocale()
{
    // A default-constructed std::locale is a copy of the global one. Another locale may use a
    // different decimal point or digit grouping, and from_chars would ignore that.
    return std::locale() == std::locale::classic();
}

// False means that this way does not apply, not that the text is wrong: "1e3" is turned down here
// although it is a number.
template <class T> bool readPlain(std::string const& text, T& value)
{
    if (!isPlainDecimal(text) || !classicLocale())
        return false;
    char const* const end = text.data() + text.size();
    std::from_chars_result const result = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

bool readPlainDecimal(std::string const& text, double& value)
{
    return readPlain(text, value);
}

bool readPlainDecimal(std::string const& text, float& value)
{
    return readPlain(text, value);
}

// Expects a character before, between and after the four numbers, as in "(0,0,640,480)".
std::istream& operator>>(std::istream& in, Rect<int>& rect)
{
    char separator = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    in >> separator >> x >> separator >> y >> separator >> width >> separator >> height >> separator;
    // The numbers are gathered in locals, so a read that fails halfway leaves rect as it was.
    if (in)
        rect = Rect<int>(x, y, width, height);
    return in;
}

// Works like the rectangle reader with two numbers: "(10,25)" gives Range(10, 25), and a failed
// read leaves range unchanged.
std::istream& operator>>(std::istream& in, Range<long long>& range)
{
    char separator = 0;
    long long start = 0;
    long long length = 0;
    in >> separator >> start >> separator >> length >> separator;
    if (in)
        range = Range<long long>(start, length);
    return in;
}

std::istream& operator>>(std::istream& in, MediaFileStats::TrackType& type)
{
    int number = 0;
    if (in >> number)
        type = static_cast<MediaFileStats::TrackType>(number);
    return in;
}

Rect<int> readRect(std::string const& text)
{
    return readValue<RectText>(text).value;
}

Range<long long> readRange(std::string const& text)
{
    return readValue<RangeText>(text).value;
}

MediaFileStats::TrackType readTrackType(std::string const& text)
{
    return readValue<TrackTypeText>(text).value;
}

ProjectEditRate::EditRate readEditRate(std::string const& text)
{
    ProjectEditRate::EditRate const rate = readValue<ProjectEditRate::EditRate>(text);
    // The text is searched, not the converted rate, so a minus is refused wherever it stands, even
    // before a zero.
    if (text.find('-') != std::string::npos)
        throwUnreadableValue<ProjectEditRate::EditRate>(text, "it cannot be negative");
    return rate;
}

unsigned int readNonNegative(std::string const& text)
{
    unsigned int const rate = readValue<unsigned int>(text);
    // Conversion to unsigned accepts a minus and wraps, so "-1" would come out as 4294967295 with
    // a 32-bit unsigned int. The sign can be seen only in the text.
    if (text.find('-') != std::string::npos)
        throwUnreadableValue<unsigned int>(text, "it cannot be negative");
    return rate;
}

unsigned int readMixerChannels(std::string const& text)
{
    unsigned int const channels = readNonNegative(text);
    // The maximum itself is accepted, and so is 0.
    if (channels > kMaxMixerChannels)
        throwUnreadableValue<unsigned int>(text, "an audio mixer has at most " + std::to_string(kMaxMixerChannels) +
                                                     " channels");
    return channels;
}

double readScale(std::string const& text)
{
    double const scale = readValue<double>(text);
    // Written so that nan fails it as well.
    if (!(scale >= kMinScale && scale <= kMaxScale))
        throwUnreadableValue<double>(text, "a scale must be from 1/16384 to 16384");
    return scale;
}

namespace {

// A finite number from -bound to bound; nan and inf get the reason of any
// number that is not finite. The reason of one out of bounds names the value
// by `what`, the bound (a whole number) and the unit.
double readWithin(std::string const& text, double bound, std::string const& what, std::string const& unit)
{
    double const value = readKeyframeValue<double>(text);
    if (std::fabs(value) > bound) {
        // std::to_string of a double prints six decimals, so a bound of 100 would read
        // "100.000000" in the message without the cast.
        std::string const limit = std::to_string(static_cast<long long>(bound));
        throwUnreadableValue<double>(text, what + " must be from -" + limit + " to " + limit + unit);
    }
    return value;
}

}  // namespace

double readRotation(std::string const& text)
{
    return readWithin(text, kMaxRotation, "a rotation", " degrees");
}

double readTranslation(std::string const& text)
{
    return readWithin(text, kMaxOffset, "a translation", " pixels");
}

double readAnchor(std::string const& text)
{
    return readWithin(text, kMaxOffset, "an anchor", " pixels");
}

double readShear(std::string const& text)
{
    return readWithin(text, kMaxShear, "a shear", "");
}

bool isFiniteValue(double value)
{
    return std::isfinite(value);
}

bool isFiniteValue(float value)
{
    return std::isfinite(value);
}

// One component that is nan or infinite, alpha included, makes the whole color not finite.
bool isFiniteValue(Color const& value)
{
    return std::isfinite(value.red) && std::isfinite(value.green) && std::isfinite(value.blue) &&
           std::isfinite(value.alpha);
}

bool isFiniteValue(Point const& value)
{
    return std::isfinite(value.x) && std::isfinite(value.y) && std::isfinite(value.z);
}

bool isFiniteValue(AudioPosition const& value)
{
    return std::isfinite(value.x) && std::isfinite(value.y) && std::isfinite(value.z);
}

int readCaptionFontSize(std::string const& text)
{
    // Read as a signed int, so "-1" arrives as a negative number and gets the range reason.
    int const size = readValue<int>(text);
    if (size < 0 || size > kMaxCaptionFontSize)
        throwUnreadableValue<int>(text, "a caption font size must be from 0 to " + std::to_string(kMaxCaptionFontSize) +
                                            " pixels");
    return size;
}

std::vector<std::string> readMetaData(std::string const& text)
{
    // char_separator drops empty tokens by default: "a;;b;" gives "a" and "b", and an empty text
    // gives an empty list. Blanks around a token are kept.
    boost::char_separator<char> const separator(";");
    boost::tokenizer<boost::char_separator<char>> const tokens(text, separator);
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

}  // namespace NqMediaLib
