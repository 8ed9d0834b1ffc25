// The 'vyrc' screen codec as an in-process image compressor ('imco', 'vyrc')
// and image decompressor ('imdc', 'vyrc') component.
//
// The compressor picks key frames from the compression parameters, runs the
// bitstream encoder (codec/VyrC.h), stores codes of 10 bytes or fewer as they
// are and deflates longer ones, and keeps the previous frame for difference
// frames. The zlib level lives in the instance and in the codec level file,
// "~/Library/Preferences/Morvane/level" (4 bytes, little-endian).
//
// There is no window system for settings dialogs: RequestSettings answers
// codecErr and the settings panel calls answer that they are not supported
// (GetDITLForSize: resNotFound for the panel size, badComponentSelector for
// any other; DITLInstall and DITLRemove: badComponentSelector).
#pragma once

#include "platform/quicktime/ComponentImageCodec.h"
#include "platform/quicktime/Components.h"

// The codec's component subtype (its codec type in movies) and manufacturer.
enum : OSType {
    kVyrCSubType = FourCC("vyrc"),
    kVyrCManufacturer = FourCC("Mrvn"),
};

extern "C" {

// Registers the compressor (the capture engine does this when it builds a
// recorder) or the decompressor, and the base decompressor they delegate to.
// Registering again while registered returns the same component.
Component VyrCRegisterEncoderComponent(void);
Component VyrCRegisterDecoderComponent(void);

// Codec-specific selectors, one 4-byte argument each.
enum : SInt16 {
    kVyrCSetFlippedSelect = 0x100,
    kVyrCSetSrcEndianSwappedSelect = 0x101,
    kVyrCSetCompressorLevelSelect = 0x102,
    kVyrCSetAdjustZlibLevelThresholdSelect = 0x103,
    kVyrCSetAdjustZlibLevelAmountSelect = 0x104,
};

// Client calls for any instance of the component.
ComponentResult VyrC_SetFlipped(ComponentInstance instance, int32_t flipped);
// Nonzero: 32-bit source pixels labelled ARGB are really blue, green, red,
// alpha in memory and are taken as they are.
ComponentResult VyrC_SetSrcEndianSwapped(ComponentInstance instance, int32_t swapped);
ComponentResult VyrC_SetCompressorLevel(ComponentInstance instance, int32_t level);
ComponentResult VyrC_SetAdjustZlibLevelThreshold(ComponentInstance instance, int32_t threshold);
ComponentResult VyrC_SetAdjustZlibLevelAmount(ComponentInstance instance, int32_t level);
ComponentResult CallSelectorWithGlueCodeOneParam(ComponentInstance instance, int32_t parameter, SInt16 selector);

// The instance storage, one layout for both roles.
struct VyrCGlobals {
    ComponentInstance self;
    ComponentInstance target;
    ComponentInstance baseCodec;
    Handle decoderHandle;
    ImageCodecMPDrawBandUPP workFunction;
    uint8_t* workBuffer;  // encoder code buffer, or decoder inflate buffer
    uint32_t workBufferSize;
    uint8_t* previousFrame;  // last coded source frame (row stride x height)
    uint32_t previousFrameSize;
    int32_t previousRowBytes;
    int flipped;
    int level;
    int srcByteSwapped;
    int adjustedLevelOn;
    int threshold;
    int adjustedLevel;
};

// The component's dispatch entry.
ComponentResult VyrCCodec_ComponentDispatch(ComponentParameters* params, Handle storage);

// Level file.
OSErr VyrC_ReadUserDefaults(VyrCGlobals* storage);
OSErr VyrC_WriteUserDefaults(VyrCGlobals* storage);

// Not reached through the dispatch (selector 8 is refused); answers 0.
ComponentResult VyrCCodec_GetCompressedImageSize(VyrCGlobals* storage);

}  // extern "C"
