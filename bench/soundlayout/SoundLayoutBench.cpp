// The sound of two outputs' monitors laid out on the recording's clock and
// spliced, as the sound server's thread does it while recording system
// audio: 10 s of 44.1 kHz stereo in blocks of 12 ms with jittered dates, then
// a stall of 30 s (silence laid out at once when the sound goes on), then
// 10 s more. One output is laid out a stall ahead of the other, as happens
// when the server goes on. Against a baseline measured in the same run: the
// same frames copied once into a buffer of their own. Counters: "x_copy"
// (time / baseline time) and "x_realtime" (seconds of sound per second of
// work; the thread must stay far above 1 on a busy machine).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/audio/SoundSplice.h"
#include "platform/audio/SoundTimeline.h"

using namespace PlatformAudio;

namespace {

using SteadyClock = std::chrono::steady_clock;

const double kRate = 44100.0;
const unsigned long kBlock = 529;
const double kSoundSeconds = 20.0;
const double kStallSeconds = 30.0;

std::vector<float> blockSamples()
{
    std::vector<float> v(kBlock * 2);
    for (unsigned long i = 0; i < kBlock; ++i)
        v[2 * i] = v[2 * i + 1] = static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / kRate));
    return v;
}

const long kBlocks = std::lround(kSoundSeconds * kRate / kBlock);

double baselineSeconds(const std::vector<float>& samples)
{
    std::vector<float> out;
    const auto start = SteadyClock::now();
    for (int output = 0; output < 2; ++output)
        for (long i = 0; i < kBlocks; ++i)
            out.insert(out.end(), samples.begin(), samples.end());
    out.resize(out.size() + static_cast<size_t>(2 * kStallSeconds * kRate * 2), 0.0f);
    benchmark::DoNotOptimize(out.data());
    const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
    return elapsed.count();
}

void BM_TwoOutputsWithAStallLaidOutAndSpliced(benchmark::State& state)
{
    const std::vector<float> samples = blockSamples();
    const double baseline = baselineSeconds(samples);
    double seconds = 0.0;
    unsigned long handedOn = 0;
    for (auto _ : state) {
        SoundSplice splice(2, [&](const float* frames, unsigned long count, int64_t) {
            benchmark::DoNotOptimize(frames);
            handedOn += count;
        });
        splice.defaultChanged("speakers", 0);
        std::vector<SoundTimeline> timelines;
        timelines.reserve(2);
        for (const char* name : {"speakers", "headphones"}) {
            const std::string output = name;
            timelines.emplace_back(
                2, kRate, [&splice, output](const float* frames, unsigned long count, int64_t at, bool madeUp) {
                    splice.laidOut(output, at, frames, count, madeUp);
                });
        }
        const auto start = SteadyClock::now();
        // The headphones' sound comes first, all of it; then the speakers'.
        for (size_t t = timelines.size(); t-- > 0;) {
            double date = 0.001;
            for (long i = 0; i < kBlocks; ++i) {
                timelines[t].add(samples.data(), kBlock, date + ((i * 7919) % 11 - 5) * 0.0005);
                date += static_cast<double>(kBlock) / kRate;
                if (i == kBlocks / 2)
                    date += kStallSeconds;
            }
        }
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        seconds += elapsed.count();
    }
    const double perRun = seconds / static_cast<double>(state.iterations());
    state.counters["x_copy"] = perRun / baseline;
    state.counters["x_realtime"] = (kSoundSeconds + kStallSeconds) / perRun;
    state.counters["handed_on_seconds"] =
        static_cast<double>(handedOn) / kRate / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_TwoOutputsWithAStallLaidOutAndSpliced)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
