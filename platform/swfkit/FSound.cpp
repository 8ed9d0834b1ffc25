/*
 * Turns PCM sound into Flash ADPCM data and wraps it in a DefineSound tag. A constructor widens
 * the PCM bytes to 16-bit samples and hands them to FEncodeSWFADPCM, which cuts them into packets
 * and codes them through encodeSample; the result is kept until WriteToSWFStream copies it behind
 * the tag's fields. Each channel has its own predictor and step index, which must follow the
 * decoder's arithmetic exactly, or the decoded signal drifts from the source until the next packet
 * header.
 */
#include "platform/swfkit/FSound.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Quantiser step sizes, growing by roughly a tenth per entry at the upper end. Indexes run from 0
// to 88, and encodeSample clamps to that range before the next lookup.
const int16_t kStepTable[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Step index changes by code magnitude, per code size 2 to 5.
const int kIndexTable2[] = {-1, 2};
// Small magnitudes lower the index by one and large ones raise it faster, so the step shrinks in
// quiet passages and catches up quickly with loud ones.
const int kIndexTable3[] = {-1, -1, 2, 4};
const int kIndexTable4[] = {-1, -1, -1, -1, 2, 4, 6, 8};
const int kIndexTable5[] = {-1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 4, 6, 8, 10, 13, 16};
// Selected by code size minus 2, so the order of the entries matters.
const int* const kIndexTables[] = {kIndexTable2, kIndexTable3, kIndexTable4, kIndexTable5};

const size_t kPacketFrames = 4096;
// Frames run through the coder before a packet to choose its first step index.
const size_t kWarmUpFrames = 32;
// The largest step index a packet header can hold (6 bits).
const int kMaxHeaderIndex = 63;

// What the decoder also knows at this point of the stream: its last output value and its position
// in kStepTable.
struct ChannelState {
    int predictor = 0;
    int index = 0;
};

// Codes one sample and updates the state exactly as a decoder will.
uint32_t encodeSample(ChannelState& state, int sample, int bits)
{
    const int* indexTable = kIndexTables[bits - 2];
    const uint32_t signBit = 1u << (bits - 1);
    int diff = sample - state.predictor;
    uint32_t code = 0;
    if (diff < 0) {
        code = signBit;
        diff = -diff;
    }
    // Worked example with 4 bits, index 0 and a difference of 10: the step is 7, so the first bit
    // is set and 3 remains; the step halves to 3, the second bit is set and 0 remains; the step
    // halves to 1 and the last bit stays clear. The code is 6, the predictor moves by 10 and the
    // index rises by 6.
    int step = kStepTable[state.index];
    int delta = 0;
    for (uint32_t k = 1u << (bits - 2); k != 0; k >>= 1) {
        if (diff >= step) {
            code |= k;
            diff -= step;
            delta += step;
        }
        step >>= 1;
    }
    // The decoder adds the last halved step whatever the code bits are, so the predictor has to
    // include it too.
    delta += step;
    state.predictor += (code & signBit) ? -delta : delta;
    state.predictor = std::clamp(state.predictor, -32768, 32767);
    // The mask strips the sign bit, because the index tables are addressed by magnitude alone.
    state.index = std::clamp(state.index + indexTable[code & (signBit - 1)], 0, 88);
    return code;
}

}  // namespace

std::vector<uint8_t> FEncodeSWFADPCM(const int16_t* samples, size_t frames, int channels, int bitsPerSample)
{
    // Keeps bits - 2 within 0 to 3, which both the 2-bit header field and the kIndexTables lookup
    // need.
    const int bits = std::clamp(bitsPerSample, 2, 5);
    channels = std::clamp(channels, 1, 2);
    FSWFStream out;
    out.WriteBits(static_cast<uint32_t>(bits - 2), 2);
    ChannelState state[2];
    for (size_t start = 0; start < frames; start += kPacketFrames) {
        const size_t end = std::min(frames, start + kPacketFrames);
        for (int c = 0; c < channels; ++c) {
            // A dry run over the packet's first frames picks a step index that
            // suits the signal instead of the smallest one.
            ChannelState trial;
            // The trial works on a copy, so the real state is untouched and the codes it produces
            // are thrown away.
            trial.predictor = samples[start * channels + c];
            trial.index = std::min(state[c].index, kMaxHeaderIndex);
            for (size_t f = start + 1; f < std::min(end, start + kWarmUpFrames); ++f) {
                encodeSample(trial, samples[f * channels + c], bits);
            }
            // The packet header holds the index in 6 bits: at most 63.
            state[c].predictor = samples[start * channels + c];
            // Only the index is taken from the trial. The predictor restarts at the raw first
            // sample, which is what the decoder reads from the header.
            state[c].index = std::min(trial.index, kMaxHeaderIndex);
            out.WriteBits(static_cast<uint16_t>(samples[start * channels + c]), 16);
            out.WriteBits(static_cast<uint32_t>(state[c].index), 6);
        }
        // Starts at the second frame because the header already carries the first; a packet of one
        // frame therefore has no codes.
        for (size_t f = start + 1; f < end; ++f) {
            for (int c = 0; c < channels; ++c) {
                out.WriteBits(encodeSample(state[c], samples[f * channels + c], bits), bits);
            }
        }
    }
    return out.Memory();
}

FDTDefineSoundADPCM::FDTDefineSoundADPCM(uint8_t rate, uint8_t sixteenBit, uint8_t stereo, uint32_t sampleCount,
                                         const uint8_t* pcm, uint32_t byteCount, int bitsPerSample)
    : FDTDefineSoundADPCM(StreamedSound{}, rate, sixteenBit, stereo, sampleCount, pcm, byteCount, bitsPerSample)
{
    // The delegated constructor has already encoded the sound; only this public path takes a
    // character id, so streamed sound uses none up.
    m_characterId = FObjCollection::Increment();
}

FDTDefineSoundADPCM::FDTDefineSoundADPCM(StreamedSound, uint8_t rate, uint8_t sixteenBit, uint8_t stereo,
                                         uint32_t sampleCount, const uint8_t* pcm, uint32_t byteCount,
                                         int bitsPerSample)
    : m_rate(rate), m_sixteenBit(sixteenBit), m_stereo(stereo), m_sampleCount(sampleCount)
{
    encode(pcm, byteCount, bitsPerSample);
}

void FDTDefineSoundADPCM::encode(const uint8_t* pcm, uint32_t byteCount, int bitsPerSample)
{
    const int channels = m_stereo ? 2 : 1;
    const size_t bytesPerSample = m_sixteenBit ? 2 : 1;
    // A null buffer gives no frames, and the division drops an incomplete last frame: 10 bytes of
    // 16-bit stereo make 2 frames.
    const size_t frames = pcm != nullptr ? byteCount / (bytesPerSample * channels) : 0;
    std::vector<int16_t> samples(frames * channels);
    for (size_t i = 0; i < samples.size(); ++i) {
        if (m_sixteenBit) {
            samples[i] = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        } else {
            // Unsigned 8-bit silence is 128, so centring and scaling map 0 to -32768, 128 to 0 and
            // 255 to 32512.
            samples[i] = static_cast<int16_t>((pcm[i] - 128) * 256);
        }
    }
    m_encoded = FEncodeSWFADPCM(samples.data(), frames, channels, bitsPerSample);
}

void FDTDefineSoundADPCM::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagDefineSound, [this](FSWFStream* body) {
        body->WriteWord(m_characterId);
        // This field and the next three add up to 8 bits, so the sample count after them begins on
        // a byte boundary.
        body->WriteBits(1, 4);  // ADPCM
        body->WriteBits(m_rate, 2);
        body->WriteBits(1, 1);  // compressed sound always decodes to 16 bits
        body->WriteBits(m_stereo ? 1 : 0, 1);
        // The count is the caller's and is not derived from the PCM bytes, so the caller has to
        // keep the two in step.
        body->WriteDWord(m_sampleCount);
        body->WriteBytes(m_encoded.data(), m_encoded.size());
    });
}
