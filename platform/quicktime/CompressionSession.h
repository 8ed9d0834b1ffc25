// Compression sessions: pixel buffers in, encoded frames out, each frame with
// its image description, decode and display times and sample flags, ready to
// be added to a video media.
//
// Codecs:
// - 'avc1' through libx264 (preset "veryfast", 4:2:0), samples in the movie
//   form (length-prefixed NAL units) with an 'avcC' description extension;
//   with frame reordering allowed, B-frames are used and each frame carries
//   the display offset that puts it at its display time;
// - 'mp4v' through libavcodec's MPEG-4 part 2 encoder (4:2:0, no B-frames),
//   with an 'esds' description extension;
// - 'rle ' through libavcodec's QuickTime Animation encoder, lossless, at the
//   session's depth (32: ARGB);
// - 'jpeg' through libavcodec's Motion JPEG encoder (full-range 4:2:0);
// - any other type through the image compressor component given in the
//   options ('icso', 'imco') or registered for the type ('imco', type),
//   driven with PreCompress and BandCompress ('vyrc', the screen codec).
// The 4:2:0 codecs need an even width and height; ICMCompressionSessionCreate
// refuses other sizes with codecParameterErr and logs the reason.
//
// Quality ('icso', 'qual', 0 to 1024) maps to each encoder's own control,
// linearly between these points (rounded to the nearest whole value):
//
//   quality          0 (min)  256 (low)  512 (normal)  768 (high)  1023 (max)  1024 (lossless)
//   'avc1' crf          51        35          26            20          14            0
//   'mp4v', 'jpeg' q    31        12           5             3           2            1
//
// (crf: libx264's constant rate factor, 0 being lossless; q: the fixed
// quantiser of the MPEG-4 and JPEG encoders, 1 the finest);
// - 'rle ': none (always lossless);
// - components: passed as the spatial and temporal quality.
// The key-frame interval is the encoder's group size (0: the encoder's own).
//
// Frames are encoded on the caller's thread inside EncodeFrame; the encoded-
// frame callback runs there or inside CompleteFrames. With reordering, a
// frame is handed back once the next one is known (its decode duration is
// the distance to it). CompleteFrames hands back every pending frame; the
// next frame then starts a new group with a key frame.
//
// A gamma attached to a pixel buffer (CVPixelBufferSetGammaAttachment)
// travels as a 'gama' extension of the frame's image description.
#pragma once

#include "platform/foundation/CVPixelBuffer.h"
#include "platform/quicktime/CFStringData.h"
#include "platform/quicktime/Components.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/MacTypes.h"
#include "platform/quicktime/Movies.h"
#include "platform/quicktime/Sound.h"

struct OpaqueICMCompressionSessionOptions;
struct OpaqueICMCompressionSession;
struct OpaqueICMCompressionFrameOptions;
struct OpaqueICMEncodedFrame;
typedef OpaqueICMCompressionSessionOptions* ICMCompressionSessionOptionsRef;
typedef OpaqueICMCompressionSession* ICMCompressionSessionRef;
typedef OpaqueICMCompressionFrameOptions* ICMCompressionFrameOptionsRef;
typedef OpaqueICMEncodedFrame* ICMEncodedFrameRef;
typedef const OpaqueICMEncodedFrame* ICMEncodedFrameConstRef;

typedef uint32_t ICMValidTimeFlags;
enum : ICMValidTimeFlags {
    kICMValidTime_DisplayTimeStampIsValid = 1u << 0,
    kICMValidTime_DisplayDurationIsValid = 1u << 1,
    kICMValidTime_DecodeTimeStampIsValid = 1u << 2,
    kICMValidTime_DecodeDurationIsValid = 1u << 3,
    kICMValidTime_DisplayOffsetIsValid = 1u << 4
};

typedef uint32_t ICMSourceTrackingFlags;
enum : ICMSourceTrackingFlags {
    kICMSourceTracking_LastCall = 1u << 0,
    kICMSourceTracking_ReleasedPixelBuffer = 1u << 1,
    kICMSourceTracking_FrameWasEncoded = 1u << 2,
    kICMSourceTracking_FrameWasDropped = 1u << 3,
    kICMSourceTracking_FrameWasMerged = 1u << 4,
    kICMSourceTracking_FrameTimeWasChanged = 1u << 5,
    kICMSourceTracking_CopiedPixelBuffer = 1u << 6
};

typedef OSStatus (*ICMEncodedFrameOutputCallback)(void* encodedFrameOutputRefCon, ICMCompressionSessionRef session,
                                                  OSStatus error, ICMEncodedFrameRef frame, void* reserved);
struct ICMEncodedFrameOutputRecord {
    ICMEncodedFrameOutputCallback encodedFrameOutputCallback;
    void* encodedFrameOutputRefCon;
    void* frameDataAllocator;
};

typedef void (*ICMSourceTrackingCallback)(void* sourceTrackingRefCon, ICMSourceTrackingFlags sourceTrackingFlags,
                                          void* sourceFrameRefCon, void* reserved);
struct ICMSourceTrackingCallbackRecord {
    ICMSourceTrackingCallback sourceTrackingCallback;
    void* sourceTrackingRefCon;
};

enum : OSType {
    kQTPropertyClass_ICMCompressionSessionOptions = FourCC("icso"),
    // CodecQ, 4 bytes.
    kICMCompressionSessionOptionsPropertyID_Quality = FourCC("qual"),
    // Bytes per second, 4 bytes; 0: no limit (the only value the encoders take).
    kICMCompressionSessionOptionsPropertyID_AverageDataRate = FourCC("aver"),
    // Boolean, 1 byte.
    kICMCompressionSessionOptionsPropertyID_AllowAsyncCompletion = FourCC("asok"),
    // ComponentInstance of the compressor to use, pointer sized.
    kICMCompressionSessionOptionsPropertyID_CompressorComponent = FourCC("imco"),
    // Pixel depth of the compressed images, 4 bytes.
    kICMCompressionSessionOptionsPropertyID_Depth = FourCC("deep"),
    // ICMMultiPassStorageRef, pointer sized; the options hold a reference.
    // The encoders here make one pass: the storage is kept and not used.
    kICMCompressionSessionOptionsPropertyID_MultiPassStorage = FourCC("imps")
};

// Storage for the passes of a multi-pass encoding: a temporary file made in
// a folder, deleted when the last reference goes.
struct OpaqueICMMultiPassStorage;
typedef OpaqueICMMultiPassStorage* ICMMultiPassStorageRef;
typedef UInt32 ICMMultiPassStorageCreationFlags;
struct FSRef;
// The file's name starts with fileName ("multipass" when null) and is made
// unique; ioErr when it cannot be created in the folder.
OSStatus ICMMultiPassStorageCreateWithTemporaryFile(const void* allocator, FSRef* directoryRef, CFStringRef fileName,
                                                    ICMMultiPassStorageCreationFlags flags,
                                                    ICMMultiPassStorageRef* multiPassStorageOut);
ICMMultiPassStorageRef ICMMultiPassStorageRetain(ICMMultiPassStorageRef storage);
void ICMMultiPassStorageRelease(ICMMultiPassStorageRef storage);

constexpr OSStatus noCodecErr = -8961;
constexpr OSStatus codecParameterErr = -8983;

// Options.
OSStatus ICMCompressionSessionOptionsCreate(const void* allocator, ICMCompressionSessionOptionsRef* options);
void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options);
OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef options,
                                                                 Boolean allow);
OSStatus ICMCompressionSessionOptionsSetAllowFrameReordering(ICMCompressionSessionOptionsRef options, Boolean allow);
OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options, SInt32 interval);
OSStatus ICMCompressionSessionOptionsSetAllowFrameTimeChanges(ICMCompressionSessionOptionsRef options, Boolean allow);
OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef options, Boolean needed);
// Class 'icso' only; kQTPropertyNotSupportedErr for another id,
// kQTPropertyBadValueSizeErr for a size that does not fit the id.
OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options, QTPropertyClass inPropClass,
                                                 QTPropertyID inPropID, ByteCount inPropValueSize,
                                                 const void* inPropValueAddress);

// Sessions. The options are copied; a compressor component named in them is
// used, not closed, by the session. noCodecErr for a codec type without an
// encoder or compressor; codecParameterErr for a size the encoder refuses;
// codecErr when the encoder cannot be opened.
OSStatus ICMCompressionSessionCreate(const void* allocator, int32_t width, int32_t height, CodecType cType,
                                     TimeScale timeScale, ICMCompressionSessionOptionsRef compressionOptions,
                                     const void* sourcePixelBufferAttributes,
                                     const ICMEncodedFrameOutputRecord* encodedFrameOutputRecord,
                                     ICMCompressionSessionRef* compressionSessionOut);
void ICMCompressionSessionRelease(ICMCompressionSessionRef session);
// Encodes one frame shown at displayTimeStamp for displayDuration (session
// time scale; both must be valid). The frame options may force a key frame.
// The source-tracking callback, when given, is called once the session no
// longer needs the buffer (with kICMSourceTracking_CopiedPixelBuffer when the
// pixels had to be copied into another layout first). codecErr when the
// encoder fails; the frame is then not encoded.
OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp, TimeValue64 displayDuration,
                                          ICMValidTimeFlags validTimeFlags, ICMCompressionFrameOptionsRef frameOptions,
                                          ICMSourceTrackingCallbackRecord* sourceTrackingCallback,
                                          void* sourceFrameRefCon);
// Hands back every frame still held by the encoder (the time arguments are
// accepted for their place; all frames are completed).
OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, Boolean completeAllFrames,
                                             TimeValue64 completeUntilDisplayTimeStamp,
                                             TimeValue64 nextDisplayTimeStamp);

// Frame options.
OSStatus ICMCompressionFrameOptionsCreate(const void* allocator, ICMCompressionSessionRef session,
                                          ICMCompressionFrameOptionsRef* options);
ICMCompressionFrameOptionsRef ICMCompressionFrameOptionsRetain(ICMCompressionFrameOptionsRef options);
void ICMCompressionFrameOptionsRelease(ICMCompressionFrameOptionsRef options);
OSStatus ICMCompressionFrameOptionsSetForceKeyFrame(ICMCompressionFrameOptionsRef options, Boolean forceKeyFrame);

// Encoded frames (valid during the output callback).
ByteCount ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDecodeDuration(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDisplayDuration(ICMEncodedFrameRef frame);
// Display time stamp minus decode time stamp; negative for frames decoded
// after a later one.
TimeValue64 ICMEncodedFrameGetDisplayOffset(ICMEncodedFrameRef frame);
// mediaSampleNotSync for frames that are not key frames.
MediaSampleFlags ICMEncodedFrameGetMediaSampleFlags(ICMEncodedFrameRef frame);

// Adds the frame as one sample of the media (decode duration, display offset,
// flags and description of the frame); the sample's decode time goes to
// decodeTimeOut.
OSErr AddMediaSampleFromEncodedFrame(Media media, ICMEncodedFrameRef encodedFrame, TimeValue64* decodeTimeOut);
