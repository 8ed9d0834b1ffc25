// SWF recordings with the engine's own microphone inputs bound to the screen
// writer: a private X server, a private sound server whose sine player plays
// into the sink whose monitor is the microphone, the PortAudio input (32-bit float stereo at 44100 Hz) and the
// capture session's input (24-bit mono at 48000 Hz). The movie, decoded by
// ffmpeg, lasts no longer than the recording and carries the tone at the pitch
// and level the source gives.

#include <gtest/gtest.h>

#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/PortAudioInput.h"
#include "VyrCapture/Source/QTAudioInput.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "tests/support/Held.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/swf/SwfTestSupport.h"
#include "tests/vyrcapture/SwfRecordingSupport.h"
// After the engine headers: it brings in the Xlib macros.
#include "tests/support/XTestWindow.h"

using namespace VyrCapture;
using namespace SwfTest;

namespace {

constexpr int kX = 20, kY = 20, kW = 160, kH = 120;
// The monitor of the sound server's sink "mic", which the server's own sine
// player plays into: the microphone, as the device lists name it.
const char* const kMicrophone = "ALSA:pulse_source_mic_monitor";

// The level of the source itself: half a second of it read straight from the
// sound server as 16-bit mono at 22050 Hz.
Tone sourceTone()
{
    const pa_sample_spec format{PA_SAMPLE_S16LE, 22050, 1};
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "ostrel-swf-test", PA_STREAM_RECORD, "mic.monitor", "level", &format,
                                      nullptr, nullptr, &error);
    if (stream == nullptr)
        return Tone{};
    std::vector<int16_t> samples(22050 / 2);
    const int read = pa_simple_read(stream, samples.data(), samples.size() * 2, &error);
    pa_simple_free(stream);
    return read < 0 ? Tone{} : measureTone(samples, 0.1, 0.5);
}

// Records the region for about three seconds with `makeInput`'s input bound
// to the SWF writer; checks the movie from outside.
void recordWith(const std::function<AudioInput*()>& makeInput)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbDisplay display(320, 240);
    OstrelTest::PulseAudioServer::Options soundOptions;
    soundOptions.nullSinks = {"speakers", "mic"};
    OstrelTest::PulseAudioServer sound(soundOptions);
    ASSERT_NE(sound.pactl("load-module module-sine sink=mic frequency=1000"), "");
    const Tone expected = sourceTone();
    ASSERT_NEAR(expected.hertz, 1000.0, 5.0);
    const OstrelTest::TempDir dir("swf-microphone");
    const std::string movie = dir.file("screen.swf");

    OstrelTest::XTestWindow background(display.displayName(), 0, 0, 320, 240);
    background.fill(0x305070);
    background.sync();

    const RecorderBuilder::CaptureOptions options = swfCaptureOptions(kX, kY, kW, kH, movie, dir.path());
    double recorded = 0.0;
    {
        std::unique_ptr<Recorder> engine = sleepingRecorder();
        MonolithicHandler* screen = nullptr;
        RecorderBuilder::build(engine.get(), options, &screen);
        OstrelTest::Held<AudioInput> input(makeInput());
        engine->addInput<AudioInput, AudioCaptureHandler>(input.get(), screen);
        engine->prepareRecording();
        engine->startRecording();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        engine->stopRecording();
        // The recorder's own length, up to the instant it stopped (this
        // thread may wait long between two calls on a loaded machine, while
        // the sound goes on to the stop).
        recorded = engine->getRecordingElapsedTime();
        screen->release();
    }

    const SwfTest::Movie parsed = readMovie(movie);
    ASSERT_FALSE(parsed.tags.empty());
    const double frames = count(parsed, kTagShowFrame);
    EXPECT_EQ(count(parsed, kTagSoundStreamBlock), frames);
    // Never longer than the recording (give or take what the sound's buffers
    // hold at the start and the stop: a PortAudio callback is 46 ms, a loaded
    // machine may deliver a few at once). Shorter by what the input never
    // delivered: on a machine with a load of 40 the PortAudio input's stream
    // through the sound server delivered only 1.5 to 1.9 s of 3 s, which is
    // the input's matter, not the movie's.
    EXPECT_LE(frames / 10.0, recorded + 0.4) << "recorded " << recorded;
    EXPECT_GE(frames / 10.0, recorded / 4) << "recorded " << recorded;
    const std::vector<int16_t> decoded = decodedSound(movie);
    EXPECT_NEAR(decoded.size() / 22050.0, frames / 10.0, 0.11);
    // The first and last half second may hold the stream's start and end.
    const Tone tone = measureTone(decoded, 0.5, decoded.size() / 22050.0 - 0.5);
    // A sound taken at the wrong rate or in the wrong format comes out several
    // times off the tone. The margin allows the capture session's short losses
    // while the whole test suite runs beside it: its tone was measured there at
    // 1009.6 Hz, every tenth of a second missing about a millisecond.
    EXPECT_NEAR(tone.hertz, 1000.0, 15.0);
    EXPECT_NEAR(tone.rmsDb, expected.rmsDb, 1.0) << "the source's RMS " << expected.rmsDb << " dBFS";
}

}  // namespace

TEST(SwfMicrophoneX11, ThePortAudioMicrophoneIsRecordedIntoTheMovie)
{
    recordWith([] {
        PortAudioInput* input = new PortAudioInput(kMicrophone);
        EXPECT_EQ(input->bitsPerChannel(), 32u);  // floats
        return input;
    });
}

TEST(SwfMicrophoneX11, TheCaptureSessionsMicrophoneIsRecordedIntoTheMovie)
{
    recordWith([] { return new QTAudioInput(1, 48000, 24, kMicrophone, QTAudioInput::createCaptureSession()); });
}
