// One hour of 44.1 kHz stereo float sound through the capture path: callbacks
// of 2048 frames into the ring, the write thread, and the WAV writer, against
// a baseline measured in the same run: the same bytes written with one write
// call per callback. Both write to /dev/null, so that the disk's own speed is
// left out. Counters: "x_write" (time / baseline time), "x_realtime" (sound
// seconds per second of work) and "lost_bytes" (must be 0: the producer waits
// for room, as a callback that comes every 46 ms would).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/AudioWriteThread.h"
#include "VyrCapture/Source/DataBuffer.h"
#include "VyrCapture/Source/WavCaptureHandler.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "tests/support/IdleInput.h"

using namespace VyrCapture;

namespace {

using SteadyClock = std::chrono::steady_clock;

const double kSeconds = 3600.0;
const unsigned kFramesPerCallback = 2048;
const unsigned kCallbackBytes = kFramesPerCallback * 8;
const unsigned kRingBytes = 4096000;
const unsigned kChunkBytes = 2048000;
const long kCallbacks = std::lround(kSeconds * 44100.0 / kFramesPerCallback);

std::vector<float> callbackSamples()
{
    std::vector<float> v(kFramesPerCallback * 2);
    for (unsigned i = 0; i < kFramesPerCallback; ++i)
        v[2 * i] = v[2 * i + 1] = static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / 44100.0));
    return v;
}

class BenchInput : public OstrelTest::IdleInput<AudioInput> {
public:
    BenchInput() : IdleInput("BenchInput", 1, 2, 44100, 32, kAudioFormatLinearPCM) {}
};

double baselineSeconds()
{
    const std::vector<float> samples = callbackSamples();
    const int fd = open("/dev/null", O_WRONLY);
    const auto start = SteadyClock::now();
    for (long i = 0; i < kCallbacks; ++i) {
        if (write(fd, samples.data(), kCallbackBytes) != static_cast<ssize_t>(kCallbackBytes))
            break;
    }
    const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
    close(fd);
    return elapsed.count();
}

void BM_HourOfSoundThroughRingThreadAndWav(benchmark::State& state)
{
    const double baseline = baselineSeconds();
    const std::vector<float> samples = callbackSamples();
    double seconds = 0.0;
    uint64_t lost = 0;
    for (auto _ : state) {
        DataBuffer ring(kRingBytes);
        PthreadMutex mutex;
        PthreadCondition condition;
        BenchInput* input = new BenchInput();
        input->retain();
        WavCaptureHandler* wav = new WavCaptureHandler("/dev/null");
        wav->retain();
        wav->addInput(input);
        wav->startCapture();
        AudioWriteThread* thread = new AudioWriteThread(&ring, &mutex, &condition, kChunkBytes, nullptr, wav, input);

        const auto start = SteadyClock::now();
        thread->startWriting();
        for (long i = 0; i < kCallbacks; ++i) {
            while (ring.bytesAvailable() + kCallbackBytes > kRingBytes)
                std::this_thread::yield();
            ring.writeData(samples.data(), kCallbackBytes);
            condition.notifyOne();
        }
        thread->stop();
        thread->join();
        wav->stopCapture();
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        seconds += elapsed.count();
        lost += ring.bytesLost();

        delete thread;
        wav->release();
        input->release();
    }
    const double perRun = seconds / static_cast<double>(state.iterations());
    state.counters["x_write"] = perRun / baseline;
    state.counters["x_realtime"] = kSeconds / perRun;
    state.counters["lost_bytes"] = static_cast<double>(lost);
}

}  // namespace

BENCHMARK(BM_HourOfSoundThroughRingThreadAndWav)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
