#include "platform/quicktime/StandardCompression.h"

#include "platform/quicktime/LibavMessages.h"
#include "platform/quicktime/MacMemory.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

// ---- atom containers -------------------------------------------------------

namespace {

constexpr long kAtomHead = 12;

uint32_t readBE(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void writeBE(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Calls f(offset, size, type, id) for each well-formed atom until it answers
// true; returns that atom's offset, or -1.
template <typename F> long walkAtoms(QTAtomContainer c, F f)
{
    if (!c || !*c)
        return -1;
    const long total = GetHandleSize(c);
    const unsigned char* base = reinterpret_cast<const unsigned char*>(*c);
    long at = 0;
    while (at + kAtomHead <= total) {
        const long size = long(readBE(base + at));
        if (size < kAtomHead || at + size > total)
            return -1;
        if (f(at, size, readBE(base + at + 4), QTAtomID(readBE(base + at + 8))))
            return at;
        at += size;
    }
    return -1;
}

}  // namespace

OSErr QTNewAtomContainer(QTAtomContainer* atomData)
{
    if (!atomData)
        return paramErr;
    *atomData = NewHandle(0);
    return *atomData ? OSErr(noErr) : memFullErr;
}

OSErr QTDisposeAtomContainer(QTAtomContainer atomData)
{
    if (!atomData)
        return paramErr;
    DisposeHandle(atomData);
    return noErr;
}

QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id, short* index)
{
    if (parentAtom != kParentAtomIsContainer)
        return 0;
    short n = 0;
    const long at = walkAtoms(container, [&](long, long, uint32_t type, QTAtomID atomId) {
        if (type != atomType)
            return false;
        ++n;
        return atomId == id;
    });
    if (at < 0)
        return 0;
    if (index)
        *index = n;
    return QTAtom(at + 1);
}

OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id, short,
                    long dataSize, const void* data, QTAtom* newAtom)
{
    if (!container || parentAtom != kParentAtomIsContainer || dataSize < 0 || (dataSize > 0 && !data))
        return paramErr;
    if (QTFindChildByID(container, parentAtom, atomType, id, nullptr) != 0)
        return errDuplicateAtom;
    const long at = GetHandleSize(container);
    SetHandleSize(container, at + kAtomHead + dataSize);
    if (MemError() != noErr)
        return memFullErr;
    unsigned char* p = reinterpret_cast<unsigned char*>(*container) + at;
    writeBE(p, uint32_t(kAtomHead + dataSize));
    writeBE(p + 4, atomType);
    writeBE(p + 8, uint32_t(id));
    if (dataSize > 0)
        std::memcpy(p + kAtomHead, data, size_t(dataSize));
    if (newAtom)
        *newAtom = QTAtom(at + 1);
    return noErr;
}

OSErr QTCopyAtomDataToPtr(QTAtomContainer container, QTAtom atom, Boolean sizeOrLessOK, long size, void* returnedData,
                          long* actualSize)
{
    if (!container || !*container || atom <= 0 || size < 0 || (size > 0 && !returnedData))
        return paramErr;
    const long at = long(atom) - 1;
    const long total = GetHandleSize(container);
    if (at + kAtomHead > total)
        return paramErr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(*container) + at;
    const long atomSize = long(readBE(p));
    if (atomSize < kAtomHead || at + atomSize > total)
        return paramErr;
    const long dataSize = atomSize - kAtomHead;
    if (dataSize > size || (!sizeOrLessOK && dataSize != size))
        return paramErr;
    if (dataSize > 0)
        std::memcpy(returnedData, p + kAtomHead, size_t(dataSize));
    if (actualSize)
        *actualSize = dataSize;
    return noErr;
}

// ---- the component ---------------------------------------------------------

namespace {

enum : SInt16 {
    kSCGetInfoSelect = 1,
    kSCSetInfoSelect,
    kSCSetSettingsFromAtomContainerSelect,
    kSCGetSettingsAsAtomContainerSelect,
    kSCRequestSequenceSettingsSelect,
    kSCRequestImageSettingsSelect,
    kSCCopyCompressionSessionOptionsSelect,
    kSCSetPropertySelect,
    kSCGetPropertySelect,
    kSCAudioFillBufferSelect,
};

// The kinds of settings atom: which subtype wrote the container, and the
// settings themselves (fields big-endian, in declaration order).
enum : QTAtomType {
    kImageSettingsMark = FourCC("scim"),
    kSoundSettingsMark = FourCC("scau"),
    kSoundFormatAtom = FourCC("osbd"),
};

struct AudioEncoder {
    ~AudioEncoder()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<float> pending;  // interleaved at the output's channel count
    bool inputEnded = false;
    bool flushed = false;
    bool drained = false;
    int64_t nextPts = 0;
};

struct Storage {
    bool sound = false;
    long preferences = 0;
    SCSpatialSettings spatial{kH264CodecType, nullptr, 24, codecNormalQuality};
    SCTemporalSettings temporal{codecNormalQuality, 0, 0};
    SCDataRateSettings dataRate{0, 0, 0, 0};
    AudioStreamBasicDescription input{};
    AudioStreamBasicDescription output{};
    std::vector<unsigned char> inputLayout;
    AudioEncoder* encoder = nullptr;
};

AudioStreamBasicDescription pcmFormat(double rate, UInt32 channels)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 2 * channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 2 * channels;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 16;
    return f;
}

// The output format as the encoder fills it in; false when it cannot be made.
bool normaliseOutput(AudioStreamBasicDescription* f)
{
    if (!(f->mSampleRate >= 8000.0 && f->mSampleRate <= 96000.0) || f->mChannelsPerFrame < 1 ||
        f->mChannelsPerFrame > 2)
        return false;
    f->mSampleRate = std::floor(f->mSampleRate);
    if (f->mFormatID == kAudioFormatMPEG4AAC) {
        f->mFormatFlags = 2;  // MPEG-4 AAC low complexity
        f->mFramesPerPacket = 1024;
        f->mBitsPerChannel = 0;
    } else if (f->mFormatID == kAudioFormatAppleLossless) {
        f->mFormatFlags = 1;  // from 16-bit source data
        f->mFramesPerPacket = 4096;
        f->mBitsPerChannel = 0;
    } else {
        return false;
    }
    f->mBytesPerPacket = 0;
    f->mBytesPerFrame = 0;
    f->mReserved = 0;
    return true;
}

bool inputUsable(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out)
{
    if (in.mFormatID != kAudioFormatLinearPCM || (in.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ||
        (in.mFormatFlags & kAudioFormatFlagIsBigEndian) || in.mChannelsPerFrame < 1 || in.mChannelsPerFrame > 2 ||
        in.mSampleRate != out.mSampleRate)
        return false;
    const bool isFloat = (in.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    if (isFloat ? in.mBitsPerChannel != 32 : (in.mBitsPerChannel != 16 && in.mBitsPerChannel != 32))
        return false;
    return in.mBytesPerFrame == in.mBitsPerChannel / 8 * in.mChannelsPerFrame;
}

void closeEncoder(Storage* s)
{
    delete s->encoder;
    s->encoder = nullptr;
}

OSStatus openEncoder(Storage* s)
{
    if (s->encoder)
        return noErr;
    const bool aac = s->output.mFormatID == kAudioFormatMPEG4AAC;
    const AVCodec* codec = avcodec_find_encoder(aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_ALAC);
    if (!codec)
        return paramErr;
    auto* e = new AudioEncoder;
    e->context = avcodec_alloc_context3(codec);
    e->frame = av_frame_alloc();
    e->packet = av_packet_alloc();
    if (!e->context || !e->frame || !e->packet) {
        delete e;
        return memFullErr;
    }
    AVCodecContext* c = e->context;
    c->sample_rate = int(s->output.mSampleRate);
    av_channel_layout_default(&c->ch_layout, int(s->output.mChannelsPerFrame));
    c->sample_fmt = aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16P;
    c->time_base = AVRational{1, c->sample_rate};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (aac)
        c->bit_rate = 64000 * int64_t(s->output.mChannelsPerFrame);
    if (!aac)
        c->frame_size = int(s->output.mFramesPerPacket);
    qtmovie::routeLibavMessages();
    if (avcodec_open2(c, codec, nullptr) < 0) {
        delete e;
        return paramErr;
    }
    e->frame->format = c->sample_fmt;
    e->frame->nb_samples = c->frame_size;
    e->frame->sample_rate = c->sample_rate;
    av_channel_layout_copy(&e->frame->ch_layout, &c->ch_layout);
    if (av_frame_get_buffer(e->frame, 0) < 0) {
        delete e;
        return memFullErr;
    }
    s->encoder = e;
    return noErr;
}

// Appends n input frames, as floats at the output's channel count.
void takeInput(Storage* s, const void* data, UInt32 frames)
{
    const AudioStreamBasicDescription& in = s->input;
    const UInt32 inCh = in.mChannelsPerFrame, outCh = s->output.mChannelsPerFrame;
    const bool isFloat = (in.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    auto sample = [&](UInt32 frame, UInt32 ch) -> float {
        const size_t i = size_t(frame) * inCh + ch;
        if (isFloat)
            return static_cast<const float*>(data)[i];
        if (in.mBitsPerChannel == 16)
            return float(static_cast<const int16_t*>(data)[i]) / 32768.0f;
        return float(double(static_cast<const int32_t*>(data)[i]) / 2147483648.0);
    };
    std::vector<float>& out = s->encoder->pending;
    out.reserve(out.size() + size_t(frames) * outCh);
    for (UInt32 f = 0; f < frames; ++f) {
        if (inCh == outCh) {
            for (UInt32 c = 0; c < outCh; ++c)
                out.push_back(sample(f, c));
        } else if (inCh == 1) {
            const float v = sample(f, 0);
            out.push_back(v);
            out.push_back(v);
        } else {
            out.push_back(0.5f * (sample(f, 0) + sample(f, 1)));
        }
    }
}

// Sends one encoder frame of pending input (the last one may be short).
OSStatus sendFrame(AudioEncoder* e, UInt32 channels, size_t frames)
{
    if (av_frame_make_writable(e->frame) < 0)
        return memFullErr;
    e->frame->nb_samples = int(frames);
    for (UInt32 c = 0; c < channels; ++c) {
        for (size_t i = 0; i < frames; ++i) {
            const float v = e->pending[i * channels + c];
            if (e->context->sample_fmt == AV_SAMPLE_FMT_FLTP)
                reinterpret_cast<float*>(e->frame->data[c])[i] = v;
            else
                reinterpret_cast<int16_t*>(e->frame->data[c])[i] =
                    int16_t(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
        }
    }
    e->pending.erase(e->pending.begin(), e->pending.begin() + long(frames * channels));
    e->frame->pts = e->nextPts;
    e->nextPts += int64_t(frames);
    return avcodec_send_frame(e->context, e->frame) < 0 ? OSStatus(paramErr) : OSStatus(noErr);
}

ComponentResult audioFillBuffer(Storage* s, AudioConverterComplexInputDataProc inputProc, void* refCon,
                                UInt32* packetCount, AudioBufferList* output, AudioStreamPacketDescription* packets)
{
    if (!s->sound)
        return badComponentSelector;
    if (!packetCount)
        return paramErr;
    const UInt32 wanted = *packetCount;
    *packetCount = 0;
    if (!inputProc || !output || output->mNumberBuffers < 1 || !output->mBuffers[0].mData)
        return paramErr;
    if (!inputUsable(s->input, s->output))
        return paramErr;
    OSStatus err = openEncoder(s);
    if (err != noErr)
        return err;
    AudioEncoder* e = s->encoder;
    const UInt32 capacity = output->mBuffers[0].mDataByteSize;
    unsigned char* out = static_cast<unsigned char*>(output->mBuffers[0].mData);
    const UInt32 channels = s->output.mChannelsPerFrame;
    const size_t frameSize = size_t(e->context->frame_size);
    UInt32 written = 0, used = 0;
    err = noErr;
    while (written < wanted && !e->drained) {
        // A packet the encoder holds goes out first, when it fits.
        int rc = avcodec_receive_packet(e->context, e->packet);
        if (rc == 0) {
            if (used + UInt32(e->packet->size) > capacity) {
                // Kept for the next call would need a queue; the caller's
                // buffer must hold a packet.
                av_packet_unref(e->packet);
                err = paramErr;
                break;
            }
            std::memcpy(out + used, e->packet->data, size_t(e->packet->size));
            if (packets) {
                packets[written].mStartOffset = SInt64(used);
                packets[written].mVariableFramesInPacket = 0;
                packets[written].mDataByteSize = UInt32(e->packet->size);
            }
            used += UInt32(e->packet->size);
            ++written;
            av_packet_unref(e->packet);
            continue;
        }
        if (rc == AVERROR_EOF) {
            e->drained = true;
            break;
        }
        if (rc != AVERROR(EAGAIN)) {
            err = paramErr;
            break;
        }
        // The encoder wants input: a whole frame from what is pending, else
        // more from the input procedure, else the end of the input.
        if (e->pending.size() >= frameSize * channels) {
            err = sendFrame(e, channels, frameSize);
        } else if (!e->inputEnded) {
            UInt32 frames = UInt32(frameSize - e->pending.size() / channels);
            AudioBufferList list{};
            list.mNumberBuffers = 1;
            AudioStreamPacketDescription* descriptions = nullptr;
            OSStatus inputErr = inputProc(nullptr, &frames, &list, &descriptions, refCon);
            if (inputErr != noErr) {
                err = inputErr;
                break;
            }
            if (frames == 0 || !list.mBuffers[0].mData)
                e->inputEnded = true;
            else
                takeInput(s, list.mBuffers[0].mData,
                          std::min<UInt32>(frames, list.mBuffers[0].mDataByteSize / s->input.mBytesPerFrame));
        } else if (!e->pending.empty()) {
            err = sendFrame(e, channels, e->pending.size() / channels);
        } else if (!e->flushed) {
            e->flushed = true;
            avcodec_send_frame(e->context, nullptr);
        }
        if (err != noErr)
            break;
    }
    *packetCount = written;
    output->mBuffers[0].mDataByteSize = used;
    return err;
}

// Settings as atoms: each field big-endian, 4 bytes (depth too).
void putWords(std::vector<unsigned char>& out, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        unsigned char b[4];
        writeBE(b, w);
        out.insert(out.end(), b, b + 4);
    }
}

bool getWords(QTAtomContainer c, QTAtomType type, uint32_t* words, int count, bool* present)
{
    *present = false;
    QTAtom atom = QTFindChildByID(c, kParentAtomIsContainer, type, 1, nullptr);
    if (!atom)
        return true;
    std::vector<unsigned char> bytes(size_t(count) * 4);
    if (QTCopyAtomDataToPtr(c, atom, false, long(bytes.size()), bytes.data(), nullptr) != noErr)
        return false;
    for (int i = 0; i < count; ++i)
        words[i] = readBE(&bytes[size_t(i) * 4]);
    *present = true;
    return true;
}

OSErr insertWords(QTAtomContainer c, QTAtomType type, std::initializer_list<uint32_t> words)
{
    std::vector<unsigned char> bytes;
    putWords(bytes, words);
    return QTInsertChild(c, kParentAtomIsContainer, type, 1, 0, long(bytes.size()), bytes.data(), nullptr);
}

uint32_t doubleHigh(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return uint32_t(bits >> 32);
}

uint32_t doubleLow(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return uint32_t(bits);
}

double doubleOf(uint32_t high, uint32_t low)
{
    const uint64_t bits = (uint64_t(high) << 32) | low;
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

ComponentResult getSettings(Storage* s, QTAtomContainer* settings)
{
    if (!settings)
        return paramErr;
    *settings = nullptr;
    QTAtomContainer c = nullptr;
    OSErr err = QTNewAtomContainer(&c);
    if (err != noErr)
        return err;
    if (s->sound) {
        const AudioStreamBasicDescription& f = s->output;
        err = insertWords(c, kSoundSettingsMark, {1});
        if (err == noErr)
            err = insertWords(c, kSoundFormatAtom,
                              {doubleHigh(f.mSampleRate), doubleLow(f.mSampleRate), f.mFormatID, f.mFormatFlags,
                               f.mBytesPerPacket, f.mFramesPerPacket, f.mBytesPerFrame, f.mChannelsPerFrame,
                               f.mBitsPerChannel});
    } else {
        err = insertWords(c, kImageSettingsMark, {1});
        if (err == noErr)
            err = insertWords(c, scSpatialSettingsType,
                              {s->spatial.codecType, uint32_t(int32_t(s->spatial.depth)), s->spatial.spatialQuality});
        if (err == noErr)
            err = insertWords(c, scTemporalSettingsType,
                              {s->temporal.temporalQuality, uint32_t(s->temporal.frameRate),
                               uint32_t(int32_t(s->temporal.keyFrameRate))});
        if (err == noErr)
            err = insertWords(c, scDataRateSettingsType,
                              {uint32_t(int32_t(s->dataRate.dataRate)), uint32_t(int32_t(s->dataRate.frameDuration)),
                               s->dataRate.minSpatialQuality, s->dataRate.minTemporalQuality});
    }
    if (err != noErr) {
        QTDisposeAtomContainer(c);
        return err;
    }
    *settings = c;
    return noErr;
}

ComponentResult setSettings(Storage* s, QTAtomContainer c)
{
    if (!c)
        return paramErr;
    uint32_t mark = 0;
    bool present = false;
    if (!getWords(c, s->sound ? kSoundSettingsMark : kImageSettingsMark, &mark, 1, &present) || !present || mark != 1)
        return paramErr;
    if (s->sound) {
        uint32_t w[9];
        if (!getWords(c, kSoundFormatAtom, w, 9, &present))
            return paramErr;
        if (present) {
            AudioStreamBasicDescription f{doubleOf(w[0], w[1]), w[2], w[3], w[4], w[5], w[6], w[7], w[8], 0};
            if (!normaliseOutput(&f))
                return paramErr;
            s->output = f;
            s->input = pcmFormat(f.mSampleRate, f.mChannelsPerFrame);
            closeEncoder(s);
        }
        return noErr;
    }
    uint32_t sp[3], tp[3], dr[4];
    bool hasSp = false, hasTp = false, hasDr = false;
    if (!getWords(c, scSpatialSettingsType, sp, 3, &hasSp) || !getWords(c, scTemporalSettingsType, tp, 3, &hasTp) ||
        !getWords(c, scDataRateSettingsType, dr, 4, &hasDr))
        return paramErr;
    if (hasSp)
        s->spatial = SCSpatialSettings{sp[0], nullptr, short(int32_t(sp[1])), sp[2]};
    if (hasTp)
        s->temporal = SCTemporalSettings{tp[0], Fixed(tp[1]), long(int32_t(tp[2]))};
    if (hasDr)
        s->dataRate = SCDataRateSettings{long(int32_t(dr[0])), long(int32_t(dr[1])), dr[2], dr[3]};
    return noErr;
}

ComponentResult getInfo(Storage* s, OSType type, void* info)
{
    if (!info)
        return paramErr;
    switch (type) {
    case scPreferenceFlagsType:
        *static_cast<long*>(info) = s->preferences;
        return noErr;
    case scSpatialSettingsType:
        if (s->sound)
            break;
        *static_cast<SCSpatialSettings*>(info) = s->spatial;
        return noErr;
    case scTemporalSettingsType:
        if (s->sound)
            break;
        *static_cast<SCTemporalSettings*>(info) = s->temporal;
        return noErr;
    case scDataRateSettingsType:
        if (s->sound)
            break;
        *static_cast<SCDataRateSettings*>(info) = s->dataRate;
        return noErr;
    default:
        break;
    }
    return badComponentSelector;
}

ComponentResult setInfo(Storage* s, OSType type, void* info)
{
    if (!info)
        return paramErr;
    switch (type) {
    case scPreferenceFlagsType:
        s->preferences = *static_cast<long*>(info);
        return noErr;
    case scSpatialSettingsType:
        if (s->sound)
            break;
        s->spatial = *static_cast<SCSpatialSettings*>(info);
        s->spatial.codec = nullptr;
        return noErr;
    case scTemporalSettingsType:
        if (s->sound)
            break;
        s->temporal = *static_cast<SCTemporalSettings*>(info);
        return noErr;
    case scDataRateSettingsType:
        if (s->sound)
            break;
        s->dataRate = *static_cast<SCDataRateSettings*>(info);
        return noErr;
    default:
        break;
    }
    return badComponentSelector;
}

ComponentResult copySessionOptions(Storage* s, ICMCompressionSessionOptionsRef* options)
{
    if (s->sound)
        return badComponentSelector;
    if (!options)
        return paramErr;
    *options = nullptr;
    if (!(s->preferences & scAllowEncodingWithCompressionSession))
        return paramErr;
    ICMCompressionSessionOptionsRef o = nullptr;
    OSStatus err = ICMCompressionSessionOptionsCreate(nullptr, &o);
    if (err != noErr)
        return err;
    const long keyFrameRate = s->temporal.keyFrameRate;
    const CodecQ quality = s->spatial.spatialQuality;
    const int32_t dataRate = int32_t(std::max<long>(s->dataRate.dataRate, 0));
    const int32_t depth = 32;
    err = ICMCompressionSessionOptionsSetAllowTemporalCompression(o, keyFrameRate != 1);
    if (err == noErr)
        err = ICMCompressionSessionOptionsSetAllowFrameReordering(o, s->spatial.codecType == kH264CodecType &&
                                                                         keyFrameRate != 1);
    if (err == noErr)
        err = ICMCompressionSessionOptionsSetMaxKeyFrameInterval(o, SInt32(std::max<long>(keyFrameRate, 0)));
    if (err == noErr)
        err = ICMCompressionSessionOptionsSetDurationsNeeded(o, true);
    if (err == noErr)
        err = ICMCompressionSessionOptionsSetProperty(o, kQTPropertyClass_ICMCompressionSessionOptions,
                                                      kICMCompressionSessionOptionsPropertyID_Quality, sizeof quality,
                                                      &quality);
    if (err == noErr)
        err = ICMCompressionSessionOptionsSetProperty(o, kQTPropertyClass_ICMCompressionSessionOptions,
                                                      kICMCompressionSessionOptionsPropertyID_AverageDataRate,
                                                      sizeof dataRate, &dataRate);
    if (err == noErr)
        err = ICMCompressionSessionOptionsSetProperty(o, kQTPropertyClass_ICMCompressionSessionOptions,
                                                      kICMCompressionSessionOptionsPropertyID_Depth, sizeof depth,
                                                      &depth);
    if (err != noErr) {
        ICMCompressionSessionOptionsRelease(o);
        return err;
    }
    *options = o;
    return noErr;
}

ComponentResult setProperty(Storage* s, QTPropertyClass cls, QTPropertyID id, ByteCount size, const void* value)
{
    if (!s->sound)
        return badComponentSelector;
    if (cls != kQTPropertyClass_SCAudio)
        return kQTPropertyNotSupportedErr;
    if (!value)
        return paramErr;
    switch (id) {
    case kQTSCAudioPropertyID_InputBasicDescription:
    case kQTSCAudioPropertyID_BasicDescription: {
        if (size != sizeof(AudioStreamBasicDescription))
            return kQTPropertyBadValueSizeErr;
        AudioStreamBasicDescription f;
        std::memcpy(&f, value, sizeof f);
        if (id == kQTSCAudioPropertyID_BasicDescription) {
            if (!normaliseOutput(&f))
                return paramErr;
            s->output = f;
        } else {
            s->input = f;
        }
        closeEncoder(s);
        return noErr;
    }
    case kQTSCAudioPropertyID_InputChannelLayout: {
        if (size < 12)
            return kQTPropertyBadValueSizeErr;
        const unsigned char* p = static_cast<const unsigned char*>(value);
        s->inputLayout.assign(p, p + size);
        return noErr;
    }
    default:
        return kQTPropertyNotSupportedErr;
    }
}

ComponentResult getProperty(Storage* s, QTPropertyClass cls, QTPropertyID id, ByteCount size, void* value,
                            ByteCount* used)
{
    if (!s->sound)
        return badComponentSelector;
    if (cls != kQTPropertyClass_SCAudio)
        return kQTPropertyNotSupportedErr;
    if (!value)
        return paramErr;
    std::vector<unsigned char> bytes;
    switch (id) {
    case kQTSCAudioPropertyID_InputBasicDescription:
    case kQTSCAudioPropertyID_BasicDescription: {
        const AudioStreamBasicDescription& f = id == kQTSCAudioPropertyID_BasicDescription ? s->output : s->input;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&f);
        bytes.assign(p, p + sizeof f);
        break;
    }
    case kQTSCAudioPropertyID_InputChannelLayout:
        bytes = s->inputLayout;
        break;
    case kQTSCAudioPropertyID_MagicCookie: {
        OSStatus err = openEncoder(s);
        if (err != noErr)
            return err;
        const AVCodecContext* c = s->encoder->context;
        bytes.assign(c->extradata, c->extradata + c->extradata_size);
        break;
    }
    default:
        return kQTPropertyNotSupportedErr;
    }
    if (size < bytes.size())
        return kQTPropertyBadValueSizeErr;
    if (!bytes.empty())
        std::memcpy(value, bytes.data(), bytes.size());
    if (used)
        *used = bytes.size();
    return noErr;
}

ComponentResult noDialog(Storage*)
{
    return kSCNoUserInterfaceErr;
}

template <bool Sound> ComponentResult dispatch(ComponentParameters* params, Handle storage)
{
    Storage* s = reinterpret_cast<Storage*>(storage);
    switch (params->what) {
    case kComponentOpenSelect: {
        ComponentInstance self = reinterpret_cast<ComponentInstance>(params->params[0]);
        auto* made = new Storage;
        made->sound = Sound;
        made->output.mSampleRate = 44100.0;
        made->output.mFormatID = kAudioFormatMPEG4AAC;
        made->output.mChannelsPerFrame = 2;
        normaliseOutput(&made->output);
        made->input = pcmFormat(44100.0, 2);
        SetComponentInstanceStorage(self, reinterpret_cast<Handle>(made));
        return noErr;
    }
    case kComponentCloseSelect:
        if (s) {
            closeEncoder(s);
            delete s;
        }
        return noErr;
    case kComponentVersionSelect:
        return 0x00010000;
    default:
        break;
    }
    if (!s)
        return badComponentInstance;
    switch (params->what) {
    case kSCGetInfoSelect:
        return CallComponentFunctionWithStorage(storage, params, getInfo);
    case kSCSetInfoSelect:
        return CallComponentFunctionWithStorage(storage, params, setInfo);
    case kSCSetSettingsFromAtomContainerSelect:
        return CallComponentFunctionWithStorage(storage, params, setSettings);
    case kSCGetSettingsAsAtomContainerSelect:
        return CallComponentFunctionWithStorage(storage, params, getSettings);
    case kSCRequestSequenceSettingsSelect:
    case kSCRequestImageSettingsSelect:
        return noDialog(s);
    case kSCCopyCompressionSessionOptionsSelect:
        return CallComponentFunctionWithStorage(storage, params, copySessionOptions);
    case kSCSetPropertySelect:
        return CallComponentFunctionWithStorage(storage, params, setProperty);
    case kSCGetPropertySelect:
        return CallComponentFunctionWithStorage(storage, params, getProperty);
    case kSCAudioFillBufferSelect:
        return CallComponentFunctionWithStorage(storage, params, audioFillBuffer);
    default:
        return badComponentSelector;
    }
}

}  // namespace

void RegisterStandardCompressionComponents()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ComponentDescription image{kStandardCompressionType, kStandardImageSubType, 0, 0, 0};
        ComponentDescription sound{kStandardCompressionType, kStandardAudioSubType, 0, 0, 0};
        RegisterComponent(&image, dispatch<false>, 0, nullptr, nullptr, nullptr);
        RegisterComponent(&sound, dispatch<true>, 0, nullptr, nullptr, nullptr);
    });
}

ComponentResult SCGetInfo(ComponentInstance ci, OSType infoType, void* info)
{
    return CallComponent(ci, kSCGetInfoSelect, infoType, info);
}

ComponentResult SCSetInfo(ComponentInstance ci, OSType infoType, void* info)
{
    return CallComponent(ci, kSCSetInfoSelect, infoType, info);
}

ComponentResult SCSetSettingsFromAtomContainer(ComponentInstance ci, QTAtomContainer settings)
{
    return CallComponent(ci, kSCSetSettingsFromAtomContainerSelect, settings);
}

ComponentResult SCGetSettingsAsAtomContainer(ComponentInstance ci, QTAtomContainer* settings)
{
    return CallComponent(ci, kSCGetSettingsAsAtomContainerSelect, settings);
}

ComponentResult SCRequestSequenceSettings(ComponentInstance ci)
{
    return CallComponent(ci, kSCRequestSequenceSettingsSelect);
}

ComponentResult SCRequestImageSettings(ComponentInstance ci)
{
    return CallComponent(ci, kSCRequestImageSettingsSelect);
}

ComponentResult SCCopyCompressionSessionOptions(ComponentInstance ci, ICMCompressionSessionOptionsRef* options)
{
    return CallComponent(ci, kSCCopyCompressionSessionOptionsSelect, options);
}

ComponentResult QTSetComponentProperty(ComponentInstance ci, QTPropertyClass propClass, QTPropertyID propID,
                                       ByteCount propValueSize, const void* propValue)
{
    return CallComponent(ci, kSCSetPropertySelect, propClass, propID, propValueSize, propValue);
}

ComponentResult QTGetComponentProperty(ComponentInstance ci, QTPropertyClass propClass, QTPropertyID propID,
                                       ByteCount propValueSize, void* propValue, ByteCount* propValueSizeUsed)
{
    return CallComponent(ci, kSCGetPropertySelect, propClass, propID, propValueSize, propValue, propValueSizeUsed);
}

ComponentResult SCAudioFillBuffer(ComponentInstance ci, AudioConverterComplexInputDataProc inputProc, void* refCon,
                                  UInt32* packetCount, AudioBufferList* output,
                                  AudioStreamPacketDescription* packetDescriptions)
{
    return CallComponent(ci, kSCAudioFillBufferSelect, inputProc, refCon, packetCount, output, packetDescriptions);
}
