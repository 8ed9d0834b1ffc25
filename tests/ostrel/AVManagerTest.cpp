// The capture session manager: device selection, pausing with one device,
// the level and volume of a microphone (against a private PulseAudio), the
// error texts and how errors are shown and forwarded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "Ostrel/src/mac/AVManager.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"

using Ostrel::AVError;
using Ostrel::AVManager;
using Ostrel::generateErrorWithCode;

namespace {

// Records what the manager reports, so that a test can compare both channels: alerts meant for the
// user, and errors forwarded to the session's listener.
struct Alerts {
    std::vector<std::string> shown;
    std::vector<std::optional<AVError>> forwarded;
    // Both handlers capture this object's address, so it must not be moved or copied between
    // attach and the manager's last call.
    void attach(AVManager& m)
    {
        m.setAlertHandler([this](const std::string& message, const std::string& informative) {
            shown.push_back(message + " / " + informative);
        });
        m.setSessionErrorListener([this](const std::optional<AVError>& e) { forwarded.push_back(e); });
    }
};

TEST(AVManager, SelectingAnEmptyIdRemovesTheDeviceAndPausingNeedsBoth)
{
    AVManager manager;
    Alerts alerts;
    alerts.attach(manager);
    // An assertion, since the recording steps below mean nothing without a selected camera.
    ASSERT_TRUE(manager.setVideoDeviceId("test-pattern"));
    EXPECT_TRUE(manager.hasVideo());
    EXPECT_EQ("test-pattern", manager.videoDeviceId());
    manager.startRecording();
    manager.pauseRecording();  // only a camera: nothing changes
    EXPECT_TRUE(manager.isRecording());
    EXPECT_FALSE(manager.isPaused());
    // An empty id counts as success: it returns true and raises no alert, which is why the list at
    // the end holds only the two failures.
    EXPECT_TRUE(manager.setVideoDeviceId(""));
    EXPECT_FALSE(manager.hasVideo());
    EXPECT_EQ("", manager.videoDeviceId());
    // No sound connection: no level.
    EXPECT_EQ(0.0f, manager.audioPeak());
    // Ids that cannot be opened return false and show one alert each, video first.
    EXPECT_FALSE(manager.setVideoDeviceId("/dev/video-none"));
    EXPECT_FALSE(manager.setAudioDeviceAndSourceId("nowhere:none", 0));
    EXPECT_EQ((std::vector<std::string>{"Could not open video device / Make sure the device is not in use",
                                        "Could not open audio device / Make sure the device is not in use"}),
              alerts.shown);
}

TEST(AVManager, SessionErrorsAreForwardedAndShownUnlessTheDeviceWentAway)
{
    AVManager manager;
    Alerts alerts;
    alerts.attach(manager);
    // Code 1203 reports a device that went away: the listener gets it, but no alert is shown.
    manager.helper()->sessionRuntimeError(nullptr, "cam", 1203, "The device \"Cam\" went away");
    EXPECT_TRUE(alerts.shown.empty());
    // Another code is shown too, with the error's own text as the message and general advice as
    // the second part.
    manager.helper()->sessionRuntimeError(nullptr, "cam", 1200, "the camera failed");
    EXPECT_EQ(
        std::vector<std::string>{
            "the camera failed / Make sure your recording device is connected and check the disk space remaining."},
        alerts.shown);
    // Both errors were forwarded, including the one that was not shown. The assertion on the size
    // guards the index below.
    ASSERT_EQ(2u, alerts.forwarded.size());
    EXPECT_EQ(1203, alerts.forwarded[0]->code);
}

TEST(AVManager, ErrorTextsByCode)
{
    // Each row gives a code, the error that caused it and the two texts expected. For 1203 the
    // device name is taken from between the quotes in the cause: "FaceCam" gives "The FaceCam
    // could not be recognized", and a cause without quotes gives "The recording device" instead.
    // Code 1208 replaces the cause's texts with general ones, while 77 passes them through
    // unchanged.
    struct Case {
        int code;
        std::optional<AVError> cause;
        const char* description;
        const char* recovery;
    } cases[] = {
        {102, std::nullopt, "Could not add video device to session", ""},
        {202, std::nullopt, "Could not add audio device to session", ""},
        {1203, AVError{1203, "The device \"FaceCam\" stopped", ""}, "Recording stopped",
         "The FaceCam could not be recognized. Try turning on or reconnecting the device."},
        {1203, AVError{1203, "no quotes", ""}, "Recording stopped",
         "The recording device could not be recognized. Try turning on or reconnecting the device."},
        {1205, AVError{1205, "long", ""}, "Maximum recording duration", "Start a new recording."},
        {1206, AVError{1206, "big", ""}, "Maximum recording file size", "Start a new recording."},
        {1208, AVError{1208, "own", "own too"}, "An error occurred while recording.",
         "Make sure your recording device is connected and check the disk space remaining."},
        {77, AVError{77, "own", "own too"}, "own", "own too"},
    };
    for (const Case& c : cases) {
        std::optional<AVError> e = generateErrorWithCode(c.code, c.cause);
        // Stops the test at a missing error, because the next lines dereference it.
        ASSERT_TRUE(e.has_value()) << c.code;
        EXPECT_EQ(c.description, e->description) << c.code;
        EXPECT_EQ(c.recovery, e->recovery) << c.code;
    }
    // Code 1207 yields no error even when a cause is given.
    EXPECT_FALSE(generateErrorWithCode(1207, AVError{1207, "x", "y"}).has_value());
}

TEST(AVManager, TheEndOfARecordingWritesTheErrorFile)
{
    OstrelTest::TempDir dir;
    const char* old = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer that getenv returned; afterwards old only
    // tells whether the variable was set.
    std::string kept = old ? old : "";
    // The error file is written to the folder TMPDIR names, so this sends it to the test's own
    // folder.
    setenv("TMPDIR", dir.path().c_str(), 1);
    {
        AVManager manager;
        // Called directly, so the file can be checked without making a recording that reaches its
        // size limit.
        manager.qtkitFinished(AVError{1206, "Maximum recording file size", "Start a new recording."});
    }
    auto file = PlatformFoundation::readPropertyListFile(dir.file("recorderError.txt"));
    // Restored before the assertions, since a failed ASSERT_TRUE leaves the function and later
    // tests would inherit the changed variable. A variable that was unset is removed again, not
    // left empty.
    if (old)
        setenv("TMPDIR", kept.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(1206, *file->find("errorCode")->asInteger());
}

// Against a private PulseAudio: a microphone hearing a tone has a level, and
// its input volume is read and set through the sound server.
TEST(AVManager, AMicrophonesLevelAndVolume)
{
    if (!OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no PulseAudio";
    OstrelTest::PulseAudioServer::Options options;
    // The tone is played into the "mic" sink, and that sink's monitor is then selected as the
    // microphone, so no sound hardware is needed.
    options.nullSinks = {"speakers", "mic"};
    OstrelTest::PulseAudioServer server(options);
    OstrelTest::SinePlayer tone(server, "mic", 1000.0, 0.5);
    // Waits until the tone is really playing, for at most ten seconds, before the manager opens
    // the source.
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 22050; }, 10.0));
    AVManager manager;
    ASSERT_TRUE(manager.setAudioDeviceAndSourceId("ALSA:pulse_source_mic_monitor", 0));
    manager.startSession();
    // A sine of amplitude 0.5 has the power 0.125: 20 x 10^(-9.03 / 20).
    // The level is that of the last buffer heard: on a busy machine one
    // buffer may hold only part of the tone (half of it reads 5.0), so the
    // level is awaited rather than taken once.
    ASSERT_TRUE(OstrelTest::waitFor([&] { return manager.audioPeak() > 0.0f; }, 10.0));
    // The expected level is 20 x 0.3536 = 7.07, so readings from 6.07 to 8.07 pass and the 5.0 of
    // a half-filled buffer does not.
    EXPECT_TRUE(
        OstrelTest::waitFor([&] { return std::fabs(manager.audioPeak() - 20.0 * std::sqrt(0.125)) <= 1.0; }, 10.0))
        << manager.audioPeak();
    EXPECT_NEAR(1.0f, manager.audioMasterVolume(), 0.01f);
    // The volume is set in percent but read as a fraction: 50 comes back as 0.5.
    manager.setMasterVolume(50.0f);
    EXPECT_NEAR(0.5f, manager.audioMasterVolume(), 0.01f);
    manager.stopSession();
    // Stopping the session also lets go of the microphone.
    EXPECT_FALSE(manager.hasAudio());
}

}  // namespace
