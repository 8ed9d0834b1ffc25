// The system-audio WAV writer: its file, the pause protocol, the header
// updates, the limit line and write failures. Files are read back with
// libaudiofile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <vector>

#include "VyrCapture/Source/WavCaptureHandler.h"
#include "foundation/VyrException.h"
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

TEST_F(WavCaptureHandlerTest, TheHeaderIsUpdatedAfterEveryTwoSecondsOfSound)
{
    start();
    struct Step {
        double send;
        long framesInHeader;  // what a reader finds after the event
    } steps[] = {
        {0.5, 0},       {1.5, 0},       // 2.0 s: not past the first update
        {0.5, 110250},  {1.0, 110250},  // 2.5 s: updated
        {0.25, 110250},                 // 3.75 s
        {0.5, 187425},                  // 4.25 s: updated
        {1.0, 187425},  {1.0, 275625},  // 5.25 s, then 6.25 s: updated
    };
    long sent = 0;
    for (const Step& s : steps) {
        send(frames(s.send, sent));
        sent += std::lround(s.send * 44100);
        EXPECT_EQ(readWav(path).frames, s.framesInHeader) << "after " << sent << " frames";
    }
    handler->stopCapture();
    EXPECT_EQ(readWav(path).frames, sent);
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

TEST_F(WavCaptureHandlerTest, AFileThatCannotBeMadeFailsTheStart)
{
    WavCaptureHandler* handler = new WavCaptureHandler(dir.file("missing/folder/audiotrack0.wav"));
    handler->retain();
    handler->addInput(input);
    EXPECT_THROW(handler->startCapture(), VyrException);
    handler->stopCapture();
    handler->release();
}
