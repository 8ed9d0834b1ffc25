// Sound descriptions: the sample description of a sound media.
//
// In memory the fixed fields are in the host's byte order; extension atoms
// that follow them (the 'wave' atom with the codec's cookie, 'chan') are kept
// in their file form, big-endian. The movie writer converts the fixed fields
// when it writes the description into the file.
//
// Versions made here:
// - 0: integer PCM of 8 or 16 bits, one or two channels, rate below 65536 Hz
//   ('raw ', 'twos', 'sowt');
// - 1: compressed formats ('mp4a' with its 'esds', 'alac' with its 'alac'
//   atom, both inside a 'wave' atom) at rates below 65536 Hz, up to 2 channels;
// - 2: everything else ('lpcm' with format flags, or the compressed formats).
#pragma once

#include "platform/quicktime/CoreAudioTypes.h"
#include "platform/quicktime/MacTypes.h"
#include "platform/quicktime/Movies.h"

#pragma pack(push, 2)
struct SoundDescription {
    int32_t descSize;
    OSType dataFormat;
    int32_t resvd1;
    int16_t resvd2;
    int16_t dataRefIndex;
    int16_t version;
    int16_t revlevel;
    int32_t vendor;
    int16_t numChannels;
    int16_t sampleSize;
    int16_t compressionID;
    int16_t packetSize;
    UnsignedFixed sampleRate;
};

struct SoundDescriptionV1 {
    SoundDescription desc;
    uint32_t samplesPerPacket;
    uint32_t bytesPerPacket;
    uint32_t bytesPerFrame;
    uint32_t bytesPerSample;
};

struct SoundDescriptionV2 {
    int32_t descSize;
    OSType dataFormat;
    int32_t resvd1;
    int16_t resvd2;
    int16_t dataRefIndex;
    int16_t version;
    int16_t revlevel;
    int32_t vendor;
    int16_t always3;
    int16_t always16;
    int16_t alwaysMinus2;
    int16_t always0;
    uint32_t always65536;
    uint32_t sizeOfStructOnly;
    double audioSampleRate;
    uint32_t numAudioChannels;
    int32_t always7F000000;
    uint32_t constBitsPerChannel;
    uint32_t formatSpecificFlags;
    uint32_t constBytesPerAudioPacket;
    uint32_t constLPCMFramesPerAudioPacket;
};
#pragma pack(pop)
static_assert(sizeof(SoundDescription) == 36, "SoundDescription must be 36 bytes");
static_assert(sizeof(SoundDescriptionV1) == 52, "SoundDescriptionV1 must be 52 bytes");
static_assert(sizeof(SoundDescriptionV2) == 72, "SoundDescriptionV2 must be 72 bytes");

typedef SoundDescription* SoundDescriptionPtr;
typedef SoundDescription** SoundDescriptionHandle;

typedef OSType QTSoundDescriptionKind;
typedef OSType QTPropertyClass;
typedef OSType QTPropertyID;

enum : QTSoundDescriptionKind {
    kQTSoundDescriptionKind_Movie_Version0 = FourCC("mvv0"),
    kQTSoundDescriptionKind_Movie_Version1 = FourCC("mvv1"),
    kQTSoundDescriptionKind_Movie_Version2 = FourCC("mvv2"),
    kQTSoundDescriptionKind_Movie_LowestPossibleVersion = FourCC("mvlo"),
    kQTSoundDescriptionKind_Movie_AnyVersion = FourCC("mvny")
};

enum : QTPropertyClass { kQTPropertyClass_SoundDescription = FourCC("sdes") };

enum : QTPropertyID {
    kQTSoundDescriptionPropertyID_AudioStreamBasicDescription = FourCC("asbd"),
    kQTSoundDescriptionPropertyID_MagicCookie = FourCC("kuki"),
    kQTSoundDescriptionPropertyID_ChannelLayout = FourCC("clay")
};

constexpr OSStatus kQTPropertyNotSupportedErr = -2195;
constexpr OSStatus kQTPropertyBadValueSizeErr = -2196;
constexpr OSStatus kAudioFormatUnsupportedDataFormatError = FourCC("fmt?");

// Makes a sound description for the format, with the channel layout and the
// codec's magic cookie when given. For AAC the cookie may be an
// AudioSpecificConfig, an ES descriptor or 'esds'/'wave' atoms; for Apple
// Lossless the 24-byte configuration or an 'alac' atom.
OSStatus QTSoundDescriptionCreate(const AudioStreamBasicDescription* inASBD, const AudioChannelLayout* inLayout,
                                  ByteCount inLayoutSize, const void* inMagicCookie, ByteCount inMagicCookieSize,
                                  QTSoundDescriptionKind inRequestedKind, SoundDescriptionHandle* outSndDesc);
// 'asbd': the stream format (40 bytes); 'kuki': the cookie as given to
// QTSoundDescriptionCreate in its atom form; 'clay': the channel layout.
OSStatus QTSoundDescriptionGetPropertyInfo(SoundDescriptionHandle desc, QTPropertyClass propClass, QTPropertyID propID,
                                           ByteCount* outPropValueSize);
OSStatus QTSoundDescriptionGetProperty(SoundDescriptionHandle desc, QTPropertyClass propClass, QTPropertyID propID,
                                       ByteCount propValueSize, void* outPropValueAddress,
                                       ByteCount* outPropValueSizeUsed);
