// The recorder program records the system audio beside the screen movie,
// under a private Xvfb and a private PulseAudio server: a tone that a program
// plays while the recording runs ends up in "audiotrack0.wav", and the default
// output is the same before and after.

#include <audiofile.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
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

// What the user hears goes on while the system audio is recorded: a tone that
// plays before the recording is moved into the loop-back at prepare and comes
// back through the pass-through to the previous output, also after the
// recorder was held up (stopped for 0.3 s, as a busy machine may hold it).
// The previous output is a null sink that only a listener reads, without
// asking for a short latency, as a real output device renders on its own
// clock. Without a stream that asks it for a short latency such a sink takes
// its sound in blocks of two seconds: the pass-through, joining it at
// prepare and starting again after running dry, then went unheard for
// 1.8-2.1 s each time.
TEST(SystemAudioXvfb, ThePassThroughIsHeardWithoutAGapFromPrepareOnAndAfterAStall)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SinkListener listener(sound, "speakers");
    ASSERT_TRUE(listener.ok());
    // Played to the default output, as any program plays.
    OstrelTest::SinePlayer tone(sound, "", 440.0, 0.4);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 22050; }, 10.0));

    OstrelTest::TempDir tempDir("quorbin-pass-through");
    const std::string dir = tempDir.path();
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/recovery");
    OstrelTest::ChildProcess child({OstrelTest::builtProgram("quorbin"), "--screen", "-w", "320", "-h", "240", "-F",
                                    "10", "-f", dir + "/out", "-n", "rec", "-b", "--systemAudio",
                                    "--recoveryDirectoryPath", dir + "/recovery"},
                                   {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\n"));
    ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(child.send("start\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(child.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(child.send("stop\n"));
    EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
    EXPECT_EQ(child.wait(), 0) << child.output();
    // The tone plays on after the recording; the listener's blocks of up to
    // two seconds bring the sink's sound of the recording's end meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    listener.stop();

    const std::vector<float> heard = listener.samples();
    // The waits since the listener began add up to 8.3 s besides the prepare
    // and the stop; the listener's last block of up to two seconds may still
    // be missing, so at least 6 s reach past the stall.
    EXPECT_GT(heard.size(), 6u * 44100u);
    const std::vector<OstrelTest::SinkListener::Silence> silences = OstrelTest::SinkListener::silences(heard, 0.05f);
    std::string breaks;
    for (const OstrelTest::SinkListener::Silence& silence : silences)
        breaks += " " + std::to_string(silence.seconds) + " s at " + std::to_string(silence.at) + " s;";
    ASSERT_FALSE(silences.empty()) << "the move into the loop-back is always a short break";
    // The first break is the move at prepare: from the switch of the default
    // output until the pass-through, opened after it, plays. Opening that
    // stream took 0.3-1.4 s on a loaded machine; the sink's block made it
    // 1.9-2.0 s.
    EXPECT_LT(silences.front().seconds, 1.6) << "silences:" << breaks;
    // Every later break: the stall's own 0.3 s and the pass-through's buffers
    // (two streams of about 0.1 s each) gave 0.16-0.3 s; the sink's block
    // made them 1.8-2.1 s. A loaded machine may add to the first.
    for (size_t i = 1; i < silences.size(); ++i)
        EXPECT_LT(silences[i].seconds, 1.0) << "silences:" << breaks;
}

}  // namespace
