// A recording made by the recorder program under a private Xvfb: its
// project, read by the project parser, exports with the frames of the
// recorder's own decoded screen movie.

#include "tests/library-nqrenderlib/RenderSupport.h"

#include "NqMediaLib/src/parser/Parser.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqrenderlib/TimelineScene.h"

#include "tests/support/Command.h"
#include "tests/support/XvfbServer.h"
// After the headers above: it brings in Xlib's macros.
#include "tests/support/XTestWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace NqRenderLib;
using namespace RenderTest;

constexpr int kWidth = 160;
constexpr int kHeight = 120;

TEST(RecorderExportXvfb, ExportedFramesMatchTheRecordersDecodedFrames)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    OstrelTest::XvfbServer server(kWidth, kHeight);
    OstrelTest::XTestWindow window(server.displayName(), 20, 15, 100, 80);
    window.paintPattern();
    OstrelTest::TempDir dir("render-xvfb");
    fs::create_directories(dir.file("out"));
    fs::create_directories(dir.file("recovery"));
    const std::string quorbin = OstrelTest::builtProgram("quorbin");
    const std::string log = OstrelTest::run("DISPLAY=" + server.displayName() + " TMPDIR=" + shellQuoted(dir.path()) +
                                            " " + shellQuoted(quorbin) + " --screen -w 160 -h 120 -F 10 -f " +
                                            shellQuoted(dir.file("out")) + " -n rec -b --recoveryDirectoryPath " +
                                            shellQuoted(dir.file("recovery")) + " --commandline 2 </dev/null 2>&1");
    const std::string recording = dir.file("out/rec/screen.mov");
    ASSERT_TRUE(fs::exists(recording)) << log;

    const auto samples = decodedRecording(recording);
    ASSERT_GE(samples.size(), 5u) << log;
    class NoFiles : public NqMediaLib::MissingFileHandler {
    public:
        std::string handleMissingFile(std::string const&) override { return std::string(); }
    } noFiles;
    NqMediaLib::Parser parser(&noFiles, nullptr);
    parser.setPathPrefix(dir.file("out/rec"));
    auto project = parser.parseProject(dir.file("out/rec/project.xml"));
    ASSERT_TRUE(project);
    const double duration = sceneFromProject(project).duration();
    EXPECT_NEAR(duration, samples.back().time, 0.3);

    // The recorder's edit rate is no video rate: the movie has 30 frames a second.
    auto exporter = Exporter::create(RenderableTimeline::create(project, -1), nullptr);
    const std::string out = dir.file("export.mov");
    ASSERT_NE(exporter->runExport(out, "", losslessSettings(dir)), 0) << exporter->lastError();
    EXPECT_TRUE(exporter->problems().empty());

    const auto frames = movieFrames(out, kWidth, kHeight);
    ASSERT_EQ(frames.size(), size_t(std::llround(duration * 30)));
    for (size_t n = 0; n < frames.size(); ++n) {
        // The sample shown at the frame's time: the last one begun by then.
        const double t = double(n) / 30 + 1e-6;
        size_t shown = 0;
        while (shown + 1 < samples.size() && samples[shown + 1].time <= t)
            ++shown;
        EXPECT_TRUE(frames[n] == samples[shown].rgb) << "frame " << n;
    }
    // The window's pattern is in the picture.
    EXPECT_NE(samples.back().rgb, std::string(samples.back().rgb.size(), '\0'));
}

}  // namespace
