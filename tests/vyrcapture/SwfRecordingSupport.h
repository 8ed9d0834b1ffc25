// What the SWF recording tests share: the capture options of an SWF
// recording and an engine recorder whose waits sleep.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "foundation/Clock.h"
#include "tests/support/Command.h"
#include "tests/support/SleepingEventLoop.h"

namespace SwfTest {

// Output format 1 through the polling screen input at 10 frames per second,
// full frames of the region.
inline RecorderBuilder::CaptureOptions swfCaptureOptions(int x, int y, unsigned width, unsigned height,
                                                         const std::string& movie, const std::string& folder)
{
    RecorderBuilder::CaptureOptions options;
    options.screenCaptureMethod = 1;
    options.outputFormat = 1;
    options.screenThreadModel = 0;
    options.fps = 10;
    options.x = x;
    options.y = y;
    options.width = width;
    options.height = height;
    options.outputFile = movie;
    options.recoveryDirectory = folder;
    return options;
}

inline std::unique_ptr<VyrCapture::Recorder> sleepingRecorder()
{
    return std::make_unique<VyrCapture::Recorder>(systemClock(), OstrelTest::sleepForAWhile);
}

// The movie's sound as ffmpeg decodes it: 16-bit mono samples at 22050 Hz,
// empty when it has none. Each block of the movie holds a frame period's
// 2205 samples of 3-bit ADPCM, whose last byte the encoder pads with four
// bits; ffmpeg decodes a 2206th sample from them, which is no sound of the
// recording and is left out here. (Where the tone falls through zero at the
// end of a block, that sample steps back up across zero: a rising crossing
// that was never played.)
inline std::vector<int16_t> decodedSound(const std::string& movie)
{
    constexpr size_t kBlock = 2205;
    const std::string bytes = OstrelTest::run("ffmpeg -nostdin -v error -i " + OstrelTest::shellQuoted(movie) +
                                              " -map 0:a -f s16le -ac 1 -ar 22050 pipe:1 2>/dev/null");
    std::vector<int16_t> decoded(bytes.size() / 2);
    std::memcpy(decoded.data(), bytes.data(), decoded.size() * 2);
    if (decoded.size() % (kBlock + 1) != 0)
        return decoded;
    std::vector<int16_t> samples;
    samples.reserve(decoded.size() / (kBlock + 1) * kBlock);
    for (size_t at = 0; at < decoded.size(); at += kBlock + 1)
        samples.insert(samples.end(), decoded.begin() + at, decoded.begin() + at + kBlock);
    return samples;
}

// A stretch of sound measured: its peak and RMS in dB below full scale, and
// the frequency from its rising zero crossings.
struct Tone {
    double peakDb = -200.0;
    double rmsDb = -200.0;
    double hertz = 0.0;
};

// The medians over the tenths of a second of samples [from, to) seconds (at
// 22050 Hz): a glitch of a tone's source on a loaded machine spoils a tenth,
// not the measure.
inline Tone measureTone(const std::vector<int16_t>& samples, double from, double to)
{
    constexpr long kRate = 22050, kStep = kRate / 10;
    std::vector<double> peaks, levels, frequencies;
    const long end = std::min<long>(std::lround(to * kRate), static_cast<long>(samples.size()));
    for (long a = std::lround(from * kRate); a + kStep <= end; a += kStep) {
        double sum = 0.0, peak = 0.0;
        long crossings = 0, first = -1, last = -1;
        for (long i = a; i < a + kStep; ++i) {
            const double x = samples[i] / 32768.0;
            sum += x * x;
            peak = std::max(peak, std::fabs(x));
            if (i > a && samples[i - 1] < 0 && samples[i] >= 0) {
                first = first < 0 ? i : first;
                last = i;
                ++crossings;
            }
        }
        peaks.push_back(20.0 * std::log10(std::max(peak, 1e-10)));
        levels.push_back(10.0 * std::log10(std::max(sum / kStep, 1e-20)));
        frequencies.push_back(crossings > 1 ? double(crossings - 1) * kRate / double(last - first) : 0.0);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return -200.0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    Tone tone;
    tone.peakDb = median(peaks);
    tone.rmsDb = median(levels);
    tone.hertz = frequencies.empty() ? 0.0 : median(frequencies);
    return tone;
}

}  // namespace SwfTest
