#pragma once

#include "platform/quicktime/CoreAudioTypes.h"
#include "platform/quicktime/Sound.h"

namespace VyrCapture {

// Receives each packet an encoder makes.
class AACEncoderOutput {
public:
    virtual ~AACEncoderOutput() = default;
    virtual void aacOutput(void* data, unsigned int size, const AudioStreamBasicDescription& outputFormat,
                           const AudioStreamPacketDescription& packet, SoundDescription** description) = 0;
};

// Cuts a byte stream into multiples of a desired size, keeping the rest
// (fewer than that many bytes) for the next call.
class DataDivider {
public:
    DataDivider();
    explicit DataDivider(unsigned int desiredSize);
    virtual ~DataDivider();
    DataDivider(const DataDivider&) = delete;
    DataDivider& operator=(const DataDivider&) = delete;

    // False: the caller uses its input as it is (a whole multiple and no
    // leftovers). True: *out is null (nothing to process yet) or a malloc'ed
    // block of *outSize bytes that the caller frees.
    bool filter(const void* data, unsigned int size, void** out, unsigned int* outSize);
    // Frees the leftover buffer and makes one of the new size; the leftover
    // count stays as it was, so this is called before any data passes.
    void setDesiredSize(unsigned int size);
    void leftovers(void**, unsigned int*) {}

    unsigned int desiredSize() const { return m_desiredSize; }
    unsigned int leftoverCount() const { return m_leftoverCount; }

private:
    unsigned int m_desiredSize;
    unsigned char* m_leftovers;
    unsigned int m_leftoverCount = 0;
};

// PCM in pieces of any size to encoded packets ("aac " or "alac") through an
// audio converter, one packet's input at a time. Every failure is a
// std::runtime_error "<step>:<result>"; a failed construction leaves nothing
// behind. No lock: its user serialises the calls.
class AACEncoder {
public:
    explicit AACEncoder(const AudioStreamBasicDescription& input);
    AACEncoder(const AudioStreamBasicDescription& input, unsigned int outputFormatId);
    virtual ~AACEncoder();
    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    void setQuality(int quality);
    void setBitRate(int bitRate);
    void setEncoderOutput(AACEncoderOutput* output);
    // Encodes what the divider releases; each packet goes to the output.
    void encode(void* data, unsigned int size);
    AudioStreamBasicDescription outputASBD() const;
    // Frames the encoded stream begins with before the first input frame
    // (AAC's priming; 0 for Apple Lossless): a movie's edit skips them.
    unsigned int primingFrames() const;
    // A new sound description of the output and its cookie; the caller owns it.
    SoundDescription** createOutputSoundDesc() const;
    void flush() {}
    // Completes what the encoder holds back (the part packet waiting for
    // more input and the packets it keeps for its look-ahead) by one
    // packet's worth of silence; the packets go to the output.
    void encodeSilencePacket();

private:
    struct Impl;
    Impl* m_impl = nullptr;
    void setup(const AudioStreamBasicDescription& input, unsigned int outputFormatId);
};

}  // namespace VyrCapture
