/*
 * Captures sound from one device and passes it to the capture handler, cut to the recorded
 * stretches. The session calls the helper, the input copies the sound into a buffer and posts it
 * to the actor, and the actor's thread queues it and writes the frames that are due by host time.
 * Buffers, start and flush travel as messages, but markStart and markEnd set the stretch directly
 * on the actor and then post a flush. prepareCapture must come first, since it starts the actor
 * and the session.
 */
#include "VyrCapture/Source/QTAudioInput.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "VyrCapture/Source/CaptureErrorFile.h"
#include "VyrCapture/Source/SessionInputSupport.h"
#include "VyrCapture/Source/StatusLine.h"
#include "foundation/SetupException.h"
#include "platform/foundation/SystemLog.h"
#include "platform/quicktime/MacMemory.h"

namespace VyrCapture {

using PlatformCamera::CaptureSession;
using PlatformCamera::CaptureTime;
using PlatformCamera::MediaType;

// ---- buffer ----------------------------------------------------------------

QTAudioBuffer::QTAudioBuffer(const PlatformCamera::SoundBuffer& buffer, AudioInput* input, AudioCaptureHandler* handler)
    : m_buffer(buffer), m_input(input), m_handler(handler)
{
    // The bytes are copied because they are written later from the actor's queue; m_buffer then
    // points into m_samples. Null data gives an empty buffer.
    const uint8_t* data = static_cast<const uint8_t*>(buffer.data);
    if (data)
        m_samples.assign(data, data + buffer.bytes);
    m_buffer.data = m_samples.data();
    m_buffer.bytes = uint32_t(m_samples.size());
}

// Moves the buffer's start forward without copying; data, size and times shift together, so the
// rest still carries its own capture time. At 4 bytes a frame and 48000 Hz, dropping 480 of 1024
// frames skips 1920 bytes, leaves 2176 and adds 0.01 s to the host time.
void QTAudioBuffer::dropFront(uint64_t frames)
{
    const uint32_t bytesPerFrame = m_buffer.format.mBytesPerFrame;
    if (bytesPerFrame == 0 || frames == 0)
        return;
    // A count beyond the buffer drops what there is; the frames are then taken back from the bytes
    // so that the times move by the same amount.
    const uint64_t bytes = std::min<uint64_t>(frames * bytesPerFrame, m_buffer.bytes);
    frames = bytes / bytesPerFrame;
    m_buffer.data = static_cast<const uint8_t*>(m_buffer.data) + bytes;
    m_buffer.bytes -= uint32_t(bytes);
    if (m_buffer.format.mSampleRate > 0)
        m_buffer.hostTime += double(frames) / m_buffer.format.mSampleRate;
    // The frame count is used directly as a time value, which takes the time scale to be the
    // sample rate. With no scale in either time, both stay as they are.
    const CaptureTime dropped{int64_t(frames), m_buffer.presentationTime.scale ? m_buffer.presentationTime.scale
                                                                               : m_buffer.duration.scale};
    if (dropped.scale) {
        m_buffer.presentationTime = PlatformCamera::add(m_buffer.presentationTime, dropped);
        m_buffer.duration = PlatformCamera::subtract(m_buffer.duration, dropped);
    }
}

// ---- actor -----------------------------------------------------------------

QTAudioActor::QTAudioActor()
{
    setName("qtaudioactor");
    // The actor listens to its own flushCode, so the emit after queueing a buffer comes back as a
    // message that writes the queue.
    addListener(flushCode, this, flushCode);
}

QTAudioActor::~QTAudioActor()
{
    // The thread must end first, as write uses m_description on it.
    stopThread();
    if (m_description)
        DisposeHandle(reinterpret_cast<Handle>(m_description));
}

void QTAudioActor::handleMessage(Vantrel::Message* message)
{
    switch (message->code) {
    case audioStartCode:
    case resumeCode:
        // With no expected time, write does not fill the time between two stretches with silence.
        m_expected = CaptureTime{};
        m_paused = false;
        break;
    case audioBufferCode: {
        Vantrel::unique_ptr<QTAudioBuffer> buffer = message->data<QTAudioBuffer>();
        if (!buffer)
            break;
        uint64_t from = 0, to = 0, done = 0;
        // A buffer that framesDue cannot place in time is dropped while paused; otherwise it is
        // queued and later written whole.
        if (m_paused && !framesDue(*buffer, &from, &to, &done)) {
            delete buffer.release();
            break;
        }
        m_queue.emplace_back(buffer.release());
        emit(flushCode);
        break;
    }
    case flushCode:
        writeQueued();
        break;
    case pauseCode:
        // What the stretch took is written first; its sound that comes
        // later is left out.
        writeQueued();
        m_paused = true;
        // Remembers which stretch this pause closed: after a resume, framesDue goes on leaving out
        // its late sound until startSpan raises m_spans.
        m_pausedSpan = m_spans.load();
        // Sent after the write, so that whoever waits for the pause finds the due sound already
        // handed over.
        emit(audioPausedCode);
        break;
    default:
        break;
    }
}

void QTAudioActor::quit()
{
    writeQueued();
}

void QTAudioActor::startSpan(double hostTime)
{
    // The start first: seen with the last stretch's end, the new stretch
    // takes nothing yet.
    m_spanStart = hostTime;
    m_spans.fetch_add(1);
    // The end opens last: together with the old start, an open end would let through sound from
    // between the two stretches.
    m_spanEnd = std::numeric_limits<double>::infinity();
}

void QTAudioActor::endSpan(double hostTime)
{
    m_spanEnd = hostTime;
}

// Divides the buffer's frames by capture time: those before *from are skipped, those from *from up
// to *to are written, and those before *done need not be kept. Returns false, with the outputs
// untouched, when the buffer has no host time, frame size or sample rate to go by.
bool QTAudioActor::framesDue(const QTAudioBuffer& buffer, uint64_t* from, uint64_t* to, uint64_t* done) const
{
    const PlatformCamera::SoundBuffer& b = buffer.sampleBuffer();
    const double start = m_spanStart.load();
    if (!(b.hostTime > 0.0) || b.format.mBytesPerFrame == 0 || !(b.format.mSampleRate > 0.0))
        return false;
    const uint64_t frames = b.bytes / b.format.mBytesPerFrame;
    // The frames captured before `time`.
    auto before = [&](double time) -> uint64_t {
        // A frame captured exactly at the time is not counted. For a buffer starting at 10.0 s at
        // 48000 Hz, the time 10.01 gives 480; the small term keeps a product of 480.0000001 from
        // rounding up to 481.
        const double count = std::ceil((time - b.hostTime) * b.format.mSampleRate - 1e-6);
        if (!(count > 0.0))
            return 0;
        return count >= double(frames) ? frames : uint64_t(count);
    };
    // Take 1024 frames with the start 480 frames in and the end 960 frames in: before the pause is
    // handled, from is 480 and to is 960; once paused, both are 960 and nothing is written.
    const double end = m_spanEnd.load();
    const double now = PlatformCamera::hostTimeNow();
    *from = before(start);
    if (!(start > 0.0)) {
        // No stretch yet: the sound waits for the start (it may come
        // before it).
        *from = 0;
        *to = 0;
    } else if (std::isinf(end)) {
        // Recording: the stretch's frames captured by now.
        *to = std::max(*from, before(now));
    } else if (!(m_paused || m_spans.load() == m_pausedSpan)) {
        // Ended and not yet paused: the stretch's frames up to its end.
        *to = std::max(*from, before(end));
    } else {
        // Paused (also once resumed, until the next stretch is marked):
        // sound of the ended stretch that comes late is left out.
        *from = std::max(*from, before(end));
        *to = *from;
    }
    *done = *to;
    // Sound that no stretch took goes after a while.
    if (b.hostTime + double(frames) / b.format.mSampleRate < now - kHeldSeconds)
        *done = frames;
    return true;
}

void QTAudioActor::writeQueued()
{
    // The first failure is reported and ends all further writing, but the loop below goes on
    // removing buffers, so the queue still drains. Exceptions do not leave this function.
    auto attempt = [this](QTAudioBuffer* buffer, uint64_t frames) {
        if (m_failedOnce)
            return;
        try {
            write(buffer, frames);
        } catch (const std::exception& e) {
            m_failedOnce = true;
            if (m_failed)
                m_failed(e.what());
        } catch (...) {
            m_failedOnce = true;
            if (m_failed)
                m_failed("the sound cannot be written");
        }
    };
    // Buffers go in order of arrival; one whose rest must wait also holds back those behind it.
    while (!m_queue.empty()) {
        QTAudioBuffer* buffer = m_queue.front().get();
        uint64_t from = 0, to = 0, done = 0;
        if (!framesDue(*buffer, &from, &to, &done)) {
            // The largest count means the whole buffer, as write trims only when the count is
            // below the buffer's frames.
            attempt(buffer, std::numeric_limits<uint64_t>::max());
            m_queue.pop_front();
            continue;
        }
        const PlatformCamera::SoundBuffer& b = buffer->sampleBuffer();
        // Counted before dropFront shrinks the buffer, because done is measured from the old
        // start. With from 480 and to and done 960 of 1024 frames, 480 are dropped, 480 written,
        // another 480 dropped, and 64 wait.
        const uint64_t frames = b.bytes / b.format.mBytesPerFrame;
        buffer->dropFront(from);
        if (to > from)
            attempt(buffer, to - from);
        if (done >= frames) {
            m_queue.pop_front();
            continue;
        }
        // The rest was captured later: it waits.
        buffer->dropFront(done - from);
        break;
    }
}

void QTAudioActor::write(QTAudioBuffer* buffer, uint64_t frames)
{
    // Trimming changes this copy of the description only; the queued buffer keeps its size and
    // times for the drop that follows.
    PlatformCamera::SoundBuffer b = buffer->sampleBuffer();
    if (b.format.mBytesPerFrame > 0 && frames < b.bytes / b.format.mBytesPerFrame) {
        b.bytes = uint32_t(frames * b.format.mBytesPerFrame);
        b.duration = CaptureTime{int64_t(frames), b.duration.scale ? b.duration.scale : b.presentationTime.scale};
    }
    if (!b.data || b.bytes == 0)
        return;
    AudioCaptureHandler* handler = buffer->handler();
    if (!handler)
        return;
    // Made from the first buffer written and reused for all later ones, so the format must not
    // change; prepareCapture asks for a single one.
    if (!m_description) {
        OSStatus err = QTSoundDescriptionCreate(&b.format, nullptr, 0, nullptr, 0,
                                                kQTSoundDescriptionKind_Movie_Version2, &m_description);
        if (err != noErr) {
            // Null keeps the destructor from disposing a handle that was not made.
            m_description = nullptr;
            throw SetupException("qterror:" + std::to_string(err) + " unable to create sound description.", 0);
        }
    }
    SoundDescription** description = reinterpret_cast<SoundDescription**>(m_description);
    // Only a gap forward in time is filled. A zero expected time means that no sound of this
    // stretch has been written yet.
    if (!m_expected.isZero() && PlatformCamera::compare(b.presentationTime, m_expected) > 0) {
        const CaptureTime gap = PlatformCamera::subtract(b.presentationTime, m_expected);
        const double seconds = gap.seconds();
        // A gap of 0.5 s at 48000 Hz gives 24000 frames of silence; a longer one counts only up to
        // kMaxSilenceSeconds. The clamp keeps the count within 32 bits, without a sign, before it
        // is converted.
        const double frames =
            std::clamp(std::trunc(std::min(seconds, kMaxSilenceSeconds) * b.format.mSampleRate), 0.0, 4294967295.0);
        const uint64_t bytesPerFrame = b.format.mBytesPerFrame;
        uint64_t remaining = uint64_t(frames) * bytesPerFrame;
        // One zeroed block is sent repeatedly, so a long gap needs no memory of its own size. The
        // minimum of one frame keeps the loop advancing.
        const uint64_t chunkFrames = uint64_t(std::max(1.0, kSilenceChunkSeconds * b.format.mSampleRate));
        std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(remaining, chunkFrames * bytesPerFrame)), 0);
        while (remaining > 0) {
            const uint64_t n = std::min<uint64_t>(remaining, zeros.size());
            handler->audioEvent(buffer->input(), reinterpret_cast<short*>(zeros.data()), unsigned(n), description);
            remaining -= n;
        }
        PlatformFoundation::SystemLog("dropped frame, inserting silence with duration %f s", seconds);
        // Each gap goes to the system log, but the status line is printed once in the actor's
        // life.
        if (!m_silenceSaid) {
            m_silenceSaid = true;
            printStatusLine("audioDropped");
        }
    }
    handler->audioEvent(buffer->input(), reinterpret_cast<short*>(const_cast<void*>(b.data)), b.bytes, description);
    // Counted from this buffer's own time, not from the silence written, so a gap that was cut
    // short is not filled again.
    m_expected = PlatformCamera::add(b.presentationTime, b.duration);
}

// ---- helper ----------------------------------------------------------------

void AudioHelper::capturedSound(const PlatformCamera::SoundBuffer& buffer)
{
    // The session is the caller here, so a failure is logged and costs this buffer instead of
    // passing into the session.
    try {
        m_parent->capturedBuffer(buffer);
    } catch (const std::exception& e) {
        PlatformFoundation::SystemLog("qtaudioinput exception: %s", e.what());
    }
}

void AudioHelper::sessionRuntimeError(CaptureSession*, const std::string&, int code, const std::string& message)
{
    // The error file is written before the error is raised, so it is there for whoever reacts.
    writeCaptureErrorFile(code, message, std::string());
    m_parent->errorOccured();
}

void AudioHelper::deviceDisconnected(const std::string& deviceId, const std::string& displayName)
{
    // The notice can concern a different device, whose loss must not count as an error of this
    // input.
    if (!m_parent->deviceInput() || deviceId != m_parent->deviceUniqueId())
        return;
    writeCaptureErrorFile(kDeviceDisconnectedErrorCode, deviceDisconnectedDescription(displayName),
                          deviceDisconnectedRecovery(displayName));
    m_parent->errorOccured();
}

// ---- input -----------------------------------------------------------------

QTAudioInput::QTAudioInput(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerChannel,
                           std::string deviceUniqueId, std::shared_ptr<CaptureSession> session)
    : AudioInput(channels, sampleRate, bitsPerChannel, kAudioFormatLinearPCM), m_session(std::move(session)),
      m_deviceId(std::move(deviceUniqueId)), m_actor(std::make_unique<QTAudioActor>()),
      m_receiver(std::make_unique<Vantrel::Receiver>())
{
    m_lifecycle = std::make_unique<SessionInputLifecycle>(
        "QTAudioInput", m_session, *m_actor, *m_receiver,
        [this] {
            // The quit message must come before join, which waits for the actor's thread to end.
            Vantrel::Message quit(quitCode);
            m_actor->receive(&quit);
            m_actor->join();
        },
        [this] { notify(); }, [this](const std::string& reason) { setFailureReason(reason); });
    m_actor->setFailureHandler(
        [this](const std::string& message) { m_lifecycle->actorFailed("the sound cannot be written", message); });
}

QTAudioInput::~QTAudioInput()
{
    // The lifecycle is finished first. The helper then leaves the observers while it still exists,
    // and output and device leave the session, which is shared and may outlive this object. These
    // later steps are skipped for what prepareCapture did not set up.
    m_lifecycle->finish();
    if (m_observing)
        PlatformCamera::removeCaptureObserver(m_helper.get());
    if (m_output)
        m_session->removeOutput(m_output);
    if (m_device) {
        m_session->removeInput(m_device);
        m_device->close();
    }
}

std::shared_ptr<CaptureSession> QTAudioInput::createCaptureSession()
{
    return std::make_shared<CaptureSession>();
}

AudioStreamBasicDescription QTAudioInput::streamFormat() const
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate();
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags =
        (bitsPerChannel() == 32 ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked;
    f.mChannelsPerFrame = channels();
    f.mBitsPerChannel = bitsPerChannel();
    // Two channels of 16 bits give 4 bytes a frame, and the same for a packet, as a packet holds
    // one frame. Samples of 32 bits are floats, others signed integers.
    f.mBytesPerFrame = channels() * (bitsPerChannel() / 8);
    f.mFramesPerPacket = 1;
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

void QTAudioInput::prepareCapture()
{
    std::string problem;
    std::shared_ptr<PlatformCamera::InputDevice> device = PlatformCamera::deviceWithUniqueId(m_deviceId);
    if (!device || !device->open(&problem)) {
        PlatformFoundation::SystemLog("QTAudioInput: the sound device \"%s\" cannot be opened: %s", m_deviceId.c_str(),
                                      device ? problem.c_str() : "there is none");
        errorOccured();  // nothing while still in state 3: no sound ever arrives
        device.reset();
    } else if (!m_session->addInput(device, &problem)) {
        // Closed here because the destructor closes only a device kept in m_device.
        device->close();
        device.reset();
    }
    // Null when the device could not be opened or added; the observer, output and actor are set up
    // all the same, so later calls find them.
    m_device = device;
    if (m_device)
        m_session->setConnectionEnabled(m_device, MediaType::Video, false);
    m_helper = std::make_unique<AudioHelper>(this);
    PlatformCamera::addCaptureObserver(m_helper.get());
    m_observing = true;
    m_output = m_session->addSoundOutput(m_helper.get(), streamFormat());
    // The actor takes the sound before the stream starts: a sound server
    // may hand seconds of it on at once as the stream starts (ahead of the
    // clock, when it renders it), and the capture times of all later sound
    // count it. Lost, the first stretch of a recording that starts soon
    // after would begin with a hole and never reach the recorded time.
    m_actor->addListener(audioPausedCode, m_receiver.get(), pausedCode);
    m_actor->start();
    m_lifecycle->actorsStarted();
    m_session->startRunning();
}

void QTAudioInput::capturedBuffer(const PlatformCamera::SoundBuffer& buffer)
{
    m_lifecycle->postUnlessStopped([&] {
        // Arriving sound, not prepareCapture itself, turns the stopped state into the prepared
        // one.
        m_lifecycle->state().replace(kStateStopped, kStatePrepared);
        Vantrel::Message message(audioBufferCode, new QTAudioBuffer(buffer, this, captureHandler()));
        m_actor->receive(&message);
    });
}

void QTAudioInput::startCapture()
{
    // This alone lets no timed sound through: framesDue holds it back until markStart has set a
    // start.
    Vantrel::Message start(audioStartCode);
    m_actor->receive(&start);
    m_lifecycle->state().enter(kStateCapturing);
}

void QTAudioInput::markStart(double secondsAgo)
{
    // A start in the past lets sound already queued belong to the stretch: 0.5 puts it half a
    // second before now, and a negative value counts as 0. The mark is set before the flush is
    // posted, so the actor writes by the new start.
    m_actor->startSpan(PlatformCamera::hostTimeNow() - std::max(secondsAgo, 0.0));
    Vantrel::Message flush(flushCode);
    m_actor->receive(&flush);
}

void QTAudioInput::markEnd()
{
    // A little later: the recorder took its times a moment before the marks
    // (the other inputs' marks come first, on a busy machine later still),
    // and a handler short of the recorded time by a frame would hold the
    // pause until it times out. The handler cuts what reaches past it; the
    // next stretch cannot start this soon, as the pause waits at least one
    // pass of the event loop (a tenth of a second).
    m_actor->endSpan(PlatformCamera::hostTimeNow() + kEndMargin);
    // Makes the actor go through its queue with the new end even if no further buffer arrives.
    Vantrel::Message flush(flushCode);
    m_actor->receive(&flush);
}

void QTAudioInput::pauseCapture()
{
    m_lifecycle->pause();
}

void QTAudioInput::unpauseCapture()
{
    m_lifecycle->unpause();
}

void QTAudioInput::stopCapture()
{
    m_lifecycle->stop();
}

std::string QTAudioInput::whyMediaEnded() const
{
    // The reason is given only while capturing; in other states the answer is empty even if the
    // server is gone.
    return state() == kStateCapturing && soundServerGone() ? "the sound server went away" : std::string();
}

void QTAudioInput::errorOccured()
{
    m_lifecycle->errorOccured();
}

}  // namespace VyrCapture
