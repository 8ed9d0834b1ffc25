/*
 * Checks how settings are loaded from a tuning file and how a lookup falls back to the default its
 * caller passes in. The fixture gives each test a private folder, and most tests put a property
 * list there, build a Settings object from its path and query it. A file that cannot be used must
 * leave the object working with defaults and a single log line, whereas a value of the wrong type
 * falls back alone. Tests that count log lines start the capture before building the object,
 * because loading logs too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "VyrCapture/Source/Settings.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/SystemLogCapture.h"

namespace {

using PlatformFoundation::PlistFormat;
using PlatformFoundation::PlistValue;
using VyrCapture::Settings;

using OstrelTest::SystemLogCapture;

// The body goes in unchecked, so tests can pass unclosed or non-dictionary content on purpose.
std::string xmlPlist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

class TuningSettingsTest : public ::testing::Test {
protected:
    std::string write(const std::string& text)
    {
        const std::string path = folder + "/vyrcapture.plist";
        writeFile(path, text);
        return path;
    }
    // Every query of the table with its default.
    static void expectDefaults(const Settings& s)
    {
        EXPECT_EQ(s.value("screenCapturePriority", 15), 15);
        EXPECT_EQ(s.value("qtCameraCallback", 31), 31);
        // The type of the default decides the type of the result: 5.0 asks for a double, 15 for an
        // integer.
        EXPECT_EQ(s.value("pauseInputsTimeout", 5.0), 5.0);
        EXPECT_EQ(s.value("prepareTimeout", 10.0), 10.0);
        EXPECT_EQ(s.value("cameraCodecType", 0x6d703476), 0x6d703476);
        EXPECT_EQ(s.value("cameraFPS", 30), 30);
        EXPECT_EQ(s.value("RecorderBuilder::useQTAudioInput", -1), -1);
        EXPECT_EQ(s.value("RealtimeQTCapture::micQuality", 64), 64);
        EXPECT_EQ(s.value("rtAudioFramesPerCallback", 2048), 2048);
        EXPECT_EQ(s.value("rtAudioDataBufferSize", 4096000), 4096000);
        EXPECT_EQ(s.value("rtAudioWriteBufferSize", 2048000), 2048000);
        EXPECT_EQ(s.value("loggingEnabled", 0), 0);
    }
    // Must stay declared before the folder name, since members are initialised in this order and
    // the name is taken from it.
    const OstrelTest::TempDir dir{"ostrel-tuning"};
    const std::string folder = dir.path();
};

TEST_F(TuningSettingsTest, WithoutAFileEveryQueryGivesItsDefault)
{
    SystemLogCapture log;
    Settings none(std::nullopt);
    EXPECT_FALSE(none.hasTuningFile());
    expectDefaults(none);
    // The single line comes from having no file; the lookups in between add none.
    EXPECT_EQ(log.lines().size(), 1u);
}

struct BadFile {
    // Also used as the suffix of the test's name, so it must be unique and hold only letters,
    // digits or underscores.
    const char* name;
    std::string contents;  // empty name of a folder: the path is a folder
    bool isFolder;
    // A piece of text that the one log line must contain.
    const char* logged;
};

class BadTuningFileTest : public TuningSettingsTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadTuningFileTest, GivesDefaultsAndALogLine)
{
    const BadFile& c = GetParam();
    std::string path = folder + "/vyrcapture.plist";
    // The missing case is told by its name, because its contents are empty just like those of the
    // empty file, which does get written.
    if (c.isFolder)
        mkdir(path.c_str(), 0755);
    else if (std::string(c.name) != "missing")
        writeFile(path, c.contents);
    SystemLogCapture log;
    Settings s(path);
    EXPECT_FALSE(s.hasTuningFile());
    expectDefaults(s);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << log.lines()[0];
}

// The truncated file is cut after 150 characters, which falls inside the opening plist tag, so the
// reader never gets as far as the dictionary.
INSTANTIATE_TEST_SUITE_P(
    Files, BadTuningFileTest,
    ::testing::Values(BadFile{"missing", "", false, "No such file"}, BadFile{"folder", "", true, "not a regular file"},
                      BadFile{"empty", "", false, "empty property list"},
                      BadFile{"garbage", "this is not a property list", false, "not a property list"},
                      BadFile{"truncated", xmlPlist("<dict><key>cameraFPS</key><integer>12</integer>").substr(0, 150),
                              false, "not loaded"},
                      BadFile{"arrayRoot", xmlPlist("<array><integer>1</integer></array>"), false,
                              "does not hold a dictionary"},
                      BadFile{"stringRoot", xmlPlist("<string>x</string>"), false, "does not hold a dictionary"}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST_F(TuningSettingsTest, ValuesOfTheWrongTypeGiveTheirDefaultsAndAreLogged)
{
    SystemLogCapture log;
    Settings s(write(xmlPlist("<dict>"
                              "<key>screenCapturePriority</key><string>40</string>"
                              "<key>cameraFPS</key><true/>"
                              "<key>pauseInputsTimeout</key><array/>"
                              "<key>prepareTimeout</key><real>2.5</real>"
                              "</dict>")));
    EXPECT_TRUE(s.hasTuningFile());
    // The text "40" is not parsed as a number, and in the next line a boolean true is not taken as
    // 1.
    EXPECT_EQ(s.value("screenCapturePriority", 15), 15);
    EXPECT_EQ(s.value("cameraFPS", 30), 30);
    EXPECT_EQ(s.value("pauseInputsTimeout", 5.0), 5.0);
    EXPECT_EQ(s.value("prepareTimeout", 10.0), 2.5);
    // One line for each rejected value. prepareTimeout is a real asked for as a double, so it adds
    // none.
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_NE(log.lines()[0].find("\"screenCapturePriority\""), std::string::npos);
    EXPECT_NE(log.lines()[1].find("\"cameraFPS\""), std::string::npos);
    EXPECT_NE(log.lines()[2].find("\"pauseInputsTimeout\""), std::string::npos);
}

TEST_F(TuningSettingsTest, NumbersConvertBetweenIntegerAndReal)
{
    Settings s(write(xmlPlist("<dict>"
                              "<key>cameraFPS</key><real>24.9</real>"
                              "<key>loggingEnabled</key><real>-3.7</real>"
                              "<key>pauseInputsTimeout</key><integer>7</integer>"
                              "<key>rtAudioDataBufferSize</key><integer>99999999999</integer>"
                              "<key>RecorderBuilder::useQTAudioInput</key><integer>-1</integer>"
                              "</dict>")));
    // Reals lose their fraction toward zero: 24.9 gives 24, and -3.7 gives -3, where rounding down
    // would give -4.
    EXPECT_EQ(s.value("cameraFPS", 30), 24);
    EXPECT_EQ(s.value("loggingEnabled", 0), -3);
    EXPECT_EQ(s.value("pauseInputsTimeout", 5.0), 7.0);
    // 99999999999 does not fit in a 32-bit integer and is held at the largest one instead of
    // wrapping around.
    EXPECT_EQ(s.value("rtAudioDataBufferSize", 4096000), 2147483647);
    // The default is 0 here, not the -1 used elsewhere, so that a result of -1 can only come from
    // the file.
    EXPECT_EQ(s.value("RecorderBuilder::useQTAudioInput", 0), -1);
    // Keys that are absent keep their defaults.
    EXPECT_EQ(s.value("screenCapturePriority", 15), 15);
}

TEST_F(TuningSettingsTest, ReadsBinaryPropertyLists)
{
    PlistValue dict = PlistValue::dictionary();
    dict.set("screenCapturePriority", PlistValue::integer(40));
    dict.set("prepareTimeout", PlistValue::real(3.25));
    // The name is the same as for the XML files, so only the contents can tell the reader that
    // this one is binary.
    const std::string path = folder + "/vyrcapture.plist";
    ASSERT_TRUE(PlatformFoundation::writePropertyListFile(path, dict, PlistFormat::Binary));
    Settings s(path);
    EXPECT_EQ(s.value("screenCapturePriority", 15), 40);
    EXPECT_EQ(s.value("prepareTimeout", 10.0), 3.25);
}

TEST_F(TuningSettingsTest, TheInstalledDefaultFileHoldsTheDefaults)
{
    // Removing the variable makes the path lookup use the installed resources. The change lasts
    // for the rest of the process, so a later test that needs the variable has to set it again.
    unsetenv(PlatformFoundation::kResourcesEnvironmentVariable);
    const auto path = Settings::tuningFilePath();
    ASSERT_TRUE(path.has_value());
    SystemLogCapture log;
    Settings s(path);
    EXPECT_TRUE(s.hasTuningFile()) << *path;
    EXPECT_TRUE(log.lines().empty());
    // A value in the installed file that differs from the table fails here, so the two have to be
    // changed together.
    expectDefaults(s);
}

}  // namespace
