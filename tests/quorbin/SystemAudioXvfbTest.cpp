// The recorder program records the system audio beside the screen movie,
// under a private Xvfb and a private PulseAudio server: a tone that a program
// plays while the recording runs ends up in "audiotrack0.wav", and the default
// output is the same before and after.

#include <audiofile.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;

TEST(SystemAudioXvfb, TheRecorderWritesWhatIsPlayedBesideTheScreenMovie)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    // A null sink that nothing plays to answers only every two seconds; a
    // real output device answers at once. Silence keeps it answering.
    OstrelTest::SinePlayer awake(sound, "speakers", 1000.0, 0.0);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return awake.framesPlayed() > 4410; }, 10.0));

    OstrelTest::TempDir tempDir("quorbin-audio");
    const std::string dir = tempDir.path();
    fs::create_directories(dir + "/out");
    // A recovery folder of its own keeps the screen metadata out of the
    // shared temporary folder, which another recording may hold.
    fs::create_directories(dir + "/recovery");
    const std::string quorbin = OstrelTest::builtProgram("quorbin");
    OstrelTest::ChildProcess child({quorbin, "--screen", "-w", "320", "-h", "240", "-F", "10", "-f", dir + "/out", "-n",
                                    "rec", "-b", "--systemAudio", "--recoveryDirectoryPath", dir + "/recovery"},
                                   {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\n"));
    ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
    const std::string defaultWhileRecording = sound.defaultSink();
    {
        OstrelTest::SinePlayer tone(sound, "", 440.0, 0.4);
        ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 4410; }, 10.0));
        ASSERT_TRUE(child.send("start\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(child.send("stop\n"));
        EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
        EXPECT_EQ(child.wait(), 0) << child.output();
    }
    EXPECT_EQ(defaultWhileRecording.rfind("ostrel_loopback_", 0), 0u) << defaultWhileRecording;
    EXPECT_EQ(sound.defaultSink(), "speakers");
    EXPECT_EQ(sound.pactl("list short sinks").find("ostrel_loopback_"), std::string::npos);

    const std::string folder = dir + "/out/rec/";
    EXPECT_TRUE(fs::exists(folder + "screen.mov"));
    const std::string wav = folder + "audiotrack0.wav";
    AFfilehandle file = afOpenFile(wav.c_str(), "r", nullptr);
    ASSERT_NE(file, AF_NULL_FILEHANDLE) << wav;
    const long frames = static_cast<long>(afGetFrameCount(file, AF_DEFAULT_TRACK));
    std::vector<float> samples(static_cast<size_t>(frames) * 2);
    afReadFrames(file, AF_DEFAULT_TRACK, samples.data(), static_cast<int>(frames));
    afCloseFile(file);
    EXPECT_GT(frames, 44100);
    double sum = 0.0;
    for (long i = frames / 4; i < 3 * frames / 4; ++i)
        sum += samples[2 * i] * samples[2 * i];
    EXPECT_NEAR(std::sqrt(sum / (frames / 2)), 0.4 / std::sqrt(2.0), 0.05);
    const std::string stat = OstrelTest::run("sox '" + wav + "' -n remix 1 trim 0.3 0.5 stat 2>&1");
    const size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(std::atof(stat.c_str() + at + 18), 440.0, 15.0) << stat;
}

}  // namespace
