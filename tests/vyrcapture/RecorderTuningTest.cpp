// The engine recorder's time-outs come from the tuning file
// (OSTREL_RESOURCES_DIR points at fixtures/tuning).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "EngineFakes.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/Settings.h"
#include "foundation/Clock.h"
#include "tests/support/TempDir.h"

using enginetest::CallLog;
using enginetest::FakeHandler;
using enginetest::FakeInput;

TEST(RecorderTuning, TimeOutsAreReadFromTheTuningFileAtConstruction)
{
    EXPECT_EQ(VyrCapture::s_pauseInputsTimeout, 5.0);
    EXPECT_EQ(VyrCapture::s_prepareTimeout, 10.0);

    ManualClock clock(0.0);
    CallLog log;
    auto* recorder = new VyrCapture::Recorder(&clock, [&](double seconds) { clock.advance(seconds); });
    recorder->retain();
    EXPECT_EQ(VyrCapture::s_pauseInputsTimeout, 1.5);
    EXPECT_EQ(VyrCapture::s_prepareTimeout, 3.0);  // an integer serves a double key

    auto* stuck = new FakeHandler(&log, "L");
    stuck->pausingAnswer = 10.0;
    stuck->minSeconds = 1.0;  // never gets to the 2 s of the pause
    auto* input = new FakeInput(&log, "camera", {stuck});
    recorder->addInput(input);
    recorder->prepareRecording();
    recorder->startRecording();
    clock.advance(2.0);
    const double began = clock.now();
    // The configured time-out bounds the wait; the late input is paused then.
    recorder->pauseRecording();
    EXPECT_EQ(recorder->state(), 2);
    EXPECT_GT(clock.now() - began, 1.5);
    EXPECT_LE(clock.now() - began, 1.6 + 1e-6);
    recorder->stopRecording();
    recorder->release();
}

TEST(RecorderTuning, ARealThatIsNotANumberGivesTheDefault)
{
    // A real that is not a number counts as no value, for an integer key and
    // for a double key.
    const OstrelTest::TempDir dir("ostrel-tuning-nan");
    const std::string path = dir.path() + "/vyrcapture.plist";
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<plist version=\"1.0\"><dict>"
                           "<key>screenCapturePriority</key><real>nan</real>"
                           "<key>pauseInputsTimeout</key><real>nan</real>"
                           "<key>cameraFPS</key><real>24.9</real>"
                           "</dict></plist>\n";
    const VyrCapture::Settings settings(path);
    ASSERT_TRUE(settings.hasTuningFile());
    EXPECT_EQ(settings.value("screenCapturePriority", 15), 15);
    EXPECT_EQ(settings.value("pauseInputsTimeout", 5.0), 5.0);
    EXPECT_EQ(settings.value("cameraFPS", 30), 24);
}
