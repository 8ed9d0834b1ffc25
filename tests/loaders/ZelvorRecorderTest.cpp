// The statistics loader over a recording folder that the recorder program
// made of a private Xvfb screen.
#include "NqMediaLib/src/clipbin/ZelvorStatsLoader.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "tests/loaders/ZelvorTestSupport.h"
#include "tests/support/Files.h"
#include "tests/support/ShortRecording.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using LoaderTest::zelvorLoadError;
using NqMediaLib::MediaFileStats;

TEST(ZelvorRecorder, ARecordingFolderGivesItsRectangleAndItsScreenMovieWithItsStreams)
{
    // The recording needs a virtual X server; a machine without one skips the test instead of
    // failing it.
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    OstrelTest::TempDir dir("zelvor-recorder");
    std::string failure;
    const std::string folder = OstrelTest::recordTwoSecondsOfAScreen(dir.path(), &failure);
    // An empty folder name means that the recording failed, and the text in failure then becomes
    // the test's message.
    ASSERT_FALSE(folder.empty()) << failure;

    NqMediaLib::ZelvorStatsLoader loader;
    ASSERT_TRUE(loader.canOpenFile(folder));
    boost::shared_ptr<MediaFileStats> stats = MediaFileStats::create();
    loader.loadStats(folder, *stats);
    EXPECT_EQ(stats->filename(), folder);
    EXPECT_EQ(stats->rect(), NqMediaLib::Rect<int>(0, 0, 320, 240));
    // Guards the access to the first record below.
    ASSERT_FALSE(stats->trackStats().empty());
    const MediaFileStats::TrackStats& screen = stats->trackStats()[0];
    EXPECT_EQ(screen.type, MediaFileStats::Video);
    EXPECT_EQ(screen.filename, folder + "/screen.mov");
    EXPECT_EQ(screen.trackRect, NqMediaLib::Rect<int>(0, 0, 320, 240));
    // At 1000/1 the range counts thousandths of a second. How long the real capture turns out
    // varies, so the next check asks only for a length above zero.
    EXPECT_EQ(screen.editRate, MediaFileStats::Rational(1000, 1));
    EXPECT_GT(screen.range.length, 0);
    // The recorder puts every metadata stream beside the screen movie, the
    // slide streams too.
    EXPECT_EQ(screen.metaData, (std::vector<std::string>{folder + "/dirtyrect.dat", folder + "/cursoraction.dat",
                                                         folder + "/frontmost.dat", folder + "/cursorlocation.dat",
                                                         folder + "/recordingregion.dat", folder + "/slideTitles.dat",
                                                         folder + "/slideTexts.dat", folder + "/slideNotes.dat"}));
    // A listed path does not prove that the file exists, so each stream is also looked up on disk.
    for (const std::string& stream : screen.metaData)
        EXPECT_TRUE(fs::is_regular_file(stream)) << stream;

    // The loader opens the folder, not the movie inside it, even though that movie belongs to a
    // valid recording.
    EXPECT_EQ(zelvorLoadError(folder + "/screen.mov"),
              "IOException: specified file not openable with a zelvorstats loader:" + folder + "/screen.mov");

    // The same recording with its screen movie placed as a still image.
    const std::string imageFolder = dir.file("image");
    fs::create_directories(imageFolder);
    // Just the movie and the edited project text go into the second folder; the metadata streams
    // are left out, as the load is expected to end at the image.
    fs::copy_file(folder + "/screen.mov", imageFolder + "/screen.mov");
    std::string text = OstrelTest::readFile(folder + "/project.xml");
    const auto at = text.find("<VMFile ");
    // Replacing at npos would throw, so a project without a video element stops here.
    ASSERT_NE(at, std::string::npos);
    // The 8 characters replaced are the whole search text, its trailing space included, so the
    // element's own attributes follow the added trimStartSum. Only the first video element is
    // changed.
    text.replace(at, 8, "<IMFile trimStartSum=\"0\" ");
    OstrelTest::writeFile(imageFolder + "/project.xml", text);
    EXPECT_EQ(zelvorLoadError(imageFolder), "Unexpected IMFile in Zelvor");
}

}  // namespace
