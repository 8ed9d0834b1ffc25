// Recording API values: strings, paths and settings.
#include <gtest/gtest.h>

#include "Ostrel/src/mac/OstrelString.h"
#include "Ostrel/src/mac/RecorderSettings.h"

using Ostrel::AudioSettings;
using Ostrel::CameraSettings;
using Ostrel::RecorderSettings;
using Ostrel::ScreenSettings;

namespace {

// Every field except the width is fixed, so two calls with the same width give equal settings.
ScreenSettings screen(int width)
{
    return ScreenSettings(10, 20, width, 480, 30, Ostrel::kVydrCodec, 0, 60, 2097152, 0, false, false, false, false,
                          false, true);
}

// Only the id and the codec bytes vary. Entries made with the same id and no bytes therefore
// compare equal, which the removal test relies on.
AudioSettings audio(const char* id, std::vector<char> info = {})
{
    return AudioSettings(id, 0, 1.0, 44100, 16, 2, 0, info);
}

}  // namespace

// Each row runs either the plain replacement or the one that spares a match right after a percent
// sign: "%d d" becomes "%d 12" with the latter and "%12 12" with the former.
TEST(OstrelString, ReplaceTable)
{
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        bool noPercent;
        const char* expected;
    } cases[] = {
        {"abab", "ab", "x", false, "xx"},   {"aa", "a", "aa", false, "aaaa"},  // inserted text is not searched again
        {"%d d", "d", "12", true, "%d 12"}, {"%d d", "d", "12", false, "%12 12"},
        {"d", "d", "", false, ""},          {"abc", "", "x", false, "abc"},  // an empty search text changes nothing
    };
    for (const Case& c : cases) {
        Ostrel::string s(c.text);
        Ostrel::string r = c.noPercent ? s.replaceIfNoPercent(c.from, c.to) : s.replace(c.from, c.to);
        EXPECT_EQ(r.value, c.expected) << c.text << " " << c.from << " -> " << c.to;
        // Both functions return a new string and leave the one they are called on as it was.
        EXPECT_EQ(s.value, c.text);
    }
}

// The four functions differ in small ways. ensureSlash() only appends a slash, normalizedDir()
// also turns backslashes round, and normalizedFilename() turns them without appending. path() cuts
// after the last forward slash and does not count backslashes, so "C:\x" gives an empty result.
// Empty input stays empty in all four.
TEST(OstrelString, PathFunctionsTable)
{
    struct Case {
        const char* in;
        const char* ensured;
        const char* dir;
        const char* file;
        const char* path;
    } cases[] = {
        {"", "", "", "", ""},
        {"/a", "/a/", "/a/", "/a", "/"},
        {"/a/", "/a/", "/a/", "/a/", "/a/"},
        {"C:\\x", "C:\\x/", "C:/x/", "C:/x", ""},
        {"/a/b.mov", "/a/b.mov/", "/a/b.mov/", "/a/b.mov", "/a/"},
        {"b.mov", "b.mov/", "b.mov/", "b.mov", ""},
    };
    for (const Case& c : cases) {
        Ostrel::string s(c.in);
        EXPECT_EQ(OstrelUtl::ensureSlash(s).value, c.ensured) << c.in;
        EXPECT_EQ(OstrelUtl::normalizedDir(Ostrel::string(c.in)).value, c.dir) << c.in;
        EXPECT_EQ(OstrelUtl::normalizedFilename(Ostrel::string(c.in)).value, c.file) << c.in;
        EXPECT_EQ(OstrelUtl::path(Ostrel::string(c.in)).value, c.path) << c.in;
    }
    EXPECT_EQ(("a" + Ostrel::string("b") + "c" + 'd').value, "abcd");
    EXPECT_EQ(Ostrel::g_hex.value, "0123456789abcdef");
}

TEST(RecorderSettings, FoldersAreStoredNormalised)
{
    // An empty folder must stay empty, because a slash added to it would name the root. The
    // recording name is treated as a folder as well, so it too is stored with a trailing slash.
    struct Case {
        const char* in;
        const char* stored;
    } cases[] = {{"", ""}, {"/out", "/out/"}, {"/out/", "/out/"}, {"C:\\rec\\x", "C:/rec/x/"}};
    for (const Case& c : cases) {
        RecorderSettings s;
        s.setOutputPath(c.in);
        s.setZelvorFileName(c.in);
        s.setRecoveryDirectoryPath(c.in);
        EXPECT_EQ(s.outputPath().value, c.stored);
        EXPECT_EQ(s.zelvorFileName().value, c.stored);
        EXPECT_EQ(s.recoveryDirectoryPath().value, c.stored);
    }
}

TEST(RecorderSettings, CopiesAreDeep)
{
    RecorderSettings a;
    a.setOutputPath("/out");
    a.bundleToZelvor = true;
    a.setScreenSettings(screen(640));
    a.addAudioSettings(audio("systemAudio"));
    a.addCameraSettings(CameraSettings("cam", 30, 0));
    a.setRichRecSettings(Ostrel::RichRecSettings(true));

    RecorderSettings b(a);
    // Different addresses alone would not prove a deep copy, so the copy's width is changed next
    // and the original must still read 640.
    ASSERT_NE(b.screenSettings(), a.screenSettings());
    b.screenSettings()->setWidth(100);
    EXPECT_EQ(a.screenSettings()->width(), 640);
    ASSERT_EQ(b.numAudioCaptures(), 1);
    EXPECT_NE(b.audioSettings()[0], a.audioSettings()[0]);
    EXPECT_EQ(*b.audioSettings()[0], *a.audioSettings()[0]);
    EXPECT_NE(b.cameraSettings()[0], a.cameraSettings()[0]);
    EXPECT_TRUE(b.bundleToZelvor);
    EXPECT_EQ(b.outputPath().value, "/out/");

    // The caller owns what clone() returns, hence the unique_ptr.
    std::unique_ptr<RecorderSettings> c(a.clone());
    EXPECT_NE(c->richRecSettings(), a.richRecSettings());
    EXPECT_TRUE(c->richRecSettings()->on());

    RecorderSettings d;
    // The target starts with an entry of its own, so a count of 1 after the assignment shows that
    // old entries are dropped and not added to.
    d.addAudioSettings(audio("mic"));
    d = a;
    ASSERT_EQ(d.numAudioCaptures(), 1);
    EXPECT_EQ(d.audioSettings()[0]->deviceId().value, "systemAudio");
    EXPECT_NE(d.screenSettings(), a.screenSettings());

    RecorderSettings& self = a;
    // An assignment that freed its own settings before copying would lose the 640 and the audio
    // entry here.
    a = self;  // assignment to itself changes nothing
    EXPECT_EQ(a.screenSettings()->width(), 640);
    EXPECT_EQ(a.numAudioCaptures(), 1);

    // clear() drops the screen, audio and camera settings only. The rich recording settings and
    // the output folder survive, so an object that is used again still carries them.
    a.clear();
    EXPECT_EQ(a.screenSettings(), nullptr);
    EXPECT_EQ(a.numAudioCaptures(), 0);
    EXPECT_EQ(a.numCameraCaptures(), 0);
    EXPECT_NE(a.richRecSettings(), nullptr);
    EXPECT_EQ(a.outputPath().value, "/out/");
}

TEST(RecorderSettings, RemoveTakesEqualEntries)
{
    RecorderSettings s;
    s.addAudioSettings(audio("a"));
    s.addAudioSettings(audio("b"));
    s.addAudioSettings(audio("a"));
    EXPECT_TRUE(s.useAudio());
    // Entries 0 and 2 are equal, so both go and only "b" is left. The argument refers to an
    // element being removed, so the comparison must not depend on it once erasing has begun.
    s.removeAudioSettings(*s.audioSettings()[0]);  // an entry of the list itself
    ASSERT_EQ(s.numAudioCaptures(), 1);
    EXPECT_EQ(s.audioSettings()[0]->deviceId().value, "b");
    s.clearAudioSettings();
    EXPECT_FALSE(s.useAudio());
}

TEST(ScreenSettings, EqualityIgnoresKeyboardCapture)
{
    ScreenSettings a = screen(640);
    ScreenSettings b = screen(640);
    // This flag does not take part in the comparison, so code that looks for changed settings with
    // == will not notice it.
    b.setCaptureKeyboardInput(true);
    EXPECT_TRUE(a == b);
    b.setCapture32BitAs24Bit(false);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(ScreenSettings().capture32BitAs24Bit());
}

TEST(AudioSettings, EqualityIgnoresEnabledAndComparesEveryOtherField)
{
    AudioSettings a = audio("mic", {1, 2});
    EXPECT_TRUE(a.enabled());
    AudioSettings b = a;
    EXPECT_EQ(a, b);
    // A difference of one ten-millionth already makes the settings unequal: volumes are compared
    // without a tolerance.
    b.setVolume(1.0000001);
    EXPECT_NE(a, b);
    b = a;
    b.setCodecInfo({1});
    EXPECT_NE(a, b);
    CameraSettings c("cam", 30, 0);
    // The width starts at -1, and setting it to 0 makes the settings differ, so 0 does not stand
    // for an unset width.
    EXPECT_EQ(c.width(), -1);
    CameraSettings d = c;
    d.setWidth(0);
    EXPECT_NE(c, d);
}

TEST(AudioSettings, CodecInfoHexTable)
{
    // Bytes above 0x7F need the cast because char may be signed. They also check the formatting:
    // 0xFF has to give exactly "ff", without digits from sign extension.
    struct Case {
        std::vector<char> bytes;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{0x1F, static_cast<char>(0xA0)}, "1fa0"},
        {{0x00, static_cast<char>(0xFF)}, "00ff"},
        {{0x12, 0x34, 0x56, 0x78, static_cast<char>(0x9a), static_cast<char>(0xbc)}, "123456789abc"},
    };
    for (const Case& c : cases) {
        AudioSettings a = audio("mic", c.bytes);
        EXPECT_EQ(a.codecInfoAsString().value, c.text);
        AudioSettings b = audio("mic");
        b.setCodecInfoAsString(c.text);
        EXPECT_EQ(b.codecInfo(), c.bytes) << c.text;
    }
    AudioSettings odd = audio("mic");
    odd.setCodecInfoAsString("00f");  // an odd last character is ignored
    EXPECT_EQ(odd.codecInfo(), std::vector<char>{0});
    odd.setCodecInfoAsString("FF");  // upper case is not read as hex
    // The pair still yields one byte, only not 0xFF, so bad digits do not shorten the result.
    ASSERT_EQ(odd.codecInfo().size(), 1u);
    EXPECT_NE(static_cast<unsigned char>(odd.codecInfo()[0]), 0xFF);
}

TEST(EffectsSettings, MruListAndCursorBurn)
{
    // With room for two, adding a, b and c pushes out the oldest and leaves "c;b;", newest first.
    // Adding b again moves it to the front without a duplicate.
    Ostrel::EffectsSettings::MruVector mru(2);
    mru.addToMRU("a");
    mru.addToMRU("b");
    mru.addToMRU("c");
    EXPECT_EQ(mru.toString().value, "c;b;");
    mru.addToMRU("b");
    EXPECT_EQ(mru.toString().value, "b;c;");
    // A size of -1 sets no limit. When reading, an entry counts only once its semicolon is seen:
    // the empty one between y and z is kept, while "tail" is dropped.
    Ostrel::EffectsSettings::MruVector read(-1);
    read.fromString("x;y;;z;tail");
    EXPECT_EQ(read.toString().value, "x;y;;z;");
    // Lowering the limit trims at once, from the back.
    read.setMaxSize(1);
    EXPECT_EQ(read.toString().value, "x;");
    // The text to remove may be one of the entries themselves.
    Ostrel::EffectsSettings::MruVector repeated(-1);
    repeated.fromString("a;b;a;c;a;");
    repeated.removeFromMRU(repeated.front());
    EXPECT_EQ(repeated.toString().value, "b;c;");

    Ostrel::EffectsSettings::annotaionOptions options;
    Ostrel::EffectsSettings e({}, 0, {}, {}, 0, {}, "", "", 0, "", "", 0, {}, {}, 0, {}, {}, options, options, {}, "",
                              "", 0, 0, "", false, false, false, mru, false, Ostrel::UseCursorInRecording(1), false,
                              false, false, false);
    // Until a value is set, the answer here is the opposite of the argument. After
    // setBurnCursorIn(true), the argument true gives true.
    EXPECT_FALSE(e.burnCursorIn(true));
    EXPECT_TRUE(e.burnCursorIn(false));
    e.setBurnCursorIn(true);
    EXPECT_TRUE(e.burnCursorIn(true));
    EXPECT_EQ(e.UseCursorInRec(), 1);
    std::unique_ptr<Ostrel::EffectsSettings> copy(e.clone());
    // The list went in as "b;c;" at construction, and the clone carries the same entries in the
    // same order.
    EXPECT_EQ(copy->captionsMru().toString().value, "b;c;");
}
