/*
 * Turns typed image codec calls into component calls: each function passes its arguments, in
 * declaration order, to CallComponent, which packs them into the numbered slots of a
 * ComponentParameters record and dispatches it to the instance's component. No function keeps
 * state or checks its arguments. An instance that is not open gives badComponentInstance;
 * otherwise the component's own answer comes back unchanged. Handlers take their arguments from
 * the slots by position, so order, count and selector must agree with the handler. Pointers travel
 * as plain addresses, so a component writes its results straight into the caller's variables.
 */
#include "platform/quicktime/ComponentImageCodec.h"

ComponentResult ImageCodecGetCodecInfo(ComponentInstance ci, CodecInfo* info)
{
    return CallComponent(ci, kImageCodecGetCodecInfoSelect, info);
}

ComponentResult ImageCodecGetCompressionTime(ComponentInstance ci, PixMapHandle src, const Rect* srcRect, int16_t depth,
                                             CodecQ* spatialQuality, CodecQ* temporalQuality, uint32_t* time)
{
    return CallComponent(ci, kImageCodecGetCompressionTimeSelect, src, srcRect, depth, spatialQuality, temporalQuality,
                         time);
}

// Quality goes by value here, while the compression time call passes pointers to it.
// ComponentEncoder::encode ignores the result code, so it presets *size to 0 to cover a component
// that does not answer.
ComponentResult ImageCodecGetMaxCompressionSize(ComponentInstance ci, PixMapHandle src, const Rect* srcRect,
                                                int16_t depth, CodecQ quality, int32_t* size)
{
    return CallComponent(ci, kImageCodecGetMaxCompressionSizeSelect, src, srcRect, depth, quality, size);
}

// The record works in both directions: ComponentEncoder::open fills in the description and
// capabilities, then reads wantedSourcePixelType back from the same record.
ComponentResult ImageCodecPreCompress(ComponentInstance ci, CodecCompressParams* params)
{
    return CallComponent(ci, kImageCodecPreCompressSelect, params);
}

// Results come back through the arguments: ComponentEncoder::encode reads similarity from the
// record and the compressed length from dataSize in the image description.
ComponentResult ImageCodecBandCompress(ComponentInstance ci, CodecCompressParams* params)
{
    return CallComponent(ci, kImageCodecBandCompressSelect, params);
}

ComponentResult ImageCodecPreDecompress(ComponentInstance ci, CodecDecompressParams* params)
{
    return CallComponent(ci, kImageCodecPreDecompressSelect, params);
}

ComponentResult ImageCodecBandDecompress(ComponentInstance ci, CodecDecompressParams* params)
{
    return CallComponent(ci, kImageCodecBandDecompressSelect, params);
}

ComponentResult ImageCodecRequestSettings(ComponentInstance ci, Handle settings, Rect* rp, ModalFilterUPP filterProc)
{
    return CallComponent(ci, kImageCodecRequestSettingsSelect, settings, rp, filterProc);
}

ComponentResult ImageCodecGetSettings(ComponentInstance ci, Handle settings)
{
    return CallComponent(ci, kImageCodecGetSettingsSelect, settings);
}

ComponentResult ImageCodecSetSettings(ComponentInstance ci, Handle settings)
{
    return CallComponent(ci, kImageCodecSetSettingsSelect, settings);
}

ComponentResult ImageCodecGetDITLForSize(ComponentInstance ci, Handle* panel, Point* requestedSize)
{
    return CallComponent(ci, kImageCodecGetDITLForSizeSelect, panel, requestedSize);
}

ComponentResult ImageCodecDITLInstall(ComponentInstance ci, DialogRef dialog, int16_t itemOffset)
{
    return CallComponent(ci, kImageCodecDITLInstallSelect, dialog, itemOffset);
}

ComponentResult ImageCodecDITLEvent(ComponentInstance ci, DialogRef dialog, int16_t itemOffset,
                                    const EventRecord* event, int16_t* itemHit, Boolean* handled)
{
    return CallComponent(ci, kImageCodecDITLEventSelect, dialog, itemOffset, event, itemHit, handled);
}

ComponentResult ImageCodecDITLItem(ComponentInstance ci, DialogRef dialog, int16_t itemOffset, int16_t itemNum)
{
    return CallComponent(ci, kImageCodecDITLItemSelect, dialog, itemOffset, itemNum);
}

ComponentResult ImageCodecDITLRemove(ComponentInstance ci, DialogRef dialog, int16_t itemOffset)
{
    return CallComponent(ci, kImageCodecDITLRemoveSelect, dialog, itemOffset);
}

ComponentResult ImageCodecDITLValidateInput(ComponentInstance ci, Boolean* ok)
{
    return CallComponent(ci, kImageCodecDITLValidateInputSelect, ok);
}

ComponentResult ImageCodecPreflight(ComponentInstance ci, CodecDecompressParams* params)
{
    return CallComponent(ci, kImageCodecPreflightSelect, params);
}

ComponentResult ImageCodecInitialize(ComponentInstance ci, ImageSubCodecDecompressCapabilities* cap)
{
    return CallComponent(ci, kImageCodecInitializeSelect, cap);
}

ComponentResult ImageCodecBeginBand(ComponentInstance ci, CodecDecompressParams* params,
                                    ImageSubCodecDecompressRecord* drp, int32_t flags)
{
    return CallComponent(ci, kImageCodecBeginBandSelect, params, drp, flags);
}

ComponentResult ImageCodecDrawBand(ComponentInstance ci, ImageSubCodecDecompressRecord* drp)
{
    return CallComponent(ci, kImageCodecDrawBandSelect, drp);
}

// A negative result keeps its sign when widened to a slot, so -50 reaches a handler that takes an
// OSErr as -50.
ComponentResult ImageCodecEndBand(ComponentInstance ci, ImageSubCodecDecompressRecord* drp, OSErr result, int32_t flags)
{
    return CallComponent(ci, kImageCodecEndBandSelect, drp, result, flags);
}

// No slots are used and paramSize is 0, so a handler called through
// CallComponentFunctionWithStorage may take nothing but its storage.
ComponentResult ImageCodecQueueStarting(ComponentInstance ci)
{
    return CallComponent(ci, kImageCodecQueueStartingSelect);
}

ComponentResult ImageCodecQueueStopping(ComponentInstance ci)
{
    return CallComponent(ci, kImageCodecQueueStoppingSelect);
}

// The two result pointers come before the two inputs. drawProc is a function pointer and takes the
// pointer branch of CallComponent, like data pointers.
ComponentResult ImageCodecGetBaseMPWorkFunction(ComponentInstance ci, ComponentMPWorkFunctionUPP* workFunction,
                                                void** refCon, ImageCodecMPDrawBandUPP drawProc, void* drawProcRefCon)
{
    return CallComponent(ci, kImageCodecGetBaseMPWorkFunctionSelect, workFunction, refCon, drawProc, drawProcRefCon);
}

// This uses a standard selector, which is negative (-8), so it cannot collide with the image codec
// selectors, which start at 0.
ComponentResult ComponentGetMPWorkFunction(ComponentInstance ci, ComponentMPWorkFunctionUPP* workFunction,
                                           void** refCon)
{
    return CallComponent(ci, kComponentGetMPWorkFunctionSelect, workFunction, refCon);
}
