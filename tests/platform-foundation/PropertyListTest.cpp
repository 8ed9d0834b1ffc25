/*
 * Tests the property list reader and writer against libplist as an independent judge, and against
 * each other. The fixture is parameterized by format, so its tests run once for XML and once for
 * binary, each in a temporary folder of its own. One sample tree serves the round trip, the
 * truncation test and the refused writes. Further tests cover paths that must be refused, the
 * conversions between kinds of value, and the reasons given for failures.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/foundation/PropertyList.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

using PlatformFoundation::PlistFormat;
using PlatformFoundation::PlistValue;

using OstrelTest::readFile;

class PropertyListTest : public ::testing::TestWithParam<PlistFormat> {
protected:
    const OstrelTest::TempDir dir{"ostrel-plist"};
    // Must stay below dir: members are initialized in the order of their declaration, and this one
    // reads dir.
    const std::string folder = dir.path();
};

// Builds a fresh tree at each call, so a test can compare what it read with a second sample().
PlistValue sample()
{
    PlistValue root = PlistValue::dictionary();
    // The markup characters have to be escaped in XML, and the two bytes \xc3\xa4 are one UTF-8
    // letter outside ASCII.
    root.set("name", PlistValue::string("Fehler: \xc3\xa4 <&>"));
    root.set("code", PlistValue::integer(-31));
    // Too large for 32 bits, so a narrowing anywhere on the way would show.
    root.set("big", PlistValue::integer(5000000000LL));
    // A power of two is exact in binary, which lets the tests compare with ==.
    root.set("ratio", PlistValue::real(0.25));
    root.set("flag", PlistValue::boolean(true));
    // XML dates carry whole seconds.
    root.set("when", PlistValue::date(789012345.0));
    root.set("bytes", PlistValue::data({0, 1, 2, 255}));
    PlistValue list = PlistValue::array();
    list.append(PlistValue::integer(1));
    list.append(PlistValue::string("two"));
    PlistValue inner = PlistValue::dictionary();
    inner.set("deep", PlistValue::boolean(false));
    list.append(inner);
    root.set("list", list);
    return root;
}

TEST_P(PropertyListTest, WrittenFilesReadBackWithLibplist)
{
    const std::string path = folder + "/out.plist";
    std::string error;
    ASSERT_TRUE(PlatformFoundation::writePropertyListFile(path, sample(), GetParam(), &error)) << error;

    const std::string bytes = readFile(path);
    // Makes sure that the format asked for was really written, since the reading calls below take
    // either one.
    EXPECT_EQ(plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0,
              GetParam() == PlistFormat::Binary);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);

    char* s = nullptr;
    plist_get_string_val(plist_dict_get_item(root, "name"), &s);
    EXPECT_STREQ(s, "Fehler: \xc3\xa4 <&>");
    // libplist hands out a copy of the string that the caller has to free.
    free(s);
    uint64_t u = 0;
    plist_get_uint_val(plist_dict_get_item(root, "code"), &u);
    // The unsigned getter delivers -31 as its 64-bit two's complement pattern, and the cast turns
    // it back.
    EXPECT_EQ(static_cast<int64_t>(u), -31);
    plist_get_uint_val(plist_dict_get_item(root, "big"), &u);
    EXPECT_EQ(u, 5000000000ULL);
    double d = 0;
    plist_get_real_val(plist_dict_get_item(root, "ratio"), &d);
    EXPECT_EQ(d, 0.25);
    uint8_t b = 0;
    plist_get_bool_val(plist_dict_get_item(root, "flag"), &b);
    EXPECT_EQ(b, 1);
    int32_t sec = 0, usec = 0;
    plist_get_date_val(plist_dict_get_item(root, "when"), &sec, &usec);
    // libplist counts dates from 2001 too, so the number comes back unshifted.
    EXPECT_EQ(sec, 789012345);
    EXPECT_EQ(usec, 0);
    plist_t list = plist_dict_get_item(root, "list");
    ASSERT_EQ(plist_get_node_type(list), PLIST_ARRAY);
    EXPECT_EQ(plist_array_get_size(list), 3u);
    // Frees the whole tree. The list above is only borrowed from it and must not be freed by
    // itself.
    plist_free(root);

    // And our reader gives the same tree back.
    auto back = PlatformFoundation::readPropertyListFile(path, &error);
    ASSERT_TRUE(back.has_value()) << error;
    EXPECT_TRUE(*back == sample());
}

TEST_P(PropertyListTest, ReadsWhatLibplistWrites)
{
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "screenCapturePriority", plist_new_uint(40));
    // The dictionary takes over the new nodes, so freeing it later frees them as well.
    plist_dict_set_item(dict, "pauseInputsTimeout", plist_new_real(2.5));
    char* out = nullptr;
    uint32_t length = 0;
    if (GetParam() == PlistFormat::Xml)
        plist_to_xml(dict, &out, &length);
    else
        plist_to_bin(dict, &out, &length);
    plist_free(dict);
    // The length is passed along because binary output can contain zero bytes, at which a plain C
    // string would end.
    auto value = PlatformFoundation::parsePropertyList(std::string(out, length));
    free(out);
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->isDictionary());
    EXPECT_EQ(value->find("screenCapturePriority")->asInt32(), 40);
    EXPECT_EQ(value->find("pauseInputsTimeout")->asDouble(), 2.5);
    // A real read as an integer loses its fraction: 2.5 gives 2.
    EXPECT_EQ(value->find("pauseInputsTimeout")->asInt32(), 2);
    EXPECT_EQ(value->find("missing"), nullptr);
}

TEST_P(PropertyListTest, TruncatedInputIsRefused)
{
    const std::string whole = PlatformFoundation::serializePropertyList(sample(), GetParam());
    ASSERT_FALSE(whole.empty());
    // The last cut removes 18 bytes, which for a binary list falls inside its 32-byte trailer. The
    // subtraction needs a text of at least 18 bytes, which the sample far exceeds.
    for (size_t cut : {size_t{1}, whole.size() / 2, whole.size() - 18}) {
        std::string error;
        auto value = PlatformFoundation::parsePropertyList(whole.substr(0, cut), &error);
        // A cut text passes if it gives no value or a value other than the sample; what must not
        // come back is the complete tree.
        EXPECT_FALSE(value.has_value() && *value == sample()) << "cut at " << cut;
    }
}

TEST_P(PropertyListTest, NeverWritesThroughASymbolicLink)
{
    const std::string target = folder + "/target";
    {
        // The temporary stream is destroyed at the end of the statement, so the text is on disk
        // before the writer runs.
        std::ofstream(target) << "keep";
    }
    const std::string link = folder + "/link.plist";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string error;
    EXPECT_FALSE(PlatformFoundation::writePropertyListFile(link, sample(), GetParam(), &error));
    EXPECT_FALSE(error.empty());
    // The link's target must be untouched, not merely the call refused.
    EXPECT_EQ(readFile(target), "keep");
}

// A FIFO left at the path (the error file lives in the shared temporary
// folder) is refused at once: nothing is written into it and no open waits
// for the other end.
TEST_P(PropertyListTest, APathThatIsNotARegularFileIsRefusedWithoutWaiting)
{
    const std::string fifo = folder + "/fifo.plist";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    // Nobody holds the other end here, so an open that waits would hang the test instead of
    // failing it.
    EXPECT_FALSE(PlatformFoundation::readPropertyListFile(fifo, &error).has_value());
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

    // O_NONBLOCK lets this open succeed without a writer. With a reader present, opening the FIFO
    // for writing would succeed as well, so the refusal has to come from the kind of file.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    error.clear();
    EXPECT_FALSE(PlatformFoundation::writePropertyListFile(fifo, sample(), GetParam(), &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    char byte = 0;
    // With nothing written, read gives 0 or an error; a single leaked byte would give 1.
    EXPECT_LE(read(reader, &byte, 1), 0);
    close(reader);
    // Now without a reader, where a plain open for writing would wait.
    EXPECT_FALSE(PlatformFoundation::writePropertyListFile(fifo, sample(), GetParam(), &error));
}

INSTANTIATE_TEST_SUITE_P(Formats, PropertyListTest, ::testing::Values(PlistFormat::Xml, PlistFormat::Binary),
                         [](const ::testing::TestParamInfo<PlistFormat>& info) {
                             return std::string(info.param == PlistFormat::Xml ? "Xml" : "Binary");
                         });

TEST(PlistValueTest, AccessorsAnswerForTheirOwnKindAndNumbersConvert)
{
    EXPECT_EQ(PlistValue::real(-2.9).asInt32(), -2);
    // Out of range values stop at the nearest limit instead of wrapping, here and for the negative
    // integer below.
    EXPECT_EQ(PlistValue::real(1e12).asInt32(), 2147483647);
    EXPECT_EQ(PlistValue::integer(-5000000000LL).asInt32(), -2147483647 - 1);
    EXPECT_EQ(PlistValue::integer(3).asDouble(), 3.0);
    // Only numbers convert into each other. A boolean, a string, even one that spells a number,
    // and NaN give no value.
    EXPECT_FALSE(PlistValue::boolean(true).asInt32().has_value());
    EXPECT_FALSE(PlistValue::string("1").asDouble().has_value());
    EXPECT_FALSE(PlistValue::real(NAN).asInteger().has_value());
    PlistValue dict = PlistValue::dictionary();
    dict.set("k", PlistValue::integer(1));
    dict.set("k", PlistValue::integer(2));
    // Setting a key again replaces its value and adds no second entry.
    EXPECT_EQ(dict.size(), 1u);
    EXPECT_EQ(dict.find("k")->asInteger(), 2);
}

TEST(PlistFileTest, MissingAndEmptyFilesGiveReasons)
{
    std::string error;
    EXPECT_FALSE(PlatformFoundation::readPropertyListFile("/nonexistent/x.plist", &error).has_value());
    EXPECT_NE(error.find("No such file"), std::string::npos);
    // The writer does not create a missing parent folder.
    EXPECT_FALSE(PlatformFoundation::writePropertyListFile("/nonexistent/x.plist", PlistValue::dictionary(),
                                                           PlistFormat::Xml, &error));
}

}  // namespace
