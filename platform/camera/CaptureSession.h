// Capture sessions for cameras and microphones: devices found by unique id,
// opened and added to a session as inputs (each with one connection per
// media type, which can be switched off), outputs that receive video frames
// at a chosen size and pixel format or sound in a chosen format, and
// notifications of runtime errors and of devices that went away.
//
// Devices:
// - V4L2 cameras, by device path ("/dev/video0"): the format is negotiated
//   with the driver (packed YUV 4:2:2, RGB, BGR or 4:2:0 pictures), buffers
//   are memory-mapped and streamed, and every frame is converted to each
//   video output's pixel format at its exact size. ENODEV from the device or
//   a udev "remove" event for its node is a disconnection.
// - The test-pattern camera, "test-pattern" (30 frames a second), or
//   "test-pattern:<rate>" and "test-pattern:<rate>:<width>x<height>": a
//   moving pattern at the chosen rate and native size, listed with the video
//   devices like any other.
// - Sound input devices by the audio layer's unique ids: captured through
//   PortAudio (over ALSA) in exactly the format the sound output declares.
//
// Frames and sound arrive on a thread of the session (one per running
// input); their delegates must not block for long. A camera's thread first
// runs the session's video-thread set-up (its owner raises the thread's
// priority there), and frames the device skipped or that came too late to be
// taken are counted as dropped. A video frame's image is
// a reference-counted pixel buffer: a delegate that keeps it retains it.
// Host times are seconds of CLOCK_MONOTONIC.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/CVPixelBuffer.h"
#include "platform/quicktime/CoreAudioTypes.h"

namespace PlatformCamera {

// A time: value counted in units of 1/scale seconds; scale 0 is the zero
// time.
struct CaptureTime {
    int64_t value = 0;
    int32_t scale = 0;

    bool isZero() const { return scale == 0 || value == 0; }
    double seconds() const { return scale ? double(value) / double(scale) : 0.0; }
};
// -1, 0, 1 as a is earlier than, equal to or later than b.
int compare(CaptureTime a, CaptureTime b);
// a + b and a - b in the finer of the two scales.
CaptureTime add(CaptureTime a, CaptureTime b);
CaptureTime subtract(CaptureTime a, CaptureTime b);

enum class MediaType { Video, Sound, Muxed };

struct VideoFrame {
    CVPixelBufferRef image = nullptr;
    // When the picture was taken (the test-pattern camera: when it was due),
    // else when it came; 0 when not known.
    double hostTime = 0.0;
    CaptureTime presentationTime;
    CaptureTime duration;
};

struct SoundBuffer {
    AudioStreamBasicDescription format{};
    const void* data = nullptr;
    uint32_t bytes = 0;
    // When its first frame was captured: the stream's start on the host
    // clock plus the frames before it; 0 when not known.
    double hostTime = 0.0;
    CaptureTime presentationTime;
    CaptureTime duration;
};

class CaptureSession;

// A device as the sessions see it.
class InputDevice : public std::enable_shared_from_this<InputDevice> {
public:
    virtual ~InputDevice() = default;
    virtual std::string uniqueId() const = 0;
    virtual std::string displayName() const = 0;
    // The media types of its connections.
    virtual std::vector<MediaType> mediaTypes() const = 0;
    bool hasMediaType(MediaType type) const;
    // Opening takes the device for this process; false with a reason when it
    // cannot be had (missing, busy, no permission).
    virtual bool open(std::string* error) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // A source delivering the device's media to a session while it runs.
    class Source {
    public:
        virtual ~Source() = default;
        // Starts the delivery thread; false with a reason when the device
        // refuses (format, size).
        virtual bool start(std::string* error) = 0;
        // Ends the delivery thread and waits for it (not from it).
        virtual void stop() = 0;
    };
    virtual std::unique_ptr<Source> makeSource(CaptureSession* session) = 0;
};

// The device with the unique id, or null when there is none.
std::shared_ptr<InputDevice> deviceWithUniqueId(const std::string& uniqueId);

class VideoOutputDelegate {
public:
    virtual ~VideoOutputDelegate() = default;
    virtual void capturedFrame(const VideoFrame& frame) = 0;
};

class SoundOutputDelegate {
public:
    virtual ~SoundOutputDelegate() = default;
    virtual void capturedSound(const SoundBuffer& buffer) = 0;
};

// Runtime errors and disconnections, from every session and device of the
// process.
class CaptureObserver {
public:
    virtual ~CaptureObserver() = default;
    virtual void sessionRuntimeError(CaptureSession* /*session*/, const std::string& /*deviceId*/, int /*code*/,
                                     const std::string& /*message*/)
    {
    }
    virtual void deviceDisconnected(const std::string& /*deviceId*/, const std::string& /*displayName*/) {}
};
void addCaptureObserver(CaptureObserver* observer);
// Once this returns the observer is not called any more (a removal while it
// is being told on another thread waits for that to end).
void removeCaptureObserver(CaptureObserver* observer);
// Tells every observer (the sources call these; tests too).
void postDeviceDisconnected(const std::string& deviceId, const std::string& displayName);
void postSessionRuntimeError(CaptureSession* session, const std::string& deviceId, int code,
                             const std::string& message);

// Error codes of runtime errors.
enum : int {
    kCaptureDeviceFailedErr = 1200,  // the device stopped delivering
    kCaptureDeviceDisconnectedErr = 1203
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    CaptureSession();
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // The device must be open; false with a reason when it is already in a
    // session or not open.
    bool addInput(const std::shared_ptr<InputDevice>& device, std::string* error);
    void removeInput(const std::shared_ptr<InputDevice>& device);
    // Every connection of the device's input of that media type.
    void setConnectionEnabled(const std::shared_ptr<InputDevice>& device, MediaType type, bool enabled);
    bool isConnectionEnabled(const std::shared_ptr<InputDevice>& device, MediaType type) const;

    // Outputs; the delegate is not owned and must outlive the output. Video
    // frames come at width x height in the pixel format (32-bit formats:
    // ARGB (32), 'BGRA', 'RGBA', 'ABGR'); sound in the format given (linear
    // PCM, interleaved). Return the output's id.
    int addVideoOutput(VideoOutputDelegate* delegate, unsigned width, unsigned height, OSType pixelFormat);
    int addSoundOutput(SoundOutputDelegate* delegate, const AudioStreamBasicDescription& format);
    // After this returns the output's delegate is not called any more.
    void removeOutput(int id);

    // Starts a source for every input with an enabled connection that an
    // output takes (again while running: for inputs and outputs added since);
    // a source that cannot start is reported as a runtime error and the
    // others run.
    void startRunning();
    void stopRunning();
    bool isRunning() const;

    // Run first on every camera's delivery thread started from now on (the
    // owner sets the thread's scheduling there); none by default.
    void setVideoThreadSetUp(std::function<void()> setUp);
    // For the sources: runs the set-up on the calling thread.
    void setUpVideoThread();
    // For the sources: frames the device skipped or the source could not
    // take in time.
    void noteDroppedVideoFrames(uint64_t frames);
    // Camera frames dropped since the session was made.
    uint64_t droppedVideoFrames() const { return m_droppedVideoFrames.load(); }

    // For the sources: deliver to the outputs.
    struct VideoTarget {
        unsigned width;
        unsigned height;
        OSType pixelFormat;
    };
    std::vector<VideoTarget> videoTargets() const;
    std::vector<AudioStreamBasicDescription> soundFormats() const;
    // Delivers a frame to the outputs that take its size and format.
    void deliverVideo(const VideoFrame& frame);
    // Delivers sound to the outputs that declared its format.
    void deliverSound(const SoundBuffer& buffer);

private:
    struct Input;
    struct Output;
    mutable std::mutex m_mutex;  // guards m_inputs, m_outputs, m_nextOutputId and m_running
    std::mutex m_deliveryMutex;  // held while delivering; removeOutput waits on it
    std::vector<std::unique_ptr<Input>> m_inputs;
    std::vector<Output> m_outputs;
    int m_nextOutputId = 1;
    bool m_running = false;
    std::function<void()> m_videoThreadSetUp;  // guarded by m_mutex
    std::atomic<uint64_t> m_droppedVideoFrames{0};
};

// Seconds of CLOCK_MONOTONIC: the host clock of frames and sound.
double hostTimeNow();

}  // namespace PlatformCamera
