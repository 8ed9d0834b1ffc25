// A handler that keeps the sound it gets, an input that counts its failures,
// and a reader of WAV files, for the audio tests.
#pragma once

#include <audiofile.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "VyrCapture/Source/AudioInput.h"
#include "tests/support/IdleHandler.h"
#include "tests/support/IdleInput.h"

namespace audiotest {

class KeepingAudioHandler : public OstrelTest::IdleHandler<VyrCapture::AudioCaptureHandler> {
public:
    void addInput(VyrCapture::AudioInput*) override { ++inputs; }
    void audioEvent(VyrCapture::AudioInput*, short* samples, unsigned int count, SoundDescription**) override
    {
        ++events;
        std::lock_guard<std::mutex> lock(mutex);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(samples);
        received.insert(received.end(), bytes, bytes + count);
        sizes.push_back(count);
        if (throwAfter > 0 && events.load() >= throwAfter)
            throw std::runtime_error("disk full");
    }
    void audioEvent(VyrCapture::AudioInput*, short*, unsigned int, long*, long, long, SoundDescription**) override {}

    std::vector<unsigned char> bytes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    std::atomic<int> inputs{0};
    std::atomic<int> events{0};
    int throwAfter = 0;
    std::mutex mutex;
    std::vector<unsigned char> received;
    std::vector<unsigned> sizes;
};

// An audio input that only counts what its write thread tells it.
class CountingAudioInput : public OstrelTest::IdleInput<VyrCapture::AudioInput> {
public:
    CountingAudioInput() : IdleInput("CountingAudioInput", 3, 2, 44100, 32, kAudioFormatLinearPCM) {}
    void deliveryFailed(const std::string& reason) override
    {
        ++failures;
        lastFailure = reason;
    }
    uint64_t currentStretch() const override { return stretch; }
    std::atomic<int> failures{0};
    std::string lastFailure;
    // The stretch of the recording it records.
    uint64_t stretch = 0;
};

// Bytes 0, 1, 2, ... (mod 251), so that order and gaps show.
inline std::vector<unsigned char> counting(size_t n, size_t from = 0)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((from + i) % 251);
    return v;
}

// A WAV file as libaudiofile reads it: the format and the samples as
// interleaved floats.
struct WavContent {
    bool readable = false;
    long frames = 0;
    int channels = 0;
    double rate = 0.0;
    int sampleFormat = 0;
    int sampleWidth = 0;
    std::vector<float> samples;
};

inline WavContent readWav(const std::string& path)
{
    WavContent w;
    AFfilehandle file = afOpenFile(path.c_str(), "r", nullptr);
    if (file == AF_NULL_FILEHANDLE)
        return w;
    w.readable = afGetFileFormat(file, nullptr) == AF_FILE_WAVE;
    w.frames = static_cast<long>(afGetFrameCount(file, AF_DEFAULT_TRACK));
    w.channels = afGetChannels(file, AF_DEFAULT_TRACK);
    w.rate = afGetRate(file, AF_DEFAULT_TRACK);
    afGetSampleFormat(file, AF_DEFAULT_TRACK, &w.sampleFormat, &w.sampleWidth);
    afSetVirtualSampleFormat(file, AF_DEFAULT_TRACK, AF_SAMPFMT_FLOAT, 32);
    w.samples.resize(static_cast<size_t>(w.frames) * static_cast<size_t>(std::max(w.channels, 0)));
    if (w.frames > 0)
        afReadFrames(file, AF_DEFAULT_TRACK, w.samples.data(), static_cast<int>(w.frames));
    afCloseFile(file);
    return w;
}

}  // namespace audiotest
