// Image codec components: the records that image compressors and decompressors
// exchange with their clients, their selectors, and the client calls that
// reach them through the component registry.
//
// Decompressors follow the base image decompressor protocol: a codec opens the
// base decompressor ('imdc', 'base'), makes itself its target and delegates
// what it does not handle; the base drives the codec through Initialize,
// Preflight, BeginBand, DrawBand and EndBand (see ComponentBaseCodec.h).
#pragma once

#include "platform/foundation/CVPixelBuffer.h"
#include "platform/quicktime/Components.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/MacTypes.h"

// QuickDraw point: vertical first.
struct Point {
    int16_t v;
    int16_t h;
};

// A pixel map as codecs see it: the address of its first row in memory, the
// row stride in bytes, the bounds, bits per pixel and the pixel format code.
struct PixMap {
    Ptr baseAddr;
    int32_t rowBytes;
    Rect bounds;
    int16_t pixelSize;
    OSType pixelFormat;
};
typedef PixMap* PixMapPtr;
typedef PixMap** PixMapHandle;

// Pixel formats named by number are the classic depths: 8 indexed, 16
// big-endian RGB555, 32 ARGB (alpha, red, green, blue in memory).
enum : OSType {
    k16BE555PixelFormat = 0x00000010,
    k24BGRPixelFormat = FourCC("24BG"),  // blue, green, red
};
// The 32-bit formats are in platform/foundation/PixelFormats.h.

#pragma pack(push, 2)
struct CodecInfo {
    unsigned char typeName[32];  // length byte, then the characters
    int16_t version;
    int16_t revisionLevel;
    int32_t vendor;
    int32_t decompressFlags;
    int32_t compressFlags;
    int32_t formatFlags;
    uint8_t compressionAccuracy;
    uint8_t decompressionAccuracy;
    uint16_t compressionSpeed;
    uint16_t decompressionSpeed;
    uint8_t compressionLevel;
    uint8_t resvd;
    int16_t minimumHeight;
    int16_t minimumWidth;
    int16_t decompressPipelineLatency;
    int16_t compressPipelineLatency;
    int32_t privateData;
};
#pragma pack(pop)
static_assert(sizeof(CodecInfo) == 72, "CodecInfo is 72 bytes");

struct CodecCapabilities {
    int32_t flags;
    int16_t wantedPixelSize;
    int16_t extendWidth;
    int16_t extendHeight;
    int16_t bandMin;
    int16_t bandInc;
    int16_t pad;
    uint32_t time;
    int32_t flags2;
};

// Progress messages.
enum : int16_t {
    codecProgressOpen = 0,
    codecProgressUpdatePercent = 1,
    codecProgressClose = 2,
};

typedef OSErr (*ICMProgressProcPtr)(int16_t message, Fixed completeness, void* refCon);
struct ICMProgressProcRecord {
    ICMProgressProcPtr progressProc;
    void* progressRefCon;
};

// A flush procedure takes compressed data while it is being produced.
typedef OSErr (*ICMFlushProcPtr)(Ptr data, int32_t bytesAdded, void* refCon);
struct ICMFlushProcRecord {
    ICMFlushProcPtr flushProc;
    void* flushRefCon;
};

// A data-loading procedure makes bytesNeeded bytes of compressed data available
// at *dataP (it may change *dataP); the caller moves on by that many bytes.
typedef OSErr (*ICMDataProcPtr)(Ptr* dataP, int32_t bytesNeeded, void* refCon);
struct ICMDataProcRecord {
    ICMDataProcPtr dataProc;
    void* dataRefCon;
};

// Condition and caller flags of a compression call.
enum : int32_t {
    codecConditionFirstBand = 1,
    codecConditionLastBand = 2,
};
enum : uint16_t {
    codecFlagForceKeyFrame = 0x0080,
};

struct CodecCompressParams {
    ImageDescriptionHandle imageDescription;
    Ptr data;            // where the compressed frame goes
    int32_t bufferSize;  // capacity of data in bytes; 0: the maximum compression size
    int32_t frameNumber;
    int32_t startLine;
    int32_t stopLine;
    int32_t conditionFlags;
    uint16_t callerFlags;
    CodecCapabilities* capabilities;
    ICMProgressProcRecord progressProcRecord;
    ICMFlushProcRecord flushProcRecord;
    PixMap srcPixMap;
    PixMap prevPixMap;
    CodecQ spatialQuality;
    CodecQ temporalQuality;
    Fixed similarity;
    OSType wantedSourcePixelType;
};

struct CodecDecompressParams {
    ImageDescriptionHandle imageDescription;
    Ptr data;            // the frame's compressed bytes (unless a data procedure gives them)
    int32_t bufferSize;  // bytes readable at data; 0: not stated
    int32_t frameNumber;
    int32_t startLine;
    int32_t stopLine;
    int32_t conditionFlags;
    uint16_t callerFlags;
    CodecCapabilities* capabilities;
    ICMProgressProcRecord progressProcRecord;
    ICMDataProcRecord dataProcRecord;
    PixMap dstPixMap;
    Rect dstRect;  // the part of dstPixMap.bounds to draw into
};

// What a decompressor tells the base decompressor when it is initialised.
struct ImageSubCodecDecompressCapabilities {
    int32_t recordSize;
    int32_t decompressRecordSize;  // bytes of per-frame record the codec wants
    Boolean canAsync;
};

// One frame (band) as the base decompressor hands it to the codec.
struct ImageSubCodecDecompressRecord {
    Ptr baseAddr;  // destination address of the band's top-left pixel
    int32_t rowBytes;
    Ptr codecData;
    ICMProgressProcRecord progressProcRecord;
    ICMDataProcRecord dataProcRecord;
    void* userDecompressRecord;  // decompressRecordSize bytes, zeroed per frame
    uint8_t frameType;
};

// Work functions for decoding on another thread: the base decompressor wraps a
// codec's draw procedure into a work function.
typedef ComponentResult (*ImageCodecMPDrawBandProcPtr)(void* refCon, ImageSubCodecDecompressRecord* drp);
typedef ImageCodecMPDrawBandProcPtr ImageCodecMPDrawBandUPP;
typedef ComponentResult (*ComponentMPWorkFunctionProcPtr)(void* globalRefCon, ImageSubCodecDecompressRecord* drp);
typedef ComponentMPWorkFunctionProcPtr ComponentMPWorkFunctionUPP;

// Settings panels and dialogs have no window system here; these stay opaque.
struct OpaqueDialogPtr;
typedef OpaqueDialogPtr* DialogRef;
struct EventRecord;
typedef Boolean (*ModalFilterProcPtr)(DialogRef dialog, EventRecord* event, int16_t* itemHit);
typedef ModalFilterProcPtr ModalFilterUPP;

// Selectors of image codec calls.
enum : SInt16 {
    kImageCodecGetCodecInfoSelect = 0,
    kImageCodecGetCompressionTimeSelect = 1,
    kImageCodecGetMaxCompressionSizeSelect = 2,
    kImageCodecPreCompressSelect = 3,
    kImageCodecBandCompressSelect = 4,
    kImageCodecPreDecompressSelect = 5,
    kImageCodecBandDecompressSelect = 6,
    kImageCodecGetCompressedImageSizeSelect = 8,
    kImageCodecGetSimilaritySelect = 9,
    kImageCodecRequestSettingsSelect = 11,
    kImageCodecGetSettingsSelect = 12,
    kImageCodecSetSettingsSelect = 13,
    kImageCodecGetBaseMPWorkFunctionSelect = 37,
    kImageCodecGetDITLForSizeSelect = 46,
    kImageCodecDITLInstallSelect = 47,
    kImageCodecDITLEventSelect = 48,
    kImageCodecDITLItemSelect = 49,
    kImageCodecDITLRemoveSelect = 50,
    kImageCodecDITLValidateInputSelect = 51,
    kImageCodecPreflightSelect = 0x200,
    kImageCodecInitializeSelect = 0x201,
    kImageCodecBeginBandSelect = 0x202,
    kImageCodecDrawBandSelect = 0x203,
    kImageCodecEndBandSelect = 0x204,
    kImageCodecQueueStartingSelect = 0x205,
    kImageCodecQueueStoppingSelect = 0x206,
};

// Component types.
enum : OSType {
    compressorComponentType = FourCC("imco"),
    decompressorComponentType = FourCC("imdc"),
    kBaseCodecType = FourCC("base"),
};

// Codec results.
enum : ComponentResult {
    codecErr = -8960,
    codecBadDataErr = -8969,
    codecConditionErr = -8972,
};

// Client calls.
ComponentResult ImageCodecGetCodecInfo(ComponentInstance ci, CodecInfo* info);
ComponentResult ImageCodecGetCompressionTime(ComponentInstance ci, PixMapHandle src, const Rect* srcRect, int16_t depth,
                                             CodecQ* spatialQuality, CodecQ* temporalQuality, uint32_t* time);
ComponentResult ImageCodecGetMaxCompressionSize(ComponentInstance ci, PixMapHandle src, const Rect* srcRect,
                                                int16_t depth, CodecQ quality, int32_t* size);
ComponentResult ImageCodecPreCompress(ComponentInstance ci, CodecCompressParams* params);
ComponentResult ImageCodecBandCompress(ComponentInstance ci, CodecCompressParams* params);
ComponentResult ImageCodecPreDecompress(ComponentInstance ci, CodecDecompressParams* params);
ComponentResult ImageCodecBandDecompress(ComponentInstance ci, CodecDecompressParams* params);
ComponentResult ImageCodecRequestSettings(ComponentInstance ci, Handle settings, Rect* rp, ModalFilterUPP filterProc);
ComponentResult ImageCodecGetSettings(ComponentInstance ci, Handle settings);
ComponentResult ImageCodecSetSettings(ComponentInstance ci, Handle settings);
ComponentResult ImageCodecGetDITLForSize(ComponentInstance ci, Handle* panel, Point* requestedSize);
ComponentResult ImageCodecDITLInstall(ComponentInstance ci, DialogRef dialog, int16_t itemOffset);
ComponentResult ImageCodecDITLEvent(ComponentInstance ci, DialogRef dialog, int16_t itemOffset,
                                    const EventRecord* event, int16_t* itemHit, Boolean* handled);
ComponentResult ImageCodecDITLItem(ComponentInstance ci, DialogRef dialog, int16_t itemOffset, int16_t itemNum);
ComponentResult ImageCodecDITLRemove(ComponentInstance ci, DialogRef dialog, int16_t itemOffset);
ComponentResult ImageCodecDITLValidateInput(ComponentInstance ci, Boolean* ok);
ComponentResult ImageCodecPreflight(ComponentInstance ci, CodecDecompressParams* params);
ComponentResult ImageCodecInitialize(ComponentInstance ci, ImageSubCodecDecompressCapabilities* cap);
ComponentResult ImageCodecBeginBand(ComponentInstance ci, CodecDecompressParams* params,
                                    ImageSubCodecDecompressRecord* drp, int32_t flags);
ComponentResult ImageCodecDrawBand(ComponentInstance ci, ImageSubCodecDecompressRecord* drp);
ComponentResult ImageCodecEndBand(ComponentInstance ci, ImageSubCodecDecompressRecord* drp, OSErr result,
                                  int32_t flags);
ComponentResult ImageCodecQueueStarting(ComponentInstance ci);
ComponentResult ImageCodecQueueStopping(ComponentInstance ci);
ComponentResult ImageCodecGetBaseMPWorkFunction(ComponentInstance ci, ComponentMPWorkFunctionUPP* workFunction,
                                                void** refCon, ImageCodecMPDrawBandUPP drawProc, void* drawProcRefCon);
ComponentResult ComponentGetMPWorkFunction(ComponentInstance ci, ComponentMPWorkFunctionUPP* workFunction,
                                           void** refCon);
