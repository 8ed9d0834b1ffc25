// The camera input and its actor: the frame time line on a hand-driven
// clock, and the input on the test-pattern camera: prepared by its first
// frame, a disconnection of its own device (not of another) fails it with the
// recorder error file, and a camera that never delivers fails it after the
// prepare time-out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "VyrCapture/Source/ErrorObserver.h"
#include "VyrCapture/Source/QTAudioInput.h"
#include "VyrCapture/Source/QTCameraInput.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/SessionInputSupport.h"
#include "VyrCapture/Source/VideoCaptureHandler.h"
#include "platform/audio/MemoryAudio.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/Held.h"
#include "tests/support/IdleHandler.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadSchedules.h"

using namespace VyrCapture;
using OstrelTest::Held;

namespace {

// A video handler that keeps the time and duration of every pixel-buffer
// frame.
class FrameLog : public OstrelTest::IdleHandler<VideoCaptureHandler> {
public:
    struct Event {
        long long time;
        long long duration;
        CVPixelBufferRef image;
    };
    void addInput(VideoEventIssuer*) override {}
    void videoEvent(VideoEventIssuer*, CaptureBuffer*) override {}
    void videoEvent(VideoEventIssuer*, CompressedCaptureBuffer*) override {}
    void videoEvent(VideoEventIssuer*, unsigned char*, long, long, ImageDescription**) override {}
    void videoEvent(VideoEventIssuer*, CVPixelBufferRef image, long long time, long long duration, long scale,
                    unsigned long flags, ICMCompressionFrameOptionsRef) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(30000, scale);
        EXPECT_EQ(3u, flags);
        if (failing)
            throw std::runtime_error("disk full");
        events.push_back(Event{time, duration, image});
    }
    std::vector<Event> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<Event> events;
    bool failing = false;
};

CVPixelBufferRef picture()
{
    CVPixelBufferRef b = nullptr;
    CVPixelBufferCreate(nullptr, 8, 8, k32ARGBPixelFormat, nullptr, &b);
    return b;
}

// The actor on a hand-driven clock at 1000 s, writing a 30 frames a second
// movie.
class CameraActor : public ::testing::Test {
protected:
    static constexpr double kStart = 1000.0;
    static constexpr double kPeriod = 1.0 / 30;

    CameraActor() : handler(new FrameLog), actor(30.0, &clock)
    {
        actor.addListener(cameraPausedCode, &answers, pausedCode);
        actor.start();
    }
    ~CameraActor() override
    {
        Vantrel::Message quit(quitCode);
        actor.receive(&quit);
        actor.join();
    }
    void post(int code)
    {
        Vantrel::Message m(code);
        actor.receive(&m);
        actor.waitIdle();
    }
    // A frame taken at `taken` seconds of the clock comes now.
    CVPixelBufferRef frame(double taken)
    {
        PlatformCamera::VideoFrame f;
        f.image = picture();
        f.hostTime = taken;
        CVPixelBufferRef image = f.image;
        Vantrel::Message m(cameraFrameCode, new QTCameraBuffer(f, nullptr, handler.get()));
        CVPixelBufferRelease(f.image);
        actor.receive(&m);
        actor.waitIdle();
        return image;  // for comparison only: the actor holds it while it needs it
    }
    // The clock moves to `time`, and the timer ticks.
    void tickAt(double time)
    {
        clock.set(time);
        post(cameraTickCode);
    }
    // Pauses and waits for the answer.
    void pause()
    {
        post(pauseCode);
        Vantrel::Message answer;
        EXPECT_TRUE(answers.poll(&answer, 0.0));
    }
    // Stops the actor (its stop writes the stretch up to its end) and
    // starts it again for the fixture's own stop.
    void stopAndRestart()
    {
        Vantrel::Message quit(quitCode);
        actor.receive(&quit);
        actor.join();
        actor.start();
    }
    // The images written, one a period.
    std::vector<CVPixelBufferRef> images()
    {
        std::vector<CVPixelBufferRef> taken;
        for (const FrameLog::Event& e : handler->taken())
            taken.push_back(e.image);
        return taken;
    }
    // The events make one time line without holes.
    void expectContiguous()
    {
        long long end = 0;
        for (const FrameLog::Event& e : handler->taken()) {
            EXPECT_EQ(end, e.time);
            end = e.time + e.duration;
        }
    }

    ManualClock clock{kStart};
    Held<FrameLog> handler;
    Vantrel::Receiver answers;
    QTCameraActor actor;
};

// Each period shows the newest frame taken by its middle: a camera at 15
// frames a second gives each frame two periods, one at 60 every other frame
// one; the time line has no holes.
TEST_F(CameraActor, EachPeriodShowsTheNewestFrameTakenByItsMiddle)
{
    post(cameraStartCode);
    for (const int rate : {15, 60}) {
        SCOPED_TRACE(rate);
        // A stretch of a second; the frames are taken a millisecond after
        // the camera's periods begin, away from the movie's period middles.
        const double start = clock.now() + 1.0;
        const size_t before = handler->taken().size();
        actor.startSpan(start);
        std::vector<CVPixelBufferRef> taken;
        for (int i = 0; i < rate; ++i) {
            taken.push_back(frame(start + 0.001 + double(i) / rate));
            tickAt(start + 0.001 + double(i) / rate);
        }
        actor.endSpan(start + 1.0);
        tickAt(start + 1.0);
        // Each period whose middle came before the last frame was taken.
        const std::vector<CVPixelBufferRef> written = images();
        ASSERT_GE(written.size(), before + 28);
        for (size_t p = 0; p < 28; ++p) {
            const auto newest = size_t(std::floor(((double(p) + 0.5) * kPeriod - 0.001) * rate));
            EXPECT_EQ(taken[newest], written[before + p]) << "period " << p;
        }
        // The pause writes the rest: 1.05 s, 32 periods.
        pause();
        EXPECT_EQ(before + 32, handler->taken().size());
        post(resumeCode);
    }
    expectContiguous();
}

// Frames taken before the start, while paused or after the stretch's end are
// not written: the periods of a stretch before its first frame show that
// frame, the periods up to its end the last frame taken within it. A pause
// writes the stretch up to its end (a little past it: the handler cuts the
// track at the recorded time) before it is answered, however late it comes,
// and the stop after it writes nothing more.
TEST_F(CameraActor, OnlyFramesTakenWithinTheStretchesAreWritten)
{
    CVPixelBufferRef before = frame(kStart - 0.01);
    post(cameraStartCode);
    actor.startSpan(kStart);
    tickAt(kStart + 0.01);
    CVPixelBufferRef a = frame(kStart + 0.05);  // after the first period's middle
    CVPixelBufferRef b = frame(kStart + 0.12);
    actor.endSpan(kStart + 0.15);
    CVPixelBufferRef pausedOne = frame(kStart + 0.19);
    tickAt(kStart + 3.0);  // the pause comes late
    pause();
    frame(kStart + 3.2);
    post(resumeCode);
    tickAt(kStart + 3.5);
    actor.startSpan(kStart + 4.0);
    CVPixelBufferRef c = frame(kStart + 4.0);
    tickAt(kStart + 4.0);
    actor.endSpan(kStart + 4.1);
    pause();
    stopAndRestart();

    const std::vector<CVPixelBufferRef> written = images();
    // The first stretch: 0.15 s and the margin, 6 periods (b was taken
    // after the fourth one's middle); the second 0.1 s and the margin, 5.
    const std::vector<CVPixelBufferRef> expected{a, a, a, a, b, b, c, c, c, c, c};
    EXPECT_EQ(expected, written);
    EXPECT_EQ(std::count(written.begin(), written.end(), before), 0);
    EXPECT_EQ(std::count(written.begin(), written.end(), pausedOne), 0);
    expectContiguous();
}

// A period whose frame has not come is written once it ended three periods
// ago, with the frame before (counted as repeated); a frame that comes late,
// but within that while, takes its own period.
TEST_F(CameraActor, APeriodWithoutItsFrameRepeatsTheOneBeforeOnceOverdue)
{
    post(cameraStartCode);
    actor.startSpan(kStart);
    CVPixelBufferRef a = frame(kStart);
    tickAt(kStart + 1.5 * kPeriod);
    EXPECT_EQ(0u, handler->taken().size());  // the next frame may be on its way
    CVPixelBufferRef b = frame(kStart + kPeriod);
    EXPECT_EQ((std::vector<CVPixelBufferRef>{a}), images());
    tickAt(kStart + 5.5 * kPeriod);  // period 1 ended 3.5 periods ago, 2 only 2.5
    EXPECT_EQ((std::vector<CVPixelBufferRef>{a, b}), images());
    tickAt(kStart + 6.5 * kPeriod);
    EXPECT_EQ((std::vector<CVPixelBufferRef>{a, b, b}), images());
    EXPECT_EQ(1u, actor.framesRepeated());
    expectContiguous();
}

// A start marked before the end of the stretch is that stretch taken back up
// (its pause did not happen): its periods go on where they were.
TEST_F(CameraActor, AStartBeforeTheStretchsEndGoesOnWithIt)
{
    post(cameraStartCode);
    actor.startSpan(kStart);
    CVPixelBufferRef a = frame(kStart);
    actor.endSpan(kStart + 0.1);
    pause();
    const size_t atPause = handler->taken().size();
    post(resumeCode);
    actor.startSpan(kStart);
    CVPixelBufferRef b = frame(kStart + 0.5);
    actor.endSpan(kStart + 0.6);
    pause();
    const std::vector<CVPixelBufferRef> written = images();
    // One stretch of 0.6 s and the margin: 20 periods, b from the one whose
    // middle comes after it was taken.
    EXPECT_EQ(5u, atPause);
    ASSERT_EQ(20u, written.size());
    EXPECT_EQ(a, written[14]);
    EXPECT_EQ(b, written[15]);
    EXPECT_EQ(b, written.back());
    expectContiguous();
}

// A failing movie writer is reported once, never thrown out of the actor.
TEST_F(CameraActor, AFailingWriterIsReportedOnce)
{
    std::vector<std::string> failures;
    actor.setFailureHandler([&](const std::string& m) { failures.push_back(m); });
    handler->failing = true;
    post(cameraStartCode);
    actor.startSpan(kStart);
    frame(kStart);
    frame(kStart + kPeriod);
    frame(kStart + 2 * kPeriod);
    tickAt(kStart + 3 * kPeriod);
    EXPECT_EQ(std::vector<std::string>{"disk full"}, failures);
}

// ---- the input on the test-pattern camera ---------------------------------

class CountingObserver : public ErrorObserver {
public:
    void observerUpdate(MediaInput* input) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        lastState = input->state();
        changed.notify_all();
    }
    bool waitForCount(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A watchdog, not a margin: the error path runs on another thread.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    int lastState = -1;
};

// The temporary folder (where the error file goes) is a folder of the test.
class CameraInputTest : public ::testing::Test {
protected:
    CameraInputTest()
    {
        const char* old = std::getenv("TMPDIR");
        oldTmp = old ? old : "";
        setenv("TMPDIR", dir.path().c_str(), 1);
    }
    ~CameraInputTest() override
    {
        if (oldTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", oldTmp.c_str(), 1);
    }
    bool waitForState(QTCameraInput* input, int state)
    {
        for (int i = 0; i < 1000 && input->state() != state; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling with a 10 s watchdog
        return input->state() == state;
    }
    std::optional<PlatformFoundation::PlistValue> errorFile()
    {
        return PlatformFoundation::readPropertyListFile(dir.file("recorderError.txt"));
    }
    OstrelTest::TempDir dir;
    std::string oldTmp;
};

TEST_F(CameraInputTest, PreparedByItsFirstFrameAndFailedByItsOwnDisconnection)
{
    Held<FrameLog> handler(new FrameLog);
    Held<QTCameraInput> input(new QTCameraInput(tagVyrRect{0, 0, 64, 48}, 30.0f, FourCC("ABGR"), 4, "test-pattern",
                                                QTCameraInput::createCaptureSession()));
    input->setCaptureHandler(handler.get());
    CountingObserver observer;
    input->attachObserver(&observer);
    input->prepareCapture();
    ASSERT_TRUE(waitForState(input.get(), kStatePrepared));
    input->startCapture();

    PlatformCamera::postDeviceDisconnected("/dev/video9", "Another Camera");
    PlatformCamera::postDeviceDisconnected("test-pattern", "Test Pattern Camera");
    ASSERT_TRUE(observer.waitForCount(1));
    EXPECT_EQ(kStateFailed, input->state());
    auto file = errorFile();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(1203, *file->find("errorCode")->asInteger());
    EXPECT_EQ("Recording stopped because the device \"Test Pattern Camera\" was turned off or disconnected.",
              *file->find("localizedError")->asString());
    EXPECT_EQ("Try turning on or reconnecting the device \"Test Pattern Camera\" and try recording again.",
              *file->find("localizedRecovery")->asString());
    // A user stop right after the error stop joins nothing twice.
    input->stopCapture();
    PlatformCamera::postDeviceDisconnected("test-pattern", "Test Pattern Camera");
    input->detachObserver(&observer);
    EXPECT_EQ(1, observer.count);
}

// The thread that takes the camera's frames and the camera's tick timer run
// round-robin at the camera's priority, so that busy programs at normal
// priority make neither late: a late tick finds the frame of the period
// before it still waiting, and the camera's periods and the ticks drift apart.
TEST_F(CameraInputTest, FrameThreadAndTickTimerRunRoundRobinAtTheCameraPriority)
{
    // Where the system refuses the policy, the threads keep the normal one.
    bool allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    }).join();
    if (!allowed)
        GTEST_SKIP() << "this process may not use the round-robin policy";
    Held<FrameLog> handler(new FrameLog);
    Held<QTCameraInput> input(new QTCameraInput(tagVyrRect{0, 0, 64, 48}, 30.0f, FourCC("ABGR"), 4, "test-pattern",
                                                QTCameraInput::createCaptureSession()));
    input->setCaptureHandler(handler.get());
    input->prepareCapture();
    ASSERT_TRUE(waitForState(input.get(), kStatePrepared));
    // Thread names to their policy and priority, among this process's
    // threads at the camera's priority or named as the timer. The timer's
    // thread names itself and takes its priority when it begins to run,
    // which a busy machine may hold back: it is looked for until it has.
    std::map<std::string, std::pair<int, int>> threads;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        threads.clear();
        for (const OstrelTest::ThreadSchedule& thread : OstrelTest::threadSchedules())
            if (thread.name == "camera-timer" || thread.priority == 31)
                threads[thread.name] = {thread.policy, thread.priority};
        if (threads.count("camera-timer") && threads["camera-timer"].second == 31 && threads.size() >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling with a 10 s watchdog
    }
    input->stopCapture();
    ASSERT_TRUE(threads.count("camera-timer"));
    EXPECT_EQ(SCHED_RR, threads["camera-timer"].first);
    EXPECT_EQ(31, threads["camera-timer"].second);
    // The frame thread, besides the timer.
    EXPECT_GE(threads.size(), 2u);
}

TEST_F(CameraInputTest, ACameraThatNeverDeliversFailsAfterThePrepareTimeOut)
{
    const double saved = s_prepareTimeout;
    s_prepareTimeout = 0.2;
    Held<FrameLog> handler(new FrameLog);
    Held<QTCameraInput> input(new QTCameraInput(tagVyrRect{0, 0, 64, 48}, 30.0f, FourCC("ABGR"), 4,
                                                "/dev/video-missing", QTCameraInput::createCaptureSession()));
    input->setCaptureHandler(handler.get());
    CountingObserver observer;
    input->attachObserver(&observer);
    input->prepareCapture();
    EXPECT_NE(std::string::npos, input->deviceProblem().find("cannot open /dev/video-missing"));
    ASSERT_TRUE(observer.waitForCount(1));
    EXPECT_EQ(kStateFailed, input->state());
    // The cause is the input's reason; the prepare that waits for it fails
    // with it and writes the error file.
    EXPECT_EQ(0u, input->failureReason().find(
                      "the camera \"/dev/video-missing\" gave no picture within 0.2 seconds: cannot open "
                      "/dev/video-missing"))
        << input->failureReason();
    EXPECT_FALSE(errorFile().has_value());
    input->detachObserver(&observer);
    s_prepareTimeout = saved;
}

}  // namespace

// ---- the session microphone's actor ----------------------------------------

namespace {

// An audio handler that keeps the byte counts it was given and whether they
// were all zeros.
class SoundLog : public OstrelTest::IdleHandler<VyrCapture::AudioCaptureHandler> {
public:
    struct Event {
        unsigned bytes;
        bool silent;
    };
    void addInput(AudioInput*) override {}
    void audioEvent(AudioInput*, short* samples, unsigned int bytes, SoundDescription** description) override
    {
        EXPECT_NE(nullptr, description);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(samples);
        events.push_back(Event{bytes, std::all_of(b, b + bytes, [](uint8_t v) { return v == 0; })});
    }
    void audioEvent(AudioInput*, short*, unsigned int, long*, long, long, SoundDescription**) override {}
    std::vector<Event> events;
};

class AudioActor : public ::testing::Test {
protected:
    AudioActor() : handler(new SoundLog) { actor.start(); }
    ~AudioActor() override
    {
        Vantrel::Message quit(quitCode);
        actor.receive(&quit);
        actor.join();
    }
    void post(int code)
    {
        Vantrel::Message m(code);
        actor.receive(&m);
        actor.waitIdle();
    }
    // 441 frames of stereo float (8 bytes a frame) of a non-zero sound at
    // the given frame.
    void buffer(int64_t at)
    {
        std::vector<float> samples(441 * 2, 0.25f);
        PlatformCamera::SoundBuffer b;
        b.format = AudioStreamBasicDescription{
            44100, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
        b.data = samples.data();
        b.bytes = uint32_t(samples.size() * 4);
        b.presentationTime = PlatformCamera::CaptureTime{at, 44100};
        b.duration = PlatformCamera::CaptureTime{441, 44100};
        Vantrel::Message m(audioBufferCode, new QTAudioBuffer(b, nullptr, handler.get()));
        actor.receive(&m);
        actor.waitIdle();
    }
    Held<SoundLog> handler;
    QTAudioActor actor;
};

TEST_F(AudioActor, AHalfSecondGapIsFilledWithSilenceAndLogged)
{
    post(audioStartCode);
    buffer(100000);  // the first buffer after the start: no silence, whatever its time
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    buffer(100441 + 22050);
    buffer(100441 + 22050 + 441 + 441);  // a second gap: logged, the status line is said once
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("%audioDropped\n", out);
    ASSERT_EQ(5u, handler->events.size());
    EXPECT_EQ(3528u, handler->events[0].bytes);
    EXPECT_EQ(176400u, handler->events[1].bytes);
    EXPECT_TRUE(handler->events[1].silent);
    EXPECT_FALSE(handler->events[2].silent);
    EXPECT_NE(std::string::npos, err.find("dropped frame, inserting silence with duration 0.500000 s"));
    // An earlier time is written as it is and moves the expected time back.
    buffer(0);
    buffer(441);
    EXPECT_EQ(7u, handler->events.size());
}

TEST_F(AudioActor, BuffersWhilePausedAreDroppedAndResumeInsertsNoSilence)
{
    buffer(0);  // before the start: dropped
    post(audioStartCode);
    buffer(0);
    post(pauseCode);
    buffer(441);
    post(resumeCode);
    buffer(441 * 100);  // after the resume: no silence
    ASSERT_EQ(2u, handler->events.size());
    EXPECT_FALSE(handler->events[1].silent);
}

// The session hands sound on in blocks, before or after the moment it was
// captured: once the recorder marks a stretch, the sound is cut by when it
// was captured. A block that came before the start gives the stretch's
// beginning; one that comes after the end and reaches across the pause gives
// the sound up to the end, and the resumed stretch its part after the
// resume; what was captured while paused is left out.
TEST_F(AudioActor, MarkedStretchesCutTheSoundByWhenItWasCaptured)
{
    // Every time lies in the past (the actor never writes sound captured
    // after now) and less than kHeldSeconds back.
    const double base = PlatformCamera::hostTimeNow() - 2.0;
    std::vector<float> samples(44100 * 2, 0.25f);
    auto block = [&](double hostTime, int64_t at, uint32_t frames) {
        PlatformCamera::SoundBuffer b;
        b.format = AudioStreamBasicDescription{
            44100, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
        b.data = samples.data();
        b.bytes = frames * 8;
        b.hostTime = hostTime;
        b.presentationTime = PlatformCamera::CaptureTime{at, 44100};
        b.duration = PlatformCamera::CaptureTime{frames, 44100};
        Vantrel::Message m(audioBufferCode, new QTAudioBuffer(b, nullptr, handler.get()));
        actor.receive(&m);
        actor.waitIdle();
    };
    auto written = [&] {
        uint64_t bytes = 0;
        for (const SoundLog::Event& e : handler->events) {
            EXPECT_FALSE(e.silent);
            bytes += e.bytes;
        }
        return bytes;
    };
    block(base, 0, 22050);  // [0, 0.5 s), before the start
    post(audioStartCode);
    actor.startSpan(base + 0.25);
    post(flushCode);
    EXPECT_EQ(11025u * 8, written());  // [0.25, 0.5)
    actor.endSpan(base + 0.75);
    block(base + 0.5, 22050, 44100);   // [0.5, 1.5), late
    EXPECT_EQ(22050u * 8, written());  // up to the end at 0.75
    post(pauseCode);
    post(resumeCode);
    actor.startSpan(base + 1.0);
    post(flushCode);
    EXPECT_EQ(44100u * 8, written());  // and [1.0, 1.5) after the resume
}

// A sound server that renders ahead of the clock (a virtual source, one not
// asked for a short latency) hands seconds of sound on at once as the stream
// starts, before the input's prepare has returned. That sound is the
// microphone's: it prepares the input, and a recording that starts right
// after holds it from its start, whole up to its end; lost, the sound counted
// after it would begin later than the stretch, which could never reach the
// recorded time.
TEST(SessionMicrophone, TheSoundDeliveredAsTheStreamStartsBelongsToTheRecording)
{
    PlatformAudio::MemoryAudio audio;
    audio.addDevice("ALSA", "mic", 2, 0, 44100.0);
    // Far more than the test takes from the prepare to the marked end.
    audio.silenceAtStart = 4 * 44100;
    Held<SoundLog> handler(new SoundLog);
    Held<QTAudioInput> input(new QTAudioInput(2, 44100, 32, "ALSA:mic", QTAudioInput::createCaptureSession()));
    input->setCaptureHandler(handler.get());
    input->prepareCapture();
    EXPECT_EQ(kStatePrepared, input->state());
    input->startCapture();
    const double beforeStart = PlatformCamera::hostTimeNow();
    input->markStart(0.0);
    const double afterStart = PlatformCamera::hostTimeNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double beforeEnd = PlatformCamera::hostTimeNow();
    input->markEnd();
    const double afterEnd = PlatformCamera::hostTimeNow();
    input->pauseCapture();
    input->stopCapture();

    // The stretch from the marked start to the marked end (and the end's
    // margin), in frames of 8 bytes; one frame more either way is a cut
    // inside a frame.
    uint64_t bytes = 0;
    for (const SoundLog::Event& e : handler->events)
        bytes += e.bytes;
    const double frames = double(bytes / 8);
    EXPECT_GE(frames, (beforeEnd + QTAudioInput::kEndMargin - afterStart) * 44100.0 - 1.0);
    EXPECT_LE(frames, (afterEnd + QTAudioInput::kEndMargin - beforeStart) * 44100.0 + 1.0);
}

// A clock jump asks for at most the bounded silence, in chunks.
TEST_F(AudioActor, SilenceIsBoundedAndWrittenInChunks)
{
    post(audioStartCode);
    buffer(0);
    ::testing::internal::CaptureStderr();
    buffer(int64_t(44100) * 3600 * 24);
    ::testing::internal::GetCapturedStderr();
    uint64_t silence = 0;
    for (size_t i = 1; i + 1 < handler->events.size(); ++i) {
        EXPECT_LE(handler->events[i].bytes, 44100u * 8);
        silence += handler->events[i].bytes;
    }
    EXPECT_EQ(uint64_t(QTAudioActor::kMaxSilenceSeconds * 44100 * 8), silence);
}

// ---- the lifecycle the camera and the microphone share --------------------

// An actor that answers a pause, and fails on demand as a writer would.
class PausingActor : public Vantrel::SimpleActor {
public:
    PausingActor() { setName("pausing"); }
    ~PausingActor() override { stopThread(); }
    void handleMessage(Vantrel::Message* message) override
    {
        if (message->code == pauseCode)
            emit(pausedCode);
        else if (message->code == resumeCode)
            ++resumes;
        else if (message->code == audioBufferCode && onFailure)
            onFailure("disk full");
    }
    std::atomic<int> resumes{0};
    std::function<void(const std::string&)> onFailure;
};

struct Lifecycle {
    Lifecycle()
        : lifecycle(
              "TestInput", nullptr, actor, receiver,
              [this] {
                  ++actorStops;
                  Vantrel::Message quit(quitCode);
                  actor.receive(&quit);
                  actor.join();
              },
              [this] {
                  std::lock_guard<std::mutex> lock(mutex);
                  ++notified;
                  notifiedState = lifecycle.state().get();
                  reasonAtNotice = reason;
                  changed.notify_all();
              },
              [this](const std::string& given) {
                  std::lock_guard<std::mutex> lock(mutex);
                  reason = given;
              })
    {
        actor.addListener(pausedCode, &receiver, pausedCode);
        actor.start();
        lifecycle.actorsStarted();
        lifecycle.state().reset(kStateCapturing);
    }
    bool post()
    {
        return lifecycle.postUnlessStopped([this] {
            Vantrel::Message m(audioBufferCode);
            actor.receive(&m);
        });
    }
    bool waitForNotice()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A watchdog, not a margin: the error path runs on another thread.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return notified > 0; });
    }
    PausingActor actor;
    Vantrel::Receiver receiver;
    std::atomic<int> actorStops{0};
    std::mutex mutex;
    std::condition_variable changed;
    int notified = 0;
    int notifiedState = -1;
    std::string reason;
    std::string reasonAtNotice;
    SessionInputLifecycle lifecycle;
};

// Pause waits for the actor's answer, resume resumes it; the stop runs once
// however often it is asked (stop, error path, destructor), refuses posts
// after it, and an error after the stop neither fails the input nor tells its
// observers.
TEST(SessionInputLifecycle, PausesResumesAndStopsOnce)
{
    Lifecycle l;
    l.lifecycle.pause();
    EXPECT_EQ(kStatePaused, l.lifecycle.state().get());
    l.lifecycle.unpause();
    l.actor.waitIdle();
    EXPECT_EQ(1, l.actor.resumes.load());
    EXPECT_EQ(kStateCapturing, l.lifecycle.state().get());
    EXPECT_TRUE(l.post());
    l.lifecycle.stop();
    EXPECT_EQ(kStateStopped, l.lifecycle.state().get());
    EXPECT_FALSE(l.post());
    l.lifecycle.errorOccured();
    l.lifecycle.stop();
    l.lifecycle.finish();
    EXPECT_EQ(kStateStopped, l.lifecycle.state().get());
    EXPECT_EQ(1, l.actorStops.load());
    EXPECT_EQ(0, l.notified);
}

// A failure on the actor's thread fails the input once: the error path runs
// on a thread of its own (it joins the actor), stops the input and tells the
// observers once, with the input already failed and the writer's own words
// given as its reason (a full disk, say); a second failure and the user's
// stop after it change nothing.
TEST(SessionInputLifecycle, AnActorFailureFailsTheInputOnce)
{
    Lifecycle l;
    l.actor.onFailure = [&](const std::string& message) {
        l.lifecycle.actorFailed("the sound cannot be written", message);
    };
    EXPECT_TRUE(l.post());
    ASSERT_TRUE(l.waitForNotice());
    l.lifecycle.finish();
    l.lifecycle.errorOccured();
    l.lifecycle.stop();
    EXPECT_EQ(1, l.notified);
    EXPECT_EQ(kStateFailed, l.notifiedState);
    EXPECT_EQ("the sound cannot be written: disk full", l.reasonAtNotice);
    EXPECT_EQ(1, l.actorStops.load());
    EXPECT_FALSE(l.post());
}

}  // namespace
