#pragma once

#include <portaudio.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/AudioWriteThread.h"
#include "VyrCapture/Source/InputState.h"
#include "VyrCapture/Source/PlatformMediaTypes.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/SetupException.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/PortAudio.h"

namespace VyrCapture {

class AudioWriteThread;
class DataBuffer;

// One sound input device recorded through PortAudio: as 32-bit float PCM with
// all the device's input channels at its default rate (in whole hertz), or in
// the format asked for (a microphone of the capture options).
// PortAudio's callback only copies the samples into a ring; a write thread
// hands them to the handler (see AudioWriteThread).
//
// The input watches its device: when the device goes away the input fails
// (state 4, its observers are told), and while it records, every drop in the
// system's device count prints the status line "%deviceRemoved".
//
// The stream is opened at prepare (a stream that cannot be opened fails the
// prepare with the reason), closed once at stop or at an error, and the
// device listeners are withdrawn there too. Stopping again, or stopping an
// input that never started, does nothing more.
class PortAudioInput : public AudioInput {
public:
    // The callback's context.
    struct RecordData {
        DataBuffer* ring = nullptr;  // owned by the input
        PthreadMutex mutex;          // the write thread's wake mutex: guards its running flag, with condition
        PthreadCondition condition;  // sound arrived or the write thread was stopped
        // Cleared by the system-audio input while it pauses.
        std::atomic<bool> capture{true};
        // Set by the system-audio input's first callback.
        std::atomic<bool> called{false};
        unsigned bytesPerFrame = 0;
        // Callbacks that reported over- or underflows.
        std::atomic<unsigned> flaggedCallbacks{0};
        // The microphone's callbacks that said sound was lost before them
        // (PortAudio's input overflow).
        std::atomic<unsigned> overflows{0};
        // The system-audio input's pass-through ring while its output
        // stream runs: every callback's samples also go there, also while
        // paused. Null for other inputs.
        std::atomic<DataBuffer*> passThrough{nullptr};
        // The stretch being recorded, in the stream's clock: the sound
        // server hands sound on late and in blocks (up to two seconds when
        // nobody asks it for less), so a callback may bring sound captured
        // before the start or after the stop. Only the frames whose capture
        // time lies in [spanStart, spanEnd) go into the ring. A spanStart of
        // 0 takes every callback whole (no clock known).
        // The capture times PortAudio gives are estimates that move by a
        // callback or more either way about the frame count (more on a loaded
        // machine), so each edge is decided once: from the first frame kept
        // every frame is kept, in order, until the first frame left out at
        // the end; after that none is.
        std::atomic<double> spanStart{0.0};
        std::atomic<double> spanEnd{0.0};
        // A frame of the stretch went into the ring: later callbacks are not
        // cut at the start again.
        std::atomic<bool> spanBegun{false};
        // A frame at or after spanEnd was seen: nothing more of the stretch.
        std::atomic<bool> spanEnded{false};
        double sampleRate = 0.0;
        // The capture time just past the last frame a callback brought (at
        // least spanEnd once the end was seen); 0 before the first callback
        // of the stretch.
        std::atomic<double> heardUntil{0.0};
        // Where the stretch's next frame was captured, by the frames kept
        // since its first (the estimates' jitter left out); 0 before the
        // stretch's first frame. The callback's own.
        double nextFrameAt = 0.0;
        // Every byte written into the ring so far (the callback's own), and
        // the silence that goes among them where the stream handed nothing
        // on for a while (a sound server that stalled): the stretch keeps its
        // length and every later sound its place.
        uint64_t bytesWritten = 0;
        SoundGaps gaps;
        // The bytes written so far, for the input's own thread; where each
        // stretch ended among them; whether the callback marked the current
        // stretch's end; and the current stretch's number (see
        // AudioInput::currentStretch).
        std::atomic<uint64_t> handedOn{0};
        StretchEnds stretchEnds;
        std::atomic<bool> endMarked{false};
        std::atomic<uint64_t> stretch{0};
    };
    // A capture time this much later than the frames before it reached is a
    // gap in the sound, not the estimates' jitter (a callback or two).
    static constexpr double kGapSeconds = 0.5;

    // A format asked for: the channel count, the sample rate in hertz and
    // the bits of a sample (32 float, 16 or 24 signed integer).
    struct Format {
        unsigned channels = 0;
        unsigned sampleRate = 0;
        unsigned bitsPerChannel = 32;
    };

    // The device with the unique id; throws SetupException "invalid rtaudio
    // device id" when there is none.
    explicit PortAudioInput(const char* deviceUniqueId);
    // The same, recorded in the format given (see formatProblem).
    PortAudioInput(const char* deviceUniqueId, const Format& format);
    // The device at the PortAudio index.
    explicit PortAudioInput(unsigned deviceIndex);
    ~PortAudioInput() override;

    // PortAudio's default input device, or -1.
    static int defaultInputDevice();
    // The index is a device with inputs.
    static bool isValidDevice(unsigned int deviceIndex);
    static bool isValidDevice(const char* deviceUniqueId);
    // Why the device with the unique id cannot record the format, in words;
    // empty when it can. Asks the device, through PortAudio.
    static std::string formatProblem(const char* deviceUniqueId, const Format& format);
    // PortAudio's sample format for the bits of a sample: 32 float, 16 and
    // 24 signed integer; 0 for any other.
    static PaSampleFormat sampleFormatFor(unsigned bitsPerChannel);

    void prepareCapture() override;
    void startCapture() override;
    void pauseCapture() override;
    void unpauseCapture() override;
    void stopCapture() override;
    // The recording's stretch began `secondsAgo` before now: sound captured
    // before is left out.
    void markStart(double secondsAgo) override;
    // The recording's stretch ends now: the pause or stop that follows keeps
    // the sound captured up to this instant and no later.
    void markEnd() override;
    int state() const override { return m_state.get(); }
    std::string name() const override { return "PortAudioInput"; }
    // While capturing: its stream ended without being asked to (the sound
    // server went away).
    std::string whyMediaEnded() const override;
    // While capturing: its stream runs.
    bool mediaOnItsWay() const override;
    uint64_t currentStretch() const override;
    unsigned deviceID() const { return m_device; }

    // The device failed: the stream is aborted and closed, the write thread
    // ended, state 4, the observers are told. Only the first call acts.
    void errorOccured();
    // A handler failure ends the input through errorOccured, on a thread of
    // its own (the write thread must not wait for itself).
    void deliveryFailed(const std::string& reason) override;

    static int recordCallback(const void* input, void* output, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* userData);
    static int record(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                      PaStreamCallbackFlags flags, RecordData* data);

    // The longest the stop waits for the sound captured up to that instant:
    // the sound server's largest block is two seconds, and a loaded machine
    // may deliver it half a second later still.
    static constexpr double kLateSoundLimit = 2.5;

    // Callback frames, ring and chunk bytes as used (tuning values, checked).
    unsigned framesPerCallback() const { return m_framesPerCallback; }
    unsigned ringSize() const { return m_ringSize; }
    unsigned chunkSize() const { return m_chunkSize; }

protected:
    // Looks every few milliseconds, for `seconds` at most, whether the
    // callbacks have got as far as `done` says; false when they have not.
    // The callbacks run on PortAudio's own thread and must not wait for a
    // lock, so nothing wakes the caller.
    static bool awaitCallbacks(double seconds, const std::function<bool()>& done);
    RecordData* recordData() { return m_recordData; }
    AudioWriteThread* writeThread() { return m_writeThread; }
    // Prepare and stop set their state outright; the other states keep a
    // failure reported meanwhile.
    void setState(int state)
    {
        if (state == kStatePrepared || state == kStateStopped)
            m_state.reset(state);
        else
            m_state.enter(state);
    }
    // The failure to open a stream on the device, with PortAudio's reason.
    SetupException openFailure(PaDeviceIndex device, PaError error) const;
    // Opens the stream; throws SetupException with PortAudio's reason.
    void openStream(const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate,
                    PaStreamCallback* callback);
    // Starts the stream (when asked) and the write thread, then watches the
    // device count; a stream that does not start fails the input.
    void beginCapture(bool startStream);
    PaError startStream();
    // Begins a stretch of recording at the stream's present time.
    void openSpan();
    // Ends the stretch where markEnd put its end (else at the stream's
    // present time); with `awaitSound` (at the stop) waits, at most
    // kLateSoundLimit, until the callbacks have brought the sound captured up
    // to then. Nothing when no stretch is open.
    void closeSpan(bool awaitSound);
    // Withdraws the device listeners, stops (or aborts) and closes the stream
    // and ends the write thread.
    void shutDown(bool abort);
    // After shutDown at stop and at an error (the system-audio input gives
    // back the default output there).
    virtual void releaseDevice() {}
    // The device's position in the platform's device list, from its identifier;
    // -1 when it is not listed.
    static int indexOfDevice(PlatformAudio::AudioDeviceID id);

private:
    void setUp(const Format* format);
    void withdrawListeners();
    void devicesChanged();

    PlatformAudio::PortAudioUse m_portAudio;  // first: initialised before the rest
    unsigned m_device = 0;
    int m_channelCount = 0;  // of the stream
    PaSampleFormat m_sampleFormat = paFloat32;
    PaStream* m_stream = nullptr;
    SoundDescription** m_soundDescription = nullptr;
    RecordData* m_recordData = nullptr;
    AudioWriteThread* m_writeThread = nullptr;
    InputState m_state;

    PthreadMutex m_listenerMutex;  // guards the tokens
    PlatformAudio::AudioHardware::ListenerToken m_aliveToken = 0;
    PlatformAudio::AudioHardware::ListenerToken m_countToken = 0;
    std::atomic<unsigned> m_deviceCount{0};
    std::atomic<bool> m_deviceRemoved{false};

    mutable PthreadMutex m_streamMutex;  // one stop or error at a time; guards the two below
    bool m_spanOpen = false;
    bool m_spanOpenedBefore = false;
    double m_markedEnd = 0.0;   // in the stream's clock; 0 when not marked
    PthreadMutex m_errorMutex;  // guards m_errorStarted and m_errorThread
    bool m_errorStarted = false;
    std::thread m_errorThread;
    // The error came from the handler, not from the device.
    std::atomic<bool> m_deliveryFailed{false};

    unsigned m_framesPerCallback = 2048;
    unsigned m_ringSize = 4096000;
    unsigned m_chunkSize = 2048000;
};

}  // namespace VyrCapture
