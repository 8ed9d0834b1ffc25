#pragma once

#include <string>

#include "VyrCapture/Source/AudioCaptureHandler.h"

namespace VyrCapture {

// Seconds of written sound between two updates of the WAV file's header.
extern const double s_syncDelta;

// Writes the system audio into a WAV file of 32-bit float stereo at 44100 Hz
// (every byte count it gets is taken as 8-byte frames at that rate). It takes
// part in the recorder's pause protocol: while a pause is negotiated it queues
// the sound, and at the pause it writes exactly up to the common pause time,
// cut to whole frames; what its input still hands on of the stretch that
// ended (sound that comes late, up to the input's own end of the stretch) is
// left out too, so that the next stretch follows the pause time itself;
// sound written past that time before the pause was asked for is left out
// at the beginning of the next stretch, so that the file keeps with the
// recorded time over any number of pauses. The header is
// brought up to date after every half second of written sound, so that an
// interrupted recording leaves a readable file whose header says within a
// second what it holds; at the limit (6057 s, just under 2 GiB of samples) it prints the
// status line "%wavLimit" once and goes on writing.
//
// A handler without inputs never makes a file. A write that fails (a full
// disk) fails the handler: the sound that comes later is dropped, the input is
// told through its error path, and the file keeps what was written.
class WavCaptureHandler : public AudioCaptureHandler {
public:
    explicit WavCaptureHandler(const std::string& path);
    // The same with another limit for the status line.
    WavCaptureHandler(const std::string& path, double limitSeconds);
    ~WavCaptureHandler() override;
    WavCaptureHandler(const WavCaptureHandler&) = delete;
    WavCaptureHandler& operator=(const WavCaptureHandler&) = delete;

    // Opens the file (throws VyrException when it cannot be made).
    void startCapture() override;
    void stoppingCapture() override;
    // Writes what is still queued and closes the file.
    void stopCapture() override;
    double pausingCapture(double seconds) override;
    void pauseCapture(double seconds) override;
    // Ends a pause that did not complete: what was queued is written.
    void unpauseCapture() override;
    int32_t getNumScreenFramesWritten() override;
    double maxSecondsRecorded() const override;
    double minSecondsRecorded() const override;
    double pauseBufferLength() override;

    void addInput(AudioInput* input) override;
    // What the input hands on after a pause cut the file at its time, until
    // it tells that the stretch the pause ended ended, lies past that time:
    // it is left out. The end of an earlier stretch, told late, ends nothing
    // of a later one.
    void stretchEnded(AudioInput* input, uint64_t stretch) override;
    // Writes or queues; throws VyrException when the write fails.
    void audioEvent(AudioInput* input, short* samples, unsigned int count, SoundDescription** description) override;
    // Not used by this handler.
    void audioEvent(AudioInput* input, short* data, unsigned int size, long* packetInfo, long a, long b,
                    SoundDescription** description) override;

    // The WAV file of an interrupted recording is readable as it is, up to
    // its last header update (at most half a second before its end); its
    // samples stay untouched.
    static bool recover(const std::string& path);

private:
    struct Private;
    Private* m_d;
};

}  // namespace VyrCapture
