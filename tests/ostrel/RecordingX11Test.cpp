// A client drives the recording API under a private X server: the recording
// folder, the recovery folder and the project description are checked from
// outside (the own-format reader, ffprobe, expat).
#include <expat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "Ostrel/src/mac/MacRecorder.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/display/DisplaySources.h"
#include "platform/display/X11Windows.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/Command.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/XTestWindow.h"
#include "tests/support/XvfbDisplay.h"

namespace fs = std::filesystem;
using OstrelTest::XTestWindow;
using OstrelTest::XvfbEnvironment;

namespace {

// One private X server for the whole program; every default backend of the
// process ($DISPLAY) goes to it.
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment(640, 480));

// A window with a square that moves while the recording runs, painted from
// its own thread and connection.
class MovingScene {
public:
    explicit MovingScene(const std::string& display)
        : m_thread([this, display] {
              XTestWindow window(display, 0, 0, 320, 240);
              int step = 0;
              while (!m_stop.load()) {
                  window.fill(0x203040);
                  window.fillRect((step * 7) % 280, (step * 3) % 200, 40, 40, 0xF0C020);
                  window.sync();
                  ++step;
                  std::this_thread::sleep_for(std::chrono::milliseconds(25));
              }
          })
    {
    }
    ~MovingScene()
    {
        m_stop.store(true);
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

bool wellFormedNaming(const std::string& path, const std::string& movie)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    struct Seen {
        std::string movie;
        bool source = false;
        bool media = false;
    } seen{movie};
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &seen);
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** atts) {
        Seen* s = static_cast<Seen*>(data);
        for (int i = 0; atts[i] != nullptr; i += 2) {
            if (std::string(name) == "Source" && std::string(atts[i]) == "src" && atts[i + 1] == s->movie) {
                s->source = true;
            }
        }
        if (std::string(name) == "VMFile") {
            s->media = true;
        }
    });
    bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok && seen.source && seen.media;
}

void runFor(double seconds)
{
    platform::RunLoop::main().runFor(seconds);
}

}  // namespace

TEST(RecordingX11, ClientDrivenRecordingLeavesACompleteFolder)
{
    if (XvfbEnvironment::server() == nullptr) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    OstrelTest::TempDir folder("ostrel-rec");
    const std::string root = folder.path();
    fs::create_directory(root + "/out");
    fs::create_directory(root + "/recovery");

    MovingScene scene(XvfbEnvironment::server()->displayName());
    runFor(0.2);

    const int fps = 25;
    Ostrel::RecorderSettings settings;
    settings.setOutputPath(root + "/out");
    settings.setZelvorFileName("take1");
    settings.setRecoveryDirectoryPath(root + "/recovery");
    settings.bundleToZelvor = true;
    settings.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 240, fps, Ostrel::kVydrCodec, 0, 30, 2097152, 0, false,
                                                      false, false, false, false, true));

    std::unique_ptr<Ostrel::Recorder> recorder(Ostrel::Builder::buildRecorder());
    recorder->setup(settings);
    ASSERT_TRUE(recorder->prepare()) << recorder->lastError().value;
    EXPECT_EQ(recorder->asynchState(), Ostrel::Recorder::Prepared);
    const auto startBegin = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorder->start(nullptr));
    EXPECT_TRUE(recorder->isRecording());
    runFor(1.0);
    const auto pauseBegin = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorder->pause());
    const auto pauseEnd = std::chrono::steady_clock::now();
    const std::chrono::duration<double> pauseCall = pauseEnd - pauseBegin;
    EXPECT_TRUE(recorder->isPaused());
    const uint32_t beforePause = recorder->durationMS();
    runFor(0.7);
    EXPECT_EQ(recorder->durationMS(), beforePause);  // the pause does not count
    const auto resumeBegin = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorder->resume());
    runFor(1.0);
    const auto stopBegin = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorder->stop(nullptr));
    const auto stopEnd = std::chrono::steady_clock::now();
    const std::chrono::duration<double> stopCall = stopEnd - stopBegin;
    // At most the wall time from the start to the pause's end and from the
    // resume to the stop's end, however long the calls took.
    const std::chrono::duration<double> running = (pauseEnd - startBegin) + (stopEnd - resumeBegin);
    EXPECT_EQ(recorder->asynchState(), Ostrel::Recorder::Idle);
    EXPECT_EQ(recorder->lastError().value, "");
    EXPECT_TRUE(recorder->IsStopping());

    const double recorded = recorder->durationMS() / 1000.0;
    EXPECT_GE(recorded, 2.0 - 0.002) << "two seconds of running (milliseconds, rounded)";
    EXPECT_LE(recorded, running.count() + 0.002);

    // The screen movie: every sample decodes; ffprobe's duration is the
    // recorded time without the pause. Each running stretch of the movie ends
    // with a whole frame, so it may be up to one frame longer or shorter than
    // the stretch's wall time; the recorded time also holds the time the
    // pause and the stop calls took.
    const std::string movie = root + "/out/take1/screen.mov";
    ASSERT_TRUE(fs::exists(movie));
    std::unique_ptr<vydr::MovieReader> reader = vydr::MovieReader::open(movie);
    EXPECT_EQ(reader->width(), 320u);
    EXPECT_EQ(reader->height(), 240u);
    vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
    vydr::MovieSample sample;
    int samples = 0;
    while (reader->next(&sample)) {
        EXPECT_EQ(decoder.decode(sample.data.data(), sample.data.size()), "") << "sample " << samples;
        ++samples;
    }
    EXPECT_GT(samples, 20);
    EXPECT_EQ(recorder->frameCount(), samples);
    const double movieSeconds = OstrelTest::movieDuration(movie);
    EXPECT_LE(movieSeconds, recorded + 2.0 / fps + 0.02);
    EXPECT_GE(movieSeconds, recorded - 2.0 / fps - pauseCall.count() - stopCall.count() - 0.02);

    // The metadata streams and the recording region in the recovery folder.
    for (const char* name : {"cursorlocation.dat", "frontmost.dat", "cursoraction.dat", "dirtyrect.dat"}) {
        EXPECT_TRUE(fs::exists(root + "/recovery/" + name)) << name;
    }
    EXPECT_GT(fs::file_size(root + "/recovery/cursorlocation.dat"), 20u);
    EXPECT_EQ(fs::file_size(root + "/recovery/recordingregion.dat"), 24u);

    // The project description names the screen movie.
    EXPECT_TRUE(wellFormedNaming(root + "/out/take1/project.xml", "screen.mov"));
}
