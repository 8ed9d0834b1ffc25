// A handler that keeps the sound it gets, for the audio input tests.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "VyrCapture/Source/AudioInput.h"

namespace audiotest {

class KeepingAudioHandler : public VyrCapture::AudioCaptureHandler {
public:
    void startCapture() override {}
    void stoppingCapture() override {}
    void stopCapture() override {}
    double pausingCapture(double) override { return 0.0; }
    void pauseCapture(double) override {}
    void unpauseCapture() override {}
    int32_t getNumScreenFramesWritten() override { return 0; }
    double maxSecondsRecorded() const override { return 0.0; }
    double minSecondsRecorded() const override { return 0.0; }
    double pauseBufferLength() override { return 0.0; }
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
class CountingAudioInput : public VyrCapture::AudioInput {
public:
    CountingAudioInput() : AudioInput(2, 44100, 32, VyrCapture::kLinearPCMFormat) {}
    void prepareCapture() override {}
    void startCapture() override {}
    void pauseCapture() override {}
    void unpauseCapture() override {}
    void stopCapture() override {}
    int state() const override { return 3; }
    std::string name() const override { return "CountingAudioInput"; }
    void deliveryFailed(const std::string& reason) override
    {
        ++failures;
        lastFailure = reason;
    }
    std::atomic<int> failures{0};
    std::string lastFailure;
};

// Bytes 0, 1, 2, ... (mod 251), so that order and gaps show.
inline std::vector<unsigned char> counting(size_t n, size_t from = 0)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((from + i) % 251);
    return v;
}

}  // namespace audiotest
