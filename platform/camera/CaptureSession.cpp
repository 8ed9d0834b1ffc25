/*
 * Carries pictures and sound from input devices to the delegates of a session's outputs, and tells
 * observers about failures. startRunning has each wanted input make a source; a source can ask
 * which targets or formats are needed and hands its captures to deliverVideo or deliverSound,
 * which pick the matching outputs. m_mutex guards the inputs and outputs; m_deliveryMutex is held
 * for a whole delivery and is taken first where both are held. Failures are queued for a single
 * notification thread, apart from the capture threads.
 */
#include "platform/camera/CaptureSession.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "platform/camera/CaptureDevices.h"
#include "platform/foundation/SystemLog.h"

namespace PlatformCamera {

// ---- times -----------------------------------------------------------------

namespace {

// Converts the value to another scale, cutting off the fraction: 20020 at 600000 becomes 1471 at
// 44100. The product is formed in 128 bits, as it may not fit in 64. A time with scale 0 counts as
// zero.
int64_t inScale(CaptureTime t, int32_t scale)
{
    if (t.scale == 0 || scale == 0)
        return 0;
    if (t.scale == scale)
        return t.value;
    return int64_t((__int128(t.value) * scale) / t.scale);
}

}  // namespace

int compare(CaptureTime a, CaptureTime b)
{
    int32_t scale = a.scale ? a.scale : b.scale;
    if (scale == 0)
        return 0;
    // Different scales are compared by cross multiplication, since converting would cut off a
    // fraction: 1/3 against 33/100 compares 100 with 99, so the first is later.
    if (a.scale && b.scale && a.scale != b.scale) {
        __int128 l = __int128(a.value) * b.scale, r = __int128(b.value) * a.scale;
        return l < r ? -1 : l > r ? 1 : 0;
    }
    // Here the scales are equal or one of them is 0, and a time without a scale is taken as zero.
    int64_t l = inScale(a, scale), r = inScale(b, scale);
    return l < r ? -1 : l > r ? 1 : 0;
}

// The result takes the finer scale: 1/30 plus 1/48000 is 1600 + 1, so 1601 at 48000. If neither
// time has a scale, the result is 0 at scale 0.
CaptureTime add(CaptureTime a, CaptureTime b)
{
    int32_t scale = std::max(a.scale, b.scale);
    return CaptureTime{inScale(a, scale) + inScale(b, scale), scale};
}

CaptureTime subtract(CaptureTime a, CaptureTime b)
{
    int32_t scale = std::max(a.scale, b.scale);
    return CaptureTime{inScale(a, scale) - inScale(b, scale), scale};
}

// Seconds on the monotonic clock, which setting the wall clock does not move. Only differences and
// comparisons with other values of this clock mean anything.
double hostTimeNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool InputDevice::hasMediaType(MediaType type) const
{
    std::vector<MediaType> types = mediaTypes();
    return std::find(types.begin(), types.end(), type) != types.end();
}

// ---- notifications ---------------------------------------------------------

namespace {

// Notifications go out on a thread of their own, in the order they were
// posted: an observer may stop the session whose source posted it (joining
// that source's thread) without waiting for itself.
class NotificationCenter {
public:
    static NotificationCenter& instance()
    {
        static NotificationCenter center;
        return center;
    }

    ~NotificationCenter()
    {
        {
            // The loop leaves only when the queue is empty, so notes already posted are still
            // delivered before the join returns.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ending = true;
        }
        m_posted.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Observers are plain pointers and stay the caller's; each must be removed before it is
    // destroyed. One added twice is told twice, and a single remove takes out both entries.
    void add(CaptureObserver* observer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observers.push_back(observer);
    }

    void remove(CaptureObserver* observer)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
        // Wait while it is being told, unless that is this very thread.
        if (m_thread.get_id() != std::this_thread::get_id())
            m_idle.wait(lock, [&] { return m_telling != observer; });
    }

    void post(std::function<void(CaptureObserver*)> note)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The thread is started by the first note, so a program that posts none never has it.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { loop(); });
        m_queue.push_back(std::move(note));
        m_posted.notify_one();
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_posted.wait(lock, [&] { return m_ending || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            std::function<void(CaptureObserver*)> note = std::move(m_queue.front());
            m_queue.pop_front();
            // A copy, because the lock is released during each call and add or remove may then
            // change the list.
            std::vector<CaptureObserver*> observers = m_observers;
            for (CaptureObserver* observer : observers) {
                // Still there: an observer removed meanwhile is skipped.
                if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
                    continue;
                // Set before the lock is released, so that a remove arriving during the call sees
                // that it has to wait.
                m_telling = observer;
                lock.unlock();
                // An exception that left the thread's function would end the program, so it is
                // logged and the next observer is told.
                try {
                    note(observer);
                } catch (const std::exception& e) {
                    PlatformFoundation::SystemLog("capture notification failed: %s", e.what());
                } catch (...) {
                    PlatformFoundation::SystemLog("capture notification failed");
                }
                lock.lock();
                // Cleared under the lock before waking, so a waiting remove finds its condition
                // true.
                m_telling = nullptr;
                m_idle.notify_all();
            }
        }
    }

    std::mutex m_mutex;  // guards m_observers, m_queue, m_telling and m_ending, with m_posted and m_idle
    std::condition_variable m_posted;
    std::condition_variable m_idle;
    std::vector<CaptureObserver*> m_observers;
    std::deque<std::function<void(CaptureObserver*)>> m_queue;
    // The observer being called at this moment, null between calls; remove waits on it.
    CaptureObserver* m_telling = nullptr;
    bool m_ending = false;
    std::thread m_thread;
};

}  // namespace

void addCaptureObserver(CaptureObserver* observer)
{
    NotificationCenter::instance().add(observer);
}

void removeCaptureObserver(CaptureObserver* observer)
{
    NotificationCenter::instance().remove(observer);
}

void postDeviceDisconnected(const std::string& deviceId, const std::string& displayName)
{
    // The strings are captured by value, since the note runs later on another thread, when the
    // caller's may be gone.
    NotificationCenter::instance().post(
        [deviceId, displayName](CaptureObserver* o) { o->deviceDisconnected(deviceId, displayName); });
}

void postSessionRuntimeError(CaptureSession* session, const std::string& deviceId, int code, const std::string& message)
{
    // The session may be gone when the note goes out: it is passed as a
    // name, never used.
    NotificationCenter::instance().post([session, deviceId, code, message](CaptureObserver* o) {
        o->sessionRuntimeError(session, deviceId, code, message);
    });
}

// ---- sessions --------------------------------------------------------------

struct CaptureSession::Input {
    std::shared_ptr<InputDevice> device;
    bool videoEnabled = true;
    bool soundEnabled = true;
    // Null until startRunning makes it, and again after stopRunning has taken it.
    std::unique_ptr<InputDevice::Source> source;
};

// The add functions set either video or sound, and the other stays null; that pointer tells which
// of target and format counts.
struct CaptureSession::Output {
    int id = 0;
    VideoOutputDelegate* video = nullptr;
    SoundOutputDelegate* sound = nullptr;
    VideoTarget target{0, 0, 0};
    AudioStreamBasicDescription format{};
};

CaptureSession::CaptureSession() = default;

CaptureSession::~CaptureSession()
{
    stopRunning();
}

bool CaptureSession::addInput(const std::shared_ptr<InputDevice>& device, std::string* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!device || !device->isOpen()) {
        if (error)
            *error = "the device is not open";
        return false;
    }
    // A device may be in a session only once, because removeInput and the connection switches find
    // an input by its device and removeInput stops at the first match.
    for (const auto& input : m_inputs) {
        if (input->device == device) {
            if (error)
                *error = "the device is already in the session";
            return false;
        }
    }
    auto input = std::make_unique<Input>();
    input->device = device;
    m_inputs.push_back(std::move(input));
    return true;
}

void CaptureSession::removeInput(const std::shared_ptr<InputDevice>& device)
{
    // Moved out under the lock but stopped after it: stop may join a capture thread that is itself
    // waiting for m_mutex, in videoTargets for example. The input and its source are destroyed on
    // return.
    std::unique_ptr<Input> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_inputs.begin(); it != m_inputs.end(); ++it) {
            if ((*it)->device == device) {
                removed = std::move(*it);
                m_inputs.erase(it);
                break;
            }
        }
    }
    if (removed && removed->source)
        removed->source->stop();
}

// Sets switches that startRunning reads when it decides whether to make a source; one already made
// is left as it is. Muxed sets both switches, and a device that is not in the session is ignored.
void CaptureSession::setConnectionEnabled(const std::shared_ptr<InputDevice>& device, MediaType type, bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& input : m_inputs) {
        if (input->device != device)
            continue;
        if (type == MediaType::Video || type == MediaType::Muxed)
            input->videoEnabled = enabled;
        if (type == MediaType::Sound || type == MediaType::Muxed)
            input->soundEnabled = enabled;
    }
}

bool CaptureSession::isConnectionEnabled(const std::shared_ptr<InputDevice>& device, MediaType type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Muxed is answered with the video switch, even though setting it changes both.
    for (const auto& input : m_inputs)
        if (input->device == device)
            return type == MediaType::Sound ? input->soundEnabled : input->videoEnabled;
    return false;
}

int CaptureSession::addVideoOutput(VideoOutputDelegate* delegate, unsigned width, unsigned height, OSType pixelFormat)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Output output;
    // Ids count up and are not reused by the session, so an old id cannot remove a newer output.
    output.id = m_nextOutputId++;
    output.video = delegate;
    output.target = VideoTarget{width, height, pixelFormat};
    m_outputs.push_back(output);
    return output.id;
}

int CaptureSession::addSoundOutput(SoundOutputDelegate* delegate, const AudioStreamBasicDescription& format)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Output output;
    output.id = m_nextOutputId++;
    output.sound = delegate;
    output.format = format;
    m_outputs.push_back(output);
    return output.id;
}

void CaptureSession::removeOutput(int id)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outputs.erase(
            std::remove_if(m_outputs.begin(), m_outputs.end(), [id](const Output& o) { return o.id == id; }),
            m_outputs.end());
    }
    // A delivery under way ends before this returns.
    std::lock_guard<std::mutex> wait(m_deliveryMutex);
}

void CaptureSession::startRunning()
{
    std::vector<std::pair<std::shared_ptr<InputDevice>, InputDevice::Source*>> started;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Also while running: inputs and outputs added since get theirs.
        m_running = true;
        bool video = false, sound = false;
        for (const Output& o : m_outputs) {
            video |= o.video != nullptr;
            sound |= o.sound != nullptr;
        }
        for (auto& input : m_inputs) {
            const InputDevice& d = *input->device;
            // An input gets a source only if a switch is on, an output of that kind exists and the
            // device offers the kind or is muxed. A camera in a session with sound outputs alone
            // is not started.
            bool wanted = (input->videoEnabled && video &&
                           (d.hasMediaType(MediaType::Video) || d.hasMediaType(MediaType::Muxed))) ||
                          (input->soundEnabled && sound &&
                           (d.hasMediaType(MediaType::Sound) || d.hasMediaType(MediaType::Muxed)));
            // Inputs that already have a source are passed over, which makes a repeated call start
            // only what is new.
            if (!wanted || input->source)
                continue;
            input->source = input->device->makeSource(this);
            if (input->source)
                started.emplace_back(input->device, input->source.get());
        }
    }
    // Sources are started outside the lock, since their threads call back into the session at once
    // and need m_mutex. One that fails is reported and the others still start.
    for (auto& entry : started) {
        std::string error;
        if (!entry.second->start(&error)) {
            PlatformFoundation::SystemLog("capture session: %s cannot start: %s", entry.first->uniqueId().c_str(),
                                          error.c_str());
            postSessionRuntimeError(this, entry.first->uniqueId(), kCaptureDeviceFailedErr, error);
        }
    }
}

void CaptureSession::stopRunning()
{
    // The sources are moved out under the lock and stopped without it, for the same reason as in
    // removeInput: a capture thread may need m_mutex before it can end. Their inputs are left
    // without a source, so startRunning can make new ones.
    std::vector<std::unique_ptr<InputDevice::Source>> sources;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            return;
        m_running = false;
        for (auto& input : m_inputs)
            if (input->source)
                sources.push_back(std::move(input->source));
    }
    for (auto& source : sources)
        source->stop();
}

bool CaptureSession::isRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

void CaptureSession::setVideoThreadSetUp(std::function<void()> setUp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_videoThreadSetUp = std::move(setUp);
}

// Called by a camera thread on itself before its first frame. The function is copied under the
// lock and run without it, so it may use the session. If it throws, the thread carries on without
// the set-up.
void CaptureSession::setUpVideoThread()
{
    std::function<void()> setUp;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        setUp = m_videoThreadSetUp;
    }
    if (!setUp)
        return;
    try {
        setUp();
    } catch (const std::exception& e) {
        PlatformFoundation::SystemLog("capture session: the camera thread's set-up failed: %s", e.what());
    } catch (...) {
        PlatformFoundation::SystemLog("capture session: the camera thread's set-up failed");
    }
}

void CaptureSession::noteDroppedVideoFrames(uint64_t frames)
{
    m_droppedVideoFrames.fetch_add(frames);
}

// Lists each combination of size and pixel format once. Two outputs of 640x480 in one format cost
// a single conversion, and deliverVideo hands that picture to both.
std::vector<CaptureSession::VideoTarget> CaptureSession::videoTargets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<VideoTarget> targets;
    for (const Output& o : m_outputs) {
        if (!o.video)
            continue;
        bool known = std::any_of(targets.begin(), targets.end(), [&](const VideoTarget& t) {
            return t.width == o.target.width && t.height == o.target.height && t.pixelFormat == o.target.pixelFormat;
        });
        if (!known)
            targets.push_back(o.target);
    }
    return targets;
}

// Has one entry for each sound output, in the order they were added; equal formats are not merged.
std::vector<AudioStreamBasicDescription> CaptureSession::soundFormats() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<AudioStreamBasicDescription> formats;
    for (const Output& o : m_outputs)
        if (o.sound)
            formats.push_back(o.format);
    return formats;
}

void CaptureSession::deliverVideo(const VideoFrame& frame)
{
    std::lock_guard<std::mutex> delivering(m_deliveryMutex);
    // The delegates are called from a copy, without m_mutex, so they may ask the session about its
    // state. m_deliveryMutex stays held, which keeps deliveries one at a time and lets
    // removeOutput wait for them.
    std::vector<Output> outputs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        outputs = m_outputs;
    }
    for (const Output& o : outputs) {
        // The same three values by which videoTargets tells targets apart, so a picture made for a
        // target reaches every output that asked for it and no other.
        if (o.video && CVPixelBufferGetWidth(frame.image) == o.target.width &&
            CVPixelBufferGetHeight(frame.image) == o.target.height &&
            CVPixelBufferGetPixelFormatType(frame.image) == o.target.pixelFormat)
            o.video->capturedFrame(frame);
    }
}

void CaptureSession::deliverSound(const SoundBuffer& buffer)
{
    std::lock_guard<std::mutex> delivering(m_deliveryMutex);
    std::vector<Output> outputs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        outputs = m_outputs;
    }
    for (const Output& o : outputs) {
        // Nothing is converted here: an output gets the buffer only if rate, channels, bytes per
        // frame and flags all equal what it asked for. A buffer at 44100 does not reach an output
        // set to 48000.
        if (o.sound && o.format.mSampleRate == buffer.format.mSampleRate &&
            o.format.mChannelsPerFrame == buffer.format.mChannelsPerFrame &&
            o.format.mBytesPerFrame == buffer.format.mBytesPerFrame &&
            o.format.mFormatFlags == buffer.format.mFormatFlags)
            o.sound->capturedSound(buffer);
    }
}

}  // namespace PlatformCamera
