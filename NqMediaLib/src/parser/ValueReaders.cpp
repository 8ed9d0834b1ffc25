#include "NqMediaLib/src/parser/ValueReaders.h"

#include <boost/lexical_cast.hpp>
#include <boost/rational.hpp>
#include <boost/tokenizer.hpp>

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

// Digits, "/", then only zeros: the form boost's reader refuses for its zero
// denominator.
bool hasZeroDenominator(std::string const& text)
{
    std::string::size_type const slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size())
        return false;
    for (std::string::size_type i = 0; i < slash; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    for (std::string::size_type i = slash + 1; i < text.size(); ++i)
        if (text[i] != '0')
            return false;
    return true;
}

}  // namespace

std::istream& operator>>(std::istream& in, Rect<int>& rect)
{
    char separator = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    in >> separator >> x >> separator >> y >> separator >> width >> separator >> height >> separator;
    if (in)
        rect = Rect<int>(x, y, width, height);
    return in;
}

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
    return boost::lexical_cast<RectText>(text).value;
}

Range<long long> readRange(std::string const& text)
{
    return boost::lexical_cast<RangeText>(text).value;
}

MediaFileStats::TrackType readTrackType(std::string const& text)
{
    return boost::lexical_cast<TrackTypeText>(text).value;
}

ProjectEditRate::EditRate readEditRate(std::string const& text)
{
    try {
        return boost::lexical_cast<ProjectEditRate::EditRate>(text);
    } catch (boost::bad_lexical_cast const&) {
        if (hasZeroDenominator(text))
            throw boost::bad_rational();
        throw;
    }
}

std::vector<std::string> readMetaData(std::string const& text)
{
    boost::char_separator<char> const separator(";");
    boost::tokenizer<boost::char_separator<char>> const tokens(text, separator);
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

}  // namespace NqMediaLib
