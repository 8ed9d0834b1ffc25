// Sound descriptions made from stream formats, and read back.
#include "platform/quicktime/Sound.h"

#include "platform/quicktime/AtomWriter.h"
#include "platform/quicktime/MacMemory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using qtfile::AtomWriter;
using qtfile::readBE32;
using qtfile::writeDescriptor;

namespace {

constexpr OSType kTwos = FourCC("twos");
constexpr OSType kSowt = FourCC("sowt");
constexpr OSType kRaw = FourCC("raw ");
constexpr OSType kMp4a = FourCC("mp4a");

bool isAtomAt(const uint8_t* p, size_t size, const char* type)
{
    if (size < 8)
        return false;
    uint32_t atomSize = readBE32(p);
    return atomSize >= 8 && atomSize <= size && std::memcmp(p + 4, type, 4) == 0;
}

// The ES descriptor of an AAC stream around its AudioSpecificConfig.
std::vector<uint8_t> esDescriptorFor(const uint8_t* asc, size_t ascSize, const AudioStreamBasicDescription& f)
{
    AtomWriter dsi;
    dsi.append(asc, ascSize);
    AtomWriter dcd;
    dcd.u8(0x40);  // MPEG-4 audio
    dcd.u8(0x15);  // audio stream
    dcd.u8(0);
    dcd.u16(0);  // buffer size
    dcd.u32(0);  // maximum bit rate
    dcd.u32(0);  // average bit rate
    writeDescriptor(dcd, 0x05, dsi.bytes);
    AtomWriter sl;
    sl.u8(0x02);
    AtomWriter es;
    es.u16(0);  // ES id
    es.u8(0);   // flags
    writeDescriptor(es, 0x04, dcd.bytes);
    writeDescriptor(es, 0x06, sl.bytes);
    AtomWriter out;
    writeDescriptor(out, 0x03, es.bytes);
    (void)f;
    return std::move(out.bytes);
}

// The atoms that go inside the 'wave' atom after 'frma', from the cookie.
// Returns false when the cookie cannot be understood.
bool codecAtomsFromCookie(OSType dataFormat, const uint8_t* cookie, size_t size, const AudioStreamBasicDescription& f,
                          std::vector<uint8_t>* atoms, bool* wholeWave)
{
    *wholeWave = false;
    atoms->clear();
    if (isAtomAt(cookie, size, "frma")) {
        // Already the contents of a 'wave' atom.
        atoms->assign(cookie, cookie + size);
        *wholeWave = true;
        return true;
    }
    AtomWriter w;
    if (dataFormat == kMp4a) {
        w.u32(12);
        w.fourcc("mp4a");
        w.u32(0);
        if (isAtomAt(cookie, size, "esds")) {
            w.append(cookie, readBE32(cookie));
        } else {
            std::vector<uint8_t> es = (size > 0 && cookie[0] == 0x03) ? std::vector<uint8_t>(cookie, cookie + size)
                                                                      : esDescriptorFor(cookie, size, f);
            size_t a = w.beginFull("esds", 0, 0);
            w.append(es);
            w.end(a);
        }
    } else if (dataFormat == kAudioFormatAppleLossless) {
        if (isAtomAt(cookie, size, "alac")) {
            w.append(cookie, readBE32(cookie));
        } else if (size == 24) {
            size_t a = w.beginFull("alac", 0, 0);
            w.append(cookie, size);
            w.end(a);
        } else {
            return false;
        }
    } else {
        return false;
    }
    *atoms = std::move(w.bytes);
    return true;
}

void writeChannelLayout(AtomWriter& w, const AudioChannelLayout* layout, size_t layoutSize)
{
    size_t a = w.beginFull("chan", 0, 0);
    w.u32(layout->mChannelLayoutTag);
    w.u32(layout->mChannelBitmap);
    uint32_t n = layout->mNumberChannelDescriptions;
    size_t room = layoutSize >= 12 ? (layoutSize - 12) / sizeof(AudioChannelDescription) : 0;
    if (n > room)
        n = uint32_t(room);
    w.u32(n);
    for (uint32_t i = 0; i < n; ++i) {
        const AudioChannelDescription& d = layout->mChannelDescriptions[i];
        w.u32(d.mChannelLabel);
        w.u32(d.mChannelFlags);
        for (float c : d.mCoordinates) {
            uint32_t bits;
            std::memcpy(&bits, &c, 4);
            w.u32(bits);
        }
    }
    w.end(a);
}

bool integralRateBelow65536(double rate)
{
    return rate > 0 && rate < 65536.0 && std::floor(rate) == rate;
}

size_t fixedPartSize(const SoundDescription* d)
{
    return d->version == 2   ? sizeof(SoundDescriptionV2)
           : d->version == 1 ? sizeof(SoundDescriptionV1)
                             : sizeof(SoundDescription);
}

// Finds an atom of the given type among the description's extensions (and
// inside its 'wave' atom); returns its body.
bool findExtension(SoundDescriptionHandle desc, const char* type, const uint8_t** body, size_t* bodySize)
{
    const SoundDescription* d = *desc;
    size_t total =
        size_t(std::max<long>(0, std::min<long>(d->descSize, GetHandleSize(reinterpret_cast<Handle>(desc)))));
    size_t pos = fixedPartSize(d);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(d);
    while (pos + 8 <= total) {
        uint32_t size = readBE32(base + pos);
        if (size < 8 || pos + size > total)
            break;
        if (std::memcmp(base + pos + 4, type, 4) == 0) {
            *body = base + pos + 8;
            *bodySize = size - 8;
            return true;
        }
        pos += size;
    }
    return false;
}

}  // namespace

OSStatus QTSoundDescriptionCreate(const AudioStreamBasicDescription* f, const AudioChannelLayout* layout,
                                  ByteCount layoutSize, const void* cookie, ByteCount cookieSize,
                                  QTSoundDescriptionKind kind, SoundDescriptionHandle* out)
{
    if (!f || !out || f->mChannelsPerFrame == 0 || !(f->mSampleRate > 0) || (cookieSize > 0 && !cookie) ||
        (layout && layoutSize < 12))
        return paramErr;
    bool forceV2 = kind == kQTSoundDescriptionKind_Movie_Version2;
    bool requireV0 = kind == kQTSoundDescriptionKind_Movie_Version0;
    const bool smallStream = integralRateBelow65536(f->mSampleRate) && f->mChannelsPerFrame <= 2;

    int version = 2;
    OSType dataFormat = 0;
    if (f->mFormatID == kAudioFormatLinearPCM) {
        bool isFloat = f->mFormatFlags & kAudioFormatFlagIsFloat;
        bool isSigned = f->mFormatFlags & kAudioFormatFlagIsSignedInteger;
        bool bigEndian = f->mFormatFlags & kAudioFormatFlagIsBigEndian;
        bool interleaved = !(f->mFormatFlags & kAudioFormatFlagIsNonInterleaved);
        uint32_t bits = f->mBitsPerChannel;
        bool packed = f->mFramesPerPacket == 1 && f->mBytesPerFrame == bits / 8 * f->mChannelsPerFrame &&
                      f->mBytesPerPacket == f->mBytesPerFrame;
        if (bits == 0 || bits % 8 != 0 || !packed)
            return kAudioFormatUnsupportedDataFormatError;
        if (!isFloat && interleaved && smallStream && (bits == 8 || (bits == 16 && isSigned)) && !forceV2) {
            version = 0;
            dataFormat = bits == 8 ? (isSigned ? kTwos : kRaw) : (bigEndian ? kTwos : kSowt);
        } else {
            dataFormat = kAudioFormatLinearPCM;
        }
    } else if (f->mFormatID == kAudioFormatMPEG4AAC || f->mFormatID == kAudioFormatAppleLossless) {
        dataFormat = f->mFormatID == kAudioFormatMPEG4AAC ? kMp4a : kAudioFormatAppleLossless;
        version = (smallStream && !forceV2) ? 1 : 2;
    } else {
        return kAudioFormatUnsupportedDataFormatError;
    }
    if (requireV0 && version != 0)
        return kAudioFormatUnsupportedDataFormatError;

    AtomWriter ext;
    if (cookieSize > 0 && version != 0) {
        std::vector<uint8_t> atoms;
        bool wholeWave = false;
        if (!codecAtomsFromCookie(dataFormat, static_cast<const uint8_t*>(cookie), cookieSize, *f, &atoms, &wholeWave))
            return paramErr;
        size_t wave = ext.begin("wave");
        if (!wholeWave) {
            ext.u32(12);
            ext.fourcc("frma");
            ext.u32(dataFormat);
            ext.append(atoms);
            ext.u32(8);  // terminator
            ext.u32(0);
        } else {
            ext.append(atoms);
        }
        ext.end(wave);
    }
    if (layout)
        writeChannelLayout(ext, layout, layoutSize);

    size_t fixedSize = version == 0   ? sizeof(SoundDescription)
                       : version == 1 ? sizeof(SoundDescriptionV1)
                                      : sizeof(SoundDescriptionV2);
    size_t total = fixedSize + ext.size();
    Handle h = NewHandleClear(long(total));
    if (!h)
        return memFullErr;
    uint8_t* base = reinterpret_cast<uint8_t*>(*h);
    if (version == 2) {
        SoundDescriptionV2* d = reinterpret_cast<SoundDescriptionV2*>(base);
        d->descSize = int32_t(total);
        d->dataFormat = dataFormat;
        d->version = 2;
        d->always3 = 3;
        d->always16 = 16;
        d->alwaysMinus2 = -2;
        d->always0 = 0;
        d->always65536 = 65536;
        d->sizeOfStructOnly = sizeof(SoundDescriptionV2);
        d->audioSampleRate = f->mSampleRate;
        d->numAudioChannels = f->mChannelsPerFrame;
        d->always7F000000 = 0x7F000000;
        if (f->mFormatID == kAudioFormatLinearPCM) {
            d->constBitsPerChannel = f->mBitsPerChannel;
            d->formatSpecificFlags = f->mFormatFlags;
            d->constBytesPerAudioPacket = f->mBytesPerPacket;
            d->constLPCMFramesPerAudioPacket = f->mFramesPerPacket;
        } else {
            d->constBitsPerChannel = 0;
            d->formatSpecificFlags = f->mFormatFlags;
            d->constBytesPerAudioPacket = f->mBytesPerPacket;
            d->constLPCMFramesPerAudioPacket = f->mFramesPerPacket;
        }
    } else {
        SoundDescription* d = reinterpret_cast<SoundDescription*>(base);
        d->descSize = int32_t(total);
        d->dataFormat = dataFormat;
        d->version = int16_t(version);
        d->numChannels = int16_t(f->mChannelsPerFrame);
        d->sampleRate = UnsignedFixed(uint32_t(f->mSampleRate) << 16);
        if (version == 0) {
            d->sampleSize = int16_t(f->mBitsPerChannel);
        } else {
            d->sampleSize = 16;
            d->compressionID = -2;  // variable-size packets
            SoundDescriptionV1* v1 = reinterpret_cast<SoundDescriptionV1*>(base);
            v1->samplesPerPacket = f->mFramesPerPacket;
            v1->bytesPerPacket = f->mBytesPerPacket;
            v1->bytesPerFrame = f->mBytesPerFrame;
            v1->bytesPerSample = 2;
        }
    }
    if (ext.size() > 0)
        std::memcpy(base + fixedSize, ext.bytes.data(), ext.size());
    *out = reinterpret_cast<SoundDescriptionHandle>(h);
    return noErr;
}

namespace {

OSStatus streamFormatOf(SoundDescriptionHandle desc, AudioStreamBasicDescription* f)
{
    const SoundDescription* d = *desc;
    std::memset(f, 0, sizeof(*f));
    if (d->version == 2) {
        const SoundDescriptionV2* v2 = reinterpret_cast<const SoundDescriptionV2*>(d);
        f->mSampleRate = v2->audioSampleRate;
        f->mChannelsPerFrame = v2->numAudioChannels;
        f->mFramesPerPacket = v2->constLPCMFramesPerAudioPacket;
        f->mBytesPerPacket = v2->constBytesPerAudioPacket;
        f->mFormatFlags = v2->formatSpecificFlags;
        if (d->dataFormat == kAudioFormatLinearPCM) {
            f->mFormatID = kAudioFormatLinearPCM;
            f->mBitsPerChannel = v2->constBitsPerChannel;
            f->mBytesPerFrame = f->mFramesPerPacket ? f->mBytesPerPacket / f->mFramesPerPacket : 0;
        } else if (d->dataFormat == kMp4a) {
            f->mFormatID = kAudioFormatMPEG4AAC;
        } else if (d->dataFormat == kAudioFormatAppleLossless) {
            f->mFormatID = kAudioFormatAppleLossless;
        } else {
            return kAudioFormatUnsupportedDataFormatError;
        }
        return noErr;
    }
    f->mSampleRate = double(d->sampleRate) / 65536.0;
    f->mChannelsPerFrame = uint32_t(d->numChannels);
    if (d->version == 1) {
        const SoundDescriptionV1* v1 = reinterpret_cast<const SoundDescriptionV1*>(d);
        f->mFramesPerPacket = v1->samplesPerPacket;
        f->mBytesPerPacket = v1->bytesPerPacket;
        if (d->dataFormat == kMp4a)
            f->mFormatID = kAudioFormatMPEG4AAC;
        else if (d->dataFormat == kAudioFormatAppleLossless)
            f->mFormatID = kAudioFormatAppleLossless;
        else
            return kAudioFormatUnsupportedDataFormatError;
        return noErr;
    }
    uint32_t bits = uint32_t(d->sampleSize);
    f->mFormatID = kAudioFormatLinearPCM;
    f->mBitsPerChannel = bits;
    f->mFramesPerPacket = 1;
    f->mBytesPerFrame = bits / 8 * f->mChannelsPerFrame;
    f->mBytesPerPacket = f->mBytesPerFrame;
    if (d->dataFormat == kTwos)
        f->mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                          (bits > 8 ? UInt32(kAudioFormatFlagIsBigEndian) : 0u);
    else if (d->dataFormat == kSowt)
        f->mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    else if (d->dataFormat == kRaw)
        f->mFormatFlags = kAudioFormatFlagIsPacked;
    else
        return kAudioFormatUnsupportedDataFormatError;
    return noErr;
}

OSStatus propertyBytes(SoundDescriptionHandle desc, QTPropertyClass cls, QTPropertyID id, std::vector<uint8_t>* bytes)
{
    if (!desc || !*desc || GetHandleSize(reinterpret_cast<Handle>(desc)) < long(sizeof(SoundDescription)) ||
        GetHandleSize(reinterpret_cast<Handle>(desc)) < long(fixedPartSize(*desc)))
        return paramErr;
    if (cls != kQTPropertyClass_SoundDescription)
        return kQTPropertyNotSupportedErr;
    if (id == kQTSoundDescriptionPropertyID_AudioStreamBasicDescription) {
        AudioStreamBasicDescription f;
        OSStatus err = streamFormatOf(desc, &f);
        if (err != noErr)
            return err;
        bytes->assign(reinterpret_cast<uint8_t*>(&f), reinterpret_cast<uint8_t*>(&f) + sizeof(f));
        return noErr;
    }
    const uint8_t* body = nullptr;
    size_t size = 0;
    if (id == kQTSoundDescriptionPropertyID_MagicCookie) {
        bytes->clear();
        if (findExtension(desc, "wave", &body, &size))
            bytes->assign(body, body + size);
        return noErr;
    }
    if (id == kQTSoundDescriptionPropertyID_ChannelLayout) {
        if (!findExtension(desc, "chan", &body, &size) || size < 16)
            return kQTPropertyNotSupportedErr;
        uint32_t n = readBE32(body + 12);
        if (size < 16 + size_t(n) * 20)
            return paramErr;
        size_t total = 12 + std::max<size_t>(1, n) * sizeof(AudioChannelDescription);
        bytes->assign(total, 0);
        AudioChannelLayout* l = reinterpret_cast<AudioChannelLayout*>(bytes->data());
        l->mChannelLayoutTag = readBE32(body + 4);
        l->mChannelBitmap = readBE32(body + 8);
        l->mNumberChannelDescriptions = n;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* p = body + 16 + i * 20;
            AudioChannelDescription& cd = l->mChannelDescriptions[i];
            cd.mChannelLabel = readBE32(p);
            cd.mChannelFlags = readBE32(p + 4);
            for (int c = 0; c < 3; ++c) {
                uint32_t bits = readBE32(p + 8 + 4 * c);
                std::memcpy(&cd.mCoordinates[c], &bits, 4);
            }
        }
        bytes->resize(12 + size_t(n) * sizeof(AudioChannelDescription));
        return noErr;
    }
    return kQTPropertyNotSupportedErr;
}

}  // namespace

OSStatus QTSoundDescriptionGetPropertyInfo(SoundDescriptionHandle desc, QTPropertyClass cls, QTPropertyID id,
                                           ByteCount* outSize)
{
    std::vector<uint8_t> bytes;
    OSStatus err = propertyBytes(desc, cls, id, &bytes);
    if (err == noErr && outSize)
        *outSize = bytes.size();
    return err;
}

OSStatus QTSoundDescriptionGetProperty(SoundDescriptionHandle desc, QTPropertyClass cls, QTPropertyID id,
                                       ByteCount size, void* out, ByteCount* used)
{
    std::vector<uint8_t> bytes;
    OSStatus err = propertyBytes(desc, cls, id, &bytes);
    if (err != noErr)
        return err;
    if (!out || size < bytes.size())
        return kQTPropertyBadValueSizeErr;
    if (!bytes.empty())
        std::memcpy(out, bytes.data(), bytes.size());
    if (used)
        *used = bytes.size();
    return noErr;
}
