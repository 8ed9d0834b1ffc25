// The audio input base, its ring and write thread, and the PortAudio and
// system-audio inputs over the in-memory audio platform.
#include <audiofile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "VyrCapture/Source/AudioWriteThread.h"
#include "VyrCapture/Source/DataBuffer.h"
#include "VyrCapture/Source/ErrorObserver.h"
#include "VyrCapture/Source/PortAudioInput.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "VyrCapture/Source/SystemAudioInput.h"
#include "foundation/Clock.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/VyrException.h"
#include "platform/audio/MemoryAudio.h"
#include "platform/quicktime/Sound.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/vyrcapture/AudioFakes.h"

using namespace VyrCapture;
using audiotest::counting;
using PlatformAudio::MemoryAudio;

namespace {

std::vector<unsigned char> readAll(DataBuffer& ring, unsigned maxLen)
{
    std::vector<unsigned char> out(maxLen);
    unsigned got = 0;
    ring.readData(out.data(), maxLen, &got);
    out.resize(got);
    return out;
}

// Holds a new engine object with one reference.
template <class T> struct Ref {
    explicit Ref(T* object) : p(object) { p->retain(); }
    ~Ref() { p->release(); }
    T* operator->() const { return p; }
    T* get() const { return p; }
    T* p;
};

struct WakePair {
    PthreadMutex mutex;
    PthreadCondition condition;
};

struct FailureObserver : ErrorObserver {
    void observerUpdate(MediaInput* input) override
    {
        failed = input;
        ++calls;
    }
    std::atomic<MediaInput*> failed{nullptr};
    std::atomic<int> calls{0};
};

}  // namespace

// --- ring -----------------------------------------------------------------

TEST(DataBuffer, AWriteEndingAtTheCapacityWrapsWithTheNext)
{
    DataBuffer ring(10);
    std::vector<unsigned char> data = counting(14);
    ring.writeData(data.data(), 10);  // ends exactly at the capacity
    EXPECT_EQ(readAll(ring, 6), counting(6));
    ring.writeData(data.data() + 10, 4);  // nothing at the end, all at the start
    EXPECT_EQ(ring.bytesAvailable(), 8u);
    EXPECT_EQ(readAll(ring, 100), std::vector<unsigned char>(data.begin() + 6, data.end()));
    EXPECT_EQ(ring.bytesLost(), 0u);
}

TEST(DataBuffer, OverflowDropsTheOldestBytesOnceAndInOrder)
{
    struct Case {
        unsigned capacity;
        std::vector<unsigned> writes;  // lengths, consecutive bytes
        unsigned readBefore;           // read after the first write
        uint64_t lost;
    } cases[] = {
        {10, {6, 7}, 0, 3},        // 13 bytes into 10
        {10, {6, 7}, 4, 0},        // room made by the read
        {10, {8, 8, 8}, 0, 14},    // falls behind twice
        {10, {3, 25}, 0, 18},      // one write longer than the ring
        {10, {4, 10}, 2, 2},       // a write of exactly the capacity
        {16, {5, 5, 5, 5}, 0, 4},  // wraps while it overflows
    };
    for (const Case& c : cases) {
        DataBuffer ring(c.capacity);
        size_t total = 0;
        size_t consumed = 0;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            std::vector<unsigned char> data = counting(c.writes[i], total);
            ring.writeData(data.data(), c.writes[i]);
            total += c.writes[i];
            if (i == 0 && c.readBefore > 0) {
                EXPECT_EQ(readAll(ring, c.readBefore), counting(c.readBefore));
                consumed = c.readBefore;
            }
        }
        EXPECT_EQ(ring.bytesLost(), c.lost) << c.capacity;
        EXPECT_LE(ring.bytesAvailable(), c.capacity);
        // What is left is the newest bytes, each once, in order.
        const size_t left = total - consumed - c.lost;
        EXPECT_EQ(ring.bytesAvailable(), left);
        EXPECT_EQ(readAll(ring, c.capacity), counting(left, total - left));
        EXPECT_EQ(ring.bytesAvailable(), 0u);
    }
}

TEST(DataBuffer, AnEmptyRingGivesNothing)
{
    DataBuffer ring(8);
    unsigned char out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    unsigned got = 99;
    EXPECT_EQ(ring.readData(out, 8, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(out[0], 7);
}

// --- write thread -----------------------------------------------------------

class AudioWriteThreadTest : public ::testing::Test {
protected:
    DataBuffer ring{1000};
    WakePair wake;
    Ref<audiotest::KeepingAudioHandler> handler{new audiotest::KeepingAudioHandler()};
    Ref<audiotest::CountingAudioInput> input{new audiotest::CountingAudioInput()};
};

TEST_F(AudioWriteThreadTest, AnEmptyRingCallsNoHandler)
{
    AudioWriteThread thread(&ring, &wake.mutex, &wake.condition, 100, nullptr, handler.get(), input.get());
    thread.writeBuffer();
    EXPECT_EQ(handler->events.load(), 0);
}

TEST_F(AudioWriteThreadTest, EveryByteReachesTheHandlerInChunksAfterStop)
{
    OstrelTest::Watchdog watchdog(30, "write thread drain");
    AudioWriteThread thread(&ring, &wake.mutex, &wake.condition, 64, nullptr, handler.get(), input.get());
    ASSERT_EQ(thread.startWriting(), 0);
    EXPECT_EQ(thread.setCaptureHandler(nullptr), 1);  // running: the old handler stays
    std::vector<unsigned char> data = counting(900);
    for (size_t at = 0; at < data.size(); at += 90) {
        ring.writeData(data.data() + at, 90);
        wake.condition.notifyOne();
    }
    thread.stop();
    thread.join();
    EXPECT_EQ(handler->bytes(), data);
    for (unsigned size : handler->sizes)
        EXPECT_LE(size, 64u);
    EXPECT_EQ(thread.setCaptureHandler(nullptr), 0);
}

// Sound put in the ring without a signal, as when the callback's signal came
// between the thread's look at the ring and its wait, and no callback follows
// (the stream was stopped for a pause): it still reaches the handler.
TEST_F(AudioWriteThreadTest, SoundWhoseSignalWasLostReachesTheHandler)
{
    OstrelTest::Watchdog watchdog(30, "lost signal");
    AudioWriteThread thread(&ring, &wake.mutex, &wake.condition, 64, nullptr, handler.get(), input.get());
    ASSERT_EQ(thread.startWriting(), 0);
    // Time for the thread to find the ring empty and wait: sooner, it finds
    // the sound at its first look, and the test shows nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<unsigned char> data = counting(90);
    ring.writeData(data.data(), 90);
    EXPECT_TRUE(OstrelTest::waitFor([&] { return handler->bytes().size() == 90; }));
    thread.stop();
    thread.join();
    EXPECT_EQ(handler->bytes(), data);
}

TEST_F(AudioWriteThreadTest, AStopRightAfterTheStartReturns)
{
    OstrelTest::Watchdog watchdog(30, "stop after start");
    for (int i = 0; i < 200; ++i) {
        AudioWriteThread thread(&ring, &wake.mutex, &wake.condition, 64, nullptr, handler.get(), input.get());
        ASSERT_EQ(thread.startWriting(), 0);
        thread.stop();
        EXPECT_EQ(thread.join(), 0);
        thread.stop();  // a second stop and join are harmless
        EXPECT_NE(thread.join(), 0);
    }
}

TEST_F(AudioWriteThreadTest, AFailingHandlerIsToldToTheInputOnceAndLaterSoundIsDropped)
{
    handler->throwAfter = 1;
    AudioWriteThread thread(&ring, &wake.mutex, &wake.condition, 10, nullptr, handler.get(), input.get());
    std::vector<unsigned char> data = counting(50);
    ring.writeData(data.data(), 50);
    ASSERT_EQ(thread.startWriting(), 0);
    thread.stop();
    thread.join();
    EXPECT_EQ(handler->events.load(), 1);
    EXPECT_EQ(input->failures.load(), 1);
    EXPECT_EQ(input->lastFailure, "disk full");
    EXPECT_EQ(ring.bytesAvailable(), 0u);
}

// A ring that overflowed is said: in the log with the bytes dropped so far
// at each new loss, on the status line once.
TEST_F(AudioWriteThreadTest, AnOverflowedRingIsSaidOnTheStatusLineOnceAndLoggedEachTime)
{
    OstrelTest::SystemLogCapture log;
    AudioWriteThread thread(&ring, &wake.mutex, &wake.condition, 400, nullptr, handler.get(), input.get());
    std::vector<unsigned char> data = counting(1200);
    ::testing::internal::CaptureStdout();
    thread.writeBuffer();               // nothing yet: nothing said
    ring.writeData(data.data(), 1200);  // 200 bytes over
    thread.writeBuffer();
    thread.writeBuffer();               // no new loss: nothing more
    ring.writeData(data.data(), 1100);  // 200 still unread: 300 more over
    thread.writeBuffer();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ("%audioDropped\n", out);
    EXPECT_EQ(1u, log.count("200 bytes of sound were dropped so far"));
    EXPECT_EQ(1u, log.count("500 bytes of sound were dropped so far"));
}

// --- audio input base ---------------------------------------------------------

// A callback keeps only the frames captured inside the recording's stretch,
// by the capture time PortAudio gives its first frame; without a stretch or
// without times it keeps everything. Frame i of a callback holds the value i.
TEST(PortAudioCallback, KeepsTheFramesCapturedInsideTheStretch)
{
    constexpr unsigned long kFrames = 50;
    constexpr double kRate = 100.0;  // a callback is half a second
    struct Case {
        double start, end;  // the stretch; start 0: none
        double captured;    // the first frame's capture time; 0: none given
        unsigned long first, last;
    };
    const Case cases[] = {
        {10.0, 11.0, 9.0, 0, 0},        // all before the start
        {10.0, 11.0, 9.8, 20, 50},      // across the start
        {10.0, 11.0, 10.2, 0, 50},      // inside
        {10.0, 11.0, 10.8, 0, 20},      // across the end
        {10.0, 11.0, 11.0, 0, 0},       // from the end on
        {10.0, 10.3, 9.9, 10, 40},      // the stretch inside one callback
        {10.0, 11.0, 0.0, 0, 50},       // no capture time
        {0.0, 11.0, 9.0, 0, 50},        // no stretch
        {10.0, HUGE_VAL, 12.0, 0, 50},  // a stretch not yet ended
    };
    std::vector<float> samples(kFrames);
    for (unsigned long i = 0; i < kFrames; ++i)
        samples[i] = float(i);
    for (const Case& c : cases) {
        DataBuffer ring(4096);
        PortAudioInput::RecordData data;
        data.ring = &ring;
        data.bytesPerFrame = sizeof(float);
        data.sampleRate = kRate;
        data.spanStart = c.start;
        data.spanEnd = c.end;
        PaStreamCallbackTimeInfo time{};
        time.inputBufferAdcTime = c.captured;
        PortAudioInput::record(samples.data(), nullptr, kFrames, &time, 0, &data);
        const std::vector<unsigned char> kept = readAll(ring, 4096);
        std::vector<float> expected(samples.begin() + c.first, samples.begin() + c.last);
        std::vector<float> got(kept.size() / sizeof(float));
        if (!kept.empty()) {
            std::memcpy(got.data(), kept.data(), kept.size());
        }
        EXPECT_EQ(got, expected) << "stretch " << c.start << ".." << c.end << ", first frame at " << c.captured;
        if (c.start > 0.0 && c.captured > 0.0) {
            EXPECT_DOUBLE_EQ(data.heardUntil.load(), c.captured + kFrames / kRate);
        }
    }
}

// PortAudio's capture times move by a callback or more about the frame count
// (a loaded machine, a sound server that hands sound on in blocks). Each edge
// of the stretch is decided once: a time that moves back after the start was
// passed cuts no hole, and none after the end was passed brings sound back.
TEST(PortAudioCallback, CaptureTimesThatMoveCutNoHoleIntoTheStretch)
{
    constexpr unsigned long kFrames = 10;
    constexpr double kRate = 100.0;  // a callback is a tenth of a second
    // Callback k was captured from 9.85 + k / 10; the times PortAudio gives.
    const double given[] = {
        9.85,  9.95, 9.95 /* 10.05 */, 10.15, 10.25, 9.9 /* 10.35 */, 10.45, 10.6 /* 10.55 */, 10.65, 10.75, 10.85,
        10.95, 10.9 /* 11.05 */};
    DataBuffer ring(1 << 16);
    PortAudioInput::RecordData data;
    data.ring = &ring;
    data.bytesPerFrame = sizeof(float);
    data.sampleRate = kRate;
    data.spanStart = 10.0;
    data.spanEnd = 11.0;
    float next = 0.0f;
    for (const double at : given) {
        std::vector<float> samples(kFrames);
        for (float& s : samples)
            s = next++;
        PaStreamCallbackTimeInfo time{};
        time.inputBufferAdcTime = at;
        PortAudioInput::record(samples.data(), nullptr, kFrames, &time, 0, &data);
    }
    const std::vector<unsigned char> kept = readAll(ring, 1 << 16);
    std::vector<float> got(kept.size() / sizeof(float));
    if (!kept.empty())
        std::memcpy(got.data(), kept.data(), kept.size());
    // Frame 15 (captured at 10.0) up to frame 114 (10.99): the stretch, whole.
    std::vector<float> expected(100);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = float(15 + i);
    EXPECT_EQ(got, expected);
    EXPECT_GE(data.heardUntil.load(), 11.0);
}

// Sound captured well after the frames before it reached (a sound server that
// stalled handed nothing on meanwhile): the write thread hands that much
// silence to the handler in its place, so that the later sound keeps its
// place; the estimates' jitter (CaptureTimesThatMoveCutNoHoleIntoTheStretch)
// makes no gap.
TEST(PortAudioCallback, AGapInTheCaptureTimesBecomesSilenceInItsPlace)
{
    constexpr unsigned long kFrames = 10;
    constexpr double kRate = 100.0;  // a callback is a tenth of a second
    DataBuffer ring(1 << 16);
    PortAudioInput::RecordData data;
    data.ring = &ring;
    data.bytesPerFrame = sizeof(float);
    data.sampleRate = kRate;
    data.spanStart = 10.0;
    data.spanEnd = HUGE_VAL;
    // Two callbacks, 1.3 s without one, two more.
    float next = 1.0f;
    for (const double at : {10.0, 10.1, 11.5, 11.6}) {
        std::vector<float> samples(kFrames);
        for (float& x : samples)
            x = next++;
        PaStreamCallbackTimeInfo time{};
        time.inputBufferAdcTime = at;
        PortAudioInput::record(samples.data(), nullptr, kFrames, &time, 0, &data);
    }
    PthreadMutex mutex;
    PthreadCondition condition;
    Ref<audiotest::KeepingAudioHandler> handler(new audiotest::KeepingAudioHandler());
    Ref<audiotest::CountingAudioInput> input(new audiotest::CountingAudioInput());
    OstrelTest::SystemLogCapture log;
    AudioWriteThread thread(&ring, &mutex, &condition, 1024, nullptr, handler.get(), input.get());
    thread.setGaps(&data.gaps);
    ASSERT_EQ(thread.startWriting(), 0);
    thread.stop();
    thread.join();
    const std::vector<unsigned char> bytes = handler->bytes();
    std::vector<float> got(bytes.size() / sizeof(float));
    if (!bytes.empty())
        std::memcpy(got.data(), bytes.data(), bytes.size());
    std::vector<float> expected;
    for (int i = 1; i <= 20; ++i)
        expected.push_back(float(i));
    expected.insert(expected.end(), 130, 0.0f);
    for (int i = 21; i <= 40; ++i)
        expected.push_back(float(i));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(1u, log.count("handed nothing on for 1.30 s"));
}

TEST(AudioInput, TheHandlerIsSetOnceAndNeverNull)
{
    Ref<audiotest::CountingAudioInput> input(new audiotest::CountingAudioInput());
    Ref<audiotest::KeepingAudioHandler> handler(new audiotest::KeepingAudioHandler());
    try {
        input->setCaptureHandler(nullptr);
        ADD_FAILURE();
    } catch (const VyrException& e) {
        EXPECT_STREQ(e.what(), "Setting MediaInput's capture handler to NULL.");
    }
    input->setCaptureHandler(handler.get());
    input->setCaptureHandler(handler.get());
    EXPECT_EQ(handler->retainCount(), 2);  // ours and the input's
    std::set<CaptureHandler*> handlers;
    input->getCaptureHandlers(&handlers);
    EXPECT_EQ(handlers, std::set<CaptureHandler*>{handler.get()});
}

// --- PortAudio input ------------------------------------------------------------

class PortAudioInputTest : public ::testing::Test {
protected:
    PortAudioInputTest()
    {
        mic = audio.addDevice("ALSA", "mic", 2, 0, 44100.5);
        speakers = audio.addDevice("ALSA", "speakers", 0, 2, 48000.0);
        mono = audio.addDevice("ALSA", "mono", 1, 0, 22050.0);
        audio.setDeviceCount(3);
    }

    // A prepared input on the microphone, bound to the keeping handler.
    std::unique_ptr<Ref<PortAudioInput>> preparedMic()
    {
        auto input = std::make_unique<Ref<PortAudioInput>>(new PortAudioInput("ALSA:mic"));
        (*input)->setCaptureHandler(handler.get());
        (*input)->prepareCapture();
        return input;
    }

    MemoryAudio audio;
    int mic, speakers, mono;
    Ref<audiotest::KeepingAudioHandler> handler{new audiotest::KeepingAudioHandler()};
};

TEST_F(PortAudioInputTest, AFractionalDefaultRateIsTruncatedEverywhere)
{
    auto input = preparedMic();
    PortAudioInput* in = input->get();
    EXPECT_EQ(in->sampleRate(), 44100u);
    EXPECT_EQ(in->channels(), 2u);
    EXPECT_EQ(in->bitsPerChannel(), 32u);
    EXPECT_EQ(in->formatCode(), kAudioFormatLinearPCM);
    EXPECT_EQ(in->deviceID(), static_cast<unsigned>(mic));
    const MemoryAudio::Stream* stream = audio.lastStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->sampleRate, 44100.0);
    EXPECT_EQ(stream->input.device, mic);
    EXPECT_EQ(stream->input.channelCount, 2);
    EXPECT_EQ(stream->input.sampleFormat, paFloat32);
    EXPECT_FALSE(stream->hasOutput);
    EXPECT_EQ(stream->framesPerBuffer, 2048u);

    // The sound description carries the same whole rate.
    SoundDescription** description = nullptr;
    struct Catch : audiotest::KeepingAudioHandler {
        SoundDescription*** where;
        void audioEvent(AudioInput*, short*, unsigned int, SoundDescription** d) override { *where = d; }
    };
    Ref<Catch> catcher(new Catch());
    catcher->where = &description;
    Ref<PortAudioInput> other(new PortAudioInput(static_cast<unsigned>(mic)));
    other->setCaptureHandler(catcher.get());
    other->prepareCapture();
    other->startCapture();
    float frame[2] = {0.5f, -0.5f};
    audio.pump(1, frame);
    other->stopCapture();
    ASSERT_NE(description, nullptr);
    AudioStreamBasicDescription asbd{};
    ASSERT_EQ(QTSoundDescriptionGetProperty(description, kQTPropertyClass_SoundDescription,
                                            kQTSoundDescriptionPropertyID_AudioStreamBasicDescription, sizeof asbd,
                                            &asbd, nullptr),
              0);
    EXPECT_EQ(asbd.mSampleRate, 44100.0);
    EXPECT_EQ(asbd.mChannelsPerFrame, 2u);
    EXPECT_EQ(asbd.mBytesPerFrame, 8u);
}

TEST_F(PortAudioInputTest, DevicesThatCannotRecordAreRefused)
{
    struct Case {
        std::function<PortAudioInput*()> make;
        const char* message;
    } cases[] = {
        {[] { return new PortAudioInput("ALSA:nothing"); }, "invalid rtaudio device id"},
        {[] { return new PortAudioInput(static_cast<unsigned>(-1)); }, "invalid rtaudio device id"},
        {[] { return new PortAudioInput(3u); }, "invalid rtaudio device id"},
        {[] { return new PortAudioInput("ALSA:speakers"); }, "device doesn't have any input channels"},
    };
    for (const Case& c : cases) {
        try {
            delete c.make();
            ADD_FAILURE() << c.message;
        } catch (const SetupException& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.code(), 0);
        }
        EXPECT_EQ(audio.initializations(), 0) << c.message;  // nothing left behind
    }
    EXPECT_TRUE(PortAudioInput::isValidDevice("ALSA:mono"));
    EXPECT_FALSE(PortAudioInput::isValidDevice("ALSA:speakers"));
    EXPECT_FALSE(PortAudioInput::isValidDevice("nothing"));
    EXPECT_FALSE(PortAudioInput::isValidDevice(7u));
    EXPECT_EQ(audio.initializations(), 0);
}

TEST_F(PortAudioInputTest, AStreamThatCannotBeOpenedFailsThePrepare)
{
    audio.openError = paInvalidSampleRate;
    Ref<PortAudioInput> input(new PortAudioInput("ALSA:mic"));
    input->setCaptureHandler(handler.get());
    try {
        input->prepareCapture();
        ADD_FAILURE();
    } catch (const SetupException& e) {
        EXPECT_NE(e.message().find("the sound device \"mic\" cannot be opened"), std::string::npos) << e.message();
    }
    EXPECT_NE(input->state(), kStatePrepared);
    input->stopCapture();  // harmless
}

TEST_F(PortAudioInputTest, RecordsUntilStopAndClosesTheStreamOnce)
{
    OstrelTest::Watchdog watchdog(30, "record and stop");
    auto input = preparedMic();
    PortAudioInput* in = input->get();
    EXPECT_EQ(in->state(), kStatePrepared);
    EXPECT_EQ(audio.listenerCount(), 1u);  // the device's end
    in->startCapture();
    EXPECT_EQ(in->state(), kStateCapturing);
    EXPECT_EQ(audio.listenerCount(), 2u);  // and the device count
    std::vector<float> samples(2 * 100);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(audio.pump(100, samples.data()), paContinue);
    in->stopCapture();
    EXPECT_EQ(in->state(), kStateStopped);
    EXPECT_EQ(handler->bytes().size(), 5 * 100 * 8u);
    EXPECT_EQ(std::memcmp(handler->bytes().data(), samples.data(), 800), 0);
    EXPECT_TRUE(audio.lastStream()->closed);
    EXPECT_EQ(audio.listenerCount(), 0u);
    in->stopCapture();  // a second stop finds nothing to do
    EXPECT_EQ(audio.streams().size(), 1u);
}

TEST_F(PortAudioInputTest, PausingStopsTheStreamButTheRingStillReachesTheHandler)
{
    auto input = preparedMic();
    PortAudioInput* in = input->get();
    in->startCapture();
    std::vector<float> samples(2 * 100, 0.25f);
    audio.pump(100, samples.data());
    in->pauseCapture();
    EXPECT_EQ(in->state(), kStatePaused);
    EXPECT_FALSE(audio.lastStream()->active);
    EXPECT_EQ(audio.pump(100, samples.data()), paStreamIsStopped);
    EXPECT_TRUE(OstrelTest::waitFor([&] { return handler->bytes().size() == 800; }));
    in->unpauseCapture();
    EXPECT_EQ(in->state(), kStateCapturing);
    audio.pump(100, samples.data());
    in->stopCapture();
    EXPECT_EQ(handler->bytes().size(), 1600u);
}

TEST_F(PortAudioInputTest, EveryDropInTheDeviceCountPrintsDeviceRemovedOnce)
{
    auto input = preparedMic();
    PortAudioInput* in = input->get();
    in->startCapture();
    testing::internal::CaptureStdout();
    audio.setDeviceCount(4);  // added: nothing
    audio.setDeviceCount(2);  // one drop
    audio.setDeviceCount(2);
    audio.setDeviceCount(1);  // another
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "%deviceRemoved\n%deviceRemoved\n");
    in->stopCapture();
    // A device was removed: the stream was aborted, and closed.
    EXPECT_TRUE(audio.lastStream()->closed);
    testing::internal::CaptureStdout();
    audio.setDeviceCount(0);  // after stop: nobody listens
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PortAudioInputTest, ADeviceThatGoesAwayFailsTheInputAndAStopAfterReturns)
{
    OstrelTest::Watchdog watchdog(30, "device error");
    auto input = preparedMic();
    PortAudioInput* in = input->get();
    FailureObserver observer;
    in->attachObserver(&observer);
    in->startCapture();
    std::vector<float> samples(2 * 50, 0.5f);
    audio.pump(50, samples.data());
    audio.killDevice(mono);  // another device: nothing
    EXPECT_EQ(observer.calls.load(), 0);
    audio.killDevice(mic);
    EXPECT_EQ(in->state(), kStateFailed);
    EXPECT_EQ(observer.calls.load(), 1);
    EXPECT_EQ(observer.failed.load(), in);
    EXPECT_TRUE(audio.lastStream()->closed);
    EXPECT_EQ(audio.listenerCount(), 0u);
    EXPECT_EQ(handler->bytes().size(), 400u);  // what came before is delivered
    in->errorOccured();                        // only the first error acts
    EXPECT_EQ(observer.calls.load(), 1);
    in->stopCapture();
    EXPECT_EQ(in->state(), kStateStopped);
    in->detachObserver(&observer);
}

TEST_F(PortAudioInputTest, AHandlerFailureFailsTheInputThroughItsErrorPath)
{
    OstrelTest::Watchdog watchdog(30, "handler failure");
    handler->throwAfter = 1;
    auto input = preparedMic();
    PortAudioInput* in = input->get();
    FailureObserver observer;
    in->attachObserver(&observer);
    in->startCapture();
    std::vector<float> samples(2 * 50, 0.5f);
    audio.pump(50, samples.data());
    EXPECT_TRUE(OstrelTest::waitFor([&] { return observer.calls.load() == 1; }));
    EXPECT_EQ(in->state(), kStateFailed);
    EXPECT_TRUE(OstrelTest::waitFor([&] { return audio.lastStream()->closed; }));
    in->stopCapture();
    in->detachObserver(&observer);
}

TEST_F(PortAudioInputTest, AStopRightAfterStartReturns)
{
    OstrelTest::Watchdog watchdog(30, "stop after start");
    for (int i = 0; i < 50; ++i) {
        auto input = preparedMic();
        (*input)->startCapture();
        (*input)->stopCapture();
        EXPECT_EQ((*input)->state(), kStateStopped);
    }
    // An input that was prepared but never started or stopped.
    auto input = preparedMic();
    input.reset();
    EXPECT_TRUE(audio.lastStream()->closed);
    EXPECT_EQ(audio.initializations(), 0);
}

// --- system audio -----------------------------------------------------------------

class SystemAudioInputTest : public ::testing::Test {
protected:
    SystemAudioInputTest()
    {
        speakers = audio.addDevice("ALSA", "speakers", 0, 2, 44100.0);
        audio.addDevice("ALSA", "Soundflower (2ch)", 2, 2, 44100.0);
        audio.addDevice("ALSA", "Soundflower (64ch)", 64, 64, 44100.0);
        loopback = audio.addDevice("ALSA", "Soundflower_2ch", 2, 2, 48000.5);
        audio.addDevice("ALSA", "soundflower lower case", 2, 2, 44100.0);
        audio.systemDefaultOutput = static_cast<PlatformAudio::AudioDeviceID>(speakers + 1);
        audio.silenceAtStart = 4;
    }

    MemoryAudio audio;
    int speakers, loopback;
    Ref<audiotest::KeepingAudioHandler> handler{new audiotest::KeepingAudioHandler()};
};

TEST_F(SystemAudioInputTest, TheLastLoopbackWithTwoInputsAndTwoOutputsIsChosen)
{
    EXPECT_EQ(SystemAudioInput::soundflowerDeviceID(), loopback);
    EXPECT_EQ(audio.initializations(), 0);
    Ref<SystemAudioInput> input(new SystemAudioInput());
    EXPECT_EQ(input->deviceID(), static_cast<unsigned>(loopback));
    EXPECT_EQ(input->sampleRate(), 48000u);
    EXPECT_EQ(input->channels(), 2u);
    EXPECT_EQ(audio.loopbackRetains(), 1);
}

TEST_F(SystemAudioInputTest, WithoutLoopbackOrSoundServerTheInputIsRefused)
{
    MemoryAudio bare;
    bare.addDevice("ALSA", "speakers", 0, 2, 44100.0);
    try {
        Ref<SystemAudioInput> input(new SystemAudioInput());
        ADD_FAILURE();
    } catch (const SetupException& e) {
        EXPECT_EQ(e.message(), "invalid rtaudio device id");
    }
    EXPECT_EQ(bare.loopbackRetains(), 0);
    EXPECT_EQ(bare.initializations(), 0);
    bare.loopbackAvailable = false;
    try {
        Ref<SystemAudioInput> input(new SystemAudioInput());
        ADD_FAILURE();
    } catch (const SetupException& e) {
        EXPECT_EQ(e.message(), "system audio cannot be recorded without a sound server: no sound server");
    }
}

TEST_F(SystemAudioInputTest, PlaysThroughToThePreviousOutputAndGivesItBackAtStop)
{
    OstrelTest::Watchdog watchdog(30, "system audio");
    Ref<SystemAudioInput> input(new SystemAudioInput());
    input->setCaptureHandler(handler.get());
    input->prepareCapture();
    EXPECT_EQ(input->previousOutput(), speakers);
    EXPECT_EQ(audio.defaultOutputDevice(), static_cast<PlatformAudio::AudioDeviceID>(loopback + 1));
    // One stream reads the loop-back, another plays to the previous output.
    ASSERT_EQ(audio.streams().size(), 2u);
    MemoryAudio::Stream* capture = audio.lastInputStream();
    MemoryAudio::Stream* play = audio.lastOutputStream();
    ASSERT_NE(capture, play);
    EXPECT_EQ(capture->sampleRate, 44100.0);
    EXPECT_EQ(capture->input.device, loopback);
    EXPECT_EQ(capture->input.channelCount, 2);
    EXPECT_FALSE(capture->hasOutput);
    EXPECT_FALSE(play->hasInput);
    EXPECT_EQ(play->sampleRate, 44100.0);
    EXPECT_EQ(play->output.device, speakers);
    EXPECT_EQ(play->output.channelCount, 2);
    EXPECT_EQ(play->framesPerBuffer, capture->framesPerBuffer);

    // What the loop-back gives is played next.
    auto through = [&](const float* in) {
        float out[2 * 4];
        std::memset(out, 0xff, sizeof out);
        audio.pump(4, in, nullptr, 0, capture);
        audio.pump(4, nullptr, out, 0, play);
        return std::vector<float>(out, out + 8);
    };
    // Prepared: the pass-through plays already; nothing is recorded yet.
    EXPECT_TRUE(capture->active);
    EXPECT_TRUE(play->active);
    float in[2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(through(in), std::vector<float>(in, in + 8));
    input->startCapture();
    EXPECT_EQ(through(in), std::vector<float>(in, in + 8));

    // Paused: the pass-through goes on, nothing reaches the ring.
    input->pauseCapture();
    EXPECT_EQ(input->state(), kStatePaused);
    float in2[2 * 4] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(through(in2), std::vector<float>(in2, in2 + 8));
    input->unpauseCapture();
    through(in);

    // Another program changes the default output meanwhile.
    testing::internal::CaptureStdout();
    audio.changeDefaultOutput(static_cast<PlatformAudio::AudioDeviceID>(speakers + 1));
    audio.changeDefaultOutput(static_cast<PlatformAudio::AudioDeviceID>(loopback + 1));
    input->stopCapture();
    // The restore at stop comes after the listener is gone: no line for it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "%deviceChanged\n%deviceChanged\n");
    EXPECT_EQ(input->state(), kStateStopped);
    EXPECT_TRUE(capture->closed);
    EXPECT_TRUE(play->closed);
    EXPECT_EQ(audio.defaultOutputDevice(), static_cast<PlatformAudio::AudioDeviceID>(speakers + 1));
    EXPECT_EQ(audio.defaultOutputChanges(),
              (std::vector<PlatformAudio::AudioDeviceID>{static_cast<PlatformAudio::AudioDeviceID>(loopback + 1),
                                                         static_cast<PlatformAudio::AudioDeviceID>(speakers + 1)}));
    EXPECT_EQ(audio.listenerCount(), 0u);
    std::vector<unsigned char> expected(reinterpret_cast<unsigned char*>(in),
                                        reinterpret_cast<unsigned char*>(in) + sizeof in);
    expected.insert(expected.end(), expected.begin(), expected.end());
    EXPECT_EQ(handler->bytes(), expected);
}

// The loop-back's first sound comes late and in a burst of sound from before
// the start: the prepare is over only once it has come, so that the burst is
// not the recording's beginning.
TEST_F(SystemAudioInputTest, ThePrepareEndsOnlyAfterTheLoopbacksFirstSound)
{
    OstrelTest::Watchdog watchdog(30, "first sound");
    audio.silenceAtStart = 0;
    Ref<SystemAudioInput> input(new SystemAudioInput());
    input->setCaptureHandler(handler.get());
    std::atomic<bool> delivered{false};
    std::thread server([&] {
        // Late, as a busy sound server's first delivery.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const float early[2 * 4] = {7, 7, 7, 7, 7, 7, 7, 7};
        while (audio.pump(4, early, nullptr, 0, audio.lastInputStream()) != paContinue)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        delivered = true;
    });
    input->prepareCapture();
    const bool deliveredWhenPrepared = delivered.load();
    server.join();
    EXPECT_TRUE(deliveredWhenPrepared);
    input->startCapture();
    const float in[2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8};
    audio.pump(4, in, nullptr, 0, audio.lastInputStream());
    input->stopCapture();
    EXPECT_EQ(handler->bytes(), std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(in),
                                                           reinterpret_cast<const unsigned char*>(in) + sizeof in));
}

// The recording never waits for the output: while the previous output stalls
// (its stream calls back no more) every sample is still recorded, and when it
// comes back it plays the newest samples, not a growing backlog.
TEST_F(SystemAudioInputTest, ARecordingGoesOnWhileThePassThroughStalls)
{
    OstrelTest::Watchdog watchdog(30, "stalled pass-through");
    Ref<SystemAudioInput> input(new SystemAudioInput());
    input->setCaptureHandler(handler.get());
    input->prepareCapture();
    input->startCapture();
    MemoryAudio::Stream* capture = audio.lastInputStream();
    MemoryAudio::Stream* play = audio.lastOutputStream();
    const unsigned long frames = input->framesPerCallback();
    const int callbacks = 12;
    std::vector<float> sent;
    for (int i = 0; i < callbacks; ++i) {
        std::vector<float> in(2 * frames, static_cast<float>(i + 1));
        EXPECT_EQ(audio.pump(frames, in.data(), nullptr, 0, capture), paContinue);
        sent.insert(sent.end(), in.begin(), in.end());
    }
    // The output comes back: at most a few callbacks behind, in order, then
    // silence once it has caught up.
    std::vector<float> out(2 * frames);
    float last = 0.0f;
    for (int i = 0; i < callbacks; ++i) {
        audio.pump(frames, nullptr, out.data(), 0, play);
        if (out.front() == 0.0f)
            break;
        EXPECT_GT(out.front(), std::max(last, static_cast<float>(callbacks - 5)));
        EXPECT_EQ(out.front(), out.back());
        last = out.front();
    }
    EXPECT_EQ(last, static_cast<float>(callbacks));
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), static_cast<long>(out.size()));
    input->stopCapture();
    const std::vector<unsigned char> expected(reinterpret_cast<const unsigned char*>(sent.data()),
                                              reinterpret_cast<const unsigned char*>(sent.data() + sent.size()));
    EXPECT_EQ(handler->bytes(), expected);
}

TEST_F(SystemAudioInputTest, WithTheLoopbackAsDefaultOutputThereIsNoPassThroughAndNoSwitch)
{
    audio.systemDefaultOutput = static_cast<PlatformAudio::AudioDeviceID>(loopback + 1);
    Ref<SystemAudioInput> input(new SystemAudioInput());
    input->setCaptureHandler(handler.get());
    input->prepareCapture();
    EXPECT_EQ(input->previousOutput(), loopback);
    EXPECT_EQ(audio.streams().size(), 1u);
    EXPECT_FALSE(audio.lastStream()->hasOutput);
    input->startCapture();
    float in[2] = {0.5f, 0.5f};
    EXPECT_EQ(audio.pump(1, in, nullptr), paContinue);
    input->stopCapture();
    EXPECT_TRUE(audio.defaultOutputChanges().empty());
    EXPECT_EQ(handler->bytes().size(), 8u);
}

TEST_F(SystemAudioInputTest, TheOutputIsGivenBackOnAnErrorAndWhenPrepareFails)
{
    {
        Ref<SystemAudioInput> input(new SystemAudioInput());
        input->setCaptureHandler(handler.get());
        input->prepareCapture();
        handler->throwAfter = 1;
        input->startCapture();
        float in[2] = {0.5f, 0.5f};
        audio.pump(1, in, nullptr, 0, audio.lastInputStream());
        EXPECT_TRUE(OstrelTest::waitFor([&] { return input->state() == kStateFailed; }));
        EXPECT_TRUE(OstrelTest::waitFor([&] { return audio.defaultOutputChanges().size() == 2u; }));
        // Both streams are closed on the error.
        for (const MemoryAudio::Stream& stream : audio.streams())
            EXPECT_TRUE(stream.closed);
        EXPECT_EQ(audio.defaultOutputDevice(), static_cast<PlatformAudio::AudioDeviceID>(speakers + 1));
        input->stopCapture();
    }
    handler->throwAfter = 0;
    {
        // Prepared, then the recording is given up: the end of the input.
        Ref<SystemAudioInput> input(new SystemAudioInput());
        input->setCaptureHandler(handler.get());
        input->prepareCapture();
    }
    EXPECT_EQ(audio.defaultOutputChanges().size(), 4u);
    EXPECT_EQ(audio.defaultOutputDevice(), static_cast<PlatformAudio::AudioDeviceID>(speakers + 1));
    audio.openError = paDeviceUnavailable;
    {
        Ref<SystemAudioInput> input(new SystemAudioInput());
        input->setCaptureHandler(handler.get());
        EXPECT_THROW(input->prepareCapture(), SetupException);
        EXPECT_EQ(audio.defaultOutputDevice(), static_cast<PlatformAudio::AudioDeviceID>(speakers + 1));
    }
    // The loop-back device that cannot be read is never made the default.
    EXPECT_EQ(audio.defaultOutputChanges().size(), 4u);
    EXPECT_EQ(audio.loopbackRetains(), 0);
    EXPECT_EQ(audio.initializations(), 0);
}

// --- recorder builder ------------------------------------------------------------

TEST(RecorderBuilderAudio, SystemAudioIsWrittenBesideTheScreenMovie)
{
    OstrelTest::Watchdog watchdog(30, "builder system audio");
    MemoryAudio audio;
    audio.addDevice("ALSA", "speakers", 0, 2, 44100.0);
    audio.addDevice("ALSA", "Soundflower_2ch", 2, 2, 44100.0);
    audio.systemDefaultOutput = 1;
    OstrelTest::TempDir dir("builder-audio");
    RecorderBuilder::CaptureOptions options;
    options.screenCaptureMethod = 0;
    options.soundCaptureMethod = 2;
    options.outputFile = dir.file("screen.mov");
    ManualClock clock;
    {
        Recorder engine(&clock, [](double) {});
        RecorderBuilder::build(&engine, options);
        engine.prepareRecording();
        engine.startRecording();
        std::vector<float> samples(2 * 441, 0.5f);
        audio.pump(441, samples.data(), nullptr, 0, audio.lastInputStream());
        engine.stopRecording();
    }
    EXPECT_EQ(audio.loopbackRetains(), 0);
    AFfilehandle file = afOpenFile(dir.file("audiotrack0.wav").c_str(), "r", nullptr);
    ASSERT_NE(file, AF_NULL_FILEHANDLE);
    EXPECT_EQ(afGetFrameCount(file, AF_DEFAULT_TRACK), 441);
    afCloseFile(file);
}

TEST(RecorderBuilderAudio, WhatCannotBeRecordedIsRefusedBeforeAnyInput)
{
    MemoryAudio audio;
    audio.loopbackAvailable = false;
    struct Case {
        int method;
        const char* message;
    } cases[] = {
        // System audio comes first.
        {3, "system audio cannot be recorded without a sound server: no sound server, errCode = 0"},
        {2, "system audio cannot be recorded without a sound server: no sound server, errCode = 0"},
    };
    for (const Case& c : cases) {
        RecorderBuilder::CaptureOptions options;
        options.screenCaptureMethod = 0;
        options.soundCaptureMethod = c.method;
        options.outputFile = "/nonexistent/screen.mov";
        ManualClock clock;
        Recorder engine(&clock, [](double) {});
        try {
            RecorderBuilder::build(&engine, options);
            ADD_FAILURE() << c.message;
        } catch (const VyrException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        engine.prepareRecording();  // nothing was added
    }
}
