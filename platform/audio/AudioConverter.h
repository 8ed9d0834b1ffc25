// Audio converters: interleaved linear PCM in, encoded packets out, over
// libavcodec's encoders: "aac " (AAC low complexity, 1024 frames a packet)
// and "alac" (Apple Lossless, 4096 frames a packet). The input is 32-bit
// float or 16- or 32-bit signed integer PCM, packed and interleaved, in the
// host's byte order, at the output's sample rate; an output of fewer
// channels than the input gets the average of the input's channels (mono).
//
// AudioConverterFillComplexBuffer asks its input procedure for one packet's
// worth of frames (the output's frames per packet) at a time, and never more
// often than the number of packets asked for; an encoder that holds frames
// back (AAC primes with one packet) hands out fewer packets on the first
// fills and the rest later. The codec quality property is kept and has no
// effect here (the encoders have one quality); the encode bit rate is the
// AAC encoder's bit rate (default 64000 per channel).
#pragma once

#include "platform/quicktime/CoreAudioTypes.h"

typedef UInt32 AudioFormatPropertyID;
typedef UInt32 AudioConverterPropertyID;

enum : AudioFormatPropertyID {
    // Completes a stream description from its format id, rate and channels.
    kAudioFormatProperty_FormatInfo = FourCC("fmti"),
    // The channel layout, with every channel described, for a layout tag
    // (specifier: the UInt32 tag; the layout keeps the tag) or for a channel
    // bitmap (specifier: the UInt32 bitmap; bit n is channel label n + 1).
    kAudioFormatProperty_ChannelLayoutForTag = FourCC("cmpl"),
    kAudioFormatProperty_ChannelLayoutForBitmap = FourCC("cmpb")
};

enum : UInt32 {
    kAudioChannelLayoutTag_Quadraphonic = (108u << 16) | 4,
    kAudioChannelLayoutTag_MPEG_5_1_A = (121u << 16) | 6
};

enum : AudioConverterPropertyID {
    kAudioConverterCurrentInputStreamDescription = FourCC("acid"),
    kAudioConverterCurrentOutputStreamDescription = FourCC("acod"),
    kAudioConverterCompressionMagicCookie = FourCC("cmgc"),
    kAudioConverterPropertyMaximumOutputPacketSize = FourCC("xops"),
    kAudioConverterCodecQuality = FourCC("cdqu"),
    kAudioConverterEncodeBitRate = FourCC("brat"),
    // Read only: an AudioConverterPrimeInfo.
    kAudioConverterPrimeInfo = FourCC("prim")
};

// The frames an encoder puts before the first input frame (AAC's priming: its
// decoded output begins with them) and after the last; trailing frames are
// not known here and are 0.
struct AudioConverterPrimeInfo {
    UInt32 leadingFrames;
    UInt32 trailingFrames;
};

enum : OSStatus {
    kAudioConverterErr_FormatNotSupported = OSStatus(FourCC("fmt?")),
    kAudioConverterErr_PropertyNotSupported = OSStatus(FourCC("prop")),
    kAudioConverterErr_BadPropertySizeError = OSStatus(FourCC("!siz")),
    kAudioConverterErr_UnspecifiedError = OSStatus(FourCC("what"))
};

enum : UInt32 {
    kMPEG4Object_AAC_LC = 2,
    kAppleLosslessFormatFlag_16BitSourceData = 1,
    kAppleLosslessFormatFlag_24BitSourceData = 3
};

enum : UInt32 {
    kAudioConverterQuality_Max = 0x7F,
    kAudioConverterQuality_High = 0x60,
    kAudioConverterQuality_Medium = 0x40,
    kAudioConverterQuality_Low = 0x20,
    kAudioConverterQuality_Min = 0
};

// The channel-layout properties answer for mono, stereo, quadraphonic and
// 5.1 (L R C LFE Ls Rs) tags and any bitmap of the first 18 channel bits;
// kAudioConverterErr_FormatNotSupported otherwise.
OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID propertyID, UInt32 specifierSize, const void* specifier,
                                    UInt32* outPropertyDataSize);
OSStatus AudioFormatGetProperty(AudioFormatPropertyID propertyID, UInt32 specifierSize, const void* specifier,
                                UInt32* ioPropertyDataSize, void* outPropertyData);

// kAudioConverterErr_FormatNotSupported for a pair of formats no encoder
// here converts between.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat, AudioConverterRef* outConverter);
OSStatus AudioConverterDispose(AudioConverterRef converter);
OSStatus AudioConverterGetPropertyInfo(AudioConverterRef converter, AudioConverterPropertyID propertyID,
                                       UInt32* outSize, Boolean* outWritable);
OSStatus AudioConverterGetProperty(AudioConverterRef converter, AudioConverterPropertyID propertyID,
                                   UInt32* ioPropertyDataSize, void* outPropertyData);
OSStatus AudioConverterSetProperty(AudioConverterRef converter, AudioConverterPropertyID propertyID,
                                   UInt32 propertyDataSize, const void* propertyData);
// Fills the one output buffer with up to *ioOutputDataPacketSize packets (as
// many as fit) and describes each; *ioOutputDataPacketSize and the buffer's
// byte size become what was produced. An input procedure that gives no
// frames, or fails, ends the fill (its error is returned).
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef converter, AudioConverterComplexInputDataProc inputProc,
                                         void* inInputDataProcUserData, UInt32* ioOutputDataPacketSize,
                                         AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription);
