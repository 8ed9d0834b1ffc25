// Writer of the screen movie in the system's own frame format: a movie file
// whose one video track holds 'VyDR' samples.
//
// A sample (all integers little-endian, no padding):
//   "SMPL", 0
//   frame header: rate (u32, frames per second), frame count (u32, frame
//     periods the sample stands for), key flag (u8), compression type (u8),
//     rectangle count N (u32)
//   N rectangles: x, y, width, height (i32 each)
//   payload: dirty-rect data chunks ("DRDT", 0, i32 length, bytes)
//   sprite block: "SPDT", 0, cursor rectangle (4 x i32), changed (u8) and,
//     when changed, pixel format (u32), 0, length (u32), the cursor's pixels
// The sample lasts frame count x 30000 / rate units of the media's 1/30000 s.
//
// The writer keeps its own copy of the whole frame (the reference image), from
// which it builds key frames and against which it codes the changed
// rectangles of the others.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "VyrWriter/Source/CompressionStrategy.h"
#include "VyrWriter/Source/QuickTime/AudioTrackCreator.h"
#include "VyrWriter/Source/QuickTime/QTRecoverable.h"
#include "VyrWriter/Source/QuicktimeInterface.h"
#include "foundation/VyrImage.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/Movies.h"

class QTRecoveryWriterFile;
class QTRecoverableWriter;
class QTAudioTrack;

#pragma pack(push, 1)
// The record from which the image description is made.
struct _VyDRHeader {
    uint8_t unset[5];
    uint8_t version;
    uint32_t width;
    uint32_t height;
    uint32_t pixelFormat;
    uint32_t bytesPerPixel;
};
#pragma pack(pop)

// A cleared 92-byte 'VyDR' image description from the record: size 92, codec
// 'VyDR', version 1, vendor 'Mrvn', 72 dpi, frame count 1, depth bytes per
// pixel x 8, colour table id -1, and the pixel format code big-endian in its
// last four bytes. Returns the memory error; the handle is null on error.
OSErr VyDRMakeImageDescription(_VyDRHeader* header, ImageDescription*** description);

class VyDRQTWriter : public AudioTrackCreator, public QTRecoverable {
public:
    explicit VyDRQTWriter(QTRecoveryWriterFile* recovery);
    ~VyDRQTWriter() override;
    VyDRQTWriter(const VyDRQTWriter&) = delete;
    VyDRQTWriter& operator=(const VyDRQTWriter&) = delete;

    AudioTrack* createAudioTrack(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerSample,
                                 unsigned long formatCode) override;
    Media media() const override;
    const char* sampleLabel() const override { return "QTVS"; }
    void writeSampleDescription(SampleDescription** description, FILE* file) override;
    void writeRecoveryHeader(FILE* file) override;

    // Takes ownership; called before writeHeader.
    void setCompressionStrategy(CompressionStrategy* strategy);
    CompressionStrategy* compressionStrategy() const { return m_strategy; }
    void setKeyFrameRate(long rate) { m_keyFrameRate = rate; }
    void setMaxBytesBetweenKeyFrames(long long bytes) { m_maxBytesBetweenKeyFrames = bytes; }
    // Takes ownership.
    void setQuicktimeInterface(QuicktimeInterface* qt);

    void openFile(const std::string& path) { m_path = path; }
    // Creates the movie; throws SetupException (code 0).
    void writeHeader(tagVyrImageFormat* format);
    // Decides key or not, compresses through the strategy and appends one
    // sample. Throws VyrException; a frame that could not be added is still
    // taken into the reference image and the next frame is a key frame.
    void writeFrame(unsigned long frameCount, float frameRate, VyrImage* frame, unsigned int rectCount, CGRect* rects,
                    VyrImage* cursorImage, const CGRect& cursorRect, int cursorSeed);
    // Appends one sample whose payload and key-frame decision the caller made.
    void writeCompressedFrame(unsigned long frameCount, float frameRate, VyrImage* frame, unsigned int rectCount,
                              CGRect* rects, VyrImage* cursorImage, const CGRect& cursorRect, int cursorSeed,
                              int payloadLength, void* payload, bool keyFrame);
    // Finishes the movie; throws VyrException.
    void closeFile();
    // The key-frame rule as a query; resets the counters when it answers yes.
    bool isKeyFrame();

    // Audio tracks of the movie (the own-format handler adds none).
    void start();
    void flushTrackDataToDisk();
    void finalizeTracksWithDuration(TimeRecord duration);
    TimeRecord getShortestTrackTimeRecord();
    void finalizeTracksWithShortestTrackMediaDuration();

    int frameCount() const { return m_frameCount; }
    long long bytesSinceKeyFrame() const { return m_bytesSinceKeyFrame; }
    long long framesSinceKeyFrame() const { return m_framesSinceKeyFrame; }
    const VyrImage* referenceImage() const { return m_reference; }
    // Bytes of the last sample added.
    size_t lastSampleLength() const { return m_lastSampleLength; }
    // Takes `seconds` off the durations of the samples added next, each
    // keeping at least one unit of the media's time scale: a track that ran
    // past the end of its stretch gives that time back after the resume.
    void trimNextSamples(double seconds);
    // Makes the media end at `seconds`, to the unit of its time scale, by
    // lengthening its last sample or shortening its last ones (each keeps at
    // least one unit): at the stop, no frame follows that could make up or
    // give back the difference. Time still to be trimmed is dropped. False
    // when the movie layer refused; the media is then as it was.
    bool endMediaAt(double seconds);
    // The unit of the media's time scale where endMediaAt(seconds) ends it.
    // A sample that would start at or after that unit has no place before
    // such an end.
    long long endUnits(double seconds) const;

private:
    void ensureCapacity(size_t bytes);
    unsigned char* writeSampleStart(uint32_t rate, unsigned long frameCount, bool key, int type, unsigned int count,
                                    const CGRect* rects);
    unsigned char* writeSprite(unsigned char* p, VyrImage* cursorImage, const CGRect& cursorRect, int cursorSeed,
                               bool key);
    size_t spriteBound(VyrImage* cursorImage) const;
    void consolidate(VyrImage* frame, unsigned int count, const CGRect* rects);
    void addSample(size_t length, unsigned long frameCount, uint32_t rate, bool key);
    void clipRects(unsigned int count, const CGRect* rects);
    void release();

    QuicktimeInterface* m_qt;
    int m_movie = 0, m_track = 0, m_media = 0;
    ImageDescription** m_description = nullptr;
    short m_resRefNum = 0;
    std::string m_path;
    tagVyrImageFormat m_format{};
    long m_keyFrameRate = 90;
    long m_minFramesBetweenKeyFrames = 30;
    int m_frameCount = 0;
    VyrImage* m_reference = nullptr;
    std::vector<unsigned char> m_sample;
    long long m_maxBytesBetweenKeyFrames = 0x200000;
    std::vector<QTAudioTrack*> m_audioTracks;
    int m_lastCursorSeed = -1;
    long long m_bytesSinceKeyFrame = 0;
    long long m_framesSinceKeyFrame = 0;
    CompressionStrategy* m_strategy;
    QTRecoverableWriter* m_recovery = nullptr;
    int m_lastFlush = 0;

    bool m_open = false;           // writeHeader succeeded and closeFile has not finished
    bool m_forceKeyFrame = false;  // the last frame could not be added
    std::vector<CGRect> m_rects;   // the current frame's rectangles, clipped to the frame
    size_t m_lastSampleLength = 0;
    // Units still to take off the next samples' durations.
    long long m_trimUnits = 0;
};
