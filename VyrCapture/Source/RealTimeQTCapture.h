#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VyrCapture/Source/AACEncoder.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrWriter/Source/QuickTime/QTWriter.h"
#include "foundation/PthreadMutex.h"

namespace VyrCapture {

class CursorWriter;

// The handler that writes an ordinary QuickTime movie: one video track per
// video source, compressed through a compression session, and one audio
// track per audio input, encoded to AAC (else Apple Lossless, else stored as
// PCM) in one or two channels (more are mixed into one). The camera movie and
// the screen movie of output format 0.
//
// It keeps how many seconds of video and of each input's audio it wrote;
// while a pause is agreed it queues what arrives, and at the pause writes
// exactly up to the common pause time (the crossing frame cut short, audio
// cut in whole frames, the rest dropped), so every track ends there.
//
// Every audio input has an encoder and a seconds counter of its own. Writer
// and encoder failures go to the caller of the event (the input's thread).
class RealTimeQTCapture : public MonolithicHandler {
public:
    // Makes the encoder of an input; throws std::exception when it cannot.
    using EncoderFactory =
        std::function<AACEncoder*(const AudioStreamBasicDescription& input, unsigned int outputFormatId)>;

    // Creates the movie (and its recovery file when useRecovery). depth is
    // accepted and not used.
    RealTimeQTCapture(std::string path, unsigned int width, unsigned int height, unsigned long codecType,
                      unsigned long codecQuality, long keyFrameInterval, unsigned long depth, bool useRecovery,
                      std::string recoveryPath);
    ~RealTimeQTCapture() override;
    RealTimeQTCapture(const RealTimeQTCapture&) = delete;
    RealTimeQTCapture& operator=(const RealTimeQTCapture&) = delete;

    void startCapture() override;
    void stoppingCapture() override {}
    // Finishes the tracks (unless paused: they are) and the movie; media
    // still queued by a pause that never completed is written first.
    void stopCapture() override;
    double pausingCapture(double seconds) override;
    void pauseCapture(double seconds) override;
    // Also ends a pause that never completed: what it queued is written.
    void unpauseCapture() override;
    int32_t getNumScreenFramesWritten() override;
    double maxSecondsRecorded() const override;
    double minSecondsRecorded() const override;
    double pauseBufferLength() override;

    void addInput(VideoEventIssuer* issuer) override;
    void videoEvent(VideoEventIssuer* issuer, CaptureBuffer* buffer) override;
    void videoEvent(VideoEventIssuer*, CompressedCaptureBuffer*) override {}
    void videoEvent(VideoEventIssuer* issuer, unsigned char* data, long size, long duration,
                    ImageDescription** description) override;
    void videoEvent(VideoEventIssuer* issuer, CVPixelBufferRef buffer, long long time, long long duration,
                    long timeScale, unsigned long flags, ICMCompressionFrameOptionsRef options) override;
    void cursorEvent(CursorInput* input, CaptureBuffer* buffer) override;
    void audioEvent(AudioInput* input, short* samples, unsigned int bytes, SoundDescription** description) override;
    void audioEvent(AudioInput* input, short* data, unsigned int size, long* packetInfo, long packetDescriptions,
                    long unused, SoundDescription** description) override;
    void mouseEvent(MouseEvent*) override {}
    void addInput(CursorInput* input) override;
    void addInput(AudioInput* input) override;
    // Media duration of the issuer's track (media time units); 0 without one.
    double videoDuration(VideoEventIssuer* issuer) const;
    void setIsCompressed(bool compressed);

    // Replaces how encoders are made (tests).
    void setEncoderFactory(EncoderFactory factory);

    QTWriter* writer() const { return m_writer; }
    QTICMVideoTrack* videoTrack(VideoEventIssuer* issuer) const;
    QTAudioTrack* audioTrack(AudioInput* input) const;
    // Whether the input's audio is encoded (false after both encoders failed).
    bool compressesAudio(AudioInput* input) const;
    double audioSeconds(AudioInput* input) const;
    double videoSeconds() const;

private:
    struct VideoEventInfo {
        VideoEventIssuer* issuer = nullptr;
        CVPixelBufferRef buffer = nullptr;
        long long time = 0;
        long long duration = 0;
        long timeScale = 0;
        unsigned long flags = 0;
        ICMCompressionFrameOptionsRef options = nullptr;
        ~VideoEventInfo();
    };
    struct AudioEventInfo {
        AudioInput* input = nullptr;
        void* samples = nullptr;
        unsigned int bytes = 0;
        SoundDescription** description = nullptr;
        ~AudioEventInfo();
    };
    struct DisposeDescription {
        void operator()(SoundDescription** description) const;
    };
    // A stretch's sound from `start` up to `mediaEnd` in the media (its time
    // scale), shown until the track reaches `trackEnd` (the movie's).
    struct PendingEdit {
        int64_t start = 0;
        int64_t mediaEnd = 0;
        int64_t trackEnd = 0;
    };
    struct AudioState {
        QTAudioTrack* track = nullptr;
        std::unique_ptr<AACEncoder> encoder;
        bool compress = true;
        bool encoderTried = false;
        double seconds = 0.0;
        // Sound frames written since the recording started or resumed.
        int64_t stretchFrames = 0;
        // The encoder goes on across a pause, so the media of a stretch may
        // not be all there when the pause cuts it: the stretches' edits still
        // to go into the track, in order, each once the media holds it.
        std::deque<PendingEdit> pending;
        // Where the track ends once the pending edits are in (the movie's
        // time scale).
        int64_t shownTrackEnd() const;
        // Where the resumed stretch's edit begins in the media, and how much
        // sound from before the pause it begins with (the resumed sound
        // itself starts that much later).
        int64_t resumeAt = 0;
        int64_t carried = 0;
        // Seconds of sound in the media that pauses left out (written past
        // the pause time before the pause began); `seconds` does not count
        // them, so that later pauses cut where the recording is.
        double skipped = 0.0;
        // The sound description of what was written, as bytes: a pause that
        // the sound did not reach writes silence in its format.
        std::vector<char> description;
        // Sound of more than two channels stored uncompressed is mixed into
        // one: the description of the mixed sound, made at its first write.
        std::unique_ptr<SoundDescription*, DisposeDescription> mixedDescription;
    };

    // With the lock held.
    void writeVideo(VideoEventIssuer* issuer, CVPixelBufferRef buffer, long long time, long long duration,
                    long timeScale, unsigned long flags, ICMCompressionFrameOptionsRef options);
    void writeAudio(AudioState& state, short* samples, unsigned int bytes, SoundDescription** description);
    // Silence from where the input's sound ends up to t, when it ends before
    // (a pause that went ahead without it). With the lock held.
    void writeSilenceUpTo(AudioState& state, double t);
    void chooseEncoder(AudioState& state, SoundDescription** description);
    // Says that the sound of more than two channels is stored as one.
    void noteMixedChannels(const AudioStreamBasicDescription& input) const;
    // Brings every encoded audio track up to the sound written to it (at
    // the stop). With the lock held.
    void completeEncodedAudio();
    // Cuts every track at the pause: the video tracks where the shortest
    // track ends and at the pause time t at most, the audio tracks at t,
    // without completing the encoders (see AudioState). With the lock held.
    void pauseTracks(double t);
    // Inserts every audio track's pending edits, at the stop: the media
    // holds all there is. With the lock held.
    void insertPendingAudio();
    // Inserts the track's pending edits whose media is there, in order; with
    // `complete`, all of them, each as far as the media reaches.
    void showPendingAudio(AudioState& state, bool complete);
    // Writes everything queued in full and ends the pausing.
    void writeQueued();
    void clearQueues();
    AudioState* stateOf(AudioInput* input);

    std::string m_path;
    std::string m_cursorPath;
    QTWriter* m_writer = nullptr;
    CursorWriter* m_cursorWriter = nullptr;
    std::map<VideoEventIssuer*, QTICMVideoTrack*> m_videoTracks;
    std::map<AudioInput*, AudioState> m_audio;
    std::map<VideoEventIssuer*, int> m_framesWritten;
    // Sources whose frames come bottom row first, each with the image its
    // frames are turned upright into before they are compressed (made at
    // the first frame; owned).
    std::map<VideoEventIssuer*, VyrImage*> m_uprightImages;
    VideoEventIssuer* m_mainIssuer = nullptr;
    unsigned long m_codecType;
    unsigned long m_codecQuality;
    long m_keyFrameInterval;
    bool m_tracksActive = false;
    mutable PthreadMutex m_lock;  // guards the tracks, the encoders, the counters and the pause queues
    bool m_pausing = false;
    std::list<VideoEventInfo*> m_videoQueue;
    std::list<AudioEventInfo*> m_audioQueue;
    double m_videoSeconds = 0.0;
    bool m_compressAudio = true;
    // A track write failed (its disk filled, say): the stop keeps every
    // track's own length.
    bool m_writeFailed = false;
    EncoderFactory m_encoderFactory;
};

}  // namespace VyrCapture
