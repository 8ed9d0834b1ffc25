// Audio converters over libavcodec's AAC and Apple Lossless encoders.
#include "platform/audio/AudioConverter.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/quicktime/LibavMessages.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

constexpr UInt32 kAAC = kAudioFormatMPEG4AAC;
constexpr UInt32 kALAC = kAudioFormatAppleLossless;

// One encoded packet in memory of its own, so it outlives the libavcodec packet it was copied
// from.
struct EncodedPacket {
    std::vector<uint8_t> data;
};

// Accepts the input layouts that sampleAt can read: packed, interleaved, little-endian 32-bit
// float or 16- or 32-bit integer samples, for 1 to 32 channels. The rate test is written as a
// negated comparison so that NaN is refused along with zero and negative rates.
bool isSupportedPCM(const AudioStreamBasicDescription& f)
{
    if (f.mFormatID != kAudioFormatLinearPCM || f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > 32 ||
        (f.mFormatFlags & (kAudioFormatFlagIsNonInterleaved | kAudioFormatFlagIsBigEndian)) || !(f.mSampleRate > 0))
        return false;
    bool isFloat = (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    if (isFloat ? f.mBitsPerChannel != 32 : (f.mBitsPerChannel != 16 && f.mBitsPerChannel != 32))
        return false;
    // Refuses padded samples, because sampleAt steps by the sample width alone: 2 channels of 32
    // bits must give exactly 8 bytes a frame.
    return f.mBytesPerFrame == f.mChannelsPerFrame * f.mBitsPerChannel / 8;
}

// Whether the encoder lists the sample rate among those it takes (an encoder
// without a list takes any).
bool takesRate(const AVCodec* codec, int rate)
{
    if (!codec->supported_samplerates)
        return true;
    // The list ends with a 0 entry.
    for (const int* r = codec->supported_samplerates; *r != 0; ++r)
        if (*r == rate)
            return true;
    return false;
}

// The 0 for other formats doubles as the answer "not an encoded format known here", which
// AudioFormatGetProperty tests.
UInt32 framesPerPacketOf(UInt32 formatID)
{
    return formatID == kAAC ? 1024 : formatID == kALAC ? 4096 : 0;
}

}  // namespace

// The state behind an AudioConverterRef. AudioConverterNew fills in the two formats and calls
// open; each fill then passes PCM to encode, which queues the finished packets in `ready` until an
// output buffer has room for them.
struct OpaqueAudioConverter {
    AudioStreamBasicDescription input{};
    // Starts as the caller's description; open replaces its frames per packet and format flags
    // with what the encoder really uses.
    AudioStreamBasicDescription output{};
    AVCodecContext* context = nullptr;
    // One packet's worth of planar samples, allocated by open and refilled by every encode.
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    UInt32 quality = kAudioConverterQuality_Medium;
    // Packets encoded but not yet handed out, oldest first. They carry over from one fill to the
    // next.
    std::deque<EncodedPacket> ready;

    ~OpaqueAudioConverter() { close(); }

    // The libav free functions take null and set the pointer back to null, so this may run on a
    // converter that was never opened, was opened halfway, or is about to be opened again.
    void close()
    {
        avcodec_free_context(&context);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    // Sets up the encoder for `output`; a bit rate of 0 or less picks the default for AAC, and
    // Apple Lossless ignores the value. It can be called again on a converter in use, which starts
    // a fresh encoder. What a failed attempt has allocated is freed by the next close.
    OSStatus open(int64_t bitRate)
    {
        qtmovie::routeLibavMessages();
        close();
        const AVCodec* codec = avcodec_find_encoder_by_name(output.mFormatID == kAAC ? "aac" : "alac");
        if (!codec)
            return kAudioConverterErr_FormatNotSupported;
        context = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!context || !frame || !packet)
            return kAudioConverterErr_UnspecifiedError;
        context->sample_rate = int(output.mSampleRate);
        av_channel_layout_default(&context->ch_layout, int(output.mChannelsPerFrame));
        context->time_base = AVRational{1, context->sample_rate};
        if (output.mFormatID == kAAC) {
            // A rate the encoder does not take is refused here, quietly: the
            // caller falls back to another format.
            if (!takesRate(codec, context->sample_rate))
                return kAudioConverterErr_FormatNotSupported;
            context->sample_fmt = AV_SAMPLE_FMT_FLTP;
            // The default grows with the channels: stereo gets 128000 bits a second.
            context->bit_rate = bitRate > 0 ? bitRate : 64000 * int64_t(output.mChannelsPerFrame);
        } else {
            // 32-bit input, float or integer, is encoded as 24-bit Apple Lossless in 32-bit
            // samples; 16-bit input stays 16-bit.
            bool wide = input.mBitsPerChannel > 16;
            context->sample_fmt = wide ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S16P;
            context->bits_per_raw_sample = wide ? 24 : 16;
        }
        if (avcodec_open2(context, codec, nullptr) < 0)
            return kAudioConverterErr_FormatNotSupported;
        // The encoder knows its frame size only once it is open. The frame below, the padding in
        // encode and the requests to the input procedure all go by this number, so it must be
        // settled first.
        output.mFramesPerPacket =
            UInt32(context->frame_size > 0 ? context->frame_size : framesPerPacketOf(output.mFormatID));
        output.mFormatFlags = output.mFormatID == kAAC
                                  ? kMPEG4Object_AAC_LC
                                  : (context->bits_per_raw_sample > 16 ? kAppleLosslessFormatFlag_24BitSourceData
                                                                       : kAppleLosslessFormatFlag_16BitSourceData);
        // Format, sample count and channel layout must be set before av_frame_get_buffer, which
        // works out the size of the planes from them.
        frame->format = context->sample_fmt;
        frame->nb_samples = int(output.mFramesPerPacket);
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        frame->sample_rate = context->sample_rate;
        if (av_frame_get_buffer(frame, 0) < 0)
            return kAudioConverterErr_UnspecifiedError;
        // Packets of an earlier encoder must not be mixed with those of the new one.
        ready.clear();
        return noErr;
    }

    // One input sample as a float in -1 ... 1.
    float sampleAt(const uint8_t* frameBytes, UInt32 channel) const
    {
        // Samples are interleaved, so a channel is a fixed offset into the frame: channel 1 of
        // 16-bit input starts at byte 2. The value is copied out with memcpy because the caller's
        // buffer need not be aligned.
        const uint8_t* p = frameBytes + channel * (input.mBitsPerChannel / 8);
        if (input.mFormatFlags & kAudioFormatFlagIsFloat) {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        if (input.mBitsPerChannel == 16) {
            int16_t v;
            std::memcpy(&v, p, 2);
            // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
            return float(v) / 32768.0f;
        }
        int32_t v;
        std::memcpy(&v, p, 4);
        return float(double(v) / 2147483648.0);
    }

    // Encodes `frames` input frames (padded with silence to a whole packet).
    OSStatus encode(const uint8_t* bytes, UInt32 frames)
    {
        // The encoder may still hold a reference to the samples of the previous call; this gives
        // the frame a new buffer in that case instead of overwriting them.
        if (av_frame_make_writable(frame) < 0)
            return kAudioConverterErr_UnspecifiedError;
        const UInt32 packetFrames = output.mFramesPerPacket;
        const UInt32 outChannels = output.mChannelsPerFrame;
        // AudioConverterNew lets the output have fewer channels only when it is mono, so mixing
        // always means averaging every input channel into one: 0.5 and -0.1 give 0.2.
        const bool mix = outChannels < input.mChannelsPerFrame;
        for (UInt32 c = 0; c < outChannels; ++c) {
            for (UInt32 i = 0; i < packetFrames; ++i) {
                float v = 0.0f;
                // Past the given frames v stays 0, so 300 frames of an AAC packet are followed by
                // 724 silent ones.
                if (i < frames) {
                    const uint8_t* f = bytes + size_t(i) * input.mBytesPerFrame;
                    if (mix) {
                        for (UInt32 k = 0; k < input.mChannelsPerFrame; ++k)
                            v += sampleAt(f, k);
                        v /= float(input.mChannelsPerFrame);
                    } else {
                        v = sampleAt(f, c);
                    }
                }
                // Float input may go beyond full scale; without the clamp the conversions to
                // integers below could overflow.
                v = std::clamp(v, -1.0f, 1.0f);
                switch (context->sample_fmt) {
                case AV_SAMPLE_FMT_FLTP:
                    reinterpret_cast<float*>(frame->data[c])[i] = v;
                    break;
                case AV_SAMPLE_FMT_S16P:
                    reinterpret_cast<int16_t*>(frame->data[c])[i] = int16_t(std::lround(v * 32767.0f));
                    break;
                default:
                    // The factor is 2^31 - 256, or 0x7FFFFF00: full scale becomes the largest
                    // 24-bit value in the upper 24 bits of the sample. The product is taken in
                    // double because a float cannot hold that many digits.
                    reinterpret_cast<int32_t*>(frame->data[c])[i] = int32_t(std::llround(double(v) * 2147483392.0));
                    break;
                }
            }
        }
        if (avcodec_send_frame(context, frame) < 0)
            return kAudioConverterErr_UnspecifiedError;
        // Takes out everything the encoder has ready, which may be nothing: AAC gives no packet
        // for its first frame. EAGAIN only means that it wants more input, so it is not an error.
        for (;;) {
            int rc = avcodec_receive_packet(context, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                break;
            if (rc < 0)
                return kAudioConverterErr_UnspecifiedError;
            // The bytes are copied because av_packet_unref releases them.
            ready.push_back(EncodedPacket{std::vector<uint8_t>(packet->data, packet->data + packet->size)});
            av_packet_unref(packet);
        }
        return noErr;
    }

    // An upper bound for callers that size their output buffers.
    UInt32 maximumPacketSize() const
    {
        // AAC allows at most 6144 bits, or 768 bytes, per channel in a packet.
        if (output.mFormatID == kAAC)
            return 768 * output.mChannelsPerFrame;
        // Four bytes for each sample plus some room for headers: 4096 stereo frames give 32832
        // bytes.
        return output.mFramesPerPacket * output.mChannelsPerFrame * 4 + 64;
    }
};

namespace {

// The labels of a layout property's channels; false when there is no answer.
bool channelLabels(AudioFormatPropertyID propertyID, UInt32 specifierSize, const void* specifier,
                   std::vector<UInt32>* labels)
{
    if (!specifier || specifierSize != sizeof(UInt32))
        return false;
    UInt32 value;
    std::memcpy(&value, specifier, sizeof value);
    labels->clear();
    if (propertyID == kAudioFormatProperty_ChannelLayoutForBitmap) {
        // Only bits 0 to 17 have labels here; an empty bitmap or a higher bit has no answer.
        if (value == 0 || value >= (1u << 18))
            return false;
        // Labels come out in rising bit order: bitmap 0x3 gives labels 1 and 2, left and right.
        for (UInt32 bit = 0; bit < 18; ++bit)
            if (value & (1u << bit))
                labels->push_back(bit + 1);
        return true;
    }
    switch (value) {
    case kAudioChannelLayoutTag_Mono:
        *labels = {kAudioChannelLabel_Mono};
        return true;
    case kAudioChannelLayoutTag_Stereo:
        *labels = {kAudioChannelLabel_Left, kAudioChannelLabel_Right};
        return true;
    // Left, right, left surround and right surround; labels 3 and 4, centre and LFE, are skipped.
    case kAudioChannelLayoutTag_Quadraphonic:
        *labels = {1, 2, 5, 6};
        return true;
    case kAudioChannelLayoutTag_MPEG_5_1_A:
        *labels = {1, 2, 3, 4, 5, 6};
        return true;
    default:
        return false;
    }
}

// The size of an AudioChannelLayout with this many descriptions: 12 bytes for the tag, bitmap and
// count, then 20 for each channel. Stereo takes 52 bytes.
UInt32 layoutSize(size_t channels)
{
    return UInt32(12 + 20 * channels);
}

}  // namespace

// Tells how large a buffer AudioFormatGetProperty needs. The channel-layout answers depend on the
// specifier, so both functions derive the labels in the same way and agree on the size.
OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID propertyID, UInt32 specifierSize, const void* specifier,
                                    UInt32* outSize)
{
    if (!outSize)
        return kAudioConverterErr_BadPropertySizeError;
    if (propertyID == kAudioFormatProperty_FormatInfo) {
        *outSize = sizeof(AudioStreamBasicDescription);
        return noErr;
    }
    if (propertyID != kAudioFormatProperty_ChannelLayoutForTag &&
        propertyID != kAudioFormatProperty_ChannelLayoutForBitmap)
        return kAudioConverterErr_PropertyNotSupported;
    std::vector<UInt32> labels;
    if (!channelLabels(propertyID, specifierSize, specifier, &labels))
        return kAudioConverterErr_FormatNotSupported;
    *outSize = layoutSize(labels.size());
    return noErr;
}

// For the format info `out` is both input and output: the caller's partly filled description is
// read, completed and written back. The layout properties only write to it.
OSStatus AudioFormatGetProperty(AudioFormatPropertyID propertyID, UInt32 specifierSize, const void* specifier,
                                UInt32* ioSize, void* out)
{
    if (propertyID == kAudioFormatProperty_ChannelLayoutForTag ||
        propertyID == kAudioFormatProperty_ChannelLayoutForBitmap) {
        std::vector<UInt32> labels;
        if (!channelLabels(propertyID, specifierSize, specifier, &labels))
            return kAudioConverterErr_FormatNotSupported;
        if (!ioSize || !out || *ioSize < layoutSize(labels.size()))
            return kAudioConverterErr_BadPropertySizeError;
        auto* layout = static_cast<AudioChannelLayout*>(out);
        // Clears the bitmap, flags and coordinates, which are not set below.
        std::memset(out, 0, layoutSize(labels.size()));
        if (propertyID == kAudioFormatProperty_ChannelLayoutForTag) {
            std::memcpy(&layout->mChannelLayoutTag, specifier, sizeof(UInt32));
        } else {
            layout->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
        }
        layout->mNumberChannelDescriptions = UInt32(labels.size());
        for (size_t i = 0; i < labels.size(); ++i)
            layout->mChannelDescriptions[i].mChannelLabel = labels[i];
        *ioSize = layoutSize(labels.size());
        return noErr;
    }
    if (propertyID != kAudioFormatProperty_FormatInfo)
        return kAudioConverterErr_PropertyNotSupported;
    if (!ioSize || !out || *ioSize < sizeof(AudioStreamBasicDescription))
        return kAudioConverterErr_BadPropertySizeError;
    AudioStreamBasicDescription f;
    std::memcpy(&f, out, sizeof f);
    if (f.mFormatID == kAudioFormatLinearPCM) {
        if (f.mBitsPerChannel == 0 || f.mChannelsPerFrame == 0)
            return kAudioConverterErr_FormatNotSupported;
        f.mFramesPerPacket = 1;
        // Bits are rounded up to whole bytes: 24-bit stereo gives 6 bytes a frame.
        f.mBytesPerFrame = f.mChannelsPerFrame * ((f.mBitsPerChannel + 7) / 8);
        f.mBytesPerPacket = f.mBytesPerFrame;
    } else if (UInt32 frames = framesPerPacketOf(f.mFormatID)) {
        f.mFramesPerPacket = frames;
        // Flags the caller has chosen are kept; only a zero is replaced by the default.
        if (f.mFormatFlags == 0)
            f.mFormatFlags = f.mFormatID == kAAC ? kMPEG4Object_AAC_LC : kAppleLosslessFormatFlag_16BitSourceData;
        // Encoded packets vary in size, and 0 says so.
        f.mBytesPerPacket = 0;
        f.mBytesPerFrame = 0;
        f.mBitsPerChannel = 0;
    }
    // Other formats are described as they are: whether anything converts to
    // them is the converter's question.
    std::memcpy(out, &f, sizeof f);
    *ioSize = sizeof f;
    return noErr;
}

// The output is left null on every failure after the argument check. Rates must match, and
// channels may stay equal or go down to mono: 2 to 2 and 6 to 1 pass, 6 to 2 and 1 to 2 are
// refused.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* in, const AudioStreamBasicDescription* out,
                           AudioConverterRef* converter)
{
    if (!in || !out || !converter)
        return paramErr;
    *converter = nullptr;
    if (!isSupportedPCM(*in) || (out->mFormatID != kAAC && out->mFormatID != kALAC) ||
        out->mSampleRate != in->mSampleRate || out->mChannelsPerFrame == 0 || out->mChannelsPerFrame > 8 ||
        (out->mChannelsPerFrame > in->mChannelsPerFrame) ||
        (out->mChannelsPerFrame < in->mChannelsPerFrame && out->mChannelsPerFrame != 1))
        return kAudioConverterErr_FormatNotSupported;
    auto* c = new OpaqueAudioConverter;
    c->input = *in;
    c->output = *out;
    // What the encoder settles goes into the converter's own copy, not the caller's `out`; it is
    // read back through the current output stream description.
    OSStatus err = c->open(0);
    if (err != noErr) {
        delete c;
        return err;
    }
    *converter = c;
    return noErr;
}

// Null is accepted, as delete ignores it. Packets still queued are discarded.
OSStatus AudioConverterDispose(AudioConverterRef converter)
{
    delete converter;
    return noErr;
}

OSStatus AudioConverterGetPropertyInfo(AudioConverterRef c, AudioConverterPropertyID id, UInt32* outSize,
                                       Boolean* outWritable)
{
    if (!c)
        return paramErr;
    UInt32 size = 0;
    Boolean writable = false;
    switch (id) {
    case kAudioConverterCurrentInputStreamDescription:
    case kAudioConverterCurrentOutputStreamDescription:
        size = sizeof(AudioStreamBasicDescription);
        break;
    case kAudioConverterCompressionMagicCookie:
        // The cookie is the encoder's extradata, whose length is known only from the open encoder
        // and may be 0.
        size = UInt32(std::max(c->context->extradata_size, 0));
        break;
    case kAudioConverterPropertyMaximumOutputPacketSize:
        size = sizeof(UInt32);
        break;
    case kAudioConverterPrimeInfo:
        size = sizeof(AudioConverterPrimeInfo);
        break;
    case kAudioConverterCodecQuality:
    case kAudioConverterEncodeBitRate:
        size = sizeof(UInt32);
        writable = true;
        break;
    default:
        return kAudioConverterErr_PropertyNotSupported;
    }
    if (outSize)
        *outSize = size;
    if (outWritable)
        *outWritable = writable;
    return noErr;
}

OSStatus AudioConverterGetProperty(AudioConverterRef c, AudioConverterPropertyID id, UInt32* ioSize, void* out)
{
    if (!c || !ioSize || !out)
        return paramErr;
    UInt32 size = 0;
    // Settles both the size and whether the property exists, so the switch below meets only known
    // ids.
    OSStatus err = AudioConverterGetPropertyInfo(c, id, &size, nullptr);
    if (err != noErr)
        return err;
    if (*ioSize < size)
        return kAudioConverterErr_BadPropertySizeError;
    UInt32 value = 0;
    switch (id) {
    case kAudioConverterCurrentInputStreamDescription:
        std::memcpy(out, &c->input, size);
        break;
    case kAudioConverterCurrentOutputStreamDescription:
        std::memcpy(out, &c->output, size);
        break;
    case kAudioConverterCompressionMagicCookie:
        if (size)
            std::memcpy(out, c->context->extradata, size);
        break;
    case kAudioConverterPropertyMaximumOutputPacketSize:
        value = c->maximumPacketSize();
        std::memcpy(out, &value, size);
        break;
    case kAudioConverterPrimeInfo: {
        // The encoder reports its priming as initial_padding.
        const AudioConverterPrimeInfo prime{UInt32(std::max(c->context->initial_padding, 0)), 0};
        std::memcpy(out, &prime, size);
        break;
    }
    case kAudioConverterCodecQuality:
        std::memcpy(out, &c->quality, size);
        break;
    case kAudioConverterEncodeBitRate:
        value = UInt32(c->context->bit_rate);
        std::memcpy(out, &value, size);
        break;
    default:
        break;
    }
    *ioSize = size;
    return noErr;
}

OSStatus AudioConverterSetProperty(AudioConverterRef c, AudioConverterPropertyID id, UInt32 size, const void* data)
{
    if (!c || !data)
        return paramErr;
    if (id != kAudioConverterCodecQuality && id != kAudioConverterEncodeBitRate)
        return kAudioConverterErr_PropertyNotSupported;
    if (size != sizeof(UInt32))
        return kAudioConverterErr_BadPropertySizeError;
    UInt32 value;
    std::memcpy(&value, data, sizeof value);
    if (id == kAudioConverterCodecQuality) {
        // Larger values are capped: 200 is kept as 127.
        c->quality = std::min<UInt32>(value, kAudioConverterQuality_Max);
        return noErr;
    }
    if (c->output.mFormatID != kAAC)
        return kAudioConverterErr_PropertyNotSupported;
    // The bit rate is fixed when the encoder opens: open it again.
    return c->open(int64_t(value));
}

// Alternates between handing out queued packets and encoding one more packet's worth of input,
// until the request is met, the buffer is full or the input ends. Packets already produced are
// reported even when an error is returned.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef c, AudioConverterComplexInputDataProc inputProc,
                                         void* userData, UInt32* ioPackets, AudioBufferList* outData,
                                         AudioStreamPacketDescription* outPackets)
{
    if (!c || !inputProc || !ioPackets || !outData || outData->mNumberBuffers < 1 || !outData->mBuffers[0].mData)
        return paramErr;
    const UInt32 requested = *ioPackets;
    // The buffer's byte size is its capacity on entry and the bytes used on return.
    const UInt32 capacity = outData->mBuffers[0].mDataByteSize;
    uint8_t* dst = static_cast<uint8_t*>(outData->mBuffers[0].mData);
    UInt32 produced = 0;
    UInt32 used = 0;
    UInt32 calls = 0;
    OSStatus err = noErr;
    while (produced < requested) {
        if (!c->ready.empty()) {
            EncodedPacket& p = c->ready.front();
            // A packet that does not fit stays at the head of the queue for the next fill, and the
            // call still succeeds.
            if (used + p.data.size() > capacity)
                break;
            std::memcpy(dst + used, p.data.data(), p.data.size());
            // The offset counts from the start of the buffer; the 0 means that the packet has the
            // format's fixed number of frames.
            if (outPackets)
                outPackets[produced] = AudioStreamPacketDescription{SInt64(used), 0, UInt32(p.data.size())};
            used += UInt32(p.data.size());
            ++produced;
            c->ready.pop_front();
            continue;
        }
        // Never more input than the packets asked for.
        if (calls++ >= requested)
            break;
        UInt32 frames = c->output.mFramesPerPacket;
        // The data pointer starts null; the input procedure points it at samples of its own, which
        // are read before it is called again.
        AudioBufferList in{1, {{c->input.mChannelsPerFrame, 0, nullptr}}};
        err = inputProc(c, &frames, &in, nullptr, userData);
        if (err != noErr || frames == 0 || !in.mBuffers[0].mData)
            break;
        // Trusts neither count alone: 4096 bytes of stereo float hold 512 frames, whatever number
        // was reported. Since encode pads a short count with silence, the input should fall short
        // only at its end.
        frames = std::min({frames, c->output.mFramesPerPacket, in.mBuffers[0].mDataByteSize / c->input.mBytesPerFrame});
        err = c->encode(static_cast<const uint8_t*>(in.mBuffers[0].mData), frames);
        if (err != noErr)
            break;
    }
    *ioPackets = produced;
    outData->mBuffers[0].mDataByteSize = used;
    return err;
}
