// The video track of an ordinary QuickTime movie: frames go through a
// compression session into the track's media, each encoded frame described in
// the movie recovery file.
#pragma once

#include "VyrWriter/Source/QuickTime/MovieTrack.h"
#include "VyrWriter/Source/QuickTime/VyrQTTrack.h"
#include "foundation/PthreadMutex.h"
#include "foundation/VyrImage.h"
#include "platform/foundation/CVPixelBuffer.h"
#include "platform/quicktime/Components.h"
#include "platform/quicktime/CompressionSession.h"
#include "platform/quicktime/Movies.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>

class QTRecoveryWriterFile;
class QTModifierTrack;

class QTICMVideoTrack : public VideoTrack, public VyrQTTrack {
public:
    // The media's time scale.
    static constexpr TimeScale kMediaTimeScale = 30000;
    // Most retries of a refused insertion, each 10 media units shorter.
    static constexpr int kMaxInsertRetries = 100;

    // Recovery records go to file when it is not null. Throws SetupException
    // when the track, its media or its compression session cannot be made.
    QTICMVideoTrack(unsigned int trackNumber, tagVyrRect rect, float frameRate, unsigned long pixelFormat,
                    unsigned int bytesPerPixel, Movie movie, unsigned long codecType, unsigned long quality,
                    long keyFrameInterval, QTRecoveryWriterFile* file, float matrix[3][3]);
    QTICMVideoTrack(unsigned int trackNumber, tagVyrRect rect, float frameRate, unsigned long pixelFormat,
                    unsigned int bytesPerPixel, Movie movie, unsigned long codecType, unsigned long quality,
                    long keyFrameInterval, QTRecoveryWriterFile* file, MatrixRecord matrix);
    QTICMVideoTrack(unsigned int trackNumber, tagVyrRect rect, float frameRate, unsigned long pixelFormat,
                    unsigned int bytesPerPixel, Movie movie, unsigned long codecType, unsigned long quality,
                    long keyFrameInterval, QTRecoveryWriterFile* file);
    // From Standard Compression settings (an atom container the Standard
    // Compression image component handed out); no recovery records. Settings
    // the component cannot load fail with "Invalid QTAtomContainer
    // specified!".
    QTICMVideoTrack(unsigned int trackNumber, tagVyrRect rect, float frameRate, unsigned long pixelFormat,
                    unsigned int bytesPerPixel, Movie movie, QTAtomContainer settings);
    ~QTICMVideoTrack() override;
    QTICMVideoTrack(const QTICMVideoTrack&) = delete;
    QTICMVideoTrack& operator=(const QTICMVideoTrack&) = delete;

    void createQTTrack(Movie movie, unsigned long codecType, unsigned long quality, long keyFrameInterval,
                       QTRecoveryWriterFile* file);
    void setupMovieTrack(Movie movie, long timeScale);
    void createCompressionSession();
    void createCompressionSession(QTAtomContainer settings);
    static OSStatus createICMCompressionSessionOptionsFromAtomContainer(QTAtomContainer settings,
                                                                        ICMCompressionSessionOptionsRef* options,
                                                                        unsigned long* codecType);
    // The settings dialog is not supported here: always null.
    static QTAtomContainer newSCVideoSettingsFromUserDialog();

    // Track operations.
    void startTrack() override;
    void pauseTrackWithDuration(TimeRecord duration) override;
    void unpauseTrack() override;
    // Hands back every frame the session holds; until the next start or
    // unpause further frames are dropped.
    void flushTrackDataToDisk() override;
    TimeRecord getCurrentMediaSegmentTimeRecord() override;
    void insertMediaIntoTrackWithDuration(TimeRecord duration) override;
    void insertMediaIntoTrackWithMediaDuration() override;
    TimeRecord getTimeRecordForCurrentMediaSegment();

    // Writing. A failure of an earlier encoded frame (kept when the session
    // handed it back) is raised by the next of these calls.
    virtual void compressAndWriteCVPixelBuffer(CVPixelBufferRef buffer, long duration);
    virtual void compressAndWriteVyrImage(VyrImage* image, long duration);
    void writeICMFrame(CVPixelBufferRef buffer, long long displayTime, long long duration, long timeScale,
                       unsigned long validTimeFlags, ICMCompressionFrameOptionsRef options);
    void writeSample(unsigned char* data, long size, long duration, ImageDescription** description,
                     unsigned long sampleFlags, long long displayOffset);
    void writeRecoveryData(long long decodeTime, long sampleCount, unsigned long sampleFlags, long long displayOffset);
    void addTimeToForceKeyFrame(long long displayTime);
    void setInputCVPixelBufferGamma(float gamma);
    void repeatLastFrame(unsigned int count);
    void setInputMap(QTModifierTrack* modifier);

    // Recovery.
    void writeRecoveryHeader(FILE* file) override;
    const char* sampleLabel() const override;
    void writeSampleDescription(SampleDescription** description, FILE* file) override;

    // Queries and settings.
    void getTrackDimensions(unsigned int* width, unsigned int* height);
    TimeRecord getTrackTimeRecordWithTime(long time) const;
    TimeRecord getMediaTimeRecordWithTime(long time) const;
    double getMediaDurationInSeconds() const;
    void addTrackReference(Track other, unsigned long referenceType);
    void setMediaGraphicsMode(long mode, const RGBColor* opColor);
    void setTrackLayer(short layer);

    // Encoded-frame callback of the session.
    static OSStatus writeEncodedFrameToMovie(void* refCon, ICMCompressionSessionRef session, OSStatus error,
                                             ICMEncodedFrameRef frame, void* reserved);
    static void sourceTrackingProc(void* refCon, ICMSourceTrackingFlags flags, void* sourceFrame, void* reserved);
    void sourceTrackingCallback(unsigned long flags);

    unsigned long codecType() const { return m_codecType; }
    unsigned long quality() const { return m_quality; }
    long keyFrameInterval() const { return m_keyFrameInterval; }
    bool sessionCompleted() const { return m_sessionCompleted; }
    bool sourceByteSwapped() const { return m_sourceByteSwapped; }
    long long nextDisplayTime() const { return m_nextDisplayTime; }
    ComponentInstance screenCodecInstance() const { return m_screenCodec; }

    // The 3 x 3 floats as a track matrix: 16.16 fixed point, the last one
    // 2.30; products out of range saturate.
    static MatrixRecord matrixFromFloats(const float matrix[3][3]);

    // Where a pause ends a segment asked to end at media time `end`, given
    // the segment's last frames (display time to display duration) and the
    // shortest length of its frames before those (0 if none): a last frame
    // that would show for less than half a frame period (the shortest of the
    // frames before it, or its own length when it is the first) is left out,
    // so the next segment's first frame never follows it by less than half a
    // period (readers that put frames on a frame-rate grid see two frames at
    // one time otherwise).
    static long long pauseEditEnd(const std::map<long long, long long>& frames, long long end, long long earlier = 0);

private:
    OSStatus encodedFrame(OSStatus error, ICMEncodedFrameRef frame);
    // Throws (once) the failure an encoded frame left behind.
    void raiseKeptFailure();
    void keepFailure(const std::string& text);
    ICMCompressionFrameOptionsRef frameOptionsFor(long long displayTime) const;
    void closeScreenCodec();
    void encode(CVPixelBufferRef buffer, long long displayTime, long long duration, unsigned long validTimeFlags,
                bool track);

    unsigned long m_quality = 0;
    long m_keyFrameInterval = 0;
    PthreadMutex m_lock;  // guards the session and m_sessionCompleted
    ICMCompressionSessionRef m_session = nullptr;
    bool m_sessionCompleted = false;
    long long m_nextDisplayTime = 0;
    uint32_t m_recoveryPayload = 0;
    ComponentInstance m_screenCodec = nullptr;
    bool m_sourceByteSwapped = false;
    bool m_gammaSet = false;
    float m_gamma = 0.0f;
    unsigned long m_codecType = 0;
    std::set<long long> m_forcedKeyFrameTimes;
    ICMCompressionFrameOptionsRef m_keyFrameOptions = nullptr;

    PthreadMutex m_failureMutex;  // guards m_failure
    std::string m_failure;

    // The last frames of the current segment (media display time to display
    // duration) and the shortest length of its earlier ones: a pause ends
    // the segment's edit on them (see pauseEditEnd).
    void noteShownFrame(long long displayTime, long long duration);
    static constexpr size_t kShownFramesKept = 32;
    PthreadMutex m_shownMutex;  // guards m_shown and m_shownEarlier
    std::map<long long, long long> m_shown;
    long long m_shownEarlier = 0;
};
