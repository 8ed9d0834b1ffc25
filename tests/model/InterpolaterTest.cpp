/*
 * Checks the interpolaters' results, which of them are shared instances, and the stream reader
 * that turns a four-letter code into one of them. Most tests go through read(), which uses
 * lexical_cast and so the stream operator; some take instances directly. The results cover plain
 * numbers as well as the library's own value types. The reader tests cover unknown codes, trailing
 * text and the state left behind in the stream and the target pointer.
 */
#include "NqMediaLib/src/model/Interpolater.h"
#include "NqMediaLib/src/model/Rect.h"

#include <boost/lexical_cast.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <sstream>
#include <typeinfo>

using namespace NqMediaLib;

namespace {

// Two kinds of failure can come out: NqMediaLibException for a word that is not a known code, and
// bad_lexical_cast when text is left over after a valid one.
boost::shared_ptr<Interpolater<double>> read(std::string const& code)
{
    return boost::lexical_cast<boost::shared_ptr<Interpolater<double>>>(code);
}

struct KindCase {
    char const* code;
    double at25, at50, at75, at0, at1;
};

}  // namespace

TEST(Interpolater, EveryKindAtQuarters)
{
    // Expected results between 0 and 10. At a quarter, esIn gives 10 · 0.25² = 0.625 and esOt
    // gives 10 · √0.25 = 5. The eios row agrees with 10 · (1 − cos(π/4)) / 2 ≈ 1.464, and eioe
    // with 10 · 2 · 0.25² = 1.25. The left row stays at 0 even at the end of the span.
    KindCase const cases[] = {
        {"linr", 2.5, 5.0, 7.5, 0, 10},
        {"esIn", 0.625, 2.5, 5.625, 0, 10},
        {"esOt", 5.0, 7.0710678118654755, 8.660254037844387, 0, 10},
        {"eios", 1.4644660940672625, 5.0, 8.535533905932738, 0, 10},
        {"eioe", 1.25, 5.0, 8.75, 0, 10},
        {"left", 0, 0, 0, 0, 0},
    };
    for (KindCase const& c : cases) {
        auto const interpolater = read(c.code);
        EXPECT_EQ(interpolater->code(), c.code);
        EXPECT_NEAR(interpolater->interpolate(0, 10, 0.25), c.at25, 1e-12) << c.code;
        EXPECT_NEAR(interpolater->interpolate(0, 10, 0.5), c.at50, 1e-12) << c.code;
        EXPECT_NEAR(interpolater->interpolate(0, 10, 0.75), c.at75, 1e-12) << c.code;
        EXPECT_NEAR(interpolater->interpolate(0, 10, 0.0), c.at0, 1e-12) << c.code;
        EXPECT_NEAR(interpolater->interpolate(0, 10, 1.0), c.at1, 1e-12) << c.code;
    }
}

TEST(Interpolater, EqualNeighboursShortcutAndNaN)
{
    // Equal values never reach the formula: no NaN from pow(-0.5, 0.5).
    EXPECT_EQ(read("esOt")->interpolate(1.0, 1.0, -0.5), 1.0);
    // With different neighbours the same fraction does reach the formula, and a negative number
    // raised to 0.5 is NaN.
    EXPECT_TRUE(std::isnan(read("esOt")->interpolate(0.0, 1.0, -0.5)));
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // NaN does not equal itself, so this pair does not count as equal neighbours; the result is
    // NaN in any case.
    EXPECT_TRUE(std::isnan(read("linr")->interpolate(nan, nan, 0.5)));
    // The fraction is not limited to 0 to 1: linear continues the line on both sides.
    EXPECT_EQ(read("linr")->interpolate(0, 10, 2.0), 20.0);
    EXPECT_EQ(read("linr")->interpolate(0, 10, -1.0), -10.0);
}

TEST(Interpolater, FloatIsBlendedInDoubleAndNarrowedOnce)
{
    auto const linear = LinearInterpolater<float>::getInstance();
    // Compared exactly, so weighting in float or rounding to float before the sum could show up as
    // a different last digit.
    float const expected = static_cast<float>(0.5 * static_cast<double>(0.1f) + 0.5 * static_cast<double>(0.2f));
    EXPECT_EQ(linear->interpolate(0.1f, 0.2f, 0.5), expected);
}

TEST(Interpolater, ValueTypesOfTheLibrary)
{
    auto const linear = LinearInterpolater<Point>::getInstance();
    EXPECT_EQ(linear->interpolate(Point(0, 0, 0), Point(10, 20, -4), 0.25), Point(2.5, 5, -1));
    EXPECT_EQ(LinearInterpolater<Color>::getInstance()->interpolate(Color(0, 0, 0, 0), Color(1, 1, 1, 1), 0.5),
              Color(0.5, 0.5, 0.5, 0.5));
    // Default-constructed, hence with exponent 2: 4 · 0.5² = 1.
    EXPECT_EQ(EaseInInterpolater<AudioPosition>().interpolate(AudioPosition(0, 0, 0), AudioPosition(4, 0, 0), 0.5),
              AudioPosition(1, 0, 0));
}

TEST(Interpolater, LeftHoldsForEveryValueType)
{
    auto const text = LeftInterpolater<std::string>::getInstance();
    EXPECT_EQ(text->interpolate("first", "second", 0.9), "first");
    EXPECT_EQ(text->interpolate("same", "same", 0.9), "same");
    EXPECT_EQ(LeftInterpolater<int>::getInstance().get(), LeftInterpolater<int>::getInstance().get());
    EXPECT_EQ(LeftInterpolater<int>::getInstance()->code(), "left");
    typedef boost::shared_ptr<Interpolater<double>> Held;
    Held const a(new EaseInInterpolater<double>()), b(new EaseInInterpolater<double>());
    // The values here are themselves pointers to interpolaters. Holding the left one means
    // returning that same pointer, with no blending of what it points to.
    EXPECT_EQ(LeftInterpolater<Held>::getInstance()->interpolate(a, b, 0.7).get(), a.get());
    EXPECT_EQ(LeftInterpolater<Held>::getInstance()->interpolate(a, a, 0.7).get(), a.get());
    std::list<Rect<float>> one{Rect<float>(0, 0, 1, 1)}, two{Rect<float>(0, 0, 2, 2)};
    EXPECT_EQ(LeftInterpolater<std::list<Rect<float>>>::getInstance()->interpolate(one, two, 0.5), one);
}

// Codes linr, left, eios and eioe give the same object on every read. esIn and esOt, which have an
// exponent member, give a new one each time, so identity must not be relied on for them.
TEST(InterpolaterReader, SharedAndNewInstances)
{
    EXPECT_EQ(read("linr").get(), LinearInterpolater<double>::getInstance().get());
    EXPECT_EQ(read("left").get(), LeftInterpolater<double>::getInstance().get());
    EXPECT_EQ(read("eios").get(), read("eios").get());
    EXPECT_EQ(read("eioe").get(), read("eioe").get());
    auto const in1 = read("esIn"), in2 = read("esIn");
    EXPECT_NE(in1.get(), in2.get());
    // The cast to a reference throws if the reader made another type, so this checks the kind as
    // well as the default exponent.
    EXPECT_EQ(dynamic_cast<EaseInInterpolater<double>&>(*in1).exponent, 2.0);
    EXPECT_EQ(dynamic_cast<EaseOutInterpolater<double>&>(*read("esOt")).exponent, 0.5);
    // Writing the code and reading it back gives the same kind.
    for (char const* code : {"linr", "left", "esIn", "esOt", "eios", "eioe"}) {
        auto const first = read(code);
        auto const again = read(first->code());
        // typeid on the dereferenced pointer gives the dynamic type. Addresses would not do,
        // because the ease-in and ease-out objects differ on each read.
        EXPECT_EQ(typeid(*again), typeid(*first)) << code;
    }
    // Every value type with blending has the reader.
    EXPECT_EQ(boost::lexical_cast<boost::shared_ptr<Interpolater<float>>>("eioe")->code(), "eioe");
    EXPECT_EQ(boost::lexical_cast<boost::shared_ptr<Interpolater<Color>>>("esOt")->code(), "esOt");
    EXPECT_EQ(boost::lexical_cast<boost::shared_ptr<Interpolater<Point>>>("left")->code(), "left");
    EXPECT_EQ(boost::lexical_cast<boost::shared_ptr<Interpolater<AudioPosition>>>("linr")->code(), "linr");
}

TEST(InterpolaterReader, UnknownWords)
{
    // Codes must match exactly, including case. The word " linr" fails because lexical_cast does
    // not skip leading blanks, while an ordinary stream does, as the next test shows.
    for (char const* word : {"LINR", "Linr", "lin", "linear", "esin", "", " linr", "x"}) {
        try {
            read(word);
            FAIL() << word;
        } catch (NqMediaLibException const& e) {
            EXPECT_STREQ(e.what(), "trying to read an unknown interpolater") << word;
        }
    }
    // Text after the code: the reader succeeds, the conversion does not.
    EXPECT_THROW(read("linr "), boost::bad_lexical_cast);
}

TEST(InterpolaterReader, StreamStates)
{
    boost::shared_ptr<Interpolater<double>> out;
    std::istringstream words("  eioe more");
    words >> out;
    EXPECT_EQ(out.get(), read("eioe").get());
    // Only the word itself is consumed; the blank after it stays in the stream for the next
    // reader.
    EXPECT_EQ(words.peek(), ' ');

    std::istringstream empty("");
    boost::shared_ptr<Interpolater<double>> const before = out;
    // An empty stream raises the library's exception besides setting the fail and end flags, and
    // the target keeps the interpolater it had.
    EXPECT_THROW(empty >> out, NqMediaLibException);
    EXPECT_EQ(out, before);
    EXPECT_TRUE(empty.fail());
    EXPECT_TRUE(empty.eof());

    // Reading over the only reference to an object frees it.
    boost::shared_ptr<Interpolater<double>> only = read("esOt");
    // The weak pointer watches the object without keeping it alive. It expires only if the reader
    // replaces the pointer and nothing else holds on to the old interpolater.
    boost::weak_ptr<Interpolater<double>> watch = only;
    std::istringstream left("left");
    left >> only;
    EXPECT_TRUE(watch.expired());
}
