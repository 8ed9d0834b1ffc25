// The system-audio WAV writer: its file, the pause protocol, the header
// updates, the limit line and write failures. Files are read back with
// libaudiofile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "VyrCapture/Source/WavCaptureHandler.h"
#include "foundation/VyrException.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tests/vyrcapture/AudioFakes.h"

using namespace VyrCapture;

namespace {

const unsigned kSecond = 44100 * 8;  // bytes of one second

using audiotest::readWav;

// `seconds` of stereo float frames counting up from `first`.
std::vector<float> frames(double seconds, long first = 0)
{
    const long n = std::lround(seconds * 44100.0);
    std::vector<float> v(static_cast<size_t>(n) * 2);
    for (long i = 0; i < n; ++i) {
        v[2 * i] = static_cast<float>(first + i);
        v[2 * i + 1] = -static_cast<float>(first + i);
    }
    return v;
}

class WavCaptureHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        handler = new WavCaptureHandler(path);
        handler->retain();
        input = new audiotest::CountingAudioInput();
        input->retain();
    }
    void TearDown() override
    {
        handler->release();
        input->release();
    }
    void send(const std::vector<float>& v, unsigned bytes = 0)
    {
        handler->audioEvent(input, reinterpret_cast<short*>(const_cast<float*>(v.data())),
                            bytes != 0 ? bytes : static_cast<unsigned>(v.size() * sizeof(float)), nullptr);
    }
    void start()
    {
        handler->addInput(input);
        handler->startCapture();
    }

    OstrelTest::TempDir dir{"wav-test"};
    std::string path = dir.file("audiotrack0.wav");
    WavCaptureHandler* handler = nullptr;
    audiotest::CountingAudioInput* input = nullptr;
};

}  // namespace

TEST_F(WavCaptureHandlerTest, NoInputMeansNoFile)
{
    handler->startCapture();
    send(frames(0.1));
    handler->stopCapture();
    struct stat info;
    EXPECT_NE(stat(path.c_str(), &info), 0);
}

TEST_F(WavCaptureHandlerTest, WritesFloatStereoAt44100)
{
    start();
    send(frames(0.5));
    send(frames(0.25, 22050));
    EXPECT_DOUBLE_EQ(handler->maxSecondsRecorded(), 0.75);
    handler->stopCapture();
    audiotest::WavContent w = readWav(path);
    ASSERT_TRUE(w.readable);
    EXPECT_EQ(w.frames, 33075);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 44100.0);
    EXPECT_EQ(w.sampleFormat, AF_SAMPFMT_FLOAT);
    EXPECT_EQ(w.sampleWidth, 32);
    EXPECT_EQ(w.samples[2 * 33074], 33074.0f);
    EXPECT_EQ(w.samples[2 * 33074 + 1], -33074.0f);
}

TEST_F(WavCaptureHandlerTest, ThePauseWritesUpToItsTimeInWholeFramesAndDropsTheRest)
{
    start();
    send(frames(1.0));
    EXPECT_DOUBLE_EQ(handler->pausingCapture(5.0), 1.0);
    send(frames(0.5, 44100));
    send(frames(0.5, 66150));
    std::vector<float> seven = frames(0.01);
    send(seven, 7);                                        // counts 0 frames and 0 seconds
    EXPECT_DOUBLE_EQ(handler->maxSecondsRecorded(), 1.0);  // queued, not written
    EXPECT_DOUBLE_EQ(handler->pauseBufferLength(), 1.0);
    const double t = 1.0 + 0.7 + 0.3 / 44100.0;  // 0.3 of a frame past 1.7 s
    handler->pauseCapture(t);
    EXPECT_DOUBLE_EQ(handler->pauseBufferLength(), 0.0);
    const long expected = 44100 + 30870;  // whole frames at or before t
    EXPECT_DOUBLE_EQ(handler->maxSecondsRecorded(), expected / 44100.0);
    handler->unpauseCapture();
    handler->stretchEnded(nullptr, 0);
    send(frames(0.1, 900000));  // written after the pause
    handler->stopCapture();
    audiotest::WavContent w = readWav(path);
    ASSERT_EQ(w.frames, expected + 4410);
    EXPECT_EQ(w.samples[2 * (expected - 1)], static_cast<float>(expected - 1));
    EXPECT_EQ(w.samples[2 * expected], 900000.0f);
}

TEST_F(WavCaptureHandlerTest, APauseThatTimedOutStopsTheQueueingAndLosesNothing)
{
    start();
    send(frames(0.5));
    handler->pausingCapture(0.5);
    send(frames(0.5, 22050));
    // The recorder undoes a pause that did not complete.
    handler->unpauseCapture();
    EXPECT_DOUBLE_EQ(handler->maxSecondsRecorded(), 1.0);
    send(frames(0.5, 44100));
    EXPECT_DOUBLE_EQ(handler->pauseBufferLength(), 0.0);
    EXPECT_DOUBLE_EQ(handler->maxSecondsRecorded(), 1.5);
    // A stop while sound is queued writes it as well.
    handler->pausingCapture(1.5);
    send(frames(0.25, 66150));
    handler->stopCapture();
    audiotest::WavContent w = readWav(path);
    ASSERT_EQ(w.frames, 77175);
    for (long i = 0; i < w.frames; i += 1000)
        ASSERT_EQ(w.samples[2 * i], static_cast<float>(i));
}

// A recording killed at any moment leaves a header that says within a second
// what the file holds: it is brought up to date once half a second of sound
// was written since the last update, however the sound comes in pieces.
TEST_F(WavCaptureHandlerTest, TheHeaderIsUpdatedAfterEveryHalfSecondOfSound)
{
    start();
    struct Step {
        double send;
        long framesInHeader;  // what a reader finds after the event
    } steps[] = {
        {0.25, 0},      {0.2, 0},       // 0.45 s: not yet half a second
        {0.1, 24255},   {0.3, 24255},   // 0.55 s: updated; 0.85 s
        {0.25, 48510},                  // 1.1 s: updated
        {1.5, 114660},                  // 2.6 s: updated at once
        {0.45, 114660}, {0.1, 138915},  // 3.05 s, then 3.15 s: updated
    };
    long sent = 0;
    for (const Step& s : steps) {
        send(frames(s.send, sent));
        sent += std::lround(s.send * 44100);
        const long header = readWav(path).frames;
        EXPECT_EQ(header, s.framesInHeader) << "after " << sent << " frames";
        EXPECT_LT(sent - header, 44100) << "after " << sent << " frames";
    }
    handler->stopCapture();
    EXPECT_EQ(readWav(path).frames, sent);
}

// The input hands on the last of a stretch after the pause cut the file at
// its time (it came late, up to the input's own end of the stretch): that
// lies past the pause time and is left out, up to where the input tells
// that the stretch ended; the next stretch follows the pause time itself.
// When the input told so while the pause was negotiated, nothing after the
// pause is left out.
TEST_F(WavCaptureHandlerTest, WhatComesOfAStretchAfterItsPauseIsLeftOutUpToTheStretchsEnd)
{
    start();
    send(frames(1.0));
    handler->pausingCapture(1.0);
    send(frames(0.2, 44100));  // queued; 0.1 s of it lies past the pause
    handler->pauseCapture(1.1);
    send(frames(0.05, 52920));  // late, of the stretch that ended
    handler->unpauseCapture();
    send(frames(0.05, 55125));
    handler->stretchEnded(nullptr, 0);
    input->stretch = 1;
    send(frames(0.5, 700000));  // the next stretch
    handler->pausingCapture(1.6);
    handler->stretchEnded(nullptr, 1);  // told while pausing
    handler->pauseCapture(1.6);
    send(frames(0.5, 800000));  // the third stretch
    handler->stopCapture();
    audiotest::WavContent w = readWav(path);
    ASSERT_EQ(w.frames, 48510 + 22050 + 22050);
    EXPECT_EQ(w.samples[2 * 48509], 48509.0f);
    EXPECT_EQ(w.samples[2 * 48510], 700000.0f);
    EXPECT_EQ(w.samples[2 * (48510 + 22050)], 800000.0f);
}

// The input tells the end of a stretch late, when the next stretch is being
// paused already (its sound came late on a busy machine): that end is not the
// paused stretch's. What the input hands on of the paused stretch after the
// pause is left out up to that stretch's own end, and the stretch after it
// is written whole.
TEST_F(WavCaptureHandlerTest, AnEarlierStretchsEndToldLateEndsNothingOfTheStretchBeingPaused)
{
    start();
    send(frames(1.0));
    handler->pausingCapture(1.0);
    handler->pauseCapture(1.0);
    send(frames(0.1, 44100));  // late, of the first stretch
    handler->unpauseCapture();
    input->stretch = 1;
    send(frames(0.05, 48510));  // late still, of the first stretch
    handler->pausingCapture(1.5);
    handler->stretchEnded(nullptr, 0);  // the first stretch's end, told now
    send(frames(0.6, 600000));          // the second stretch: 0.1 s past the pause
    handler->pauseCapture(1.5);
    send(frames(0.1, 626460));  // late, of the second stretch
    handler->unpauseCapture();
    input->stretch = 2;
    handler->stretchEnded(nullptr, 1);
    send(frames(0.2, 900000));  // the third stretch
    handler->stopCapture();
    audiotest::WavContent w = readWav(path);
    ASSERT_EQ(w.frames, 44100 + 22050 + 8820);
    EXPECT_EQ(w.samples[2 * 44099], 44099.0f);
    EXPECT_EQ(w.samples[2 * 44100], 600000.0f);
    EXPECT_EQ(w.samples[2 * (44100 + 22049)], 600000.0f + 22049.0f);
    EXPECT_EQ(w.samples[2 * (44100 + 22050)], 900000.0f);
}

// Sound written past a pause's time before the pause was asked for (it came
// ahead of the recorded time) is left out at the beginning of the next
// stretch, also when it is queued for the next pause: at every pause the file
// is as long as the recorded time, however many pauses there are.
TEST_F(WavCaptureHandlerTest, SoundWrittenPastAPauseIsMadeUpByTheNextStretch)
{
    start();
    long sent = 0;
    auto sendSeconds = [&](double seconds) {
        send(frames(seconds, sent));
        sent += std::lround(seconds * 44100);
    };
    double recorded = 0.0;
    for (int pause = 0; pause < 40; ++pause) {
        // Each stretch's sound runs 0.1 s ahead of its 0.5 s before the
        // pause is asked for; the sound up to the pause time then comes
        // queued (or not at all, when what was written reaches it).
        sendSeconds(0.6);
        recorded += 0.5;
        input->stretch = static_cast<uint64_t>(pause);
        handler->pausingCapture(recorded);
        if (pause % 2 == 0)
            sendSeconds(0.05);
        handler->pauseCapture(recorded);
        handler->stretchEnded(nullptr, static_cast<uint64_t>(pause));
        EXPECT_NEAR(handler->maxSecondsRecorded(), recorded + 0.1, 1.0 / 44100) << "pause " << pause;
        handler->unpauseCapture();
    }
    handler->stopCapture();
    // The last stretch's 0.1 s ahead is all that the file holds beyond the
    // recorded time.
    EXPECT_EQ(readWav(path).frames, std::lround((recorded + 0.1) * 44100));
}

// A pause that goes ahead without the sound up to its time (the recorder gave
// up waiting for a sound server that stalled) makes the stretch up with
// silence: the file keeps with the recorded time, and the next stretch's
// sound begins at the pause time rather than filling what was missing.
TEST_F(WavCaptureHandlerTest, APauseTheSoundDidNotReachIsMadeUpWithSilence)
{
    start();
    send(frames(0.1, 1));
    handler->pausingCapture(0.3);
    handler->pauseCapture(0.3);
    EXPECT_DOUBLE_EQ(handler->maxSecondsRecorded(), 0.3);
    handler->unpauseCapture();
    handler->stretchEnded(nullptr, 0);
    send(frames(0.1, 900000));
    handler->stopCapture();
    audiotest::WavContent w = readWav(path);
    ASSERT_EQ(w.frames, 4 * 4410);
    EXPECT_EQ(w.samples[2 * (4410 - 1)], 4410.0f);
    for (long i = 4410; i < 3 * 4410; ++i)
        ASSERT_EQ(w.samples[2 * i], 0.0f) << "frame " << i;
    EXPECT_EQ(w.samples[2 * 3 * 4410], 900000.0f);
}

TEST_F(WavCaptureHandlerTest, TheLimitLineIsWrittenOnce)
{
    WavCaptureHandler* limited = new WavCaptureHandler(path, 1.0);
    limited->retain();
    limited->addInput(input);
    limited->startCapture();
    std::vector<float> half = frames(0.5);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i)
        limited->audioEvent(input, reinterpret_cast<short*>(half.data()), kSecond / 2, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "%wavLimit\n");
    limited->stopCapture();
    EXPECT_EQ(readWav(path).frames, 88200);  // writing goes on after the limit
    limited->release();
}

TEST_F(WavCaptureHandlerTest, AFailedWriteFailsTheHandlerAndKeepsWhatWasWritten)
{
    start();
    send(frames(2.5));  // the header is brought up to date
    // The file may grow no further: writes fail as on a full disk.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    struct stat info;
    stat(path.c_str(), &info);
    rlimit limit = old;
    limit.rlim_cur = static_cast<rlim_t>(info.st_size);
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
        send(frames(1.0, 110250));
        ADD_FAILURE() << "the write did not fail";
    } catch (const VyrException& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be written"), std::string::npos) << e.what();
    }
    send(frames(1.0));  // dropped, no second failure
    handler->pausingCapture(3.5);
    send(frames(1.0));
    handler->pauseCapture(4.5);  // nothing to write after a failure
    EXPECT_EQ(input->failures.load(), 0);
    try {
        handler->stopCapture();
    } catch (const VyrException&) {
    }
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
    audiotest::WavContent w = readWav(path);
    ASSERT_TRUE(w.readable);
    EXPECT_GE(w.frames, 110250);
    EXPECT_EQ(w.samples[2 * 110249], 110249.0f);
}

// A disk that fills up under the file: the failure names the full disk in
// the handler's own words (the sound library leaves errno unset and would
// print a line of its own on standard error), and nothing else is said.
TEST_F(WavCaptureHandlerTest, AFullDiskIsNamedAsSuchAndTheSoundLibrarySaysNothing)
{
    OstrelTest::SmallDisk disk(1024 * 1024, "wav-full-disk");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    WavCaptureHandler* full = new WavCaptureHandler(disk.file("audiotrack0.wav"));
    full->retain();
    full->addInput(input);
    full->startCapture();
    testing::internal::CaptureStderr();
    std::string failure;
    // 1 MiB holds about three seconds.
    for (int i = 0; i < 10 && failure.empty(); ++i) {
        try {
            full->audioEvent(input, reinterpret_cast<short*>(frames(0.5).data()), kSecond / 2, nullptr);
        } catch (const VyrException& e) {
            failure = e.what();
        }
    }
    try {
        full->stopCapture();
    } catch (const VyrException&) {
    }
    const std::string said = testing::internal::GetCapturedStderr();
    full->release();
    EXPECT_NE(failure.find(std::strerror(ENOSPC)), std::string::npos) << failure;
    EXPECT_EQ(said, "");
}

TEST_F(WavCaptureHandlerTest, AFileThatCannotBeMadeFailsTheStart)
{
    WavCaptureHandler* handler = new WavCaptureHandler(dir.file("missing/folder/audiotrack0.wav"));
    handler->retain();
    handler->addInput(input);
    EXPECT_THROW(handler->startCapture(), VyrException);
    handler->stopCapture();
    handler->release();
}
