// Audio stream formats, packet descriptions and channel layouts, as the audio
// tracks and sound descriptions of the QuickTime layer use them.
#pragma once

#include "platform/quicktime/MacTypes.h"

// Plain records that describe audio on its way through a converter: the stream's format, the
// packets of compressed data, the channel layout and the buffers holding the samples. The input
// callback type at the end ties them together, filling a buffer list and, where packets vary in
// size, pointing at their descriptions.
struct AudioStreamBasicDescription {
    double mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
// One 8-byte double plus eight 4-byte fields gives 40 with no padding.
static_assert(sizeof(AudioStreamBasicDescription) == 40, "ASBD must be 40 bytes");

struct AudioStreamPacketDescription {
    SInt64 mStartOffset;
    UInt32 mVariableFramesInPacket;
    UInt32 mDataByteSize;
};
static_assert(sizeof(AudioStreamPacketDescription) == 16, "packet description must be 16 bytes");

struct AudioChannelDescription {
    UInt32 mChannelLabel;
    UInt32 mChannelFlags;
    float mCoordinates[3];
};

// The last member is a variable-length array: a layout with n descriptions needs room for n - 1
// more than sizeof counts.
struct AudioChannelLayout {
    UInt32 mChannelLayoutTag;
    UInt32 mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[1];
};

enum : UInt32 {
    kAudioFormatLinearPCM = FourCC("lpcm"),
    kAudioFormatMPEG4AAC = FourCC("aac "),
    kAudioFormatAppleLossless = FourCC("alac")
};

enum : UInt32 {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsAlignedHigh = 1u << 4,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
    kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat,
    kLinearPCMFormatFlagIsBigEndian = kAudioFormatFlagIsBigEndian,
    kLinearPCMFormatFlagIsSignedInteger = kAudioFormatFlagIsSignedInteger,
    kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked,
    // 1 | 8 = 9; the big-endian bit stays clear, so this means native order on a little-endian
    // host.
    kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked
};

enum : UInt32 {
    kAudioChannelLayoutTag_UseChannelDescriptions = 0,
    kAudioChannelLayoutTag_UseChannelBitmap = 1u << 16,
    // The low 16 bits hold the channel count: stereo is 101 * 65536 + 2 = 6619138, and masking
    // with 0xFFFF gives 2.
    kAudioChannelLayoutTag_Mono = (100u << 16) | 1,
    kAudioChannelLayoutTag_Stereo = (101u << 16) | 2
};

enum : UInt32 { kAudioChannelLabel_Left = 1, kAudioChannelLabel_Right = 2, kAudioChannelLabel_Mono = 42 };

struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

// Interleaved audio uses one buffer for all channels, non-interleaved audio one per channel,
// allocated past the declared single element.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

struct OpaqueAudioConverter;
typedef OpaqueAudioConverter* AudioConverterRef;
// On entry ioNumberDataPackets is the number of packets wanted, on return the number supplied;
// zero with noErr ends the stream.
typedef OSStatus (*AudioConverterComplexInputDataProc)(AudioConverterRef inAudioConverter, UInt32* ioNumberDataPackets,
                                                       AudioBufferList* ioData,
                                                       AudioStreamPacketDescription** outDataPacketDescription,
                                                       void* inUserData);
