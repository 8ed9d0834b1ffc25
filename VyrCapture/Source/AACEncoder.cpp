/*
 * Turns PCM that arrives in pieces of any size into compressed packets through the system's audio
 * converter. Setup builds the converter, reads back the output format it settled on and sizes the
 * divider to one packet's worth of input. From then on each encode call passes its bytes through
 * the divider, feeds the released block to the converter by a pull callback and hands the
 * resulting packets to the receiver before it returns. Bytes short of a packet wait in the
 * divider, so the order of encode calls is the order of the stream.
 */
#include "VyrCapture/Source/AACEncoder.h"

#include <vector>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/audio/AudioConverter.h"
#include "platform/quicktime/MacMemory.h"

namespace VyrCapture {

namespace {

// The step and the number are joined without a space: -50 from the quality setter reads "unable to
// set quality:-50".
void check(OSStatus result, const char* step)
{
    if (result != noErr)
        throw std::runtime_error(std::string(step) + ":" + std::to_string(result));
}

// What the input procedure hands the converter from one encode call.
struct InputRecord {
    // Both pointers are borrowed from the running encode call, which outlives the converter's use
    // of them.
    const AudioStreamBasicDescription* format;
    const unsigned char* data;
    // Starts at 0 for each encode call and grows with each pull, so a second pull goes on where
    // the first ended.
    unsigned int consumed;
};

// The converter calls this when it wants input. It gets a pointer into the caller's block, not a
// copy, and the requested packet count stands as the amount supplied.
OSStatus inputProcedure(AudioConverterRef, UInt32* packets, AudioBufferList* data, AudioStreamPacketDescription**,
                        void* userData)
{
    InputRecord* record = static_cast<InputRecord*>(userData);
    unsigned int bytes = *packets * record->format->mBytesPerPacket;
    data->mBuffers[0].mNumberChannels = record->format->mChannelsPerFrame;
    data->mBuffers[0].mDataByteSize = bytes;
    data->mBuffers[0].mData = const_cast<unsigned char*>(record->data + record->consumed);
    record->consumed += bytes;
    return noErr;
}

}  // namespace

// ---- DataDivider ---------------------------------------------------------

DataDivider::DataDivider() : DataDivider(2048) {}

DataDivider::DataDivider(unsigned int desiredSize)
    : m_desiredSize(desiredSize), m_leftovers(static_cast<unsigned char*>(std::malloc(desiredSize ? desiredSize : 1)))
{
}

DataDivider::~DataDivider()
{
    std::free(m_leftovers);
}

void DataDivider::setDesiredSize(unsigned int size)
{
    std::free(m_leftovers);
    m_desiredSize = size;
    // Room for a stale count too, so that its bytes (zeros) stay in bounds.
    m_leftovers = static_cast<unsigned char*>(std::calloc(std::max(size, m_leftoverCount) + 1, 1));
}

bool DataDivider::filter(const void* data, unsigned int size, void** out, unsigned int* outSize)
{
    *out = nullptr;
    *outSize = 0;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    const unsigned int d = m_desiredSize;
    if (d == 0 || (size % d == 0 && m_leftoverCount == 0))
        return false;
    // 64 bits: a large input plus the leftovers must not wrap.
    const uint64_t total = uint64_t(size) + m_leftoverCount;
    // Still short of one block, so the input is appended and the null output tells the caller to
    // wait. With a size of 4096, 904 held bytes and 1000 new ones leave 1904 held.
    if (total < d) {
        std::memcpy(m_leftovers + m_leftoverCount, in, size);
        m_leftoverCount += size;
        return true;
    }
    // The largest multiple of the desired size that the total holds. With 4096, 904 held bytes and
    // 5000 new ones make 5904: the block is 4096 bytes, 3192 of them from the input, and 1808 are
    // held for the next call.
    const uint64_t blockSize = uint64_t(d) * (total / d);
    unsigned char* block = static_cast<unsigned char*>(std::malloc(size_t(blockSize)));
    // Thrown before the leftovers change, so the bytes already held stay valid.
    if (!block)
        throw std::bad_alloc();
    const unsigned int fromInput = unsigned(blockSize - m_leftoverCount);
    // The old leftovers come first in the stream, and they must be copied out before the buffer is
    // overwritten with the new tail below.
    std::memcpy(block, m_leftovers, m_leftoverCount);
    std::memcpy(block + m_leftoverCount, in, fromInput);
    m_leftoverCount = size - fromInput;
    std::memcpy(m_leftovers, in + fromInput, m_leftoverCount);
    *out = block;
    *outSize = unsigned(blockSize);
    return true;
}

// ---- AACEncoder ----------------------------------------------------------

struct AACEncoder::Impl {
    AudioConverterRef converter = nullptr;
    AudioStreamBasicDescription input{};
    AudioStreamBasicDescription output{};
    // Not owned: it has to stay alive while encode calls can reach it.
    AACEncoderOutput* receiver = nullptr;
    SoundDescriptionHandle description = nullptr;
    DataDivider divider;
    unsigned int priming = 0;  // frames the decoded stream begins with

    // Also cleans up after a setup that failed midway, hence the tests for what was not yet made.
    ~Impl()
    {
        if (converter)
            AudioConverterDispose(converter);
        if (description)
            DisposeHandle(reinterpret_cast<Handle>(description));
    }
};

AACEncoder::AACEncoder(const AudioStreamBasicDescription& input)
{
    setup(input, kAudioFormatMPEG4AAC);
}

AACEncoder::AACEncoder(const AudioStreamBasicDescription& input, unsigned int outputFormatId)
{
    setup(input, outputFormatId);
}

AACEncoder::~AACEncoder()
{
    delete m_impl;
}

void AACEncoder::setup(const AudioStreamBasicDescription& input, unsigned int outputFormatId)
{
    Impl* impl = new Impl;
    try {
        AudioStreamBasicDescription output{};
        output.mFormatID = outputFormatId;
        output.mSampleRate = input.mSampleRate;
        // Mono and stereo are kept; three or more channels are encoded as one.
        output.mChannelsPerFrame = input.mChannelsPerFrame < 3 ? input.mChannelsPerFrame : 1;
        UInt32 size = sizeof output;
        // Completes the remaining fields from the format, rate and channel count set above.
        check(AudioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &output),
              "unable to create output asbd");
        check(AudioConverterNew(&input, &output, &impl->converter), "AudioConverterNew failed");
        impl->input = input;
        size = sizeof impl->output;
        // The converter's own description is the one kept, because its frames per packet sets the
        // block size below.
        check(AudioConverterGetProperty(impl->converter, kAudioConverterCurrentOutputStreamDescription, &size,
                                        &impl->output),
              "AudioConverterGetProperty failed");
        impl->receiver = nullptr;
        UInt32 cookieSize = 0;
        check(
            AudioConverterGetPropertyInfo(impl->converter, kAudioConverterCompressionMagicCookie, &cookieSize, nullptr),
            "AudioConverterGetProperty failed");
        // At least one byte, so that a format without a cookie still gets a valid pointer.
        void* cookie = std::calloc(cookieSize ? cookieSize : 1, 1);
        OSStatus err =
            AudioConverterGetProperty(impl->converter, kAudioConverterCompressionMagicCookie, &cookieSize, cookie);
        if (err == noErr)
            err = QTSoundDescriptionCreate(&impl->output, nullptr, 0, cookie, cookieSize,
                                           kQTSoundDescriptionKind_Movie_AnyVersion, &impl->description);
        else {
            // The cookie belongs to no object, so it is freed by hand before the check throws.
            std::free(cookie);
            check(err, "AudioConverterGetProperty failed");
        }
        std::free(cookie);
        check(err, "QTSoundDescriptionCreate failed");
        // One output packet's worth of input: 4 bytes per frame and 1024 frames per packet give
        // 4096 bytes.
        impl->divider.setDesiredSize(input.mBytesPerFrame * impl->output.mFramesPerPacket);
        // A converter that does not say has no priming.
        AudioConverterPrimeInfo prime{0, 0};
        size = sizeof prime;
        if (AudioConverterGetProperty(impl->converter, kAudioConverterPrimeInfo, &size, &prime) == noErr)
            impl->priming = prime.leadingFrames;
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the converter and
        // description are released here.
        delete impl;
        throw;
    }
    m_impl = impl;
}

void AACEncoder::setQuality(int quality)
{
    UInt32 value = UInt32(quality);
    check(AudioConverterSetProperty(m_impl->converter, kAudioConverterCodecQuality, sizeof value, &value),
          "unable to set quality");
}

void AACEncoder::setBitRate(int bitRate)
{
    UInt32 value = UInt32(bitRate);
    check(AudioConverterSetProperty(m_impl->converter, kAudioConverterEncodeBitRate, sizeof value, &value),
          "unable to set bit rate");
}

void AACEncoder::setEncoderOutput(AACEncoderOutput* output)
{
    m_impl->receiver = output;
}

void AACEncoder::encode(void* data, unsigned int size)
{
    void* block = nullptr;
    unsigned int blockSize = 0;
    if (m_impl->divider.filter(data, size, &block, &blockSize)) {
        // The divider kept the whole input; there is nothing to encode yet.
        if (!block)
            return;
        data = block;
        size = blockSize;
    }
    // Releases the divider's block on each way out, exceptions included. It holds null when the
    // caller's own data is used, which is then left alone.
    struct Free {
        void* p;
        ~Free() { std::free(p); }
    } freeBlock{block};

    const AudioStreamBasicDescription& in = m_impl->input;
    const AudioStreamBasicDescription& out = m_impl->output;
    // With 4-byte frames and 1024 frames per packet, 8192 bytes make 2 packets.
    UInt32 packets = size / in.mBytesPerFrame / out.mFramesPerPacket;
    if (packets == 0)
        return;
    UInt32 maxPacket = 0;
    UInt32 propertySize = sizeof maxPacket;
    check(AudioConverterGetProperty(m_impl->converter, kAudioConverterPropertyMaximumOutputPacketSize, &propertySize,
                                    &maxPacket),
          "AudioConverterGetProperty failed");
    auto* descriptions =
        static_cast<AudioStreamPacketDescription*>(std::calloc(packets, sizeof(AudioStreamPacketDescription)));
    auto* output = static_cast<unsigned char*>(std::calloc(size_t(packets) * maxPacket, 1));
    // Set up before the null test, so that if one allocation failed the other is still freed.
    struct FreeBoth {
        void* a;
        void* b;
        ~FreeBoth()
        {
            std::free(a);
            std::free(b);
        }
    } freeBlocks{descriptions, output};
    if (!descriptions || !output)
        throw std::bad_alloc();
    AudioBufferList list{1, {{out.mChannelsPerFrame, packets * maxPacket, output}}};
    InputRecord record{&in, static_cast<const unsigned char*>(data), 0};
    // The packet count goes in as the room available and comes back as the number produced, which
    // can be smaller while the encoder holds frames for its look-ahead.
    check(AudioConverterFillComplexBuffer(m_impl->converter, inputProcedure, &record, &packets, &list, descriptions),
          "AudioConverterFillComplexBuffer Failure");
    // Packets vary in size, so each is found by its description. The buffer is freed when encode
    // returns: a receiver must copy what it wants to keep.
    for (UInt32 i = 0; i < packets; ++i) {
        if (m_impl->receiver)
            m_impl->receiver->aacOutput(output + descriptions[i].mStartOffset, descriptions[i].mDataByteSize, out,
                                        descriptions[i], reinterpret_cast<SoundDescription**>(m_impl->description));
    }
}

void AACEncoder::encodeSilencePacket()
{
    // A full packet of zeros always releases one block. With 904 of 4096 bytes held, 3192 zeros
    // complete it and the other 904 zeros stay in the divider.
    const size_t bytes = size_t(m_impl->input.mBytesPerFrame) * m_impl->output.mFramesPerPacket;
    std::vector<unsigned char> silence(bytes ? bytes : 1, 0);
    encode(silence.data(), unsigned(bytes));
}

AudioStreamBasicDescription AACEncoder::outputASBD() const
{
    return m_impl->output;
}

unsigned int AACEncoder::primingFrames() const
{
    return m_impl->priming;
}

// Copies the handle's bytes, so the result outlives the encoder. A failed copy gives null instead
// of an exception, so callers must test for it.
SoundDescription** AACEncoder::createOutputSoundDesc() const
{
    Handle copy = nullptr;
    Handle original = reinterpret_cast<Handle>(m_impl->description);
    if (PtrToHand(*original, &copy, GetHandleSize(original)) != noErr)
        return nullptr;
    return reinterpret_cast<SoundDescription**>(copy);
}

}  // namespace VyrCapture
