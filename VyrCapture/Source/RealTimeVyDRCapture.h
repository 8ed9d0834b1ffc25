#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrWriter/Source/VyDRQTWriter.h"
#include "foundation/PthreadMutex.h"

class CompressionStrategy;
class QTRecoveryWriterFile;

namespace VyrCapture {

class CompressedCaptureBuffer;

// The screen handler of the own frame format: each frame the screen input
// delivers becomes one sample of the movie, already compressed by the actor
// pipeline or raw (the writer then compresses it). While a pause is being
// agreed, frames are held and then written up to the pause time. The screen
// grabs nothing after the pause (or stop) was asked for: a slot that comes
// from after it (CaptureBuffer::afterStretch) is never written, and its
// arrival tells that every frame grabbed before is here. Only video is
// written; the cursor travels inside each frame's capture buffer.
class RealTimeVyDRCapture : public MonolithicHandler {
public:
    // At most this many frames grabbed before the pause was asked are held;
    // with more, the screen is behind and the oldest held frame is written to
    // make room (counted).
    static constexpr size_t kMaxPauseQueueFrames = 30;

    // Creates the movie (and the recovery file when recoveryPath is not
    // empty). Throws the writer's SetupException when the movie cannot be
    // created and VyrException when the recovery file cannot.
    RealTimeVyDRCapture(std::string moviePath, unsigned int width, unsigned int height, long keyFrameRate,
                        long long maxBytesBetweenKeyFrames, unsigned long pixelFormat, CompressionStrategy* strategy,
                        std::string recoveryPath);
    ~RealTimeVyDRCapture() override;
    RealTimeVyDRCapture(const RealTimeVyDRCapture&) = delete;
    RealTimeVyDRCapture& operator=(const RealTimeVyDRCapture&) = delete;

    void startCapture() override;
    void stoppingCapture() override {}
    // Writes the frames held by a pause that never completed, then finishes
    // the movie.
    void stopCapture() override;
    double pausingCapture(double seconds) override;
    void pauseCapture(double pauseTime) override;
    // Normally nothing is left to do. When a pause was given up before it
    // completed (no pauseCapture came), the frames held meanwhile are written
    // and delivery goes back to normal.
    void unpauseCapture() override;
    int32_t getNumScreenFramesWritten() override { return int32_t(m_framesWritten); }
    double maxSecondsRecorded() const override;
    double minSecondsRecorded() const override;
    double pauseBufferLength() override;

    void addInput(VideoEventIssuer*) override {}
    void addInput(AudioInput*) override {}
    void addInput(CursorInput*) override {}
    void videoEvent(VideoEventIssuer* issuer, CaptureBuffer* buffer) override;
    void videoEvent(VideoEventIssuer* issuer, CompressedCaptureBuffer* buffer) override;
    void videoEvent(VideoEventIssuer*, unsigned char*, long, long, ImageDescription**) override {}
    void videoEvent(VideoEventIssuer*, CVPixelBufferRef, long long, long long, long, unsigned long,
                    ICMCompressionFrameOptionsRef) override
    {
    }
    void audioEvent(AudioInput*, short*, unsigned int, SoundDescription**) override {}
    void audioEvent(AudioInput*, short*, unsigned int, long*, long, long, SoundDescription**) override {}
    void cursorEvent(CursorInput*, CaptureBuffer*) override {}
    void mouseEvent(MouseEvent*) override {}

    double videoDuration(VideoEventIssuer*) const { return 0.0; }
    // Held frames written while pausing because the pause queue was full.
    uint32_t pauseFramesWrittenEarly() const { return m_pauseFramesWrittenEarly; }
    VyDRQTWriter& writer() { return m_writer; }

    // Prints the screen seconds written every 5 seconds (a debugging aid).
    static void traceScreenWritten(double seconds);

private:
    void writeCompressed(CompressedCaptureBuffer* buffer, unsigned long ticks);
    void writeRaw(CaptureBuffer* buffer, unsigned long ticks);
    // The next frame would start at or past `cut`, as the movie's end is set
    // there (the mutex held).
    bool nextFrameStartsPastCut(double cut) const;
    // Drops the frames held past the last cut (the mutex held).
    void dropPastCut();
    // While pausing: writes every held frame in full and ends the pausing
    // (the mutex held).
    void writeHeldFrames();
    // Writes the frames held past the last cut (the mutex held).
    void writePastCut();

    // Released after the writer that writes to it is gone.
    struct RecoveryFile {
        QTRecoveryWriterFile* file = nullptr;
        ~RecoveryFile();
    };

    std::string m_moviePath;
    RecoveryFile m_recovery;
    VyDRQTWriter m_writer;
    unsigned int m_width;
    unsigned int m_height;
    long m_keyFrameRate;
    unsigned long m_pixelFormat;
    uint32_t m_framesWritten = 0;
    double m_startTime = 0.0;
    double m_secondsRecorded = 0.0;
    // Guards the writer and the counts above (the recorder's thread reads the
    // seconds recorded while the screen's thread writes them) and the pause
    // queue below.
    PthreadMutex m_mutex;
    bool m_pausing = false;
    double m_pauseTime = 0.0;  // the pause's time in the recording
    std::list<CompressedCaptureBuffer*> m_pauseQueue;
    // Held frames whose periods start past the last cut (the screen's count
    // runs ahead of the clock): written, a period each and given back, once
    // the recording goes on, as every later frame is coded on top of them;
    // left out at the stop.
    std::list<CompressedCaptureBuffer*> m_pastCut;
    // The same for frames the handler codes itself (copies).
    std::list<CaptureBuffer*> m_rawPastCut;
    // While pausing, a slot from after the end of the stretch came.
    bool m_afterEndCame = false;
    uint32_t m_pauseFramesWrittenEarly = 0;
    // The recorded time of the last cut while no frame has been written
    // since (negative when none): a stop there ends the movie at that time.
    double m_cutAt = -1.0;
};

}  // namespace VyrCapture
