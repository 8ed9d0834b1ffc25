/*
 * Mixes interleaved PCM down to one float channel and resamples it to 16-bit samples at kRate,
 * appending the bytes to the caller's vector. A caller first asks problem() about the format,
 * since the constructor does its arithmetic on the numbers unchecked. Each convert() call then
 * joins the bytes kept from the call before to the new block, averages the whole frames and passes
 * them through the resampler. Both the kept bytes and the resampler's state carry over, so one
 * object serves one continuous sound, with its blocks in order.
 */
#include "VyrCapture/Source/SwfSoundConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>

#include "foundation/VyrException.h"
#include "platform/quicktime/CoreAudioTypes.h"

namespace VyrCapture {

std::string SwfSoundConverter::problem(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel,
                                       unsigned formatCode)
{
    if (formatCode != kAudioFormatLinearPCM) {
        return "it is not linear PCM";
    }
    if (bitsPerChannel != 8 && bitsPerChannel != 16 && bitsPerChannel != 24 && bitsPerChannel != 32) {
        return "samples of " + std::to_string(bitsPerChannel) + " bits are not read";
    }
    if (channels == 0 || channels > kMaxChannels) {
        return "it has " + std::to_string(channels) + " channels (1 to " + std::to_string(kMaxChannels) + " are read)";
    }
    if (sampleRate == 0 || sampleRate > kMaxRate) {
        return "its rate of " + std::to_string(sampleRate) + " Hz is not between 1 and " + std::to_string(kMaxRate) +
               " Hz";
    }
    return std::string();
}

// The frame size drives all later offsets: 2 channels of 16 bits give 2 * 2 = 4 bytes. Zero
// channels would make it 0, and convert() divides by it.
SwfSoundConverter::SwfSoundConverter(unsigned channels, unsigned sampleRate, unsigned bitsPerChannel)
    : m_channels(channels), m_rate(sampleRate), m_bytesPerSample(bitsPerChannel / 8),
      m_frameBytes(static_cast<size_t>(channels) * (bitsPerChannel / 8)),
      m_passThrough(channels == 1 && sampleRate == kRate && bitsPerChannel == 16)
{
    if (m_passThrough) {
        return;
    }
    // Input and output are both mono because convert() averages the channels itself; the resampler
    // changes only rate and sample type.
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    const int made = swr_alloc_set_opts2(&m_resampler, &mono, AV_SAMPLE_FMT_S16, static_cast<int>(kRate), &mono,
                                         AV_SAMPLE_FMT_FLT, static_cast<int>(sampleRate), 0, nullptr);
    if (made < 0 || m_resampler == nullptr || swr_init(m_resampler) < 0) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        swr_free(&m_resampler);
        throw VyrException("SWF sound: the rate " + std::to_string(sampleRate) + " Hz cannot be converted to " +
                           std::to_string(kRate) + " Hz");
    }
}

SwfSoundConverter::~SwfSoundConverter()
{
    // In pass-through the pointer is still null, which swr_free accepts.
    swr_free(&m_resampler);
}

void SwfSoundConverter::convert(const uint8_t* bytes, size_t count, std::vector<uint8_t>& out)
{
    if (bytes == nullptr || count == 0) {
        return;
    }
    if (m_passThrough) {
        out.insert(out.end(), bytes, bytes + count);
        return;
    }
    // Whole sample frames: the cut-off start of one first, then the block.
    const size_t frames = (m_partial.size() + count) / m_frameBytes;
    m_mono.resize(frames);
    size_t used = 0;
    // Reads m_partial and the block as one run of bytes, so a sample may even straddle the two.
    auto sampleAt = [&](size_t frame, unsigned channel) -> float {
        uint8_t s[4];
        const size_t at = frame * m_frameBytes + channel * m_bytesPerSample;
        for (unsigned b = 0; b < m_bytesPerSample; ++b) {
            const size_t i = at + b;
            s[b] = i < m_partial.size() ? m_partial[i] : bytes[i - m_partial.size()];
        }
        switch (m_bytesPerSample) {
        case 1:
            return static_cast<float>(static_cast<int8_t>(s[0])) / 128.0f;
        case 2: {
            int16_t v;
            std::memcpy(&v, s, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case 3: {
            // The three bytes go into the top of the word, so that the shift back by 8 extends the
            // sign: FF FF FF becomes FFFFFF00, then -1.
            const int32_t v =
                static_cast<int32_t>(static_cast<uint32_t>(s[0]) << 8 | static_cast<uint32_t>(s[1]) << 16 |
                                     static_cast<uint32_t>(s[2]) << 24) >>
                8;
            return static_cast<float>(v) / 8388608.0f;
        }
        default: {
            float v;
            std::memcpy(&v, s, 4);
            return v;
        }
        }
    };
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (unsigned c = 0; c < m_channels; ++c) {
            sum += sampleAt(f, c);
        }
        // Dividing by the channel count keeps the mix in the range of its inputs: 1.0 and 0.5 give
        // 0.75.
        m_mono[f] = sum / static_cast<float>(m_channels);
    }
    used = frames * m_frameBytes;
    // What is left of the block starts the next frame.
    std::vector<uint8_t> rest;
    // With 4-byte frames, 3 kept bytes and a block of 10 make 13: three frames are used and 1 byte
    // stays. A block too short to fill a frame is added whole to the kept bytes.
    const size_t total = m_partial.size() + count;
    for (size_t i = used; i < total; ++i) {
        rest.push_back(i < m_partial.size() ? m_partial[i] : bytes[i - m_partial.size()]);
    }
    // Swapped only now, since the mixing and the loop above still read the old bytes, and before
    // the return below, which would otherwise lose a short block.
    m_partial.swap(rest);
    if (frames == 0) {
        return;
    }
    // An upper bound that counts samples the resampler still holds; the number really written is
    // `got`.
    const int capacity = swr_get_out_samples(m_resampler, static_cast<int>(frames));
    if (capacity <= 0) {
        return;
    }
    m_converted.resize(static_cast<size_t>(capacity));
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(m_converted.data())};
    const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(m_mono.data())};
    const int got = swr_convert(m_resampler, outPlanes, capacity, inPlanes, static_cast<int>(frames));
    if (got > 0) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(m_converted.data());
        out.insert(out.end(), p, p + static_cast<size_t>(got) * 2);
    }
}

}  // namespace VyrCapture
