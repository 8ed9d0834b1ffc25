/*
 * Drives a target codec through the steps of decompressing a frame, on behalf of a component that
 * delegates to it. baseDispatch routes each selector to a handler, which works on the BaseGlobals
 * that baseOpen stored in the instance. Setting a target comes first; the first decompression call
 * then initializes it, and the capabilities it reports size the record used for each band. The
 * work function shares the same globals, so it must not be called after the instance is closed.
 */
#include "platform/quicktime/ComponentBaseCodec.h"

#include "platform/quicktime/ComponentImageCodec.h"

#include <mutex>
#include <new>
#include <vector>

namespace {

// State of one open instance, owned by it from baseOpen to baseClose. caps is meaningful only
// while initialized is true.
struct BaseGlobals {
    ComponentInstance self = nullptr;
    ComponentInstance target = nullptr;
    bool initialized = false;
    ImageSubCodecDecompressCapabilities caps{};
    ImageCodecMPDrawBandUPP drawProc = nullptr;
    void* drawProcRefCon = nullptr;
};

ComponentResult baseOpen(BaseGlobals*, ComponentInstance self)
{
    BaseGlobals* g = new (std::nothrow) BaseGlobals;
    if (g == nullptr) {
        return memFullErr;
    }
    g->self = self;
    g->target = self;
    SetComponentInstanceStorage(self, reinterpret_cast<Handle>(g));
    return noErr;
}

ComponentResult baseClose(BaseGlobals* g)
{
    delete g;
    return noErr;
}

// Must list the same selectors as baseDispatch: baseCanDo answers from here, so a selector added
// in one place only would make the answer wrong.
bool handles(SInt16 selector)
{
    switch (selector) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
    case kComponentCanDoSelect:
    case kComponentVersionSelect:
    case kComponentTargetSelect:
    case kImageCodecPreDecompressSelect:
    case kImageCodecBandDecompressSelect:
    case kImageCodecGetBaseMPWorkFunctionSelect:
        return true;
    default:
        return false;
    }
}

ComponentResult baseCanDo(BaseGlobals*, SInt16 selector)
{
    return handles(selector) ? 1 : 0;
}

ComponentResult baseVersion(BaseGlobals*)
{
    return 0x00010001;
}

ComponentResult baseTarget(BaseGlobals* g, ComponentInstance target)
{
    // A null target makes the instance its own target again. Clearing initialized makes the next
    // decompression ask the new target for its capabilities.
    g->target = target != nullptr ? target : g->self;
    g->initialized = false;
    return noErr;
}

ComponentResult initializeTarget(BaseGlobals* g)
{
    if (g->initialized) {
        return noErr;
    }
    // Starts from a clean record so that nothing reported by an earlier target remains.
    g->caps = ImageSubCodecDecompressCapabilities{};
    g->caps.recordSize = int32_t(sizeof g->caps);
    const ComponentResult err = ImageCodecInitialize(g->target, &g->caps);
    if (err != noErr) {
        return err;
    }
    // A negative size would turn into a huge one when converted to size_t for the band record.
    if (g->caps.decompressRecordSize < 0) {
        return paramErr;
    }
    // Set only after success, so a failed initialization is tried again on the next call.
    g->initialized = true;
    return noErr;
}

ComponentResult basePreDecompress(BaseGlobals* g, CodecDecompressParams* p)
{
    if (p == nullptr) {
        return paramErr;
    }
    const ComponentResult err = initializeTarget(g);
    if (err != noErr) {
        return err;
    }
    return ImageCodecPreflight(g->target, p);
}

ComponentResult baseBandDecompress(BaseGlobals* g, CodecDecompressParams* p)
{
    if (p == nullptr) {
        return paramErr;
    }
    ComponentResult err = initializeTarget(g);
    if (err != noErr) {
        return err;
    }
    std::vector<uint8_t> record;
    try {
        // The extra byte keeps data() non-null when the target asks for a size of 0. The record is
        // zeroed for each frame and freed on return, so the target cannot carry state in it from
        // one frame to the next.
        record.assign(size_t(g->caps.decompressRecordSize) + 1, 0);
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    ImageSubCodecDecompressRecord drp{};
    drp.rowBytes = p->dstPixMap.rowBytes;
    drp.codecData = p->data;
    drp.progressProcRecord = p->progressProcRecord;
    drp.dataProcRecord = p->dataProcRecord;
    drp.userDecompressRecord = record.data();
    err = ImageCodecBeginBand(g->target, p, &drp, 0);
    if (err == noErr) {
        err = ImageCodecDrawBand(g->target, &drp);
    }
    // EndBand is called even after BeginBand or DrawBand failed, and is told the result. The
    // earlier error takes precedence over its own.
    const ComponentResult endErr = ImageCodecEndBand(g->target, &drp, OSErr(err), 0);
    return err != noErr ? err : endErr;
}

// refCon is the BaseGlobals that baseGetMPWorkFunction handed out, so the draw procedure is looked
// up at the time of the call.
ComponentResult baseWork(void* refCon, ImageSubCodecDecompressRecord* drp)
{
    const BaseGlobals* g = static_cast<const BaseGlobals*>(refCon);
    if (g == nullptr || g->drawProc == nullptr) {
        return badComponentSelector;
    }
    return g->drawProc(g->drawProcRefCon, drp);
}

ComponentResult baseGetMPWorkFunction(BaseGlobals* g, ComponentMPWorkFunctionUPP* workFunction, void** refCon,
                                      ImageCodecMPDrawBandUPP drawProc, void* drawProcRefCon)
{
    if (workFunction == nullptr || refCon == nullptr) {
        return paramErr;
    }
    // An instance holds one draw procedure: a later call also replaces it for work functions
    // handed out before. A null one is accepted here and reported by baseWork.
    g->drawProc = drawProc;
    g->drawProcRefCon = drawProcRefCon;
    *workFunction = baseWork;
    *refCon = g;
    return noErr;
}

ComponentResult baseDispatch(ComponentParameters* params, Handle storage)
{
    switch (params->what) {
    case kComponentOpenSelect:
        return CallComponentFunctionWithStorage(storage, params, baseOpen);
    case kComponentCloseSelect:
        return CallComponentFunctionWithStorage(storage, params, baseClose);
    case kComponentCanDoSelect:
        return CallComponentFunctionWithStorage(storage, params, baseCanDo);
    case kComponentVersionSelect:
        return CallComponentFunctionWithStorage(storage, params, baseVersion);
    case kComponentTargetSelect:
        return CallComponentFunctionWithStorage(storage, params, baseTarget);
    case kImageCodecPreDecompressSelect:
        return CallComponentFunctionWithStorage(storage, params, basePreDecompress);
    case kImageCodecBandDecompressSelect:
        return CallComponentFunctionWithStorage(storage, params, baseBandDecompress);
    case kImageCodecGetBaseMPWorkFunctionSelect:
        return CallComponentFunctionWithStorage(storage, params, baseGetMPWorkFunction);
    default:
        return badComponentSelector;
    }
}

}  // namespace

Component RegisterBaseImageDecompressorComponent()
{
    static std::mutex lock;
    static Component registered = nullptr;
    std::lock_guard<std::mutex> g(lock);
    ComponentDescription cd{decompressorComponentType, kBaseCodecType, 0, 0, 0};
    ComponentDescription have{};
    // The remembered component may have been unregistered since, so it is reused only if it still
    // exists with the expected type and subtype. Otherwise, or if the last registration gave null,
    // it is registered anew.
    if (registered != nullptr && GetComponentInfo(registered, &have, nullptr, nullptr, nullptr) == noErr &&
        have.componentType == cd.componentType && have.componentSubType == cd.componentSubType) {
        return registered;
    }
    registered = RegisterComponent(&cd, baseDispatch, 0, nullptr, nullptr, nullptr);
    return registered;
}
