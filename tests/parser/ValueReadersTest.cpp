// Number texts of a project file are accepted or refused, and read to the
// same bits, exactly as boost::lexical_cast takes them.
#include "NqMediaLib/src/parser/ValueReaders.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <cstring>
#include <locale>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace NqMediaLib;

// "refused", or the value's bits in hexadecimal.
template <class T, class Read> std::string outcome(Read read, std::string const& text)
{
    T value{};
    // Just bad_lexical_cast counts as a refusal. Another exception type leaves this function and
    // fails the test instead of being compared.
    try {
        value = read(text);
    } catch (boost::bad_lexical_cast const&) {
        return "refused";
    }
    unsigned char bytes[sizeof(T)];
    // Comparing bits is stricter than ==, which takes 0 and -0 as equal, and it still lets two
    // NaNs of the same pattern match, which == never does.
    std::memcpy(bytes, &value, sizeof(T));
    std::string hex;
    for (unsigned char byte : bytes) {
        static char const digits[] = "0123456789abcdef";
        // High half first, bytes in memory order: on a little-endian machine the double 1 gives
        // "000000000000f03f". A float gives 8 digits and a double 16, so no value can read as
        // "refused".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// The expected result is computed by lexical_cast at run time, not written down, so a text needs
// no note of whether it is valid. A mismatch is reported with its text and type, and the remaining
// texts still run.
template <class T> void expectSameAsLexicalCast(std::string const& text)
{
    EXPECT_EQ(outcome<T>([](std::string const& t) { return boost::lexical_cast<T>(t); }, text),
              outcome<T>([](std::string const& t) { return readValue<T>(t); }, text))
        << "\"" << text << "\" as " << (sizeof(T) == sizeof(float) ? "float" : "double");
}

// Besides signs, blanks, bare points, exponents and names such as "inf", the list holds rounding
// and range limits. 9007199254740993 is 2^53 + 1, halfway between two doubles; 16777217 is 2^24 +
// 1, the same for float. 3.4028235e38 still rounds to the largest float while 3.4028236e38 is past
// it, and 99999999999999999999 exceeds 64 bits.
std::vector<std::string> const texts = {"0",
                                        "-0",
                                        "1",
                                        "-1",
                                        "0.5",
                                        "-0.5",
                                        "00.5",
                                        "007",
                                        "1.25",
                                        "0.1",
                                        "0.2",
                                        "0.3",
                                        "0.30000000000000004",
                                        "3.14159",
                                        "1e5",
                                        "1E5",
                                        "1e-5",
                                        "1e400",
                                        "-1e400",
                                        "1e-400",
                                        "+1",
                                        "+0.5",
                                        " 1",
                                        "1 ",
                                        "\t1",
                                        "",
                                        "-",
                                        ".",
                                        "5.",
                                        ".5",
                                        "-.5",
                                        "-5.",
                                        "1.2.3",
                                        "1..2",
                                        "--1",
                                        "1-",
                                        "inf",
                                        "-inf",
                                        "INF",
                                        "infinity",
                                        "nan",
                                        "NaN",
                                        "-nan",
                                        "0x10",
                                        "0x1p3",
                                        "1,5",
                                        "1_000",
                                        "12345678901234567890",
                                        "123456789012345678901",
                                        "99999999999999999999",
                                        "0.00000000000000000001",
                                        "-0.0000000000000000001",
                                        "340282366920938463463374607431768211456",
                                        "3.4028235e38",
                                        "3.4028236e38",
                                        "0.000000000000000000000000000000000000000000001",
                                        "9007199254740993",
                                        "0.1000000000000000055511151231257827",
                                        "1.00000000000000011102230246251565404",
                                        "16777217",
                                        "0.333333333333333333",
                                        "1e",
                                        "1e+",
                                        "1.5e-3",
                                        "٣",
                                        "1\xc2\xa0",
                                        "1\n"};

TEST(ReadValue, NumberTextsAsLexicalCastTakesThem)
{
    for (std::string const& text : texts) {
        expectSameAsLexicalCast<double>(text);
        // Float needs its own pass: a text rounded to double and then narrowed can differ in the
        // last bit from one rounded straight to float.
        expectSameAsLexicalCast<float>(text);
    }
}

TEST(ReadValue, RandomPlainDecimalsAsLexicalCastTakesThem)
{
    // The fixed seed repeats the same texts on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(42);
    // Up to 22 digits goes past both the 17 significant digits that identify a double and the 20
    // digits of the largest 64-bit integer.
    std::uniform_int_distribution<int> length(1, 22);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> chance(0, 9);
    for (int i = 0; i < 20000; ++i) {
        std::string text = chance(random) == 0 ? "-" : "";
        int const digits = length(random);
        // Seven texts in ten draw a place for the point. With 3 digits, place 0 gives ".407", 1
        // gives "4.07", and 3 is never reached by the loop, so "407" stays whole, as with -1. No
        // random text ends in a point.
        int const point = chance(random) < 7 ? std::uniform_int_distribution<int>(0, digits)(random) : -1;
        for (int d = 0; d < digits; ++d) {
            if (d == point)
                text += '.';
            text += static_cast<char>('0' + digit(random));
        }
        expectSameAsLexicalCast<double>(text);
        expectSameAsLexicalCast<float>(text);
    }
}

// A global locale other than the classic one leaves every text to lexical_cast.
TEST(ReadValue, OtherGlobalLocalesGoThroughLexicalCast)
{
    struct CommaPoint : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The new locale owns the facet and deletes it, so there is no delete here. The call returns
    // the former global locale, which is needed to undo the change.
    std::locale const previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    double value = 0;
    // The same text is accepted at the end of the test, so the locale alone causes this refusal.
    EXPECT_FALSE(readPlainDecimal("0.5", value));
    for (char const* text : {"0.5", "1", "0,5"}) {
        expectSameAsLexicalCast<double>(text);
        expectSameAsLexicalCast<float>(text);
    }
    // The global locale belongs to the whole process; left in place, it would change number
    // reading in later tests. The EXPECT checks above don't return early, so a mismatch still gets
    // here.
    std::locale::global(previous);
    // This would fail if the refusal were remembered from the earlier call.
    EXPECT_TRUE(readPlainDecimal("0.5", value));
    // 0.5 is a power of two and exact in binary, so plain equality is enough.
    EXPECT_EQ(0.5, value);
}

}  // namespace
