/*
 * Turns captured frames and sound into SWF tags held in one collection, which is written out on
 * close. OpenFile must come first: without the collection, frames, sound and dropped-frame counts
 * are ignored. The first frame is converted whole and fixes the movie's size and depth; later ones
 * pass through the change search, and both then go to AddBitmapToSwf before a ShowFrame tag ends
 * the frame. Sound blocks land in the same collection between those tags, so m_lock covers both
 * intakes and the close. CloseFile returns the writer to a state where the next picture counts as
 * frame zero.
 */
#include "swf/SWFWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/SystemLog.h"
#include "swf/SWFParse.h"

namespace {

// The general failure HRESULT. The literal does not fit a signed int, hence the cast.
const int kHResultFail = static_cast<int>(0x80004005);
// Ids a frame may take: up to four bitmaps and its shape.
const int kIdsPerFrame = 5;

// rect minus cut, as up to four rectangles.
void subtract(const CRect& rect, const CRect& cut, std::vector<CRect>& out)
{
    // The part of cut that lies inside rect; its edges l, t, r and b drive all that follows.
    const int l = std::max(rect.left, cut.left), r = std::min(rect.right, cut.right);
    const int t = std::max(rect.top, cut.top), b = std::min(rect.bottom, cut.bottom);
    // Rectangles that only touch do not overlap, so rect passes through whole.
    if (l >= r || t >= b) {
        out.push_back(rect);
        return;
    }
    // The bands above and below take rect's full width, the side pieces only rows t to b, so no
    // two pieces overlap. (0,0,10,10) minus (2,3,5,6) gives (0,0,10,3), (0,6,10,10), (0,3,2,6) and
    // (5,3,10,6): 91 pixels, which is 100 less 9.
    if (rect.top < t)
        out.emplace_back(rect.left, rect.top, rect.right, t);
    if (b < rect.bottom)
        out.emplace_back(rect.left, b, rect.right, rect.bottom);
    if (rect.left < l)
        out.emplace_back(rect.left, t, l, b);
    if (r < rect.right)
        out.emplace_back(r, t, rect.right, b);
}

// The size belongs in the key because equal bytes can form different pictures, such as 2x8 and
// 4x4. The key is raw binary and may hold zero bytes, so it must be handled by length, not as a C
// string.
std::string catalogueKey(int width, int height, const uint8_t digest[16])
{
    std::string key(reinterpret_cast<const char*>(digest), 16);
    key.append(reinterpret_cast<const char*>(&width), sizeof width);
    key.append(reinterpret_cast<const char*>(&height), sizeof height);
    return key;
}

}  // namespace

// The quotient is truncated, unlike the Windows function of this name, which rounds: MulDiv(7, 3,
// 2) gives 10, not 11. A zero divisor gives -1.
int MulDiv(int a, int b, int c)
{
    // Widening before the multiplication keeps the product exact: 100000 x 100000 would overflow
    // an int.
    const uint64_t product = static_cast<uint64_t>(static_cast<int64_t>(a) * static_cast<int64_t>(b));
    return c == 0 ? -1 : static_cast<int>(product / static_cast<uint64_t>(static_cast<int64_t>(c)));
}

// Index 1 replaces the configuration's default of 0; SetUpAudioVars turns it into 3-bit ADPCM.
CSWFWriter::CSWFWriter()
{
    m_config.soundCompression = 1;
    m_config.audioFormatIndex = 1;
}

// An open recording is finished first, because CloseFile needs the output name and the tags that
// ClearConfig drops. The last freeFrames covers buffers of a writer that was not open, for which
// CloseFile returns early.
CSWFWriter::~CSWFWriter()
{
    CloseFile(false);
    m_placements.clear();
    m_bitmapCatalogue.clear();
    ClearConfig();
    freeFrames();
}

void CSWFWriter::freeFrames()
{
    // The current frame can be the caller's own buffer, so it is freed only when the writer made
    // the copy.
    if (m_ownsCurrent) {
        delete[] m_pCurrFrameBits;
    }
    m_pCurrFrameBits = nullptr;
    m_ownsCurrent = false;
    delete[] m_pPrevFrameBits;
    m_pPrevFrameBits = nullptr;
    // Clearing each pointer after its delete lets CloseFile and the destructor both call this.
    for (SwfBitmap& slot : m_slots) {
        delete[] slot.pixels;
        slot.pixels = nullptr;
    }
}

// The suffix is appended to the complete name: "a.swf" gives "a.swfVidOnly.swf". Success is 1
// here, not 0.
int CSWFWriter::SetOutputFilename(const CString& name)
{
    m_outputFileName = name;
    m_workingFileName = name;
    m_workingFileName += CString("VidOnly.swf");
    return 1;
}

// Replaces a tag that no movie has taken yet. AddFrameZeroInfo picks it up, so it must be set
// before the first frame to get into that movie.
void CSWFWriter::SetApplicationSWFTag(const char* text, int tagCode)
{
    delete m_applicationTag;
    m_applicationTag = new FDTCustomTag(text, tagCode);
}

// Only the header is copied, not a colour table behind it. It describes the frames given to the
// one-argument ReceiveVideoFrame; null leaves the earlier header in place.
int CSWFWriter::SetSourceBitmapInfo(tagBITMAPINFO* info)
{
    if (info != nullptr) {
        std::memcpy(&m_sourceHeader, &info->bmiHeader, sizeof m_sourceHeader);
    }
    return 1;
}

int CSWFWriter::SetUseJPEGCompression(int use)
{
    m_useJpeg = use;
    return 0;
}

int CSWFWriter::SetJPEGQuality(int quality)
{
    m_jpegQuality = quality;
    return 0;
}

int CSWFWriter::SetJPEGThreshold(float threshold)
{
    m_jpegThreshold = threshold;
    return 0;
}

int CSWFWriter::OpenFile()
{
    // Opening twice keeps the running recording and its tags.
    if (m_workingFile != nullptr) {
        return 0;
    }
    if (m_outputFileName.IsEmpty()) {
        return 123;
    }
    // A non-null handle also marks the writer as open. The movie itself is later written by path,
    // after CloseFile has closed this handle.
    m_workingFile = std::fopen(m_workingFileName.Utf8().c_str(), "w");
    if (m_workingFile == nullptr) {
        PlatformFoundation::SystemLog("SWF writer: cannot create the working file %s",
                                      m_workingFileName.Utf8().c_str());
        return kHResultFail;
    }
    m_collection = std::make_unique<FObjCollection>();
    // Passes over the low character ids before the first bitmap or shape takes one.
    while (FObjCollection::Increment() < 1500) {
    }
    // Lets the first frame or sound block of this movie set the sound up anew.
    m_limitReached = false;
    m_soundSetUp = false;
    m_pendingSoundHead.reset();
    return 0;
}

// Describes the raw buffer as a bitmap header and hands over to the other overload. The tick and
// rectangle arguments are ignored, since the change search finds the changed area itself.
int CSWFWriter::ReceiveVideoFrame(unsigned char* pixels, int width, int height, int bytesPerPixel, int imageSize, int,
                                  CGRect*, int)
{
    {
        // The inner block releases the lock before the other overload takes it, so it is not
        // locked twice by one call.
        PthreadMutex::Lock lock(m_lock);
        m_sourceHeader = tagBITMAPINFOHEADER{};
        m_sourceHeader.biSize = 40;
        m_sourceHeader.biWidth = width;
        m_sourceHeader.biHeight = height;
        m_sourceHeader.biPlanes = 1;
        m_sourceHeader.biBitCount = static_cast<uint16_t>(bytesPerPixel * 8);
        m_sourceHeader.biSizeImage = static_cast<uint32_t>(imageSize);
    }
    return ReceiveVideoFrame(pixels);
}

// Needs the lock held and a collection present. Once a limit is met the answer stays false until
// OpenFile, so the message is logged once. With 65534 frames one more still fits; with 65535 it
// does not. An id above 65530 is refused because a frame may take five.
bool CSWFWriter::roomForFrame(int showFrames)
{
    if (!m_limitReached &&
        (m_collection->FrameCount() + static_cast<uint32_t>(showFrames) > static_cast<uint32_t>(kMaxFrames) ||
         FObjCollection::CurrentId() > 0xFFFF - kIdsPerFrame || m_nextDepth > kLastRecordingDepth)) {
        m_limitReached = true;
        PlatformFoundation::SystemLog("SWF writer: the movie reached a limit of the format (%u frames, character "
                                      "id %u, depth %d); it ends here",
                                      m_collection->FrameCount(), FObjCollection::CurrentId(), m_nextDepth);
    }
    return !m_limitReached;
}

int CSWFWriter::ReceiveVideoFrame(unsigned char* pixels)
{
    PthreadMutex::Lock lock(m_lock);
    // Done before any tag of frame zero is added, so that the remembered place for the sound head
    // lies ahead of them.
    if (m_collection && m_frameCount == 0 && !m_soundSetUp) {
        PreProcessFirstAudioSample();
    }
    if (!m_collection || pixels == nullptr) {
        return 0;
    }
    // Asked before anything is added, so a refused frame leaves no partial tags behind.
    if (!roomForFrame(1)) {
        return kLimitReached;
    }
    m_pHeader = &m_sourceHeader;
    // Top-down bitmaps, which have a negative height, are turned away too. A zero height would
    // break the division for the stride below.
    if (m_pHeader->biHeight <= 0 || m_pHeader->biWidth <= 0) {
        return 0;
    }
    // Bitmap rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // words, so 16 bytes a row.
    if (m_pHeader->biSizeImage == 0) {
        m_pHeader->biSizeImage =
            static_cast<uint32_t>((m_pHeader->biBitCount * m_pHeader->biWidth + 31) / 32 * 4 * m_pHeader->biHeight);
    }
    if (m_frameCount != 0 && (m_pHeader->biWidth != m_width || m_pHeader->biHeight != m_height ||
                              m_pHeader->biPlanes * m_pHeader->biBitCount != m_bitsPerPixel)) {
        // The region buffers and the previous frame have frame zero's size:
        // a frame of another size is shown as a repeat of the last one.
        if (!m_sizeMismatchReported) {
            m_sizeMismatchReported = true;
            PlatformFoundation::SystemLog("SWF writer: a frame of %dx%d differs from the movie's %dx%d and is "
                                          "not encoded",
                                          m_pHeader->biWidth, m_pHeader->biHeight, m_width, m_height);
        }
        // A ShowFrame without new placements holds the last picture, so the movie keeps its pace.
        // The previous frame is left alone for comparison with the next fitting one.
        m_collection->AddFObj(new FCTShowFrame());
        ++m_frameCount;
        return m_frameResult;
    }
    // Rows are stored bottom first, so one row down the picture is a step back in memory: 1228800
    // bytes over 480 rows give -2560.
    if (m_stride == 0) {
        m_stride = -static_cast<int>(m_pHeader->biSizeImage / static_cast<uint32_t>(m_pHeader->biHeight));
    }
    // On the second frame the writer's copy of frame zero becomes the previous frame, and
    // ownership goes with it. This must precede the assignment below, which would otherwise lose
    // the only pointer to that copy.
    if (m_pPrevFrameBits == nullptr && m_pCurrFrameBits != nullptr) {
        m_pPrevFrameBits = m_pCurrFrameBits;
        m_ownsCurrent = false;
    }
    m_pCurrFrameBits = pixels;

    if (m_frameCount == 0) {
        m_width = m_pHeader->biWidth;
        m_height = m_pHeader->biHeight;
        m_bitsPerPixel = m_pHeader->biPlanes * m_pHeader->biBitCount;
        // Each slot gets room for the whole frame at four bytes a pixel, plus 8 bytes a row and
        // two rows, since a single region can cover everything. A 100x50 frame takes 408 x 52 =
        // 21216 bytes.
        for (SwfBitmap& slot : m_slots) {
            delete[] slot.pixels;
            slot = SwfBitmap{};
            slot.pixels = new unsigned char[static_cast<size_t>(m_width * 4 + 8) * static_cast<size_t>(m_height + 2)];
        }
        SetUpAudioVars();
        AddFrameZeroInfo();
        if (ProcessFrameZero()) {
            // The next frame is compared with this one after the call has returned, so the writer
            // keeps a copy and does not rely on the caller's buffer.
            m_pCurrFrameBits = new unsigned char[m_pHeader->biSizeImage];
            std::memcpy(m_pCurrFrameBits, pixels, m_pHeader->biSizeImage);
            m_ownsCurrent = true;
            m_regionCount = 1;
            AddBitmapToSwf();
        }
    } else if (ProcessNonZeroFrame()) {
        // Brings the previous frame up to what the movie now shows by copying the changed area
        // alone. When the conversion fails this is skipped, so the same change is found again on
        // the next frame.
        CopyBitmapSection(m_pCurrFrameBits, &m_pPrevFrameBits, m_pHeader, CRect(m_changeRect), 0);
        AddBitmapToSwf();
    }
    // Added even when nothing changed, because each received picture stands for one frame of time.
    m_collection->AddFObj(new FCTShowFrame());
    for (SwfBitmap& slot : m_slots) {
        slot.colourTable = nullptr;
    }
    ++m_frameCount;
    return m_frameResult;
}

// With nothing to compare against, the whole picture is the change and goes into slot 0 as the
// single region. The result is the converter's; the caller sets the region count.
int CSWFWriter::ProcessFrameZero()
{
    if (m_pCurrFrameBits == nullptr) {
        ShowError("m_pCurrFrameBits is NULL while trying to encode first frame.");
        return 0;
    }
    const int converted = CSWFHelper::ConvertToSwfBitmap(m_pCurrFrameBits, m_pHeader, &m_slots[0]);
    m_changeRect = _RECT{0, 0, m_width, m_height};
    m_regions[0] = CRect(m_changeRect);
    return converted;
}

// Zero means there is nothing to encode, be it an error or an unchanged picture; the caller ends
// the frame in either case.
int CSWFWriter::ProcessNonZeroFrame()
{
    if (m_pCurrFrameBits == nullptr) {
        ShowError("m_pCurrFrameBits is NULL while trying to encode frame.");
        return 0;
    }
    if (m_pPrevFrameBits == nullptr) {
        ShowError("m_pPrevFrameBits is NULL while trying to encode frame.");
        return 0;
    }
    if (!FindRectanglesOfChange()) {
        return 0;
    }
    const int w = m_changeRect.right - m_changeRect.left;
    const int h = m_changeRect.bottom - m_changeRect.top;
    if ((w == 0 && h == 0) || m_regionCount <= 0) {
        return 0;
    }
    return CreateSWFBitmap();
}

void CSWFWriter::AddBitmapObjectsToSwf()
{
    // The format codes of SWF lossless bitmaps: 3 is colour-mapped, 4 is 15-bit, 5 is 32-bit.
    const int format = m_bitsPerPixel == 16 ? 4 : m_bitsPerPixel == 32 ? 5 : m_bitsPerPixel == 8 ? 3 : 0;
    // Shape coordinates are in twips, 20 to a pixel.
    auto* shape = new FDTDefineShape3(
        new FRect(m_changeRect.left * 20, m_changeRect.top * 20, m_changeRect.right * 20, m_changeRect.bottom * 20));
    int fills[4] = {0, 0, 0, 0};
    // All fill styles must be in the shape before its style arrays are finished, so the outlines
    // wait for a second loop. Fill numbers are kept by region index, and empty regions are skipped
    // in both loops.
    for (int i = 0; i < m_regionCount; ++i) {
        if (m_regions[i].IsRectEmpty()) {
            continue;
        }
        SwfBitmap& slot = m_slots[i];
        uint8_t digest[16];
        // The digest is taken before SwapBitsInBitmap runs, so that stored and newly converted
        // pixels are compared in the same form.
        swfkit::MD5_CTX context;
        swfkit::MD5_Init(&context);
        swfkit::MD5_Update(&context, slot.pixels, static_cast<size_t>(slot.dataSize));
        swfkit::MD5_Final(digest, &context);
        const std::string key = catalogueKey(slot.width, slot.height, digest);
        uint16_t id = 0;
        auto known = m_bitmapCatalogue.find(key);
        if (known != m_bitmapCatalogue.end()) {
            id = known->second;
        } else {
            CSWFHelper::SwapBitsInBitmap(&slot);
            FDTDefineBitsLosslessBase* bitmap;
            // Lossless2 carries alpha but has no 15-bit format, so 16-bit frames need the older
            // tag and its table without alpha.
            if (m_bitsPerPixel == 16) {
                bitmap = new FDTDefineBitsLossless(format, slot.width, slot.height, slot.colourCount,
                                                   static_cast<FRGB*>(slot.colourTable), slot.pixels);
            } else {
                bitmap = new FDTDefineBitsLossless2(format, slot.width, slot.height, slot.colourCount,
                                                    static_cast<FRGBA*>(slot.colourTable), slot.pixels);
            }
            // The bitmap enters the collection ahead of the shape, since a character must be
            // defined before another refers to it.
            m_collection->AddFObj(bitmap);
            id = bitmap->ID();
            m_bitmapCatalogue[key] = id;
        }
        // 0x140000 is 20.0 in 16.16 fixed point: it stretches each bitmap pixel from one twip to a
        // full pixel. The offset puts the bitmap's corner on the region's, so a left edge of 30
        // becomes 600.
        fills[i] = shape->AddFillStyle(new FFillStyleBitmap(
            false, id,
            new FMatrix(true, 0x140000, 0x140000, false, 0, 0, m_regions[i].left * 20, m_regions[i].top * 20)));
    }
    shape->FinishStyleArrays();
    for (int i = 0; i < m_regionCount; ++i) {
        if (m_regions[i].IsRectEmpty()) {
            continue;
        }
        // The outline starts at the bottom right corner and runs left, up, right and down. For
        // columns 10 to 30 and rows 5 to 15 it starts at (600, 300) and moves by -400, -200, 400
        // and 200. The lengths come from the slot, so slot and region must agree in size.
        const int w = m_slots[i].width * 20, h = m_slots[i].height * 20;
        shape->AddShapeRec(new FShapeRecChange(true, true, true, true, m_regions[i].right * 20,
                                               m_regions[i].bottom * 20, 0, static_cast<uint32_t>(fills[i]), 0));
        shape->AddShapeRec(new FShapeRecEdgeStraight(-w, 0));
        shape->AddShapeRec(new FShapeRecEdgeStraight(0, -h));
        shape->AddShapeRec(new FShapeRecEdgeStraight(w, 0));
        shape->AddShapeRec(new FShapeRecEdgeStraight(0, h));
    }
    shape->AddShapeRec(new FShapeRecEnd());
    const uint16_t shapeId = shape->ID();
    m_collection->AddFObj(shape);
    // Uses m_nextDepth without raising it; AddBitmapToSwf records the same depth and then moves
    // on.
    m_collection->AddFObj(new FCTPlaceObject2(false, false, true, false, static_cast<uint16_t>(m_nextDepth), shapeId,
                                              new FMatrix(), nullptr, 0, nullptr, 0));
}

void CSWFWriter::AddBitmapToSwf()
{
    AddBitmapObjectsToSwf();
    RemoveBitmapInfo placement{m_nextDepth, {}};
    for (int i = 0; i < m_regionCount; ++i) {
        if (!m_regions[i].IsRectEmpty()) {
            placement.region.push_back(m_regions[i]);
        }
    }
    // Each older placement keeps only the part still visible. One covering (0,0,100,100) shrinks
    // to (0,60,100,100) under a new region (0,0,100,60), and goes once later regions cover that
    // rest too.
    for (auto it = m_placements.begin(); it != m_placements.end();) {
        PixelRegion left = it->region;
        // Each cut works on what the one before it left over.
        for (const CRect& cut : placement.region) {
            PixelRegion next;
            for (const CRect& piece : left) {
                subtract(piece, cut, next);
            }
            left.swap(next);
        }
        if (left.empty()) {
            // The removal comes before this frame's ShowFrame, so the old shape leaves in the same
            // frame in which the new one covers it.
            m_collection->AddFObj(new FCTRemoveObject2(static_cast<uint16_t>(it->depth)));
            it = m_placements.erase(it);
        } else {
            it->region.swap(left);
            ++it;
        }
    }
    // Recorded after the loop, or the new placement would be cut by its own region and removed at
    // once.
    m_placements.push_back(std::move(placement));
    ++m_nextDepth;
}

// Leaves the frame rate in a script variable that other scripts in the movie can read. Name and
// value must be pushed before the set action takes them off the stack.
void CSWFWriter::AddFrameRateProperty(FObjCollection* collection, int fps)
{
    auto* action = new FCTDoAction();
    action->AddAction(new MyFActionPushVariable("nqMovieFPS", static_cast<unsigned int>(fps)));
    action->AddAction(new FActionSetVariable());
    collection->AddFObj(action);
}

// Builds the script Stage.scaleMode = "noScale": fetch the object, push member name and value, set
// the member.
void CSWFWriter::AddSetScaleMode(FObjCollection* collection)
{
    auto* action = new FCTDoAction();
    action->AddAction(new MyFActionPushMemory(reinterpret_cast<const unsigned char*>("Stage"), 5));
    action->AddAction(new FActionGetVariable());
    // One push holds both strings. The first zero ends the member name, the second is the type
    // code of a string; the array has no zero after the value, just as the length 5 leaves out the
    // one after "Stage".
    static const unsigned char pair[18] = {'s', 'c', 'a', 'l', 'e', 'M', 'o', 'd', 'e',
                                           0,   0,   'n', 'o', 'S', 'c', 'a', 'l', 'e'};
    action->AddAction(new MyFActionPushMemory(pair, sizeof pair));
    action->AddAction(new FActionSetMember());
    collection->AddFObj(action);
}

void CSWFWriter::AddFrameZeroInfo()
{
    AddFrameRateProperty(m_collection.get(), m_frameRate);
    if (m_applicationTag != nullptr) {
        m_collection->AddFObj(m_applicationTag);
        // The collection has the tag now; clearing the pointer keeps ClearConfig from deleting it
        // as well.
        m_applicationTag = nullptr;
    }
    if (!m_config.allowResizing) {
        AddSetScaleMode(m_collection.get());
    }
    // CloseFile writes the collected tags only when this is set, so a recording without a picture
    // produces no movie data.
    m_frameZeroInfoAdded = true;
}

// The index modulo 4 picks 2 to 5 bits a sample: 1 gives 3, 6 gives 4, 23 gives 5. Other
// compressions or indexes leave the present value.
void CSWFWriter::SetUpAudioVars()
{
    if (m_config.soundCompression == 1 && m_config.audioFormatIndex >= 0 && m_config.audioFormatIndex <= 23) {
        m_adpcmBits = 2 + m_config.audioFormatIndex % 4;
    }
}

void CSWFWriter::PreProcessFirstAudioSample()
{
    // Set first, so an unsupported rate is reported once and not on every call.
    m_soundSetUp = true;
    const WaveFormat& format = *m_pAudioFormat;
    // One block holds one frame's sound: 22050 / 10 = 2205 samples of 2 bytes make 4410 bytes with
    // the default format.
    m_soundBytesPerFrame =
        static_cast<int>(format.samplesPerSecond / static_cast<uint32_t>(m_frameRate)) * (format.bitsPerSample / 8);
    // Integer division sorts the nominal rates: 5512 gives 1, 11025 gives 2, 22050 gives 4 and
    // 44100 gives 8. 48000 gives 9 and is refused.
    switch (format.samplesPerSecond / 5000) {
    case 1:
        m_soundRateCode = 0;
        break;
    case 2:
        m_soundRateCode = 1;
        break;
    case 4:
        m_soundRateCode = 2;
        break;
    case 8:
        m_soundRateCode = 3;
        break;
    default:
        PlatformFoundation::SystemLog("Macromedia Flash Conversion: Audio sample rate not supported");
        return;
    }
    m_sound16Bit = format.bitsPerSample == 16 ? 1 : 0;
    if (m_config.soundCompression == 2) {
        m_sound16Bit = 1;
    }
    m_soundStereo = format.channels == 2 ? 1 : 0;
    // Packs rate, sample size and channel flag into four bits: 22050 Hz, 16-bit mono is 2 x 4 + 1
    // x 2 + 0 = 10.
    const unsigned char playback = static_cast<unsigned char>(m_soundRateCode * 4 + m_sound16Bit * 2 + m_soundStereo);
    const unsigned short samples =
        m_config.soundCompression > 2
            ? 0
            : static_cast<unsigned short>(format.samplesPerSecond / static_cast<uint32_t>(m_frameRate));
    // The head goes where frame zero begins, but only once a sound block
    // follows it: a stream head without any block makes a movie that readers
    // cannot convert.
    m_pendingSoundHead = std::make_unique<MyFDTSoundStreamHead2>(
        playback, static_cast<unsigned char>(m_config.soundCompression), static_cast<unsigned char>(m_sound16Bit),
        static_cast<unsigned char>(m_soundStereo), static_cast<unsigned char>(m_soundRateCode), samples);
    // The tag count now is the place where the head is inserted later.
    m_soundHeadIndex = m_collection->Count();
}

void CSWFWriter::AddAudioChunk(unsigned char* data, int length)
{
    PthreadMutex::Lock lock(m_lock);
    // After the limit no more frames come, so their sound is dropped as well.
    if (!m_collection || m_limitReached) {
        return;
    }
    // Sound may arrive before the first picture; whichever comes first does the setup.
    if (m_frameCount == 0 && !m_soundSetUp) {
        PreProcessFirstAudioSample();
    }
    if (m_soundBytesPerFrame <= 0) {
        return;
    }
    const int compression = m_config.soundCompression;
    // Releasing the pointer hands the head to the collection and makes sure it is inserted once.
    // Other compressions stream no block, so their head stays out.
    if (m_pendingSoundHead && (compression == 0 || compression == 1)) {
        m_collection->InsertFObj(m_soundHeadIndex, m_pendingSoundHead.release());
    }
    const int bits = m_pAudioFormat->bitsPerSample;
    // The buffer starts as silence, which is 0x80 for unsigned 8-bit samples and 0 for 16-bit
    // ones. With 4410 bytes a frame, a 1000-byte chunk is padded with 3410 bytes of silence.
    std::vector<unsigned char> buffer(static_cast<size_t>(m_soundBytesPerFrame),
                                      (compression == 0 || compression == 1) && bits >= 8 && bits < 16 ? 0x80 : 0);
    // Longer chunks are cut to one frame's worth, and null data or a negative length gives a
    // silent block.
    const int copied = data != nullptr ? std::clamp(length, 0, m_soundBytesPerFrame) : 0;
    if (copied > 0) {
        std::memcpy(buffer.data(), data, static_cast<size_t>(copied));
    }
    if (compression == 0) {
        // The local buffer ends with this call, so the PCM block gets an array of its own.
        auto* bytes = new unsigned char[buffer.size()];
        std::memcpy(bytes, buffer.data(), buffer.size());
        m_collection->AddFObj(new MyFDTSoundStreamBlock_PCM(buffer.size(), bytes));
    } else if (compression == 1) {
        // At least 1, so that a sample size under 8 bits cannot cause a division by zero.
        const int bytesPerSample = std::max(1, bits / 8);
        m_collection->AddFObj(new MyFDTSoundStreamBlock_ADPCM(
            static_cast<unsigned char>(m_soundRateCode), static_cast<unsigned char>(m_sound16Bit),
            static_cast<unsigned char>(m_soundStereo), buffer.size() / static_cast<size_t>(bytesPerSample),
            buffer.data(), buffer.size(), m_adpcmBits));
    }
}

// Stands in for pictures that were not captured by repeating the last one. m_frameCount is not
// raised, so the first real picture is still treated as frame zero.
void CSWFWriter::AddDroppedFrames(int count)
{
    PthreadMutex::Lock lock(m_lock);
    if (!m_collection) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (!roomForFrame(1)) {
            break;
        }
        m_collection->AddFObj(new FCTShowFrame());
    }
}

int CSWFWriter::CloseFile(bool deleteWorkingFileFirst)
{
    PthreadMutex::Lock lock(m_lock);
    // Closing an unopened or already closed writer succeeds without touching any file.
    if (m_workingFile == nullptr) {
        return 0;
    }
    std::fclose(m_workingFile);
    m_workingFile = nullptr;
    freeFrames();
    const std::string working = m_workingFileName.Utf8();
    if (deleteWorkingFileFirst) {
        ::unlink(working.c_str());
    }
    if (m_frameZeroInfoAdded && m_collection) {
        // Buttons move above every recorded shape, which has to happen before the tags are
        // written.
        for (FCTPlaceObject2* button : m_buttonPlacements) {
            button->SetDepth(static_cast<uint16_t>(m_nextDepth++));
        }
        long width = m_width * 20, height = m_height * 20;
        // Other layouts make the stage one pixel larger each way, plus the extra height: 640
        // becomes 641 x 20 = 12820 twips.
        if (m_config.layoutMode != 2) {
            m_movieWidth = static_cast<unsigned long>(m_width + 1);
            m_movieHeight = static_cast<unsigned long>(m_height + m_extraHeight + 1);
            width = static_cast<long>(m_movieWidth) * 20;
            height = static_cast<long>(m_movieHeight) * 20;
        }
        if (!m_collection->CreateMovie(working.c_str(), width, height, static_cast<unsigned long>(m_frameRate),
                                       static_cast<unsigned char>(m_config.swfVersion))) {
            PlatformFoundation::SystemLog("SWF writer: the movie could not be written whole to %s", working.c_str());
        }
        // The tags are on the disk now; their memory goes back at once.
        m_collection.reset();
        // These pointers refer to tags of the collection just destroyed, so they must go with it.
        m_buttonPlacements.clear();
        m_frameCount = 0;
        m_frameZeroInfoAdded = false;
    }
    const CString controller = GetSWFWrapperControlFile();
    // The result of the merge decides the return value; the working file goes only after it
    // succeeds.
    if (QuelfarMergeSWFs(controller, m_workingFileName, m_outputFileName, m_controllerHeight, m_brandingEnabled)) {
        ::unlink(working.c_str());
        return 0;
    }
    // No half-written movie stays at the output path; the working file keeps
    // the recording.
    ::unlink(m_outputFileName.Utf8().c_str());
    PlatformFoundation::SystemLog("SWF writer: the movie could not be finished; the recording stays in %s",
                                  working.c_str());
    return kHResultFail;
}

// Besides resetting the options this discards tags not yet written and empties the output name, so
// OpenFile answers 123 until a new name is set.
int CSWFWriter::ClearConfig()
{
    m_config = CSWFConfig();
    m_outputFileName.Empty();
    m_collection.reset();
    m_buttonPlacements.clear();
    delete m_applicationTag;
    m_applicationTag = nullptr;
    return 0;
}

// A missing resource gives an empty path, which is passed on to the merge.
CString CSWFWriter::GetSWFWrapperControlFile()
{
    const std::optional<std::string> path = PlatformFoundation::resourcePath("quelfar_player.swf");
    return CString(path ? path->c_str() : "");
}

int CSWFWriter::GetMovieDuration(long& duration)
{
    duration = m_movieDuration;
    return 0;
}

// The values are in pixels and are set by CloseFile for layouts other than 2; with the default
// layout they stay as they were, at first 0.
int CSWFWriter::GetMovieDimensions(unsigned long& width, unsigned long& height)
{
    width = m_movieWidth;
    height = m_movieHeight;
    return 0;
}

int CSWFWriter::GetHtmlFileName(CString& name)
{
    name = m_htmlFileName;
    return 0;
}

// The message goes to the system log; nothing is shown and the recording carries on.
void CSWFWriter::ShowError(CString message)
{
    PlatformFoundation::SystemLog("ShowError with %s", message.Utf8().c_str());
}

void CSWFWriter::ConvertBitmapToJPEG(void*, unsigned long, unsigned char** bytes, int* length)
{
    if (bytes != nullptr) {
        *bytes = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
}

// The header must have a nonzero height and its image size filled in, because the stride is
// derived from both and, unlike in the frame intake, no size is worked out here.
void CSWFWriter::SetFrameState(tagBITMAPINFOHEADER header, unsigned char* current, unsigned char* previous)
{
    m_sourceHeader = header;
    m_pHeader = &m_sourceHeader;
    m_width = header.biWidth;
    m_height = header.biHeight;
    m_bitsPerPixel = header.biPlanes * header.biBitCount;
    m_stride = -static_cast<int>(header.biSizeImage / static_cast<uint32_t>(header.biHeight));
    m_pCurrFrameBits = current;
    m_pPrevFrameBits = previous;
    for (SwfBitmap& slot : m_slots) {
        delete[] slot.pixels;
        slot = SwfBitmap{};
        slot.pixels = new unsigned char[static_cast<size_t>(m_width * 4 + 8) * static_cast<size_t>(m_height + 2)];
    }
}
