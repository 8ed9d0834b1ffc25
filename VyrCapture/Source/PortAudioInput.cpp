/*
 * Records one input device through PortAudio: its callback trims each block of frames to the
 * current stretch, the time from a start or resume to the next pause or stop, and puts what is
 * left in a ring, from which the write thread serves the capture handler. RecordData is shared by
 * both threads and the input's methods, which set the stretch's bounds in stream time.
 * prepareCapture must open the stream before startCapture; closeSpan fixes the end and can wait
 * for sound still under way. Device and delivery failures meet in errorOccured, which shuts
 * everything down and tells the observers.
 */
#include "VyrCapture/Source/PortAudioInput.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "VyrCapture/Source/AudioWriteThread.h"
#include "VyrCapture/Source/DataBuffer.h"
#include "VyrCapture/Source/Settings.h"
#include "VyrCapture/Source/StatusLine.h"
#include "foundation/SetupException.h"
#include "platform/foundation/SystemLog.h"
#include "platform/quicktime/MacMemory.h"
#include "platform/quicktime/Sound.h"

using PlatformAudio::AudioDeviceID;
using PlatformAudio::audioHardware;
using PlatformAudio::portAudio;
using PlatformFoundation::SystemLog;

namespace VyrCapture {

namespace {

const int kDefaultFramesPerCallback = 2048;
const int kDefaultRingSize = 4096000;
const int kDefaultChunkSize = 2048000;
// Callbacks are fixed in size; this many frames is far above any use and
// keeps the ring that must hold two callbacks well inside 32 bits.
const int kMostFramesPerCallback = 65536;
const double kSuggestedLatency = 0.1;

// The position of the first listed device whose unique id is uid, or the
// device count when none has it.
unsigned deviceForName(const char* uid)
{
    const PaDeviceIndex count = portAudio().getDeviceCount();
    if (count < 0 || uid == nullptr) {
        // The largest unsigned value is at or above any device count, so the callers' range checks
        // refuse it just as they refuse the count itself.
        return static_cast<unsigned>(-1);
    }
    std::vector<AudioDeviceID> ids;
    if (!audioHardware().devices(&ids)) {
        return static_cast<unsigned>(count);
    }
    // A position in the hardware list is used as a PortAudio index, which relies on both lists
    // having the same order. Positions beyond PortAudio's count are not looked at.
    for (size_t i = 0; i < ids.size() && i < static_cast<size_t>(count); ++i) {
        const std::string id = audioHardware().deviceUID(ids[i]);
        if (!id.empty() && std::strcmp(id.c_str(), uid) == 0) {
            return static_cast<unsigned>(i);
        }
    }
    return static_cast<unsigned>(count);
}

}  // namespace

// The base gets zero channels and rate for now; setUp sets the real format. The device is looked
// up first because setUp checks m_device.
PortAudioInput::PortAudioInput(const char* deviceUniqueId) : AudioInput(0, 0, 32, kAudioFormatLinearPCM)
{
    m_device = deviceForName(deviceUniqueId);
    setUp(nullptr);
}

PortAudioInput::PortAudioInput(const char* deviceUniqueId, const Format& format)
    : AudioInput(0, 0, 32, kAudioFormatLinearPCM)
{
    m_device = deviceForName(deviceUniqueId);
    setUp(&format);
}

PortAudioInput::PortAudioInput(unsigned deviceIndex)
    : AudioInput(0, 0, 32, kAudioFormatLinearPCM), m_device(deviceIndex)
{
    setUp(nullptr);
}

// Settles what the later steps build on, in order: device, format, buffer sizes, sound
// description, shared data and write thread. No stream is opened yet. Without a given format the
// device's own channel count and rate are used with 32-bit samples.
void PortAudioInput::setUp(const Format* format)
{
    Settings* settings = Settings::instance();
    int frames = settings->value("rtAudioFramesPerCallback", kDefaultFramesPerCallback);
    int ring = settings->value("rtAudioDataBufferSize", kDefaultRingSize);
    int chunk = settings->value("rtAudioWriteBufferSize", kDefaultChunkSize);

    PlatformAudio::PortAudioApi& pa = portAudio();
    if (!m_portAudio.ok()) {
        // No device list to look in (a sound server that did not answer).
        throw SetupException("the sound devices cannot be listed: " + pa.errorText(m_portAudio.error()),
                             m_portAudio.error());
    }
    const PaDeviceIndex count = pa.getDeviceCount();
    if (count < 0 || m_device >= static_cast<unsigned>(count)) {
        throw SetupException("invalid rtaudio device id", 0);
    }
    const PaDeviceInfo* info = pa.getDeviceInfo(static_cast<PaDeviceIndex>(m_device));
    if (info == nullptr || info->maxInputChannels <= 0) {
        throw SetupException("device doesn't have any input channels", 0);
    }
    unsigned channels = static_cast<unsigned>(info->maxInputChannels);
    unsigned rate = info->defaultSampleRate > 0.0 ? static_cast<unsigned>(info->defaultSampleRate) : 0;
    unsigned bits = 32;
    if (format != nullptr) {
        // The device takes the format given (the sound server converts);
        // what it cannot take fails the stream's opening at prepare.
        if (format->channels == 0 || format->sampleRate == 0 || sampleFormatFor(format->bitsPerChannel) == 0) {
            throw SetupException("the sound format cannot be recorded", 0);
        }
        channels = format->channels;
        rate = format->sampleRate;
        bits = format->bitsPerChannel;
    }
    m_channelCount = static_cast<int>(channels);
    m_sampleFormat = sampleFormatFor(bits);
    setFormat(channels, rate, bits, kAudioFormatLinearPCM);
    const unsigned bytesPerFrame = channels * (bits / 8);

    // A callback must fit the ring twice over, and a chunk is at most the
    // ring: a tuning file cannot make the callback overrun the ring.
    if (frames <= 0 || frames > kMostFramesPerCallback) {
        SystemLog("tuning value rtAudioFramesPerCallback %d is not usable; %d is used", frames,
                  kDefaultFramesPerCallback);
        frames = kDefaultFramesPerCallback;
    }
    const uint64_t leastRing = 2ull * static_cast<uint64_t>(frames) * bytesPerFrame;
    if (ring <= 0 || static_cast<uint64_t>(ring) < leastRing) {
        // A size of zero or less becomes the default, or the least size if that is larger; a
        // positive one that is too small becomes the least size. Two channels of 32 bits make 8
        // bytes a frame, so 2048 frames need 2 * 2048 * 8 = 32768 bytes: a ring of 0 then gives
        // 4096000 and one of 10000 gives 32768.
        const uint64_t used = std::max<uint64_t>(ring <= 0 ? kDefaultRingSize : 0, leastRing);
        SystemLog("tuning value rtAudioDataBufferSize %d cannot hold two callbacks; %llu is used", ring,
                  static_cast<unsigned long long>(used));
        ring = static_cast<int>(used);
    }
    if (chunk <= 0 || chunk > ring) {
        // Capped by the ring settled above: with a ring of 32768, a chunk of 0 and one of 50000
        // both give 32768.
        const int used = std::min(chunk <= 0 ? kDefaultChunkSize : ring, ring);
        SystemLog("tuning value rtAudioWriteBufferSize %d is not usable; %d is used", chunk, used);
        chunk = used;
    }
    m_framesPerCallback = static_cast<unsigned>(frames);
    m_ringSize = static_cast<unsigned>(ring);
    m_chunkSize = static_cast<unsigned>(chunk);

    AudioStreamBasicDescription asbd{};
    asbd.mSampleRate = static_cast<double>(rate);
    asbd.mFormatID = kAudioFormatLinearPCM;
    // Has to agree with sampleFormatFor: 32 bits are floats, 16 and 24 bits packed signed
    // integers.
    asbd.mFormatFlags =
        bits == 32 ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    asbd.mBytesPerPacket = bytesPerFrame;
    asbd.mFramesPerPacket = 1;
    asbd.mBytesPerFrame = bytesPerFrame;
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = bits;
    AudioChannelLayout layout{};
    layout.mChannelLayoutTag = channels == 1 ? kAudioChannelLayoutTag_Mono : kAudioChannelLayoutTag_Stereo;
    // Only mono and stereo are described; other counts go without a layout.
    const bool described = channels <= 2;
    SoundDescriptionHandle description = nullptr;
    if (QTSoundDescriptionCreate(&asbd, described ? &layout : nullptr, described ? 32 : 0, nullptr, 0,
                                 kQTSoundDescriptionKind_Movie_Version2, &description) != 0) {
        throw SetupException("unable to create sound description", 0);
    }
    m_soundDescription = description;

    m_recordData = new RecordData();
    m_recordData->ring = new DataBuffer(m_ringSize);
    m_recordData->bytesPerFrame = bytesPerFrame;
    m_recordData->sampleRate = static_cast<double>(rate);
    m_writeThread = new AudioWriteThread(m_recordData->ring, &m_recordData->mutex, &m_recordData->condition,
                                         m_chunkSize, m_soundDescription, nullptr, this);
    m_writeThread->setGaps(&m_recordData->gaps);
    m_writeThread->setStretchEnds(&m_recordData->stretchEnds);
}

PortAudioInput::~PortAudioInput()
{
    // Closes the stream and joins the write thread first, since both work on the ring and the
    // shared data deleted below.
    shutDown(true);
    {
        PthreadMutex::Lock lock(m_errorMutex);
        m_errorStarted = true;  // no error thread from now on
    }
    if (m_errorThread.joinable()) {
        // Joined without m_errorMutex, which the error thread itself takes in errorOccured.
        m_errorThread.join();
    }
    delete m_writeThread;
    if (m_recordData != nullptr) {
        delete m_recordData->ring;
        delete m_recordData;
    }
    DisposeHandle(reinterpret_cast<Handle>(m_soundDescription));
}

int PortAudioInput::defaultInputDevice()
{
    PlatformAudio::PortAudioUse use;
    return use.ok() ? static_cast<int>(portAudio().getDefaultInputDevice()) : -1;
}

bool PortAudioInput::isValidDevice(unsigned int deviceIndex)
{
    PlatformAudio::PortAudioUse use;
    const PaDeviceIndex count = portAudio().getDeviceCount();
    if (!use.ok() || count < 0 || deviceIndex >= static_cast<unsigned>(count)) {
        return false;
    }
    const PaDeviceInfo* info = portAudio().getDeviceInfo(static_cast<PaDeviceIndex>(deviceIndex));
    return info != nullptr && info->maxInputChannels > 0;
}

bool PortAudioInput::isValidDevice(const char* deviceUniqueId)
{
    // One initialisation over both steps, so that the index is one of the
    // same list.
    PlatformAudio::PortAudioUse use;
    return use.ok() && isValidDevice(deviceForName(deviceUniqueId));
}

PaSampleFormat PortAudioInput::sampleFormatFor(unsigned bitsPerChannel)
{
    switch (bitsPerChannel) {
    case 16:
        return paInt16;
    case 24:
        return paInt24;
    case 32:
        return paFloat32;
    default:
        return 0;
    }
}

// Asks PortAudio about the format without opening a stream, using the latency prepareCapture asks
// for. The text is empty when the device takes the format.
std::string PortAudioInput::formatProblem(const char* deviceUniqueId, const Format& format)
{
    PlatformAudio::PortAudioUse use;
    if (!use.ok()) {
        return "the sound system cannot be used";
    }
    const unsigned device = deviceForName(deviceUniqueId);
    const PaDeviceIndex count = portAudio().getDeviceCount();
    if (count < 0 || device >= static_cast<unsigned>(count)) {
        return "there is no such sound device";
    }
    PaStreamParameters input{};
    input.device = static_cast<PaDeviceIndex>(device);
    input.channelCount = static_cast<int>(format.channels);
    input.sampleFormat = sampleFormatFor(format.bitsPerChannel);
    input.suggestedLatency = kSuggestedLatency;
    const PaError error = portAudio().isFormatSupported(&input, nullptr, static_cast<double>(format.sampleRate));
    return error == paFormatIsSupported ? std::string() : portAudio().errorText(error);
}

int PortAudioInput::indexOfDevice(AudioDeviceID id)
{
    std::vector<AudioDeviceID> ids;
    if (id == PlatformAudio::kAudioDeviceUnknown || !audioHardware().devices(&ids)) {
        return -1;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A stream left from an earlier prepare is closed first. m_stream is set only after the open
// succeeded, so after a failure it is null and beginCapture refuses to start.
void PortAudioInput::openStream(const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate,
                                PaStreamCallback* callback)
{
    PthreadMutex::Lock lock(m_streamMutex);
    PlatformAudio::PortAudioApi& pa = portAudio();
    if (m_stream != nullptr) {
        pa.closeStream(m_stream);
        m_stream = nullptr;
    }
    PaStream* stream = nullptr;
    const PaError error =
        pa.openStream(&stream, input, output, sampleRate, m_framesPerCallback, paNoFlag, callback, m_recordData);
    if (error != paNoError) {
        throw openFailure(static_cast<PaDeviceIndex>(m_device), error);
    }
    m_stream = stream;
}

SetupException PortAudioInput::openFailure(PaDeviceIndex device, PaError error) const
{
    PlatformAudio::PortAudioApi& pa = portAudio();
    const PaDeviceInfo* info = pa.getDeviceInfo(device);
    return SetupException(name() + ": the sound device \"" + (info != nullptr ? info->name : "?") +
                              "\" cannot be opened: " + pa.errorText(error),
                          error);
}

void PortAudioInput::prepareCapture()
{
    m_writeThread->setCaptureHandler(captureHandler());
    PaStreamParameters input{};
    input.device = static_cast<PaDeviceIndex>(m_device);
    input.channelCount = m_channelCount;
    input.sampleFormat = m_sampleFormat;
    input.suggestedLatency = kSuggestedLatency;
    input.hostApiSpecificStreamInfo = nullptr;
    openStream(&input, nullptr, static_cast<double>(sampleRate()), recordCallback);
    setState(kStatePrepared);

    std::vector<AudioDeviceID> ids;
    if (audioHardware().devices(&ids) && m_device < ids.size()) {
        const PlatformAudio::AudioHardware::ListenerToken token =
            audioHardware().addDeviceAliveListener(ids[m_device], [this] { errorOccured(); });
        PthreadMutex::Lock lock(m_listenerMutex);
        m_aliveToken = token;
    }
}

void PortAudioInput::startCapture()
{
    openSpan();
    beginCapture(true);
}

void PortAudioInput::openSpan()
{
    PthreadMutex::Lock lock(m_streamMutex);
    if (m_stream == nullptr) {
        return;
    }
    const double now = portAudio().getStreamTime(m_stream);
    // A stretch before whose end the callbacks never reached (the stream
    // stopped bringing sound) ends here among the ring's bytes: nothing of
    // it comes any more.
    const bool after = m_spanOpenedBefore;
    if (after && !m_recordData->endMarked.load()) {
        // handedOn is the byte count up to which sound has reached the ring, so the mark falls
        // right behind the last frame kept.
        m_recordData->stretchEnds.push(m_recordData->handedOn.load(), m_recordData->stretch.load());
    }
    m_spanOpenedBefore = true;
    m_recordData->endMarked = false;
    m_markedEnd = 0.0;
    // A stream clock that gives no positive time leaves the span closed: markStart, markEnd and
    // closeSpan then do nothing, and record keeps each callback whole because its start is not
    // above zero.
    m_spanOpen = now > 0.0;
    m_recordData->spanEnd = std::numeric_limits<double>::infinity();
    m_recordData->heardUntil = 0.0;
    m_recordData->spanStart = now;
    // Cleared after both bounds are stored: a callback that still sees it set keeps nothing, so it
    // does not cut by a mix of old and new bounds.
    m_recordData->spanEnded = false;
    m_recordData->spanBegun = false;
    m_recordData->nextFrameAt = 0.0;
    // The new stretch has the next number, from once its span is open: a
    // callback that reads the number before it marks an end reads the
    // ended stretch's own with that stretch's end.
    if (after) {
        m_recordData->stretch.fetch_add(1);
    }
}

void PortAudioInput::markStart(double secondsAgo)
{
    PthreadMutex::Lock lock(m_streamMutex);
    if (m_stream != nullptr && m_spanOpen) {
        m_markedEnd = 0.0;
        // Never later than where openSpan put it: sound kept since stays
        // the stretch's own.
        m_recordData->spanStart = portAudio().getStreamTime(m_stream) - std::max(secondsAgo, 0.0);
    }
}

// Notes the end without cutting anything yet: spanEnd stays infinite until closeSpan. With a mark
// at stream time 12.0 and closeSpan called at 12.3, the stretch ends at 12.0.
void PortAudioInput::markEnd()
{
    PthreadMutex::Lock lock(m_streamMutex);
    if (m_stream != nullptr && m_spanOpen) {
        m_markedEnd = portAudio().getStreamTime(m_stream);
    }
}

std::string PortAudioInput::whyMediaEnded() const
{
    PthreadMutex::Lock lock(m_streamMutex);
    // Only a plain zero counts as ended; a negative error code does not. Outside the capturing
    // state there is nothing to report either, since a pause stops the stream itself.
    if (m_stream == nullptr || m_state.get() != kStateCapturing || portAudio().isStreamActive(m_stream) != 0) {
        return std::string();
    }
    return soundServerGone() ? "the sound server went away" : "its sound stream ended";
}

uint64_t PortAudioInput::currentStretch() const
{
    return m_recordData->stretch.load();
}

bool PortAudioInput::mediaOnItsWay() const
{
    PthreadMutex::Lock lock(m_streamMutex);
    return m_stream != nullptr && m_spanOpen && portAudio().isStreamActive(m_stream) == 1;
}

// Ends the stretch at the marked time or now, then waits, if asked, until the callbacks have
// reached that time. The cut itself happens in record, which reads spanEnd. A second call returns
// at once, since m_spanOpen is already cleared.
void PortAudioInput::closeSpan(bool awaitSound)
{
    double end = 0.0;
    {
        PthreadMutex::Lock lock(m_streamMutex);
        if (m_stream == nullptr || !m_spanOpen) {
            return;
        }
        m_spanOpen = false;
        end = m_markedEnd > 0.0 ? m_markedEnd : portAudio().getStreamTime(m_stream);
        m_markedEnd = 0.0;
        m_recordData->spanEnd = end;
    }
    if (!awaitSound) {
        return;
    }
    // A stream that ended (its sound server went away) brings nothing more.
    const auto streamEnded = [this] {
        PthreadMutex::Lock lock(m_streamMutex);
        return m_stream == nullptr || portAudio().isStreamActive(m_stream) == 0;
    };
    // Waits without m_streamMutex, which streamEnded takes on its own. With an end of 12.0, a
    // callback covering 11.98 to 12.02 sets heardUntil to 12.02 and ends the wait; a failed input
    // or an ended stream ends it too.
    if (!awaitCallbacks(kLateSoundLimit,
                        [&] { return m_recordData->heardUntil.load() >= end || m_state.failed() || streamEnded(); })) {
        const double heard = m_recordData->heardUntil.load();
        // Sound heard up to 11.5 of a stretch from 10.0 to 12.0 lacks 0.5 s; with nothing heard,
        // heardUntil is 0 and the start limits the figure to 2.0 s.
        SystemLog("%s: the sound up to the stop did not arrive within %.1f s; the last %.2f s are missing",
                  name().c_str(), kLateSoundLimit, end - std::max(heard, m_recordData->spanStart.load()));
    }
}

bool PortAudioInput::awaitCallbacks(double seconds, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void PortAudioInput::beginCapture(bool startStream)
{
    PaError error = paNoError;
    {
        PthreadMutex::Lock lock(m_streamMutex);
        if (m_stream == nullptr) {
            throw SetupException(name() + ": started before it was prepared", 0);
        }
        if (startStream) {
            error = portAudio().startStream(m_stream);
        }
        m_writeThread->startWriting();
    }
    setState(kStateCapturing);
    m_deviceCount = audioHardware().deviceCount();
    m_deviceRemoved = false;
    const PlatformAudio::AudioHardware::ListenerToken token =
        audioHardware().addDeviceCountListener([this] { devicesChanged(); });
    {
        PthreadMutex::Lock lock(m_listenerMutex);
        m_countToken = token;
    }
    // Handled outside m_streamMutex, because errorOccured takes that mutex through shutDown, and
    // after the count listener is registered, so that shutDown withdraws it as well.
    if (error != paNoError) {
        SystemLog("%s: the sound device cannot be started: %s", name().c_str(), portAudio().errorText(error).c_str());
        errorOccured();
    }
}

PaError PortAudioInput::startStream()
{
    PthreadMutex::Lock lock(m_streamMutex);
    return m_stream != nullptr ? portAudio().startStream(m_stream) : paBadStreamPtr;
}

// The end is fixed before the stream stops, so frames delivered during the stop are still cut at
// the pause time. The stream stays open, and the write thread and the device listeners stay in
// place for the resume.
void PortAudioInput::pauseCapture()
{
    // The recorder pauses the input once its handlers hold the sound up to
    // the pause time, or once it gave up waiting for it: either way there is
    // nothing to wait for here.
    closeSpan(false);
    {
        PthreadMutex::Lock lock(m_streamMutex);
        if (m_stream != nullptr) {
            portAudio().stopStream(m_stream);
        }
    }
    setState(kStatePaused);
}

void PortAudioInput::unpauseCapture()
{
    openSpan();
    PaError error = paNoError;
    {
        PthreadMutex::Lock lock(m_streamMutex);
        if (m_stream != nullptr) {
            error = portAudio().startStream(m_stream);
        }
    }
    setState(kStateCapturing);
    if (error != paNoError) {
        SystemLog("%s: the sound device cannot be started again: %s", name().c_str(),
                  portAudio().errorText(error).c_str());
        errorOccured();
    }
}

void PortAudioInput::stopCapture()
{
    if (!m_deviceRemoved.load()) {
        closeSpan(true);
    }
    shutDown(m_deviceRemoved.load());
    // Read after shutDown closed the stream, when no callback can add to it; the reset to 0 keeps
    // a second stop from logging the same count.
    const unsigned overflows = m_recordData->overflows.exchange(0);
    if (overflows > 0) {
        SystemLog("%s: the sound device lost sound before %u callbacks (input overflow)", name().c_str(), overflows);
    }
    releaseDevice();
    setState(kStateStopped);
}

void PortAudioInput::withdrawListeners()
{
    PlatformAudio::AudioHardware::ListenerToken alive, count;
    {
        PthreadMutex::Lock lock(m_listenerMutex);
        // Taken and cleared in one step under the mutex, so two threads that shut down at once do
        // not remove the same listener twice; 0 means none.
        alive = m_aliveToken;
        count = m_countToken;
        m_aliveToken = 0;
        m_countToken = 0;
    }
    // Outside every lock of the input: a listener that runs now may be
    // waiting for one of them.
    if (alive != 0) {
        audioHardware().removeListener(alive);
    }
    if (count != 0) {
        audioHardware().removeListener(count);
    }
}

// Ends listeners, stream and write thread in that order, so no callback adds to the ring while the
// write thread is being ended. It may run again: cleared tokens and a null stream are passed over.
void PortAudioInput::shutDown(bool abort)
{
    withdrawListeners();
    PthreadMutex::Lock lock(m_streamMutex);
    if (m_stream != nullptr) {
        PlatformAudio::PortAudioApi& pa = portAudio();
        if (abort) {
            pa.abortStream(m_stream);
        } else if (pa.isStreamStopped(m_stream) != 1) {
            pa.stopStream(m_stream);
        }
        pa.closeStream(m_stream);
        m_stream = nullptr;
    }
    if (m_writeThread != nullptr) {
        m_writeThread->stop();
        // A thread cannot join itself; after a call on the write thread, a later shutDown from
        // another thread does the join.
        if (!m_writeThread->isCurrentThread()) {
            m_writeThread->join();
        }
    }
}

void PortAudioInput::errorOccured()
{
    {
        // One error stop per input; none after the input stopped.
        PthreadMutex::Lock lock(m_errorMutex);
        if (!m_state.failUnlessStopped()) {
            return;
        }
    }
    if (!m_deliveryFailed.load()) {
        SystemLog("%s::errorOccured(): the sound device failed or went away", name().c_str());
    }
    shutDown(true);
    releaseDevice();
    notify();
}

void PortAudioInput::deliveryFailed(const std::string& reason)
{
    // The recorder says why the recording stopped, with this reason (a full
    // disk, say): no line of its own here, and none of a device that failed.
    noteDeliveryFailure(reason);
    PthreadMutex::Lock lock(m_errorMutex);
    if (m_errorStarted) {
        return;
    }
    m_errorStarted = true;
    m_deliveryFailed = true;
    // Runs on its own thread because shutDown joins the write thread, which could not be done if
    // the failure was reported from there. m_errorStarted keeps this to one start; assigning over
    // a joinable std::thread would end the program.
    m_errorThread = std::thread([this] { errorOccured(); });
}

void PortAudioInput::devicesChanged()
{
    const unsigned now = audioHardware().deviceCount();
    // Compares counts only, so the loss of any device counts: 3 falling to 2 sets the flag, 2
    // rising to 3 just becomes the new base.
    if (now < m_deviceCount.load()) {
        printStatusLine("deviceRemoved");
        m_deviceRemoved = true;
    }
    m_deviceCount = now;
}

int PortAudioInput::recordCallback(const void* input, void* output, unsigned long frames,
                                   const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* userData)
{
    RecordData* data = static_cast<RecordData*>(userData);
    if ((flags & paInputOverflow) != 0) {
        // Only counted here, so the audio callback does no logging; stopCapture logs the total.
        data->overflows.fetch_add(1, std::memory_order_relaxed);
    }
    return record(input, output, frames, time, flags, data);
}

namespace {

// How many of a callback's `frames` frames, the first captured at `first`,
// were captured before `time`.
unsigned long framesBefore(double time, double first, double rate, unsigned long frames)
{
    // A millionth of a frame less: times that fall on a frame, up to the
    // rounding of their sum, count as on it.
    const double count = std::ceil((time - first) * rate - 1e-6);
    // Written as a negation so that NaN gives 0 too. With first 10.0, time 10.01 and 48000 frames
    // a second, count is ceil(480 - 1e-6) = 480, so frames 0 to 479 lie before the time.
    if (!(count > 0.0)) {
        return 0;
    }
    // Compared before the conversion, since an infinite time, the end of an open stretch, does not
    // fit an integer.
    return count >= static_cast<double>(frames) ? frames : static_cast<unsigned long>(count);
}

}  // namespace

// Runs on PortAudio's callback thread and works on the shared data alone. It narrows the block to
// the frames from index from up to, but not including, index to; without a start or a capture time
// the whole block is kept.
int PortAudioInput::record(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                           PaStreamCallbackFlags, RecordData* data)
{
    unsigned long from = 0, to = frames;
    uint64_t gap = 0;
    bool endsHere = false;
    // Read before the span: an end seen belongs to this stretch.
    const uint64_t stretch = data->stretch.load();
    const double start = data->spanStart.load();
    if (start > 0.0 && time != nullptr && time->inputBufferAdcTime > 0.0 && data->sampleRate > 0.0) {
        const double first = time->inputBufferAdcTime;
        if (data->spanEnded.load()) {
            to = 0;
        } else {
            // A capture time that moved back after the start was passed
            // must not cut a hole into the sound.
            const bool begun = data->spanBegun.load();
            from = begun ? 0 : framesBefore(start, first, data->sampleRate, frames);
            to = framesBefore(data->spanEnd.load(), first, data->sampleRate, frames);
            // For a block that begins at 10.0 with a start of 10.01 and an end of 10.02, at 48000
            // frames a second, from is 480 and to is 960: 480 frames are kept and the stretch ends
            // here. An end that falls right behind the block leaves to equal to frames, and the
            // next callback marks it.
            if (to < frames) {
                data->spanEnded = true;
                endsHere = true;
            }
            if (to > from) {
                data->spanBegun = true;
                // Sound captured this much later than the stretch's frames
                // so far reach: the stream handed nothing on in between.
                const double late = first - data->nextFrameAt;
                // Expected times advance by the frames kept, so small delays add up until they
                // pass kGapSeconds. If 0.5 s is above that limit, it makes a gap of 24000 frames
                // at 48000 a second; nextFrameAt then moves to this block, so the gap is counted
                // once.
                if (begun && data->nextFrameAt > 0.0 && late > kGapSeconds) {
                    gap = static_cast<uint64_t>(std::llround(late * data->sampleRate));
                    data->nextFrameAt = first;
                }
                // The first kept frame sets the base: 10.0 plus 480 / 48000 is 10.01, and adding
                // 1568 kept frames below moves it to about 10.043.
                if (!begun || data->nextFrameAt <= 0.0) {
                    data->nextFrameAt = first + static_cast<double>(from) / data->sampleRate;
                }
                data->nextFrameAt += static_cast<double>(to - from) / data->sampleRate;
            }
        }
        const double heard = first + static_cast<double>(frames) / data->sampleRate;
        // Once the stretch ended this is at least spanEnd, which is what closeSpan waits for.
        data->heardUntil = data->spanEnded.load() ? std::max(heard, data->spanEnd.load()) : heard;
    }
    if (input != nullptr && to > from) {
        // Noted before the write, so its position is the byte count in front of this block; the
        // missing frames themselves are not put in the ring.
        if (gap > 0) {
            data->gaps.push(data->bytesWritten, gap * data->bytesPerFrame, static_cast<double>(gap) / data->sampleRate);
        }
        const unsigned bytes = static_cast<unsigned>((to - from) * data->bytesPerFrame);
        data->ring->writeData(static_cast<const unsigned char*>(input) + from * data->bytesPerFrame, bytes);
        data->bytesWritten += bytes;
        // Published after the write, so openSpan does not place an end behind bytes still to be
        // written.
        data->handedOn = data->bytesWritten;
    }
    if (endsHere) {
        // The stretch's last frame is in the ring: its handler is told
        // there.
        data->stretchEnds.push(data->bytesWritten, stretch);
        data->endMarked = true;
    }
    // Wakes the write thread without taking its mutex, so the callback does not wait for it here.
    // Done even when no frame was kept, as an end mark may have been added alone.
    data->condition.notifyOne();
    return paContinue;
}

}  // namespace VyrCapture
