#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SwrContext;

namespace VyrCapture {

// Turns the sound one audio input delivers into the samples an SWF movie
// streams: 16-bit signed mono at 22050 Hz. The input's sound is linear PCM of
// 8, 16 or 24-bit signed integers or 32-bit floats (the engine's inputs
// deliver floats at 32 bits), interleaved, native byte order, with any count
// of channels at any rate. The channels are averaged and the rate is changed
// with libswresample, which keeps its filter state from one block to the
// next; a block may end inside a sample frame. Sound already in the stream's
// format passes unchanged.
class SwfSoundConverter {
public:
    static constexpr unsigned kRate = 22050;
    static constexpr unsigned kMaxChannels = 32;
    static constexpr unsigned kMaxRate = 384000;

    // Why sound of this format cannot be converted; empty when it can.
    static std::string problem(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel, unsigned formatCode);

    // A format problem() accepts; throws VyrException when libswresample
    // cannot be set up for it.
    SwfSoundConverter(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel);
    ~SwfSoundConverter();
    SwfSoundConverter(const SwfSoundConverter&) = delete;
    SwfSoundConverter& operator=(const SwfSoundConverter&) = delete;

    // Appends the converted samples of `count` bytes to `out`.
    void convert(const uint8_t* bytes, size_t count, std::vector<uint8_t>& out);
    bool passesThrough() const { return m_passThrough; }

private:
    unsigned m_channels;
    unsigned m_rate;
    unsigned m_bytesPerSample;
    size_t m_frameBytes;
    bool m_passThrough;
    // The start of a sample frame that the last block cut off.
    std::vector<uint8_t> m_partial;
    std::vector<float> m_mono;
    std::vector<int16_t> m_converted;
    SwrContext* m_resampler = nullptr;
};

}  // namespace VyrCapture
