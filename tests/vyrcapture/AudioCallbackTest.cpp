// The audio callbacks allocate nothing, and tuning values cannot make a
// callback overrun the ring. A program of its own: it counts every allocation
// and reads its own tuning file.
#include <gtest/gtest.h>

#include <vector>

#include "VyrCapture/Source/PortAudioInput.h"
#include "VyrCapture/Source/SystemAudioInput.h"
#include "platform/audio/MemoryAudio.h"
#include "tests/support/AllocationCounter.h"
#include "tests/vyrcapture/AudioFakes.h"

using namespace VyrCapture;

namespace {

// Drives the input by hand from prepare to stop and returns the allocations counted on this
// thread. The input must be a new object: the reference taken here is given back at the end, so
// the caller must not use it afterwards.
template <class Input> long callbackAllocations(PlatformAudio::MemoryAudio& audio, Input* input, bool passThrough)
{
    audiotest::KeepingAudioHandler* handler = new audiotest::KeepingAudioHandler();
    handler->retain();
    input->retain();
    input->setCaptureHandler(handler);
    input->prepareCapture();
    input->startCapture();
    std::vector<float> in(2 * 512, 0.25f), out(2 * 512);
    PaStream* capture = audio.lastInputStream();
    PaStream* play = passThrough ? audio.lastOutputStream() : nullptr;
    EXPECT_EQ(passThrough, play != nullptr);
    // Capture is pumped before play, so that the pass-through has fresh sound to hand out in the
    // same cycle.
    auto cycle = [&](PaStreamCallbackFlags flags) {
        audio.pump(512, in.data(), nullptr, flags, capture);
        if (play != nullptr)
            audio.pump(512, nullptr, out.data(), flags, play);
    };
    cycle(0);  // warm up
    OstrelTest::failAllocationOnThisThread(0);
    // Odd rounds carry the overflow flag, so 50 of the 100 cycles run the callbacks with it and 50
    // without.
    for (int i = 0; i < 100; ++i)
        cycle(i % 2 ? paInputOverflow : 0);
    // Read before the stop, so that teardown is not counted. The handler's growing vectors do not
    // count either, since the write thread fills them.
    const long allocations = OstrelTest::allocationsOnThisThread();
    input->stopCapture();
    input->release();
    handler->release();
    return allocations;
}

}  // namespace

TEST(AudioCallback, AllocatesNothing)
{
    PlatformAudio::MemoryAudio audio;
    audio.addDevice("ALSA", "speakers", 0, 2, 44100.0);
    audio.addDevice("ALSA", "mic", 2, 0, 44100.0);
    audio.addDevice("ALSA", "Soundflower_2ch", 2, 2, 44100.0);
    audio.systemDefaultOutput = 1;
    EXPECT_EQ(callbackAllocations(audio, new PortAudioInput("ALSA:mic"), false), 0);
    // The system-audio prepare waits for the loop-back's first sound, and no other thread pumps
    // any here, so the platform has to supply it.
    audio.silenceAtStart = 4;
    EXPECT_EQ(callbackAllocations(audio, new SystemAudioInput(), true), 0);
}

TEST(AudioCallback, TheRingHoldsTwoCallbacksWhateverTheTuningFileSays)
{
    PlatformAudio::MemoryAudio audio;
    audio.addDevice("ALSA", "mic", 2, 0, 44100.0);
    PortAudioInput* input = new PortAudioInput("ALSA:mic");
    input->retain();
    EXPECT_EQ(input->framesPerCallback(), 4096u);
    // 2 callbacks * 4096 frames * 8 bytes (two float channels) = 65536; 1000 bytes would not hold
    // even one callback of 32768.
    EXPECT_EQ(input->ringSize(), 2u * 4096 * 8);   // 1000 was asked for
    EXPECT_EQ(input->chunkSize(), 2u * 4096 * 8);  // the default, cut to the ring
    input->release();
}
