// Writes one screen recording as an SWF movie. Each frame's changed area is
// stored as one to four lossless bitmaps shown through one new shape at a new,
// higher depth; older placements it hides completely are removed. A bitmap
// that the movie already holds (same digest and size) is shown again instead
// of being stored twice. Each frame's sound is one streamed sound block, Flash
// ADPCM by default; a movie that gets no sound block has no sound stream head
// either. The tags stay in memory until CloseFile writes the movie
// to the working file ("<output>VidOnly.swf"), merges the player controller
// into it to make the output file and deletes the working file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/PthreadMutex.h"
#include "platform/foundation/CGGeometry.h"
#include "swf/SWFRecords.h"
#include "swf/WinTypes.h"

// One region's pixels in SWF row order.
struct SwfBitmap {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int colourCount = 0;
    int dataSize = 0;
    void* colourTable = nullptr;
    unsigned char* pixels = nullptr;
};

// The writer's configuration. The writer reads the sound compression, the
// audio format index, allow resizing, the SWF version and the layout mode; the
// rest describes how a player controller would present the movie.
class CSWFConfig {
public:
    int soundCompression = 1;  // 0 PCM, 1 ADPCM, 2 MP3 (nothing is streamed)
    int audioFormatIndex = 0;
    bool allowResizing = false;
    int swfVersion = 8;
    int layoutMode = 2;

    int showController = 1;
    int autoPlay = 1;
    int loop = 0;
    std::string skinName = "glass";
    int skinOption = 0;
    int bufferSeconds = 5;
    int showTime = 0, showVolume = 0, showFullScreen = 0;
    std::string webLinkPrefix;
    int openInNewWindow = 1;
    std::string endUrl, endTarget;
    int endAction = 0;
    uint32_t backgroundColour = 0xC0C0C0;
    std::string title;
    int showTitle = 1;
    std::string author;
    int showAuthor = 1, showDuration = 1;
    std::string timeFormat = "MM:SS";
    std::string fontName = "Arial";
    int fontBold = 0, fontItalic = 0, fontSize = 10, preloadSeconds = 3, jpegQuality = 50, useJpeg = 0;
    float jpegThreshold = 0.9f;
    int keyFrameInterval = 10, reserved1 = 0, reserved2 = 0;
};

enum tagSWF_BTN_SHAPE { SWF_BTN_RECTANGLE = 0, SWF_BTN_ELLIPSE = 1 };

// a x b in 64 bits, divided by c as an unsigned 64-bit division.
int MulDiv(int a, int b, int c);

class CSWFWriter {
public:
    // ReceiveVideoFrame's answer when a 16-bit limit of the format (character
    // ids, depths, the header's frame count) leaves no room for the frame:
    // the frame is not added and the movie ends with what it holds.
    static constexpr int kLimitReached = 125;
    // Depths above this one are left to the player controller.
    static constexpr int kLastRecordingDepth = 0xFEFF;
    static constexpr int kMaxFrames = 0xFFFF;

    CSWFWriter();
    ~CSWFWriter();
    CSWFWriter(const CSWFWriter&) = delete;
    CSWFWriter& operator=(const CSWFWriter&) = delete;

    int SetOutputFilename(const CString& name);
    void SetAllowResizing(bool allow) { m_config.allowResizing = allow; }
    void SetControllerHeight(int height) { m_controllerHeight = height; }
    void SetBrandingEnabled(bool enabled) { m_brandingEnabled = enabled; }
    void SetApplicationSWFTag(const char* text, int tagCode);
    int SetSourceBitmapInfo(tagBITMAPINFO* info);
    int SetUseJPEGCompression(int use);
    int SetJPEGQuality(int quality);
    int SetJPEGThreshold(float threshold);

    // 0, 123 without an output name, 0x80004005 when the working file cannot
    // be created (the writer then stays unopened).
    int OpenFile();
    int ReceiveVideoFrame(unsigned char* pixels, int width, int height, int bytesPerPixel, int imageSize, int ticks,
                          CGRect* rects, int rectCount);
    int ReceiveVideoFrame(unsigned char* pixels);
    void AddAudioChunk(unsigned char* data, int length);
    void AddDroppedFrames(int count);
    // 0 on success, 0x80004005 on failure (the working file is kept).
    int CloseFile(bool deleteWorkingFileFirst);

    int ClearConfig();
    CString GetSWFWrapperControlFile();
    int GetMovieDuration(long& duration);
    int GetMovieDimensions(unsigned long& width, unsigned long& height);
    int GetHtmlFileName(CString& name);
    void ShowError(CString message);

    int CreateSWFJPEG(FDTDefineBitsLosslessBase**, int) { return 0; }
    int AddBitmap() { return 0; }
    void ConvertBitmapToJPEG(void* bitmap, unsigned long, unsigned char** bytes, int* length);

    // Drawing operations for interactive buttons; coordinates in twips. The
    // screen recording adds no buttons itself: these stay for callers of the
    // writer that put buttons into a movie (placements made here are
    // renumbered when the movie is closed).
    unsigned short AddRectangle(FObjCollection* collection, FColor* fill, FColor* line, long x1, long x2, long y1,
                                long y2, unsigned short bitmapId, int tiled, int shapeVersion);
    unsigned short AddCircle(FObjCollection* collection, FColor* fill, FColor* line, long x1, long x2, long y1, long y2,
                             unsigned short bitmapId, int shapeVersion);
    void AddButton(FObjCollection* collection, int depth, _RECT* rect, int actionType, unsigned short upBitmap,
                   unsigned short overBitmap, unsigned short downBitmap, int shapeVersion, tagSWF_BTN_SHAPE shape,
                   FColor* line, int gotoFrame);

    // True once a limit of the format was met.
    bool LimitReached() const { return m_limitReached; }
    const CString& WorkingFileName() const { return m_workingFileName; }

    // The change search and region building, used by the frame intake.
    int FindRectangleOfChange(_RECT* search, _RECT* result);
    int FindRectanglesOfChange();
    int CreateSWFBitmap();
    int CreateOptimizedSwfBitmap(CRect* region, SwfBitmap* slot, int bitsPerPixel);
    int CopyBitmapSection(unsigned char* source, unsigned char** destination, tagBITMAPINFOHEADER* header,
                          CRect rectangle, int allocate);

    // Test access to the frame state.
    const _RECT& ChangeRect() const { return m_changeRect; }
    int RegionCount() const { return m_regionCount; }
    const CRect& Region(int i) const { return m_regions[i]; }
    const SwfBitmap& Slot(int i) const { return m_slots[i]; }
    FObjCollection* Collection() const { return m_collection.get(); }
    // Sets the frame geometry and buffers as a frame intake would; `previous`
    // (made with new[]) becomes the writer's, `current` stays the caller's.
    void SetFrameState(tagBITMAPINFOHEADER header, unsigned char* current, unsigned char* previous);

private:
    struct BitmapInfo {
        uint16_t id;
        int width, height;
        uint8_t digest[16];
    };
    // A set of non-overlapping rectangles in pixels.
    using PixelRegion = std::vector<CRect>;
    struct RemoveBitmapInfo {
        int depth;
        PixelRegion region;
    };

    int ProcessFrameZero();
    int ProcessNonZeroFrame();
    void AddBitmapObjectsToSwf();
    void AddBitmapToSwf();
    void AddFrameZeroInfo();
    void AddFrameRateProperty(FObjCollection* collection, int fps);
    void AddSetScaleMode(FObjCollection* collection);
    void SetUpAudioVars();
    void PreProcessFirstAudioSample();
    bool roomForFrame(int showFrames);
    void freeFrames();

    PthreadMutex m_lock;  // guards the working file and the frame and sound queues
    FILE* m_workingFile = nullptr;
    int m_controllerHeight = 18;
    bool m_brandingEnabled = false;
    FDTCustomTag* m_applicationTag = nullptr;
    tagBITMAPINFOHEADER m_sourceHeader{};
    struct WaveFormat {
        uint16_t formatTag = 1;
        uint16_t channels = 1;
        uint32_t samplesPerSecond = 22050;
        uint32_t averageBytesPerSecond = 44100;
        uint16_t blockAlign = 2;
        uint16_t bitsPerSample = 16;
        uint16_t extraSize = 0;
    } m_audioFormat;
    WaveFormat* m_pAudioFormat = &m_audioFormat;
    std::vector<FCTPlaceObject2*> m_buttonPlacements;
    std::unique_ptr<FObjCollection> m_collection;
    bool m_frameZeroInfoAdded = false;
    int m_width = 0, m_height = 0;
    int m_frameRate = 10;
    int m_bitsPerPixel = 0;
    int m_extraHeight = 0;
    int m_nextDepth = 1;
    int m_jpegQuality = 50, m_useJpeg = 0;
    float m_jpegThreshold = 0.9f;
    int m_borderSuppressed = 0;
    CSWFConfig m_config;
    std::unordered_map<std::string, uint16_t> m_bitmapCatalogue;
    std::list<RemoveBitmapInfo> m_placements;
    CString m_workingFileName;
    CString m_outputFileName;
    int m_frameCount = 0;
    long m_movieDuration = 0;
    unsigned long m_movieWidth = 0, m_movieHeight = 0;
    CString m_htmlFileName;
    tagBITMAPINFOHEADER* m_pHeader = nullptr;
    int m_stride = 0;
    unsigned char* m_pCurrFrameBits = nullptr;
    unsigned char* m_pPrevFrameBits = nullptr;
    bool m_ownsCurrent = false;
    SwfBitmap m_slots[4];
    _RECT m_changeRect{0, 0, 0, 0};
    CRect m_regions[4];
    int m_regionCount = 0;
    int m_adpcmBits = 2;
    int m_soundRateCode = 0;
    int m_sound16Bit = 0;
    int m_soundStereo = 0;
    int m_soundBytesPerFrame = 0;
    int m_frameResult = 0;
    bool m_soundSetUp = false;
    // The sound stream head made at frame zero, until the first sound block
    // puts it at m_soundHeadIndex in the tags.
    std::unique_ptr<MyFDTSoundStreamHead2> m_pendingSoundHead;
    size_t m_soundHeadIndex = 0;
    bool m_limitReached = false;
    bool m_sizeMismatchReported = false;
};

class CSWFHelper {
public:
    static int ConvertToSwfBitmap(unsigned char* pixels, tagBITMAPINFOHEADER* header, SwfBitmap* slot);
    static int SwapBitsInBitmap(SwfBitmap* slot);
    static void AddBitmap() {}
    static void AddJpeg() {}
};
