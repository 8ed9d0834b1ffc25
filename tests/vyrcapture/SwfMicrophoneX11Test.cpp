// SWF recordings with the engine's own microphone inputs bound to the screen
// writer: a private X server, a private sound server whose own sine source is
// the microphone, the PortAudio input (32-bit float at 44100 Hz) and the
// capture session's input (24-bit mono at 48000 Hz). The movie's sound,
// decoded by ffmpeg, carries the tone at the pitch and level the source
// gives; the PortAudio input's lasts as long as the recording.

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
#include "tests/support/SystemLogCapture.h"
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
// The sound server's own sine source "mic": the microphone, as the device
// lists name it.
const char* const kMicrophone = "ALSA:pulse_source_mic";

// The level of the source itself: half a second of it read straight from the
// sound server as 16-bit mono at 22050 Hz.
Tone sourceTone()
{
    const pa_sample_spec format{PA_SAMPLE_S16LE, 22050, 1};
    int error = 0;
    pa_simple* stream =
        pa_simple_new(nullptr, "ostrel-swf-test", PA_STREAM_RECORD, "mic", "level", &format, nullptr, nullptr, &error);
    if (stream == nullptr)
        return Tone{};
    std::vector<int16_t> samples(22050 / 2);
    const int read = pa_simple_read(stream, samples.data(), samples.size() * 2, &error);
    pa_simple_free(stream);
    return read < 0 ? Tone{} : measureTone(samples, 0.1, 0.5);
}

// The pitch of a stretch as one measure: its rising zero crossings over its
// whole length. Sound left out or put twice anywhere in it moves the pitch
// by the share of the stretch it takes (one lost millisecond in a second is
// a tenth of a percent), which the medians over tenths would not show.
double wholePitch(const std::vector<int16_t>& samples, double from, double to)
{
    const long a = std::lround(from * 22050), b = std::min<long>(std::lround(to * 22050), long(samples.size()));
    long crossings = 0, first = -1, last = -1;
    for (long i = a + 1; i < b; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            first = first < 0 ? i : first;
            last = i;
            ++crossings;
        }
    }
    return crossings > 1 ? double(crossings - 1) * 22050.0 / double(last - first) : 0.0;
}

// Where the sound in [from, to) breaks off: the times, in seconds, of the
// rising zero crossings that come more than a tenth of a period early or late
// after the one before. Said when the pitch is off, to show where sound was
// lost (one break) or the pitch was wrong throughout (many).
std::string breaks(const std::vector<int16_t>& samples, double from, double to, double hertz)
{
    const double period = 22050.0 / hertz;
    const long a = std::lround(from * 22050), b = std::min<long>(std::lround(to * 22050), long(samples.size()));
    std::string said;
    int count = 0;
    long last = -1;
    for (long i = a + 1; i < b; ++i) {
        if (!(samples[i - 1] < 0 && samples[i] >= 0))
            continue;
        if (last >= 0 && std::abs(double(i - last) - period) > period / 10 && ++count <= 8)
            said += " " + std::to_string(double(i) / 22050.0);
        last = i;
    }
    return std::to_string(count) + " breaks:" + said;
}

// The quietest tenth of a second in [from, to), in dB below full scale: a
// hole in the sound shows here.
double quietestTenth(const std::vector<int16_t>& samples, double from, double to)
{
    double quietest = 0.0;
    for (double at = from; at + 0.1 <= to; at += 0.1)
        quietest = std::min(quietest, measureTone(samples, at, at + 0.1).rmsDb);
    return quietest;
}

// What a recording came to, measured from outside.
struct Result {
    double recorded = 0.0;      // the recorder's own length
    double frames = 0.0;        // frames in the movie
    double blocks = 0.0;        // sound blocks in the movie
    double soundSeconds = 0.0;  // the sound ffmpeg decodes
    Tone source;                // the source read straight from the server
    Tone tone;                  // the movie's tone, medians over tenths
    double pitch = 0.0;         // the movie's pitch over its whole middle
    double quietest = 0.0;      // the quietest tenth of the middle
    bool lostSound = false;     // the input said the device lost sound
    std::string breaks;         // where the middle's sound breaks off
};

// Records the region for about three seconds with `makeInput`'s input bound
// to the SWF writer, whose microphone is a sine source inside the sound
// server (the server makes it on its own thread, so whatever is missing was
// lost by the recorder); measures the movie from outside.
void recordWith(const std::function<AudioInput*()>& makeInput, Result* result)
{
    OstrelTest::XvfbDisplay display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SineSource microphone(sound, "mic", 1000.0, 0.25);
    ASSERT_TRUE(microphone.ok());
    result->source = sourceTone();
    ASSERT_NEAR(result->source.hertz, 1000.0, 5.0);
    const OstrelTest::TempDir dir("swf-microphone");
    const std::string movie = dir.file("screen.swf");

    OstrelTest::XTestWindow background(display.displayName(), 0, 0, 320, 240);
    background.fill(0x305070);
    background.sync();

    const RecorderBuilder::CaptureOptions options = swfCaptureOptions(kX, kY, kW, kH, movie, dir.path());
    const OstrelTest::SystemLogCapture log;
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
        // The recorder's own length, from its start to the instant it was
        // asked to stop (this thread may wait long between two calls on a
        // loaded machine: the recording goes on to the stop).
        result->recorded = engine->getRecordingElapsedTime();
        screen->release();
    }
    result->lostSound = log.contains("lost sound");

    const SwfTest::Movie parsed = readMovie(movie);
    ASSERT_FALSE(parsed.tags.empty());
    result->frames = count(parsed, kTagShowFrame);
    result->blocks = count(parsed, kTagSoundStreamBlock);
    const std::vector<int16_t> decoded = decodedSound(movie);
    result->soundSeconds = decoded.size() / 22050.0;
    // The first and last tenths hold the edges of the recording's stretch.
    const double from = 0.2, to = result->soundSeconds - 0.2;
    result->tone = measureTone(decoded, from, to);
    result->pitch = wholePitch(decoded, from, to);
    result->quietest = quietestTenth(decoded, from, to);
    result->breaks = breaks(decoded, from, to, 1000.0);
}

bool canRecord()
{
    return OstrelTest::XvfbServer::available() && OstrelTest::PulseAudioServer::available();
}

}  // namespace

// The PortAudio input through the sound server gets its sound late and in
// blocks of up to two seconds (the sine source's blocks are always two
// seconds), the first of them captured before the start. The movie holds
// exactly the sound of the recording's stretch: none from before the start,
// all up to the stop, each block at its time, and it is as long as the
// recording (it used to hold the sine source's first block, two seconds,
// more).
TEST(SwfMicrophoneX11, ThePortAudioMicrophoneIsRecordedIntoTheMovie)
{
    if (!canRecord())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    Result r;
    recordWith(
        [] {
            PortAudioInput* input = new PortAudioInput(kMicrophone);
            EXPECT_EQ(input->bitsPerChannel(), 32u);  // floats
            return input;
        },
        &r);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(r.blocks, r.frames);
    // As long as the recording. The margin: the last block of sound is a
    // whole frame period (0.1 s) however little of it was heard; the capture
    // times PortAudio gives a callback move by up to one callback (46 ms)
    // about the sample count, at the start and at the stop; the recorder's
    // clock is read just after the inputs started and just before they stop,
    // which a loaded machine may delay by some tens of milliseconds.
    EXPECT_GE(r.frames / 10.0, r.recorded - 0.3);
    EXPECT_LE(r.frames / 10.0, r.recorded + 0.3);
    EXPECT_NEAR(r.soundSeconds, r.frames / 10.0, 0.11);
    // Every sample once, in order, none made up: the whole middle carries
    // the source's pitch at the source's level, without a quiet tenth. The
    // server's sine is exact; one callback lost or repeated (46 ms) would
    // move it by 17 Hz, one millisecond lost by 0.4 Hz.
    // When the input says the device lost sound (PortAudio's ALSA stream
    // overran on a loaded machine), the pitch shows that loss and is not
    // the recorder's.
    if (!r.lostSound) {
        EXPECT_NEAR(r.pitch, 1000.0, 1.0) << r.breaks << " in " << r.soundSeconds << " s";
    }
    EXPECT_NEAR(r.tone.rmsDb, r.source.rmsDb, 1.0) << "the source's RMS " << r.source.rmsDb << " dBFS";
    EXPECT_GT(r.quietest, r.source.rmsDb - 3.0);
}

// The capture session's input reads the server itself, in its own blocks.
TEST(SwfMicrophoneX11, TheCaptureSessionsMicrophoneIsRecordedIntoTheMovie)
{
    if (!canRecord())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    Result r;
    recordWith([] { return new QTAudioInput(1, 48000, 24, kMicrophone, QTAudioInput::createCaptureSession()); }, &r);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(r.blocks, r.frames);
    // Never longer than the recording (give or take what the sound's buffers
    // hold at the start and the stop); shorter by what the input never
    // delivered.
    EXPECT_LE(r.frames / 10.0, r.recorded + 0.4) << "recorded " << r.recorded;
    EXPECT_GE(r.frames / 10.0, r.recorded / 4) << "recorded " << r.recorded;
    EXPECT_NEAR(r.soundSeconds, r.frames / 10.0, 0.11);
    // A sound taken at the wrong rate or in the wrong format comes out several
    // times off the tone. The margin allows the capture session's short losses
    // while the whole test suite runs beside it: its tone was measured there at
    // 1009.6 Hz, every tenth of a second missing about a millisecond.
    EXPECT_NEAR(r.tone.hertz, 1000.0, 15.0);
    EXPECT_NEAR(r.tone.rmsDb, r.source.rmsDb, 1.0) << "the source's RMS " << r.source.rmsDb << " dBFS";
}
