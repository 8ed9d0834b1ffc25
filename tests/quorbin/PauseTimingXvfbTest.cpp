// How soon the recorder answers its pauses and its stop, for every set of
// inputs it records, under a private Xvfb and a private sound server
// (PulseAudio, or PipeWire with its PulseAudio service): the screen alone
// (also at one frame a second, where the next frame is most of a second
// away), with the system audio, the test-pattern camera with or without a
// microphone and the system audio, a microphone with or without the camera,
// and every input driven with commands 50 to 100 ms apart (a hot key that
// bounces, a supervisor that toggles); with the system audio, whatever plays
// to the output: nothing, a player that leaves the latency to the server, or
// one that asks for 20 ms. Every `%paused` comes within half a second, the
// stop within a second and a half, no input is given up for late, and every
// file ends with the recorded time.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BusyCores.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The recorder's command line for a 64x64 screen recording into
// `dir`/out/`name` at `fps` frames a second, driven over standard input, with
// its metadata streams in `dir`/recovery, not in the shared folder, which the
// recordings of other tests may be using.
std::vector<std::string> screenRecorder(const std::string& dir, const std::string& name, int fps)
{
    fs::create_directories(dir + "/recovery");
    return {OstrelTest::builtProgram("quorbin"),
            "--screen",
            "-w",
            "64",
            "-h",
            "64",
            "-F",
            std::to_string(fps),
            "-f",
            dir + "/out",
            "-n",
            name,
            "-b",
            "--recoveryDirectoryPath",
            dir + "/recovery"};
}

// The README's promise: `%paused` answers as soon as every input has its
// media up to the pause, within half a second. Measured from writing the
// command to reading the answer, so it holds the recorder's whole way.
constexpr double kPauseAnswered = 0.5;
// The stop waits for the inputs as a pause does (half a second at most),
// then finishes files of a few seconds, for which a second is ample also
// under the sanitizers.
constexpr double kStopAnswered = 1.5;

// What plays to the output while recording.
enum class Playing {
    Nothing,
    // A tone the server makes itself, at the latency the server chooses.
    AtTheServersLatency,
    // A program that asks for a latency of 20 ms.
    AtAShortLatency,
};

struct Inputs {
    const char* name;
    int fps;
    bool systemAudio;
    bool camera;
    bool microphone;
    // Commands 50 to 100 ms apart, each written without waiting for the
    // answer to the one before.
    bool rapid = false;
    Playing playing = Playing::AtTheServersLatency;
};

void PrintTo(const Inputs& inputs, std::ostream* out)
{
    *out << inputs.name;
}

class PauseTimingXvfb : public testing::TestWithParam<Inputs> {
protected:
    void SetUp() override
    {
        if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
            GTEST_SKIP() << "no Xvfb or no PulseAudio";
        m_sound = std::make_unique<OstrelTest::PulseAudioServer>();
        m_server = std::make_unique<OstrelTest::XvfbServer>(320, 240);
        if (GetParam().playing == Playing::AtTheServersLatency) {
            m_tone = std::make_unique<OstrelTest::SinePlayer>(*m_sound, "speakers", 440.0, 0.5);
            ASSERT_TRUE(m_tone->ok());
        } else if (GetParam().playing == Playing::AtAShortLatency) {
            m_player = std::make_unique<OstrelTest::PositionPlayer>(*m_sound, "speakers");
            ASSERT_TRUE(m_player->ok());
        }
        m_microphone = std::make_unique<OstrelTest::SineSource>(*m_sound, "mic", 1000.0, 0.5);
        ASSERT_TRUE(m_microphone->ok());
        fs::create_directories(m_dir.path() + "/out");
    }
    std::vector<std::string> env() const { return {"DISPLAY=" + m_server->displayName(), "TMPDIR=" + m_dir.path()}; }

    OstrelTest::TempDir m_dir{"ostrel-pause-timing"};
    std::unique_ptr<OstrelTest::PulseAudioServer> m_sound;
    std::unique_ptr<OstrelTest::XvfbServer> m_server;
    std::unique_ptr<OstrelTest::SinePlayer> m_tone;
    std::unique_ptr<OstrelTest::PositionPlayer> m_player;
    std::unique_ptr<OstrelTest::SineSource> m_microphone;
};

TEST_P(PauseTimingXvfb, EveryPauseAndTheStopAnswerSoonAndEveryFileEndsWithTheRecordedTime)
{
    const Inputs& inputs = GetParam();
    const std::string errors = m_dir.path() + "/errors";
    std::vector<std::string> args = screenRecorder(m_dir.path(), "timed", inputs.fps);
    if (inputs.systemAudio)
        args.push_back("--systemAudio");
    if (inputs.camera)
        args.insert(args.end(), {"--videoDeviceName", "test-pattern"});
    // 44100 Hz: AAC, whose packets (23 ms) are shorter than a frame.
    if (inputs.microphone)
        args.insert(args.end(), {"-a", "ALSA:pulse_source_mic", "-s", "44100"});
    OstrelTest::ChildProcess recorder(OstrelTest::withStandardErrorTo(errors, args), env());
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(recorder.send("prepare\n"));
    ASSERT_TRUE(recorder.waitForLine("%prepared")) << recorder.output() << OstrelTest::readFile(errors);

    // When each pause was written, and how long its answer took.
    std::vector<Clock::time_point> pauses;
    std::vector<double> answeredAfter;
    // Reads the answers to the pauses written so far, until every one came
    // or until `until`.
    const auto readAnswers = [&](Clock::time_point until) {
        while (answeredAfter.size() < pauses.size()) {
            if (!recorder.waitForLine("%paused", std::max(0.0, seconds(until - Clock::now()))))
                return;
            answeredAfter.push_back(seconds(Clock::now() - pauses[answeredAfter.size()]));
        }
    };
    const auto waitUntil = [&](Clock::time_point when) {
        readAnswers(when);
        std::this_thread::sleep_until(when);
    };
    const auto pause = [&] {
        pauses.push_back(Clock::now());
        return recorder.send("pause\n");
    };

    ASSERT_TRUE(recorder.send("start\n"));
    ASSERT_TRUE(recorder.waitForLine("%running")) << recorder.output();
    const Clock::time_point started = Clock::now();
    const auto at = [&](double s) {
        return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    if (inputs.rapid) {
        // Six pauses and resumes, 50 to 100 ms apart.
        const double gaps[] = {0.05, 0.08, 0.1, 0.06, 0.09, 0.05, 0.07, 0.1, 0.05, 0.08, 0.06, 0.1};
        double when = 0.4;
        for (size_t i = 0; i < std::size(gaps); ++i) {
            waitUntil(at(when));
            ASSERT_TRUE(i % 2 == 0 ? pause() : recorder.send("resume\n"));
            when += gaps[i];
        }
        waitUntil(at(when + 0.5));
    } else {
        // Two pauses, each 0.3 s after a frame of the screen was due (its
        // timer ticks from the start): at one frame a second the next frame
        // is 0.7 s away.
        for (const double when : {1.3, 2.3}) {
            waitUntil(at(when));
            ASSERT_TRUE(pause());
            readAnswers(at(when + 10.0));
            ASSERT_EQ(answeredAfter.size(), pauses.size()) << recorder.output() << OstrelTest::readFile(errors);
            waitUntil(Clock::now() + std::chrono::milliseconds(300));
            ASSERT_TRUE(recorder.send("resume\n"));
        }
        waitUntil(at(3.0));
    }
    // One write: the recorder reads the stop right after it answers the
    // marker.
    const Clock::time_point stopped = Clock::now();
    ASSERT_TRUE(recorder.send("marker\nstop\n"));
    readAnswers(stopped + std::chrono::seconds(60));
    ASSERT_TRUE(recorder.waitForLine("%stopped", 60)) << recorder.output() << OstrelTest::readFile(errors);
    const double stopTook = seconds(Clock::now() - stopped);
    EXPECT_EQ(recorder.wait(), 0) << recorder.output();
    const double marker = recorder.numberAfter("%marker ") / 1000.0;
    const std::string said = OstrelTest::readFile(errors);

    ASSERT_EQ(answeredAfter.size(), pauses.size()) << recorder.output() << said;
    std::ostringstream answers;
    for (double took : answeredAfter)
        answers << " " << took;
    for (size_t i = 0; i < answeredAfter.size(); ++i)
        EXPECT_LE(answeredAfter[i], kPauseAnswered) << "pause " << i + 1 << ", answers after" << answers.str() << " s\n"
                                                    << said;
    EXPECT_LE(stopTook, kStopAnswered) << said;
    // No input was given up for late, at a pause or at the stop.
    EXPECT_EQ(said.find("did not reach the pause time"), std::string::npos) << said;
    EXPECT_EQ(said.find("timeout"), std::string::npos) << said;

    // Every file ends with the recorded time, within a frame of the screen
    // (and 2 ms for the edit's units of 1/600 s).
    ASSERT_GT(marker, 0.0) << recorder.output();
    const double frame = 1.0 / inputs.fps + 0.002;
    const std::string folder = m_dir.path() + "/out/timed/";
    EXPECT_NEAR(OstrelTest::streamDuration(folder + "screen.mov", "v:0"), marker, frame) << said;
    if (inputs.camera) {
        EXPECT_NEAR(OstrelTest::streamDuration(folder + "camera.mov", "v:0"), marker, frame) << said;
    }
    if (inputs.microphone) {
        EXPECT_NEAR(OstrelTest::streamDuration(folder + "camera.mov", "a:0"), marker, frame) << said;
    }
    if (inputs.systemAudio) {
        EXPECT_NEAR(OstrelTest::streamDuration(folder + "audiotrack0.wav", "a:0"), marker, frame) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PauseTimingXvfb,
    testing::Values(
        Inputs{"Screen", 30, false, false, false}, Inputs{"ScreenAtOneFrameASecond", 1, false, false, false},
        Inputs{"ScreenAndSystemAudio", 30, true, false, false},
        Inputs{"ScreenAndSystemAudioNothingPlaying", 30, true, false, false, false, Playing::Nothing},
        Inputs{"ScreenAndSystemAudioAShortLatencyPlayer", 30, true, false, false, false, Playing::AtAShortLatency},
        Inputs{"Camera", 30, false, true, false}, Inputs{"CameraAndSystemAudio", 30, true, true, false},
        Inputs{"CameraAndSystemAudioNothingPlaying", 30, true, true, false, false, Playing::Nothing},
        Inputs{"CameraAndSystemAudioAShortLatencyPlayer", 30, true, true, false, false, Playing::AtAShortLatency},
        Inputs{"CameraMicrophoneAndSystemAudio", 30, true, true, true},
        Inputs{"CameraMicrophoneAndSystemAudioNothingPlaying", 30, true, true, true, false, Playing::Nothing},
        Inputs{"CameraMicrophoneAndSystemAudioAShortLatencyPlayer", 30, true, true, true, false,
               Playing::AtAShortLatency},
        Inputs{"Microphone", 30, false, false, true}, Inputs{"MicrophoneAndCamera", 30, false, true, true},
        Inputs{"MicrophoneAndSystemAudio", 30, true, false, true},
        Inputs{"MicrophoneAndSystemAudioNothingPlaying", 30, true, false, true, false, Playing::Nothing},
        Inputs{"MicrophoneAndSystemAudioAShortLatencyPlayer", 30, true, false, true, false, Playing::AtAShortLatency},
        Inputs{"EveryInputWithCommands50To100MsApart", 30, true, true, true, true}),
    [](const testing::TestParamInfo<Inputs>& info) { return std::string(info.param.name); });

// An input's sound ends while recording: the sound server is killed (the
// system audio, or a microphone), or the default output is unplugged (its
// null sink unloaded; the recording goes on with the output that is the
// default then). Every later pause answers within half a second and the stop
// within a second and a half, also with a busy loop on every core, and the
// files keep the recorded time. Each pause used to wait for the input's
// whole time-out, five seconds.
struct Ending {
    const char* name;
    enum What { ServerKilled, DefaultOutputUnplugged } what;
    bool microphone;  // a microphone instead of the system audio
    bool busy;        // a busy loop on every core from the start
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

class PauseTimingAfterTheSoundEndedXvfb : public testing::TestWithParam<Ending> {};

TEST_P(PauseTimingAfterTheSoundEndedXvfb, EveryLaterPauseAndTheStopAnswerSoon)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no PulseAudio";
    const Ending& ending = GetParam();
    OstrelTest::TempDir dir("ostrel-pause-ended");
    fs::create_directories(dir.path() + "/out");
    OstrelTest::PulseAudioServer sound;
    OstrelTest::XvfbServer display(320, 240);
    // "headphones" is the default output, to be unplugged; "speakers" stays.
    const int headphones = sound.loadNullSink("headphones");
    ASSERT_GE(headphones, 0);
    sound.pactl("set-default-sink headphones");
    OstrelTest::SinePlayer played(sound, "headphones", 440.0, 0.5);
    OstrelTest::SineSource microphone(sound, "mic", 1000.0, 0.5);
    ASSERT_TRUE(played.ok() && microphone.ok());

    std::unique_ptr<OstrelTest::BusyCores> busy;
    if (ending.busy)
        busy = std::make_unique<OstrelTest::BusyCores>();

    const std::string errors = dir.path() + "/errors";
    std::vector<std::string> args = screenRecorder(dir.path(), "ended", 30);
    if (ending.microphone)
        args.insert(args.end(), {"-a", "ALSA:pulse_source_mic", "-s", "44100"});
    else
        args.push_back("--systemAudio");
    OstrelTest::ChildProcess recorder(OstrelTest::withStandardErrorTo(errors, args),
                                      {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir.path()});
    ASSERT_TRUE(recorder.send("prepare\nstart\n"));
    ASSERT_TRUE(recorder.waitForLine("%running")) << recorder.output() << OstrelTest::readFile(errors);
    const Clock::time_point started = Clock::now();
    const auto at = [&](double s) {
        return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    std::this_thread::sleep_until(at(1.0));
    if (ending.what == Ending::ServerKilled) {
        ASSERT_EQ(kill(sound.pid(), SIGKILL), 0);
    } else {
        ASSERT_TRUE(sound.unloadModule(headphones));
    }

    // Three pauses, from a second after the sound ended, each resumed 0.3 s
    // after its answer.
    std::vector<double> answeredAfter;
    for (const double when : {2.0, 3.0, 4.0}) {
        std::this_thread::sleep_until(at(when));
        const Clock::time_point asked = Clock::now();
        ASSERT_TRUE(recorder.send("pause\n"));
        ASSERT_TRUE(recorder.waitForLine("%paused", 30)) << recorder.output() << OstrelTest::readFile(errors);
        answeredAfter.push_back(seconds(Clock::now() - asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(recorder.send("resume\n"));
    }
    std::this_thread::sleep_until(at(5.0));
    const Clock::time_point stopped = Clock::now();
    ASSERT_TRUE(recorder.send("marker\nstop\n"));
    ASSERT_TRUE(recorder.waitForLine("%stopped", 60)) << recorder.output() << OstrelTest::readFile(errors);
    const double stopTook = seconds(Clock::now() - stopped);
    EXPECT_EQ(recorder.wait(), 0) << recorder.output();
    const std::string said = OstrelTest::readFile(errors);

    for (size_t i = 0; i < answeredAfter.size(); ++i)
        EXPECT_LE(answeredAfter[i], kPauseAnswered) << "pause " << i + 1 << "\n" << said;
    EXPECT_LE(stopTook, kStopAnswered) << said;
    EXPECT_EQ(said.find("did not reach the pause time"), std::string::npos) << said;
    EXPECT_EQ(said.find("did not reach the stop time"), std::string::npos) << said;

    // The files keep the recorded time: what the ended input did not bring
    // is silence.
    const double marker = recorder.numberAfter("%marker ") / 1000.0;
    ASSERT_GT(marker, 0.0) << recorder.output();
    const double frame = 1.0 / 30 + 0.002;
    const std::string folder = dir.path() + "/out/ended/";
    EXPECT_NEAR(OstrelTest::streamDuration(folder + "screen.mov", "v:0"), marker, frame) << said;
    if (ending.microphone) {
        EXPECT_NEAR(OstrelTest::streamDuration(folder + "camera.mov", "a:0"), marker, frame) << said;
    } else {
        EXPECT_NEAR(OstrelTest::streamDuration(folder + "audiotrack0.wav", "a:0"), marker, frame) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ended, PauseTimingAfterTheSoundEndedXvfb,
    testing::Values(Ending{"SystemAudioServerKilled", Ending::ServerKilled, false, false},
                    Ending{"SystemAudioServerKilledOnBusyCores", Ending::ServerKilled, false, true},
                    Ending{"DefaultOutputUnplugged", Ending::DefaultOutputUnplugged, false, false},
                    Ending{"DefaultOutputUnpluggedOnBusyCores", Ending::DefaultOutputUnplugged, false, true},
                    Ending{"MicrophoneServerKilled", Ending::ServerKilled, true, false},
                    Ending{"MicrophoneServerKilledOnBusyCores", Ending::ServerKilled, true, true}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
