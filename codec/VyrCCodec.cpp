// The 'vyrc' compressor and decompressor components.
#include "codec/VyrCCodec.h"

#include "codec/VyrC.h"
#include "foundation/PthreadMutex.h"
#include "platform/quicktime/ComponentBaseCodec.h"
#include "platform/quicktime/MacMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr UInt32 kCompressorFlags = 0x438;
constexpr UInt32 kDecompressorFlags = 0x400438;
constexpr int kDefaultLevel = 6;
// Nothing in the data marks which form was used. BandCompress chooses by the code's length and
// DrawBand by the data size, both against this limit, so changing it changes how existing frames
// are read.
constexpr unsigned kRawCodeLimit = 10;     // codes up to this size are stored as they are
constexpr int32_t kDataProcChunk = 32768;  // largest piece asked of a data-loading procedure
// Initialize reports this as the size of userDecompressRecord, which BeginBand fills as a
// VyrCDecodeParams, so that struct has to fit in it.
constexpr int32_t kDecompressRecordSize = 40;
constexpr Fixed kSimilarityUnchanged = 0x7FFEFFFF;
constexpr uint64_t kRowOverhead = 8;     // work buffer bytes beyond the raw frame, per row
constexpr uint64_t kFrameOverhead = 16;  // and per frame

// Component results without a name of their own.
constexpr ComponentResult kErrDepthBelow8 = -8963;
constexpr ComponentResult kErrNoImageData = -8965;
constexpr ComponentResult kErrCannotSpool = -8966;
constexpr int16_t kSettingsPanelID = 20057;  // the settings panel resource

// ---------------------------------------------------------------- buffers

uint8_t* newZeroed(uint64_t size)
{
    // The upper bound keeps each size within the 32-bit size fields of the globals. Zero also
    // gives null, so BandCompress reports a frame without any bytes as memFullErr.
    if (size == 0 || size > 0x7FFFFFFFu) {
        return nullptr;
    }
    // The trailing parentheses zero the bytes; without them the array would start with
    // indeterminate contents.
    return new (std::nothrow) uint8_t[size_t(size)]();
}

// The size is cleared along with the pointer because BeginBand looks only at workBufferSize when
// it decides whether to allocate again.
void releaseWorkBuffer(VyrCGlobals* g)
{
    delete[] g->workBuffer;
    g->workBuffer = nullptr;
    g->workBufferSize = 0;
}

// Frame, size and row bytes are reset together: BandCompress compares the size and row bytes with
// the new source whenever the pointer is set.
void releasePreviousFrame(VyrCGlobals* g)
{
    delete[] g->previousFrame;
    g->previousFrame = nullptr;
    g->previousFrameSize = 0;
    g->previousRowBytes = 0;
}

// ---------------------------------------------------------------- level file

std::string levelFolder()
{
    const char* home = std::getenv("HOME");
    // An empty result stands for "no folder"; both level file functions turn it into fnfErr and
    // touch no file.
    if (home == nullptr || *home == '\0') {
        return std::string();
    }
    return std::string(home) + "/Library/Preferences/Morvane";
}

// Creates the folder and the ones above it; true when it exists afterwards.
bool makeFolder(const std::string& path)
{
    std::string prefix;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts one past the last slash, so a leading slash never yields an empty
        // prefix. For "/a/b" the passes make "/a" and then, with pos at npos, the whole "/a/b".
        pos = path.find('/', pos + 1);
        prefix = path.substr(0, pos);
        // A folder that is already there counts as success. On a real failure errno is left set
        // for VyrC_WriteUserDefaults to translate.
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // EEXIST is also what mkdir gives for an ordinary file of that name, so the end of the path is
    // checked to be a folder.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Folds errno values into the few OSErr codes that callers expect; whatever has no case of its own
// becomes ioErr.
OSErr fileError(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return fnfErr;
    case ENOSPC:
    case EDQUOT:
        return dskFulErr;
    case EACCES:
    case EPERM:
    case EROFS:
        return permErr;
    default:
        return ioErr;
    }
}

// ---------------------------------------------------------------- standard selectors

ComponentResult VyrCCodec_Open(VyrCGlobals*, ComponentInstance self)
{
    // Builds the per-instance state that the other calls receive as g. The storage argument is
    // ignored because none exists yet.
    VyrCGlobals* g = new (std::nothrow) VyrCGlobals();
    if (g == nullptr) {
        return memFullErr;
    }
    // The storage is installed before the steps that can fail, so a close call can still reach and
    // free what was built so far.
    SetComponentInstanceStorage(self, reinterpret_cast<Handle>(g));
    g->self = self;
    g->target = self;
    g->level = kDefaultLevel;
    // The result is dropped on purpose of the order above: with no readable level file, the
    // default just assigned stays in force. Reading before that assignment would lose the stored
    // level.
    VyrC_ReadUserDefaults(g);
    OSErr err = OpenADefaultComponent(decompressorComponentType, kBaseCodecType, &g->baseCodec);
    if (err != noErr) {
        return err;
    }
    // Makes the base codec direct its calls to this instance, so that the decompressor functions
    // in the table below get called.
    ComponentSetTarget(g->baseCodec, self);
    g->decoderHandle = NewHandle(8);
    if (g->decoderHandle == nullptr) {
        return MemError();
    }
    return noErr;
}

// Undoes Open, including one that stopped halfway: each member is tested before it is released.
// The dispatcher lets close through without storage, hence the test for null.
ComponentResult VyrCCodec_Close(VyrCGlobals* g)
{
    if (g == nullptr) {
        return noErr;
    }
    releaseWorkBuffer(g);
    releasePreviousFrame(g);
    if (g->decoderHandle != nullptr) {
        DisposeHandle(g->decoderHandle);
    }
    if (g->baseCodec != nullptr) {
        CloseComponent(g->baseCodec);
    }
    // The instance is detached from the block before the block is freed, so it never holds a
    // dangling pointer.
    SetComponentInstanceStorage(g->self, nullptr);
    delete g;
    return noErr;
}

bool hasFunction(SInt16 selector);

ComponentResult VyrCCodec_CanDo(VyrCGlobals* g, SInt16 selector)
{
    // A selector without a function of its own is put to the base codec, provided Open got far
    // enough to have one.
    if (hasFunction(selector)) {
        return 1;
    }
    if (g == nullptr || g->baseCodec == nullptr) {
        return 0;
    }
    return CallComponentCanDo(g->baseCodec, selector);
}

ComponentResult VyrCCodec_Version(VyrCGlobals*)
{
    return 0x00020002;
}

ComponentResult VyrCCodec_Register(VyrCGlobals*)
{
    return 0;
}

ComponentResult VyrCCodec_Target(VyrCGlobals* g, ComponentInstance target)
{
    g->target = target;
    return noErr;
}

ComponentResult VyrCCodec_DrawBand(VyrCGlobals* g, ImageSubCodecDecompressRecord* drp);

// Adapts DrawBand to the work function signature. The refCon is the globals pointer that
// VyrCCodec_GetMPWorkFunction hands to the base codec.
ComponentResult drawBandProc(void* refCon, ImageSubCodecDecompressRecord* drp)
{
    return VyrCCodec_DrawBand(static_cast<VyrCGlobals*>(refCon), drp);
}

ComponentResult VyrCCodec_GetMPWorkFunction(VyrCGlobals* g, ComponentMPWorkFunctionUPP* workFunction, void** refCon)
{
    if (g->workFunction == nullptr) {
        g->workFunction = drawBandProc;
    }
    // The base codec supplies the function and refCon that the caller gets; drawBandProc and g are
    // passed along as the work to be done for each band.
    return ImageCodecGetBaseMPWorkFunction(g->baseCodec, workFunction, refCon, g->workFunction, g);
}

// ---------------------------------------------------------------- compressor

ComponentResult VyrCCodec_GetCodecInfo(VyrCGlobals* g, CodecInfo* info)
{
    if (info == nullptr) {
        return paramErr;
    }
    Handle resource = nullptr;
    // The resource is preferred; the values built further down serve only when it cannot be
    // fetched. The handle belongs to this function, which disposes of it after copying.
    const OSErr err = GetComponentResource(g->self, FourCC("cdci"), 256, &resource);
    if (err == noErr && resource != nullptr) {
        if (GetHandleSize(resource) == long(sizeof(CodecInfo))) {
            std::memcpy(info, *resource, sizeof(CodecInfo));
        }
        DisposeHandle(resource);
        return noErr;
    }
    std::memset(info, 0, sizeof *info);
    static const char name[] = "Morvane Pimbrel";
    // typeName is a Pascal string: the first byte holds the length, here 15, and the characters
    // follow. Subtracting 1 from sizeof leaves out the terminating NUL.
    info->typeName[0] = uint8_t(sizeof name - 1);
    std::memcpy(info->typeName + 1, name, sizeof name - 1);
    info->version = 1;
    info->revisionLevel = 1;
    info->vendor = int32_t(kVyrCManufacturer);
    info->decompressFlags = int32_t(kDecompressorFlags);
    info->compressFlags = int32_t(kCompressorFlags);
    info->formatFlags = 0x1078;
    info->compressionAccuracy = 128;
    info->decompressionAccuracy = 128;
    info->compressionSpeed = 200;
    info->decompressionSpeed = 200;
    info->compressionLevel = 128;
    info->resvd = 0;
    info->minimumHeight = 1;
    info->minimumWidth = 1;
    info->decompressPipelineLatency = 0;
    info->compressPipelineLatency = 0;
    info->privateData = 0;
    return noErr;
}

ComponentResult VyrCCodec_GetCompressionTime(VyrCGlobals*, PixMapHandle, const Rect*, int16_t, CodecQ* spatialQuality,
                                             CodecQ* temporalQuality, uint32_t* time)
{
    // Each of the three outputs is optional, so each pointer is tested by itself.
    if (spatialQuality != nullptr) {
        *spatialQuality = 1024;
    }
    if (temporalQuality != nullptr) {
        *temporalQuality = 512;
    }
    if (time != nullptr) {
        *time = 0;
    }
    return noErr;
}

// Bytes of a frame with tightly packed rows. Negative sides count as zero, and the division comes
// last so that no bits are lost early: 3 by 3 pixels at 16 bits give 144 / 8 = 18. The 64-bit
// arithmetic keeps large frames from overflowing.
int64_t rawFrameSize(int64_t width, int64_t height, int64_t depth)
{
    return std::max<int64_t>(0, width) * std::max<int64_t>(0, height) * std::max<int64_t>(0, depth) / 8;
}

ComponentResult VyrCCodec_GetMaxCompressionSize(VyrCGlobals*, PixMapHandle, const Rect* rect, int16_t depth, CodecQ,
                                                int32_t* size)
{
    if (rect == nullptr || size == nullptr) {
        return paramErr;
    }
    // A 640 by 480 rectangle at 32 bits gives 1,228,800 bytes. BandCompress falls back on the same
    // raw size as its output limit when the caller states no buffer size, so the two calculations
    // belong together.
    const int64_t s = rawFrameSize(int64_t(rect->right) - rect->left, int64_t(rect->bottom) - rect->top, depth);
    *size = int32_t(std::min<int64_t>(s, 0x7FFFFFFF));
    return noErr;
}

// Has to run before BandCompress, which refuses to work without the buffer allocated here. It also
// tells the caller which source pixel format to deliver for the depth in the image description.
ComponentResult VyrCCodec_PreCompress(VyrCGlobals* g, CodecCompressParams* p)
{
    if (p == nullptr || p->imageDescription == nullptr || *p->imageDescription == nullptr) {
        return paramErr;
    }
    const ImageDescription& desc = **p->imageDescription;
    // An unlisted depth is turned down here, before the buffers of an earlier sequence are
    // released.
    switch (desc.depth) {
    case 8:
        p->wantedSourcePixelType = 8;
        break;
    case 16:
        p->wantedSourcePixelType = k16BE555PixelFormat;
        break;
    case 24:
        p->wantedSourcePixelType = k24BGRPixelFormat;
        break;
    case 32:
        p->wantedSourcePixelType = k32ARGBPixelFormat;
        break;
    default:
        return codecConditionErr;
    }
    // Nothing carries over from an earlier sequence: the work buffer may have the wrong size, and
    // the kept frame would be a reference to unrelated pictures.
    releaseWorkBuffer(g);
    releasePreviousFrame(g);
    // Twice the raw frame, plus room for the codes' fixed costs (end of line,
    // pad and last runs of each row, end of bitmap) so that even the smallest
    // frames have room for their literals-only code.
    const uint64_t height = uint64_t(std::max<int16_t>(desc.height, 0));
    // depth / 4 is twice the bytes per pixel. A 4 by 2 frame at 32 bits needs 2 * 8 * 4 = 64
    // bytes, plus 8 for each row and 16 for the frame, 96 in all, against a raw size of 32.
    const uint64_t size = height * uint64_t(desc.depth / 4) * uint64_t(std::max<int16_t>(desc.width, 0)) +
                          kRowOverhead * height + kFrameOverhead;
    g->workBuffer = newZeroed(size);
    if (g->workBuffer == nullptr) {
        return memFullErr;
    }
    g->workBufferSize = uint32_t(size);
    if (p->capabilities != nullptr) {
        CodecCapabilities& cap = *p->capabilities;
        cap.flags = 0x40020;
        cap.wantedPixelSize = desc.depth;
        cap.extendWidth = 0;
        cap.extendHeight = 0;
        // A band as high as the image asks for the whole frame in one call, which BandCompress
        // relies on when it codes and keeps full frames.
        cap.bandMin = desc.height;
        cap.bandInc = desc.height;
        cap.time = 0;
    }
    return noErr;
}

void progress(CodecCompressParams* p, int16_t message, Fixed completeness)
{
    if (p->progressProcRecord.progressProc != nullptr) {
        p->progressProcRecord.progressProc(message, completeness, p->progressProcRecord.progressRefCon);
    }
}

// Codes one frame into the work buffer with VyrC_Encode, run-length coding first and literals only
// if that grows too long. The code is then copied out as it is or deflated into the caller's
// buffer, and desc.dataSize receives the final size. Last, the source is kept as the reference for
// the next frame.
ComponentResult VyrCCodec_BandCompress(VyrCGlobals* g, CodecCompressParams* p)
{
    if (p == nullptr || p->imageDescription == nullptr || *p->imageDescription == nullptr || p->data == nullptr ||
        p->srcPixMap.baseAddr == nullptr) {
        return paramErr;
    }
    ImageDescription& desc = **p->imageDescription;
    VyrCFrameParams fp{p->srcPixMap.pixelSize, desc.width, desc.height, int16_t(g->flipped), uint16_t(desc.depth)};
    if (desc.depth < 8) {
        return kErrDepthBelow8;
    }
    if (g->workBuffer == nullptr) {
        return codecErr;  // no PreCompress yet
    }
    const int32_t rowBytes = p->srcPixMap.rowBytes;
    // Counted in the source's own rows, padding included, because the kept frame is a byte copy of
    // the source and is handed to the encoder with the same row bytes.
    const uint64_t frameSize = uint64_t(std::max<int32_t>(rowBytes, 0)) * uint64_t(std::max<int16_t>(desc.height, 0));
    bool forceKey = false;
    // A source whose rows grow from 2560 to 2624 bytes, for example, would make every row after
    // the first compare against the wrong place. The frame is then coded as a key frame.
    if (g->previousFrame != nullptr && (g->previousRowBytes != rowBytes || g->previousFrameSize != frameSize)) {
        // The source layout changed: the kept frame no longer matches it.
        releasePreviousFrame(g);
        forceKey = true;
    }
    // Reached on the first frame after PreCompress and after a layout change. The new buffer takes
    // the current layout, which the next call compares against.
    if (g->previousFrame == nullptr) {
        g->previousFrame = newZeroed(frameSize);
        if (g->previousFrame == nullptr) {
            return memFullErr;
        }
        g->previousFrameSize = uint32_t(frameSize);
        g->previousRowBytes = rowBytes;
    }
    // Both low bits have to be set: 1 or 2 alone is refused, 3 passes.
    if ((p->conditionFlags & 3) != 3) {
        return codecConditionErr;
    }
    // A difference frame needs all four conditions. Frame number 0, the caller's key frame flag, a
    // temporal quality of 0 or a changed layout each lead to a key frame, for which the encoder
    // gets a null previous frame.
    const bool difference =
        !forceKey && p->frameNumber != 0 && (p->callerFlags & codecFlagForceKeyFrame) == 0 && p->temporalQuality != 0;
    const uint8_t* previous = nullptr;
    if (difference) {
        p->similarity = kSimilarityUnchanged;
        previous = g->previousFrame;
    } else {
        p->similarity = 0;
    }
    progress(p, codecProgressOpen, 0);
    progress(p, codecProgressUpdatePercent, 0);

    const auto* src = reinterpret_cast<const uint8_t*>(p->srcPixMap.baseAddr);
    // The sense is inverted: an unset srcByteSwapped asks the encoder to swap, a set one says the
    // source already has its bytes swapped.
    const int swap = g->srcByteSwapped ? 0 : 1;
    // The first coding stops once it passes half the raw frame.
    const int64_t raw = rawFrameSize(desc.width, desc.height, desc.depth);
    // With a raw size of 1,228,800 the limit is 614,400. The result has three meanings: positive
    // is the code's length, zero is an error, and negative means the attempt was given up, which
    // leads to the second coding below.
    int length = VyrC_Encode(&fp, previous, src, g->workBuffer, 0, unsigned(std::min<int64_t>(raw / 2, 0x7FFFFFFF)),
                             rowBytes, swap, g->workBufferSize);
    if (length == 0) {
        return codecErr;
    }
    // The zlib strategy follows the kind of code: Z_FILTERED for the run-length form, the default
    // strategy for literals, which are close to plain pixel data.
    int strategy = Z_FILTERED;
    if (length < 0) {
        // Run-length coding did not pay: code literals only, bounded by the buffer.
        length =
            VyrC_Encode(&fp, previous, src, g->workBuffer, kVyrCLiteralsOnly, 0, rowBytes, swap, g->workBufferSize);
        // No further fallback exists, so here a negative result is an error as well.
        if (length <= 0) {
            return codecErr;
        }
        strategy = Z_DEFAULT_STRATEGY;
    }

    // The caller's buffer: its stated size, else the maximum compression size.
    int64_t capacity = p->bufferSize > 0 ? p->bufferSize : raw;
    // compressVyr takes the capacity as an int, so it must not exceed the largest one.
    capacity = std::min<int64_t>(capacity, 0x7FFFFFFF);
    // A short code would gain nothing from zlib's header and checksum. DrawBand applies the same
    // limit to recognise it.
    if (unsigned(length) <= kRawCodeLimit) {
        if (length > capacity) {
            return codecErr;
        }
        std::memcpy(p->data, g->workBuffer, size_t(length));
        desc.dataSize = length;
    } else {
        // Goes in as the room in the caller's buffer and comes back as the number of bytes
        // written, which becomes the data size.
        int compressed = int(capacity);
        // The adjusted level takes over once VyrCCodec_SetAdjustZlibLevelThreshold has been
        // called; until then the instance's ordinary level counts.
        const int level = g->adjustedLevelOn ? g->adjustedLevel : g->level;
        if (compressVyr(reinterpret_cast<uint8_t*>(p->data), &compressed, g->workBuffer, length, level, strategy) !=
            Z_OK) {
            return codecErr;
        }
        desc.dataSize = compressed;
    }
    if (p->flushProcRecord.flushProc != nullptr) {
        return kErrCannotSpool;
    }
    // A code of one or two bytes leaves the kept frame alone. After a longer one, this source
    // becomes the reference; the copy takes previousFrameSize bytes, so the source must span row
    // bytes times height.
    if (length > 2) {
        std::memcpy(g->previousFrame, src, g->previousFrameSize);
    }
    progress(p, codecProgressUpdatePercent, 0x10000);
    progress(p, codecProgressClose, 0);
    return noErr;
}

// ---------------------------------------------------------------- settings

ComponentResult VyrCCodec_GetSettings(VyrCGlobals* g, Handle settings)
{
    if (settings == nullptr) {
        return paramErr;
    }
    // SetHandleSize returns no result of its own, so MemError has to be read straight after it,
    // before another memory call replaces the value.
    SetHandleSize(settings, 4);
    const OSErr err = MemError();
    if (err != noErr) {
        return err;
    }
    const int32_t level = g->level;
    // The settings are the level alone, as four bytes in the machine's own order. The level file,
    // by contrast, has a fixed byte order.
    std::memcpy(*settings, &level, 4);
    return noErr;
}

// Takes the block that GetSettings makes. A null handle or one of another size restores the
// default level. Either way the outcome is written to the level file, so instances opened later
// start with it.
ComponentResult VyrCCodec_SetSettings(VyrCGlobals* g, Handle settings)
{
    g->level = kDefaultLevel;
    if (settings != nullptr && GetHandleSize(settings) == 4) {
        uint32_t v;
        std::memcpy(&v, *settings, 4);
        // Reading the value as unsigned lets one comparison catch both ends: -1 arrives as
        // 4,294,967,295 and, like 10, turns into the default 6.
        g->level = v > 9 ? kDefaultLevel : int(v);
    }
    return VyrC_WriteUserDefaults(g);
}

ComponentResult VyrCCodec_RequestSettings(VyrCGlobals*, Handle, Rect*, ModalFilterUPP)
{
    return codecErr;  // no dialog can be made
}

ComponentResult VyrCCodec_GetDITLForSize(VyrCGlobals* g, Handle* panel, Point* requestedSize)
{
    // Only a requested width of -1 is served; any other size, or none, is answered as an
    // unsupported call. The panel's handle passes to the caller, and is null or unset when the
    // resource cannot be fetched.
    if (requestedSize != nullptr && requestedSize->h == -1) {
        Handle h = nullptr;
        const OSErr err = GetComponentResource(g->self, FourCC("DITL"), kSettingsPanelID, &h);
        if (panel != nullptr) {
            *panel = h;
        }
        return err;
    }
    return badComponentSelector;
}

ComponentResult VyrCCodec_DITLInstall(VyrCGlobals*, DialogRef, int16_t)
{
    return badComponentSelector;  // no panel can be installed
}

ComponentResult VyrCCodec_DITLEvent(VyrCGlobals*, DialogRef, int16_t, const EventRecord*, int16_t*, Boolean* handled)
{
    if (handled != nullptr) {
        *handled = false;
    }
    return noErr;
}

ComponentResult VyrCCodec_DITLItem(VyrCGlobals*, DialogRef, int16_t, int16_t)
{
    return noErr;
}

ComponentResult VyrCCodec_DITLRemove(VyrCGlobals*, DialogRef, int16_t)
{
    return badComponentSelector;  // no panel can be installed
}

ComponentResult VyrCCodec_DITLValidateInput(VyrCGlobals*, Boolean* ok)
{
    if (ok != nullptr) {
        *ok = true;
    }
    return noErr;
}

ComponentResult VyrCCodec_SetFlipped(VyrCGlobals* g, int32_t v)
{
    // Read by the next BandCompress, which passes it to the encoder cut down to 16 bits.
    g->flipped = v;
    return noErr;
}

ComponentResult VyrCCodec_SetSrcEndianSwapped(VyrCGlobals* g, int32_t v)
{
    g->srcByteSwapped = v;
    return noErr;
}

// Affects this instance only. Unlike SetSettings it does not write the level file, though
// GetSettings will report the new level.
ComponentResult VyrCCodec_SetCompressorLevel(VyrCGlobals* g, int32_t v)
{
    g->level = v;
    return noErr;
}

ComponentResult VyrCCodec_SetAdjustZlibLevelThreshold(VyrCGlobals* g, int32_t v)
{
    // This call is what switches BandCompress over to adjustedLevel;
    // VyrCCodec_SetAdjustZlibLevelAmount supplies that level but does not turn it on.
    g->adjustedLevelOn = 1;
    g->threshold = v;
    return noErr;
}

ComponentResult VyrCCodec_SetAdjustZlibLevelAmount(VyrCGlobals* g, int32_t v)
{
    g->adjustedLevel = v;
    return noErr;
}

// ---------------------------------------------------------------- decompressor

ComponentResult VyrCCodec_Initialize(VyrCGlobals*, ImageSubCodecDecompressCapabilities* cap)
{
    if (cap == nullptr) {
        return paramErr;
    }
    cap->decompressRecordSize = kDecompressRecordSize;
    cap->canAsync = true;
    return noErr;
}

int destinationPixelSize(int16_t depth)
{
    // Depth 24 is written as 32-bit pixels and anything under 8 as 8-bit pixels; 16 stays 16.
    // Preflight asks for this size and BeginBand refuses a pixel map of any other, so both must go
    // through this function.
    return std::max(8, depth == 24 ? 32 : int(depth));
}

ComponentResult VyrCCodec_Preflight(VyrCGlobals*, CodecDecompressParams* p)
{
    if (p == nullptr || p->imageDescription == nullptr || *p->imageDescription == nullptr) {
        return paramErr;
    }
    const ImageDescription& desc = **p->imageDescription;
    if (p->capabilities != nullptr) {
        CodecCapabilities& cap = *p->capabilities;
        cap.wantedPixelSize = int16_t(destinationPixelSize(desc.depth));
        // One band covers the whole image, since the frame is decoded in a single DrawBand call.
        cap.bandMin = desc.height;
        cap.bandInc = desc.height;
        cap.extendWidth = 0;
        cap.extendHeight = 0;
    }
    return noErr;
}

// Prepares a frame for DrawBand, which sees neither the image description nor the pixel map.
// Everything it needs is checked here and left in drp, in the decompress record and in the work
// buffer of the globals.
ComponentResult VyrCCodec_BeginBand(VyrCGlobals* g, CodecDecompressParams* p, ImageSubCodecDecompressRecord* drp,
                                    int32_t)
{
    if (p == nullptr || drp == nullptr || drp->userDecompressRecord == nullptr || p->imageDescription == nullptr ||
        *p->imageDescription == nullptr || p->dstPixMap.baseAddr == nullptr) {
        return paramErr;
    }
    const ImageDescription& desc = **p->imageDescription;
    const PixMap& pm = p->dstPixMap;
    // The frame is decoded whole from the rectangle's top-left pixel on: the
    // pixel map must hold it there, at the pixel size the decoder writes.
    const int dstBits = destinationPixelSize(desc.depth);
    // The last test compares row bytes with the full width of the pixel map: bounds 640 wide at 32
    // bits need at least 2560. The differences are taken as int, so 16-bit coordinates cannot
    // overflow.
    if (desc.width < 0 || desc.height < 0 || pm.pixelSize != dstBits || p->dstRect.top < pm.bounds.top ||
        p->dstRect.left < pm.bounds.left || int(pm.bounds.bottom) - p->dstRect.top < desc.height ||
        int(pm.bounds.right) - p->dstRect.left < desc.width ||
        int64_t(pm.rowBytes) < int64_t(int(pm.bounds.right) - pm.bounds.left) * dstBits / 8) {
        return paramErr;
    }
    // With 2560 row bytes and 32-bit pixels, a rectangle starting 10 rows down and 4 pixels in
    // begins at 10 * 2560 + 4 * 4 = 25,616 bytes.
    drp->baseAddr = pm.baseAddr + std::ptrdiff_t(p->dstRect.top - pm.bounds.top) * pm.rowBytes +
                    std::ptrdiff_t(p->dstRect.left - pm.bounds.left) * pm.pixelSize / 8;
    drp->rowBytes = pm.rowBytes;

    auto* record = static_cast<VyrCDecodeParams*>(drp->userDecompressRecord);
    // The record is filled before the size is judged, so it holds this frame's values even when an
    // error is returned. DrawBand makes its own check for a size of zero or less.
    record->dataSize = desc.dataSize;
    record->width = desc.width;
    record->height = desc.height;
    record->unused = 0;
    record->depth = uint16_t(desc.depth);
    if (desc.dataSize == 0) {
        return kErrNoImageData;
    }
    // The stated data size must lie within the bytes the caller has.
    if (desc.dataSize < 0 || (p->bufferSize > 0 && desc.dataSize > p->bufferSize)) {
        return codecBadDataErr;
    }
    // Twice the picture, with the same room for fixed costs that the encoder
    // has, so that every code the encoder can make inflates into it.
    const uint64_t needed = uint64_t(desc.height) * uint64_t(std::max<int32_t>(pm.rowBytes, 0)) * 2 +
                            kRowOverhead * uint64_t(desc.height) + kFrameOverhead;
    // The buffer only grows, so frames of equal or smaller size reuse it without a new allocation.
    // Its old contents are not needed, hence release first and then allocate.
    if (g->workBufferSize < needed) {
        releaseWorkBuffer(g);
        g->workBuffer = newZeroed(needed);
        if (g->workBuffer == nullptr) {
            return memFullErr;
        }
        g->workBufferSize = uint32_t(needed);
    }
    return noErr;
}

// Collects the frame's data, inflates it if it is longer than the raw limit, and has VyrC_Decode
// write the pixels to drp->baseAddr. It is reached both through the dispatcher and through
// drawBandProc, and needs BeginBand to have filled the record and sized the work buffer.
ComponentResult VyrCCodec_DrawBand(VyrCGlobals* g, ImageSubCodecDecompressRecord* drp)
{
    if (g == nullptr || drp == nullptr || drp->userDecompressRecord == nullptr) {
        return paramErr;
    }
    const auto* record = static_cast<const VyrCDecodeParams*>(drp->userDecompressRecord);
    if (record->dataSize == 0) {
        return codecBadDataErr;
    }
    if (record->dataSize < 0) {
        return codecBadDataErr;
    }
    const int32_t dataSize = record->dataSize;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(drp->codecData);
    std::vector<uint8_t> gathered;
    // With a data-loading procedure the frame may not be in memory as one piece, while uncompress
    // and the decoder both want contiguous input. The pieces are therefore joined in a vector
    // first.
    if (drp->dataProcRecord.dataProc != nullptr) {
        // The exception is turned into a result code here, because the callers are component calls
        // that expect one.
        try {
            gathered.resize(size_t(dataSize));
        } catch (const std::bad_alloc&) {
            return memFullErr;
        }
        Ptr source = drp->codecData;
        int32_t done = 0;
        while (done < dataSize) {
            // A frame of 70,000 bytes is fetched as 32,768, 32,768 and 4,464.
            const int32_t n = std::min(dataSize - done, kDataProcChunk);
            // The pointer is passed by address because the procedure may set it to wherever the
            // requested bytes now are. Only after the call is it known where to copy from.
            const OSErr err = drp->dataProcRecord.dataProc(&source, n, drp->dataProcRecord.dataRefCon);
            if (err != noErr) {
                return err;
            }
            if (source == nullptr) {
                return codecBadDataErr;
            }
            std::memcpy(gathered.data() + done, source, size_t(n));
            // Moves the position to the next unread byte, which is what the following request
            // starts from.
            source += n;
            done += n;
        }
        data = gathered.data();
    }
    if (data == nullptr) {
        return paramErr;
    }
    const uint8_t* code = data;
    unsigned long codeLength = unsigned(dataSize);
    // At 10 bytes or fewer the data is the code itself and is decoded in place; the work buffer is
    // not touched.
    if (unsigned(dataSize) > kRawCodeLimit) {
        if (g->workBuffer == nullptr) {
            return codecErr;
        }
        // Goes in as the capacity of the buffer and comes out as the inflated length. zlib reports
        // an error rather than write past it, so the buffer size also bounds what a frame can
        // expand to.
        uLongf inflated = g->workBufferSize;
        const int err = uncompress(g->workBuffer, &inflated, data, uLong(dataSize));
        if (err != Z_OK) {
            return err;
        }
        code = g->workBuffer;
        codeLength = inflated;
    }
    // The code length lets the decoder know where its input ends; any result but kVyrCDecodeDone
    // counts as bad data.
    if (VyrC_Decode(record, reinterpret_cast<uint8_t*>(drp->baseAddr), code, drp->rowBytes, unsigned(codeLength)) !=
        kVyrCDecodeDone) {
        return codecBadDataErr;
    }
    return noErr;
}

// There is nothing to release per frame: the work buffer stays for the next one and is freed by
// Close.
ComponentResult VyrCCodec_EndBand(VyrCGlobals*)
{
    return noErr;
}

ComponentResult VyrCCodec_QueueStarting(VyrCGlobals*)
{
    return noErr;
}

ComponentResult VyrCCodec_QueueStopping(VyrCGlobals*)
{
    return noErr;
}

// ---------------------------------------------------------------- dispatch

typedef ComponentResult (*Thunk)(Handle storage, ComponentParameters* params);

// Gives functions with different parameter lists the one signature the table can hold. Each
// function used as the template argument yields its own thunk, which leaves unpacking the
// parameters to CallComponentFunctionWithStorage.
template <auto Fn> ComponentResult thunk(Handle storage, ComponentParameters* params)
{
    return CallComponentFunctionWithStorage(storage, params, Fn);
}

// Empty hands the call on to the base codec, while Bad refuses it outright without asking the base
// codec.
enum class Kind : uint8_t { Empty, Function, Bad };

struct Entry {
    Kind kind = Kind::Empty;
    Thunk fn = nullptr;
};

constexpr Entry fn(Thunk t)
{
    return Entry{Kind::Function, t};
}
constexpr Entry kBad{Kind::Bad, nullptr};

// Rows follow the selector's value: the negative standard selectors first, then one array for each
// high byte 0, 1 and 2. The array sizes are repeated as bounds in lookup and have to be changed
// there too.
struct Table {
    Entry standard[8];  // selectors -1 ... -8
    Entry range0[52];   // image codec calls
    Entry range1[5];    // codec settings
    Entry range2[10];   // decompressor protocol
};

const Table& table()
{
    // A function-local static is initialised once even if several threads arrive together, and the
    // table is only read afterwards. Slots not assigned below stay Empty.
    static const Table t = [] {
        Table t{};
        t.standard[0] = fn(thunk<VyrCCodec_Open>);
        t.standard[1] = fn(thunk<VyrCCodec_Close>);
        t.standard[2] = fn(thunk<VyrCCodec_CanDo>);
        t.standard[3] = fn(thunk<VyrCCodec_Version>);
        t.standard[4] = fn(thunk<VyrCCodec_Register>);
        t.standard[5] = fn(thunk<VyrCCodec_Target>);
        t.standard[6] = kBad;
        t.standard[7] = fn(thunk<VyrCCodec_GetMPWorkFunction>);

        t.range0[kImageCodecGetCodecInfoSelect] = fn(thunk<VyrCCodec_GetCodecInfo>);
        t.range0[kImageCodecGetCompressionTimeSelect] = fn(thunk<VyrCCodec_GetCompressionTime>);
        t.range0[kImageCodecGetMaxCompressionSizeSelect] = fn(thunk<VyrCCodec_GetMaxCompressionSize>);
        t.range0[kImageCodecPreCompressSelect] = fn(thunk<VyrCCodec_PreCompress>);
        t.range0[kImageCodecBandCompressSelect] = fn(thunk<VyrCCodec_BandCompress>);
        t.range0[kImageCodecGetCompressedImageSizeSelect] = kBad;
        t.range0[kImageCodecRequestSettingsSelect] = fn(thunk<VyrCCodec_RequestSettings>);
        t.range0[kImageCodecGetSettingsSelect] = fn(thunk<VyrCCodec_GetSettings>);
        t.range0[kImageCodecSetSettingsSelect] = fn(thunk<VyrCCodec_SetSettings>);
        t.range0[kImageCodecGetDITLForSizeSelect] = fn(thunk<VyrCCodec_GetDITLForSize>);
        t.range0[kImageCodecDITLInstallSelect] = fn(thunk<VyrCCodec_DITLInstall>);
        t.range0[kImageCodecDITLEventSelect] = fn(thunk<VyrCCodec_DITLEvent>);
        t.range0[kImageCodecDITLItemSelect] = fn(thunk<VyrCCodec_DITLItem>);
        t.range0[kImageCodecDITLRemoveSelect] = fn(thunk<VyrCCodec_DITLRemove>);
        t.range0[kImageCodecDITLValidateInputSelect] = fn(thunk<VyrCCodec_DITLValidateInput>);

        // Slots 0 to 4 answer selectors 256 to 260. The selector constants used by the client
        // calls at the end must keep to this order.
        t.range1[0] = fn(thunk<VyrCCodec_SetFlipped>);
        t.range1[1] = fn(thunk<VyrCCodec_SetSrcEndianSwapped>);
        t.range1[2] = fn(thunk<VyrCCodec_SetCompressorLevel>);
        t.range1[3] = fn(thunk<VyrCCodec_SetAdjustZlibLevelThreshold>);
        t.range1[4] = fn(thunk<VyrCCodec_SetAdjustZlibLevelAmount>);

        // Slots 0 to 9 answer selectors 512 to 521. The base codec calls these by number, so the
        // order is part of the protocol and cannot be rearranged.
        t.range2[0] = fn(thunk<VyrCCodec_Preflight>);
        t.range2[1] = fn(thunk<VyrCCodec_Initialize>);
        t.range2[2] = fn(thunk<VyrCCodec_BeginBand>);
        t.range2[3] = fn(thunk<VyrCCodec_DrawBand>);
        t.range2[4] = fn(thunk<VyrCCodec_EndBand>);
        t.range2[5] = fn(thunk<VyrCCodec_QueueStarting>);
        t.range2[6] = fn(thunk<VyrCCodec_QueueStopping>);
        t.range2[7] = kBad;
        t.range2[8] = kBad;
        t.range2[9] = kBad;
        return t;
    }();
    return t;
}

// The table entry for a selector, or null when the selector lies outside the
// table (then the call goes to the base codec).
const Entry* lookup(SInt16 selector)
{
    const Table& t = table();
    if (selector < 0) {
        // Maps -1 to slot 0 and -8 to slot 7; -9 and below lie outside the table.
        return selector >= -8 ? &t.standard[-selector - 1] : nullptr;
    }
    // The high byte picks the array and the low byte the slot: 0x0203 is range 2, slot 3, which is
    // DrawBand. Selector 52 is in range 0 but past its last slot, so it gives null.
    const unsigned range = unsigned(selector) >> 8;
    const unsigned index = unsigned(selector) & 0xFF;
    switch (range) {
    case 0:
        return index < 52 ? &t.range0[index] : nullptr;
    case 1:
        return index < 5 ? &t.range1[index] : nullptr;
    case 2:
        return index < 10 ? &t.range2[index] : nullptr;
    default:
        return nullptr;  // range 3 has no entries; higher ranges do not exist
    }
}

bool hasFunction(SInt16 selector)
{
    const Entry* e = lookup(selector);
    return e != nullptr && e->kind == Kind::Function;
}

}  // namespace

// Entry point of both components. A selector with a function goes through its thunk, a Bad one is
// refused, and an Empty or unlisted one is delegated to the base codec of the instance.
extern "C" ComponentResult VyrCCodec_ComponentDispatch(ComponentParameters* params, Handle storage)
{
    if (params == nullptr) {
        return paramErr;
    }
    const Entry* e = lookup(params->what);
    if (e != nullptr && e->kind == Kind::Function) {
        // Every call but open needs the storage that open installed.
        if (storage == nullptr && params->what != kComponentOpenSelect && params->what != kComponentCloseSelect) {
            return badComponentInstance;
        }
        return e->fn(storage, params);
    }
    if (e != nullptr && e->kind == Kind::Bad) {
        return badComponentSelector;
    }
    // Delegation needs an instance that already opened its base codec. Without one, as during the
    // early part of Open, the selector counts as unsupported.
    const auto* g = reinterpret_cast<const VyrCGlobals*>(storage);
    if (g == nullptr || g->baseCodec == nullptr) {
        return badComponentSelector;
    }
    return DelegateComponentCall(params, g->baseCodec);
}

extern "C" ComponentResult VyrCCodec_GetCompressedImageSize(VyrCGlobals*)
{
    return 0;
}

// ---------------------------------------------------------------- level file

extern "C" OSErr VyrC_ReadUserDefaults(VyrCGlobals* g)
{
    const std::string folder = levelFolder();
    if (folder.empty()) {
        return fnfErr;
    }
    // The result can be ignored: if the folder could not be made, the open below fails and reports
    // why.
    makeFolder(folder);
    const std::string path = folder + "/level";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fileError(errno);  // a missing file leaves the level as it is
    }
    uint8_t b[4];
    ssize_t n;
    do {
        // A read interrupted by a signal is repeated. Reading at a fixed offset means that each
        // attempt starts at the beginning of the file.
        n = ::pread(fd, b, 4, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n != 4) {
        return ioErr;
    }
    // The file holds the level with its lowest byte first on every machine: the bytes 9, 0, 0, 0
    // mean level 9. A value of 10 or more is replaced by the default 6.
    const uint32_t v = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    g->level = v < 10 ? int(v) : kDefaultLevel;
    return noErr;
}

extern "C" OSErr VyrC_WriteUserDefaults(VyrCGlobals* g)
{
    const std::string folder = levelFolder();
    if (folder.empty()) {
        return fnfErr;
    }
    if (!makeFolder(folder)) {
        return fileError(errno);
    }
    const std::string path = folder + "/level";
    // The file is not truncated on opening; the four bytes are overwritten in place, and anything
    // beyond them is ignored by the reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fileError(errno);
    }
    const uint32_t v = uint32_t(g->level);
    // Casting to uint8_t keeps the low eight bits of each shifted value, giving the byte order
    // that VyrC_ReadUserDefaults puts together again.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    ssize_t n;
    do {
        n = ::pwrite(fd, b, 4, 0);
    } while (n < 0 && errno == EINTR);
    OSErr err = noErr;
    if (n != 4) {
        // A short write sets no errno, so it is reported as a full disk; only a negative count has
        // an errno worth translating.
        err = fileError(n < 0 ? errno : ENOSPC);
    } else if (::fsync(fd) != 0) {
        err = fileError(errno);
    }
    // Closing can report a delayed write error. It is passed on only if nothing failed earlier, so
    // the first error is the one returned.
    if (::close(fd) != 0 && err == noErr) {
        err = fileError(errno);
    }
    return err;
}

// ---------------------------------------------------------------- registration and client calls

namespace {

// Returns the component already in the slot if the system still knows it with the same type,
// subtype and flags; otherwise registers it and stores the new one. The slot is a static shared
// between threads, so the caller must hold the registration lock.
Component registerOnce(Component& slot, const ComponentDescription& cd)
{
    ComponentDescription have{};
    if (slot != nullptr && GetComponentInfo(slot, &have, nullptr, nullptr, nullptr) == noErr &&
        have.componentType == cd.componentType && have.componentSubType == cd.componentSubType &&
        have.componentFlags == cd.componentFlags) {
        return slot;
    }
    // RegisterComponent takes a pointer to a description it may modify, so it gets a copy rather
    // than the const argument.
    ComponentDescription copy = cd;
    slot = RegisterComponent(&copy, VyrCCodec_ComponentDispatch, 0, nullptr, nullptr, nullptr);
    return slot;
}

// Built on first use, so that a registration made while the process starts
// finds it ready.
PthreadMutex& registrationLock()
{
    static PthreadMutex lock;  // guards the registrations
    return lock;
}

}  // namespace

extern "C" Component VyrCRegisterEncoderComponent(void)
{
    PthreadMutex::Lock g(registrationLock());
    static Component encoder = nullptr;
    // The base codec has to be registered as well, because Open looks it up by type and fails if
    // none is found.
    RegisterBaseImageDecompressorComponent();
    return registerOnce(
        encoder, ComponentDescription{compressorComponentType, kVyrCSubType, kVyrCManufacturer, kCompressorFlags, 0});
}

// Shares its dispatcher with the encoder; the two registrations differ only in component type and
// flags. Each has its own slot, but one lock covers both.
extern "C" Component VyrCRegisterDecoderComponent(void)
{
    PthreadMutex::Lock g(registrationLock());
    static Component decoder = nullptr;
    RegisterBaseImageDecompressorComponent();
    return registerOnce(decoder, ComponentDescription{decompressorComponentType, kVyrCSubType, kVyrCManufacturer,
                                                      kDecompressorFlags, 0});
}

// Client side of the settings calls: the Component Manager carries the selector and its single
// parameter to VyrCCodec_ComponentDispatch, which finds the matching setter in range 1 of the
// table.
extern "C" ComponentResult CallSelectorWithGlueCodeOneParam(ComponentInstance instance, int32_t parameter,
                                                            SInt16 selector)
{
    return CallComponent(instance, selector, parameter);
}

extern "C" ComponentResult VyrC_SetFlipped(ComponentInstance instance, int32_t flipped)
{
    return CallSelectorWithGlueCodeOneParam(instance, flipped, kVyrCSetFlippedSelect);
}

extern "C" ComponentResult VyrC_SetSrcEndianSwapped(ComponentInstance instance, int32_t swapped)
{
    return CallSelectorWithGlueCodeOneParam(instance, swapped, kVyrCSetSrcEndianSwappedSelect);
}

extern "C" ComponentResult VyrC_SetCompressorLevel(ComponentInstance instance, int32_t level)
{
    return CallSelectorWithGlueCodeOneParam(instance, level, kVyrCSetCompressorLevelSelect);
}

extern "C" ComponentResult VyrC_SetAdjustZlibLevelThreshold(ComponentInstance instance, int32_t threshold)
{
    return CallSelectorWithGlueCodeOneParam(instance, threshold, kVyrCSetAdjustZlibLevelThresholdSelect);
}

extern "C" ComponentResult VyrC_SetAdjustZlibLevelAmount(ComponentInstance instance, int32_t level)
{
    return CallSelectorWithGlueCodeOneParam(instance, level, kVyrCSetAdjustZlibLevelAmountSelect);
}
