/*
 * Pins down the text forms of the library's value types and the reading of them. Most checks go
 * through boost::lexical_cast, which needs the whole text to be used up, while one test reads from
 * a stream directly to see what is left behind. Writing and reading are tested against each other,
 * so a change to one form needs the matching change in its reader.
 */
#include "libraries/nqmedialib/Values.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace NqMediaLib;

namespace {

template <class T> T roundTrip(T const& value)
{
    return boost::lexical_cast<T>(boost::lexical_cast<std::string>(value));
}

}  // namespace

TEST(Values, TextForms)
{
    EXPECT_EQ(boost::lexical_cast<std::string>(Point(10, 20.5, 0)), "(10,20.5,0)");
    EXPECT_EQ(boost::lexical_cast<std::string>(Color(1, 0.5, 0, 1)), "(1,0.5,0,1)");
    EXPECT_EQ(boost::lexical_cast<std::string>(AudioPosition(-1, 0, 0.25)), "(-1,0,0.25)");
    EXPECT_EQ(boost::lexical_cast<std::string>(Language("de-CH")), "de-CH");
    // The number of the position and a colon come first, and the quotes in the caption text stay
    // unescaped.
    EXPECT_EQ(boost::lexical_cast<std::string>(CaptionData("Hello, \"world\"", CaptionData::Top)),
              "1:Hello, \"world\"");
    EXPECT_EQ(boost::lexical_cast<std::string>(TransformMatrix()), "(1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1)");
    EXPECT_EQ(boost::lexical_cast<std::string>(Point(0.1, 1e20, -3.25)), "(0.1,1e+20,-3.25)");
}

TEST(Values, RoundTripsExactly)
{
    // One third has no finite decimal form, so this passes only if enough digits are written to
    // find the same double again, while TextForms still wants 0.1 as plain "0.1".
    Point const p(0.1, 1.0 / 3.0, -1e-300);
    EXPECT_EQ(roundTrip(p), p);
    Color const c(0.123456789012345678, 1, 0, 0.5);
    EXPECT_EQ(roundTrip(c), c);
    AudioPosition const a(std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), -0.0);
    EXPECT_EQ(roundTrip(a), a);
    EXPECT_EQ(roundTrip(Language("fr")), Language("fr"));
    // Only the first colon separates; later colons, blanks and the newline belong to the text and
    // must survive.
    CaptionData const caption("  two  blanks and: a colon\n", CaptionData::Bottom);
    EXPECT_EQ(roundTrip(caption), caption);
    EXPECT_EQ(roundTrip(CaptionData("", CaptionData::Top)), CaptionData("", CaptionData::Top));
    std::array<double, 16> m{};
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = 1.0 / static_cast<double>(i + 1);
    EXPECT_EQ(roundTrip(TransformMatrix(m)), TransformMatrix(m));
}

TEST(Values, NotANumberAndInfinityAreReadBack)
{
    Point const p = boost::lexical_cast<Point>(
        boost::lexical_cast<std::string>(Point(std::numeric_limits<double>::infinity(), std::nan(""), 0)));
    EXPECT_TRUE(std::isinf(p.x));
    // NaN is unequal to itself, so the fields are tested one by one instead of comparing points.
    EXPECT_TRUE(std::isnan(p.y));
}

TEST(Values, MalformedTextsAreRejected)
{
    // Wrong counts, missing brackets, inner or outer blanks, a plus sign, an empty number and
    // trailing text each have to fail.
    for (char const* text : {"", "(1,2)", "(1,2,3,4)", "1,2,3", "(1, 2,3)", "(1,2,3", "(a,2,3)", "(1,2,3)x", " (1,2,3)",
                             "(+1,2,3)", "(,2,3)"})
        EXPECT_THROW(boost::lexical_cast<Point>(std::string(text)), boost::bad_lexical_cast) << text;
    for (char const* text : {"(1,2,3)", "(1,2,3,4,5)", ""})
        EXPECT_THROW(boost::lexical_cast<Color>(std::string(text)), boost::bad_lexical_cast) << text;
    for (char const* text : {"", " en", "en ", "e n"})
        EXPECT_THROW(boost::lexical_cast<Language>(std::string(text)), boost::bad_lexical_cast) << text;
    for (char const* text : {"", "text", ":text", "2:text", "x1:text", "0"})
        EXPECT_THROW(boost::lexical_cast<CaptionData>(std::string(text)), boost::bad_lexical_cast) << text;
}

TEST(Values, ReaderLeavesValueOnFailureAndSkipsLeadingBlanksWhenAsked)
{
    Point p(1, 2, 3);
    // Two numbers are read before the text turns out short; neither may reach p.
    std::istringstream bad("(4,5)");
    bad >> p;
    EXPECT_TRUE(bad.fail());
    EXPECT_EQ(p, Point(1, 2, 3));
    // A plain stream skips leading blanks, whereas lexical_cast switches that off, which is why "
    // (1,2,3)" is refused above.
    std::istringstream good("  (4,5,6) rest");
    good >> p;
    EXPECT_FALSE(good.fail());
    EXPECT_EQ(p, Point(4, 5, 6));
    std::string rest;
    good >> rest;
    EXPECT_EQ(rest, "rest");
}

TEST(Values, Arithmetic)
{
    EXPECT_EQ(Point(1, 2, 3) * 2.0 + Point(1, 1, 1), Point(3, 5, 7));
    EXPECT_EQ(Color(0.5, 0.5, 0.5, 1) * 0.5 + Color(0, 0, 0, 0.5), Color(0.25, 0.25, 0.25, 1));
    EXPECT_EQ(AudioPosition(1, 0, -1) * -1.0 + AudioPosition(1, 1, 1), AudioPosition(0, 1, 2));
    EXPECT_NE(Point(0, 0, std::nan("")), Point(0, 0, std::nan("")));
}
