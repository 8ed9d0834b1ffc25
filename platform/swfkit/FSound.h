// Flash ADPCM sound: the encoder, and the DefineSound tag (14) that carries
// ADPCM data. The encoder is the SWF variant of IMA ADPCM with 2 to 5 bits
// per sample: the data starts with a 2-bit code size (bits - 2); then, per
// packet of up to 4096 sample frames, every channel's first sample as a raw
// 16-bit value and its 6-bit step index, and one code per channel for each
// further frame, interleaved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/swfkit/FObj.h"

// Encodes `frames` frames of interleaved 16-bit samples of 1 or 2 channels at
// 2 to 5 bits per sample (other values are clamped into that range).
std::vector<uint8_t> FEncodeSWFADPCM(const int16_t* samples, size_t frames, int channels, int bitsPerSample);

class FDTDefineSoundADPCM : public FDT {
public:
    // rate: 0 5.5 kHz, 1 11 kHz, 2 22 kHz, 3 44 kHz. The PCM bytes are 16-bit
    // little-endian signed samples (sixteenBit 1) or 8-bit unsigned ones, one
    // or two interleaved channels (stereo 1); they are encoded now. Takes the
    // next character id.
    FDTDefineSoundADPCM(uint8_t rate, uint8_t sixteenBit, uint8_t stereo, uint32_t sampleCount, const uint8_t* pcm,
                        uint32_t byteCount, int bitsPerSample);
    // DefineSound: id, format 1, rate, 16-bit, stereo, sample count, data.
    void WriteToSWFStream(FSWFStream* stream) override;
    const std::vector<uint8_t>& EncodedData() const { return m_encoded; }

protected:
    // The same encoding without a character id (for streamed sound).
    struct StreamedSound {};
    FDTDefineSoundADPCM(StreamedSound, uint8_t rate, uint8_t sixteenBit, uint8_t stereo, uint32_t sampleCount,
                        const uint8_t* pcm, uint32_t byteCount, int bitsPerSample);

private:
    void encode(const uint8_t* pcm, uint32_t byteCount, int bitsPerSample);

    uint8_t m_rate, m_sixteenBit, m_stereo;
    uint32_t m_sampleCount;
    std::vector<uint8_t> m_encoded;
};
