// Recordings of sound through the engine recorder against a private
// PulseAudio server: a microphone and the system audio into the WAV writer,
// checked from outside with libaudiofile and sox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "VyrCapture/Source/PortAudioInput.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/SystemAudioInput.h"
#include "VyrCapture/Source/WavCaptureHandler.h"
#include "foundation/Clock.h"
#include "foundation/SetupException.h"
#include "tests/support/Command.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/vyrcapture/AudioFakes.h"
#include "tests/vyrcapture/EngineFakes.h"

using namespace VyrCapture;

namespace {

using Sound = audiotest::WavContent;

// RMS and the frequency from the rising zero crossings of [from, to).
void measure(const Sound& s, long a, long b, double* rms, double* hertz)
{
    double sum = 0.0;
    long crossings = 0, first = -1, last = -1;
    for (long i = a; i < b; ++i) {
        sum += s.samples[2 * i] * s.samples[2 * i];
        if (i > a && s.samples[2 * (i - 1)] < 0.0f && s.samples[2 * i] >= 0.0f) {
            if (first < 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    *rms = b > a ? std::sqrt(sum / (b - a)) : 0.0;
    *hertz = crossings > 1 ? (crossings - 1) * s.rate / (last - first) : 0.0;
}

// The medians of RMS and frequency over the tenths of a second in [from, to)
// seconds: a glitch of the tone's player (a loaded machine) spoils one tenth,
// not the measure.
void analyse(const Sound& s, double from, double to, double* rms, double* hertz)
{
    std::vector<double> levels, frequencies;
    const long step = std::lround(0.1 * s.rate);
    for (long a = std::lround(from * s.rate); a + step <= std::min<long>(std::lround(to * s.rate), s.frames);
         a += step) {
        double r = 0.0, f = 0.0;
        measure(s, a, a + step, &r, &f);
        levels.push_back(r);
        frequencies.push_back(f);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    *rms = median(levels);
    *hertz = median(frequencies);
}

// A number that sox prints after "<label>:".
double soxValue(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return -1.0;
    return std::atof(text.c_str() + text.find(':', at) + 1);
}

// A writer that pauses at the recorded time, as the screen movie's writer
// does beside the sound: the sound is then written up to that time.
class LeadingHandler : public enginetest::FakeHandler {
public:
    explicit LeadingHandler(enginetest::CallLog* log) : FakeHandler(log, "screen") {}
    double pausingCapture(double seconds) override { return seconds; }
};

// The engine recorder's event loop in these tests: time passes.
void pump(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

class AudioRecordingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        OstrelTest::PulseAudioServer::Options options;
        options.nullSinks = {"speakers", "mic"};
        server = std::make_unique<OstrelTest::PulseAudioServer>(options);
    }
    static void TearDownTestSuite() { server.reset(); }

    // Records with the engine recorder: `run` seconds, then a pause of
    // `paused` seconds and `run2` seconds more when `run2` is not 0. Returns
    // the recorded seconds.
    double record(AudioInput* input, WavCaptureHandler* wav, double run, double paused = 0.0, double run2 = 0.0,
                  const std::function<void()>& prepared = {})
    {
        Recorder engine(systemClock(), pump);
        engine.addInput<AudioInput, AudioCaptureHandler>(input, wav);
        enginetest::CallLog log;
        LeadingHandler* screen = new LeadingHandler(&log);
        enginetest::FakeInput* screenInput = new enginetest::FakeInput(&log, "screen", {screen});
        engine.addInput(screenInput);
        engine.prepareRecording();
        if (prepared)
            prepared();
        engine.startRecording();
        pump(run);
        if (run2 > 0.0) {
            engine.pauseRecording();
            pump(paused);
            engine.unpauseRecording();
            pump(run2);
        }
        const double recorded = engine.getRecordingElapsedTime();
        engine.stopRecording();
        return recorded;
    }

    static std::unique_ptr<OstrelTest::PulseAudioServer> server;
    OstrelTest::TempDir dir{"audio-recording"};
    std::string wavPath = dir.file("audiotrack0.wav");
};

std::unique_ptr<OstrelTest::PulseAudioServer> AudioRecordingTest::server;

}  // namespace

// First, before any server of the suite below ran in this program.
TEST(NoSoundServer, SystemAudioIsRefusedWithItsReason)
{
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string kept = previous != nullptr ? previous : "";
    OstrelTest::TempDir dir("no-sound-server");
    setenv("PULSE_SERVER", ("unix:" + dir.file("no-server")).c_str(), 1);
    try {
        SystemAudioInput input;
        ADD_FAILURE();
    } catch (const SetupException& e) {
        EXPECT_EQ(e.message().rfind("system audio cannot be recorded without a sound server: ", 0), 0u) << e.message();
    }
    if (previous != nullptr)
        setenv("PULSE_SERVER", kept.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

TEST_F(AudioRecordingTest, AMicrophoneRecordsTheToneForTheRecordedTime)
{
    OstrelTest::Watchdog watchdog(60, "microphone recording");
    OstrelTest::SinePlayer tone(*server, "mic", 1000.0, 0.5);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 22050; }, 10.0));
    ASSERT_TRUE(tone.ok());

    PortAudioInput* input = new PortAudioInput("ALSA:pulse_source_mic_monitor");
    input->retain();
    WavCaptureHandler* wav = new WavCaptureHandler(wavPath);
    wav->retain();
    EXPECT_EQ(input->channels(), 2u);
    EXPECT_EQ(input->sampleRate(), 44100u);
    const double recorded = record(input, wav, 1.5, 0.7, 1.0);
    input->release();
    wav->release();

    Sound s = audiotest::readWav(wavPath);
    ASSERT_EQ(s.channels, 2);
    EXPECT_EQ(s.rate, 44100.0);
    const double seconds = s.frames / 44100.0;
    // The recorded time leaves the pause out; the file holds as much sound.
    EXPECT_NEAR(seconds, recorded, 0.05) << "recorded " << recorded;
    double rms = 0.0, hertz = 0.0;
    analyse(s, 0.2, 1.3, &rms, &hertz);  // before the pause

    EXPECT_NEAR(hertz, 1000.0, 5.0);
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.02);

    const std::string soxi = OstrelTest::run("soxi -D '" + wavPath + "' 2>/dev/null");
    EXPECT_NEAR(std::atof(soxi.c_str()), seconds, 0.001) << soxi;
    const std::string stat = OstrelTest::run("sox '" + wavPath + "' -n remix 1 trim 0.2 1 stat 2>&1");
    EXPECT_NEAR(soxValue(stat, "Rough   frequency"), 1000.0, 20.0) << stat;
    EXPECT_NEAR(soxValue(stat, "RMS     amplitude"), 0.354, 0.02) << stat;
}

TEST_F(AudioRecordingTest, TheSystemAudioRecordsWhatIsPlayedAndLeavesTheOutputAlone)
{
    OstrelTest::Watchdog watchdog(60, "system audio recording");
    ASSERT_EQ(server->defaultSink(), "speakers");
    // A null sink that nothing plays to renders in blocks of two seconds and
    // would hold the pass-through back that long; a real output device
    // answers at once. Silence with a short latency keeps it answering.
    OstrelTest::SinePlayer awake(*server, "speakers", 1000.0, 0.0);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return awake.framesPlayed() > 4410; }, 10.0));
    SystemAudioInput* input = new SystemAudioInput();
    input->retain();
    WavCaptureHandler* wav = new WavCaptureHandler(wavPath);
    wav->retain();
    std::unique_ptr<OstrelTest::SinePlayer> tone;
    std::string defaultWhileRecording, streamsWhileRecording;
    const double recorded = record(input, wav, 2.0, 0.0, 0.0, [&] {
        defaultWhileRecording = server->defaultSink();
        // Played to the default output, as any program plays.
        tone = std::make_unique<OstrelTest::SinePlayer>(*server, "", 1000.0, 0.5);
        ASSERT_TRUE(OstrelTest::waitFor([&] { return tone->framesPlayed() > 22050; }, 10.0));
        streamsWhileRecording = server->pactl("list short sink-inputs");
    });
    tone->stop();
    input->release();
    wav->release();

    // The loop-back reads the output's monitor: the default output stays
    // the user's, the tone plays on to it, and nothing is made in the server.
    EXPECT_EQ(defaultWhileRecording, "speakers");
    EXPECT_EQ(server->defaultSink(), "speakers");
    const std::string speakersIndex = server->pactl("list short sinks | awk '$2==\"speakers\"{print $1}'");
    EXPECT_NE(streamsWhileRecording.find("\t" + speakersIndex + "\t"), std::string::npos) << streamsWhileRecording;
    EXPECT_EQ(server->pactl("list short sinks").find("ostrel_loopback_"), std::string::npos);

    Sound s = audiotest::readWav(wavPath);
    ASSERT_EQ(s.channels, 2);
    // The sound of the whole recorded time, give or take what the loop-back's
    // buffers hold: on a loaded machine the first callbacks after the start
    // may bring samples from a few callbacks (46 ms each) before it, and as
    // many may still be buffered at the stop.
    EXPECT_NEAR(s.frames / 44100.0, recorded, 0.3);
    double rms = 0.0, hertz = 0.0;
    analyse(s, 0.2, s.frames / 44100.0 - 0.2, &rms, &hertz);
    EXPECT_NEAR(hertz, 1000.0, 5.0);
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.02);
}

TEST_F(AudioRecordingTest, AMicrophoneUnpluggedMidRecordingStopsTheRecordingAndKeepsTheSound)
{
    OstrelTest::Watchdog watchdog(60, "unplugged microphone");
    double failedAfter = 0.0;
    // A microphone of the sound server's own (a sine source), which goes
    // away when its module is unloaded.
    OstrelTest::SineSource tone(*server, "usbmic", 500.0, 0.25);
    ASSERT_TRUE(tone.ok());
    PortAudioInput* input = new PortAudioInput("ALSA:pulse_source_usbmic");
    input->retain();
    WavCaptureHandler* wav = new WavCaptureHandler(wavPath);
    wav->retain();
    {
        Recorder engine(systemClock(), pump);
        engine.addInput<AudioInput, AudioCaptureHandler>(input, wav);
        engine.prepareRecording();
        const auto started = std::chrono::steady_clock::now();
        engine.startRecording();
        pump(3.5);
        testing::internal::CaptureStdout();
        tone.stop();
        EXPECT_TRUE(OstrelTest::waitFor([&] { return engine.state() == 4; }, 10.0));
        failedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(input->state(), kStateFailed);
        pump(0.2);  // a second line would come with the same change
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "%deviceRemoved\n");
        engine.stopRecording();  // the client's stop after the error returns
    }
    input->release();
    wav->release();
    // The sound from the start up to the unplug, which the server hands on
    // as it comes (the recorder reads the source through a stream of its own
    // connection): at least the first second (a loaded machine may deliver
    // the rest late), at most up to when the failure was seen and the two
    // seconds the server's sine source renders ahead of the clock (its
    // latency), of the device's mono samples, which the WAV writer stores
    // two to a stereo frame.
    Sound s = audiotest::readWav(wavPath);
    EXPECT_GT(s.frames, 0.5 * 44100);
    EXPECT_LT(s.frames, (failedAfter + 2.0) / 2.0 * 44100);
}
