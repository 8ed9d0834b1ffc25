#include "VyrCapture/Source/PortAudioInput.h"

#include <cstring>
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
        return static_cast<unsigned>(-1);
    }
    std::vector<AudioDeviceID> ids;
    if (!audioHardware().devices(&ids)) {
        return static_cast<unsigned>(count);
    }
    for (size_t i = 0; i < ids.size() && i < static_cast<size_t>(count); ++i) {
        const std::string id = audioHardware().deviceUID(ids[i]);
        if (!id.empty() && std::strcmp(id.c_str(), uid) == 0) {
            return static_cast<unsigned>(i);
        }
    }
    return static_cast<unsigned>(count);
}

}  // namespace

PortAudioInput::PortAudioInput(const char* deviceUniqueId) : AudioInput(0, 0, 32, kAudioFormatLinearPCM)
{
    device_ = deviceForName(deviceUniqueId);
    setUp();
}

PortAudioInput::PortAudioInput(unsigned deviceIndex) : AudioInput(0, 0, 32, kAudioFormatLinearPCM), device_(deviceIndex)
{
    setUp();
}

void PortAudioInput::setUp()
{
    Settings* settings = Settings::instance();
    int frames = settings->value("rtAudioFramesPerCallback", kDefaultFramesPerCallback);
    int ring = settings->value("rtAudioDataBufferSize", kDefaultRingSize);
    int chunk = settings->value("rtAudioWriteBufferSize", kDefaultChunkSize);

    PlatformAudio::PortAudioApi& pa = portAudio();
    const PaDeviceIndex count = pa.getDeviceCount();
    if (count < 0 || device_ >= static_cast<unsigned>(count)) {
        throw SetupException("invalid rtaudio device id", 0);
    }
    const PaDeviceInfo* info = pa.getDeviceInfo(static_cast<PaDeviceIndex>(device_));
    if (info == nullptr || info->maxInputChannels <= 0) {
        throw SetupException("device doesn't have any input channels", 0);
    }
    const unsigned channels = static_cast<unsigned>(info->maxInputChannels);
    const unsigned rate = info->defaultSampleRate > 0.0 ? static_cast<unsigned>(info->defaultSampleRate) : 0;
    setFormat(channels, rate, 32, kAudioFormatLinearPCM);
    const unsigned bytesPerFrame = channels * 4;

    // A callback must fit the ring twice over, and a chunk is at most the
    // ring: a tuning file cannot make the callback overrun the ring.
    if (frames <= 0 || frames > kMostFramesPerCallback) {
        SystemLog("tuning value rtAudioFramesPerCallback %d is not usable; %d is used", frames,
                  kDefaultFramesPerCallback);
        frames = kDefaultFramesPerCallback;
    }
    const uint64_t leastRing = 2ull * static_cast<uint64_t>(frames) * bytesPerFrame;
    if (ring <= 0 || static_cast<uint64_t>(ring) < leastRing) {
        const uint64_t used = std::max<uint64_t>(ring <= 0 ? kDefaultRingSize : 0, leastRing);
        SystemLog("tuning value rtAudioDataBufferSize %d cannot hold two callbacks; %llu is used", ring,
                  static_cast<unsigned long long>(used));
        ring = static_cast<int>(used);
    }
    if (chunk <= 0 || chunk > ring) {
        const int used = std::min(chunk <= 0 ? kDefaultChunkSize : ring, ring);
        SystemLog("tuning value rtAudioWriteBufferSize %d is not usable; %d is used", chunk, used);
        chunk = used;
    }
    framesPerCallback_ = static_cast<unsigned>(frames);
    ringSize_ = static_cast<unsigned>(ring);
    chunkSize_ = static_cast<unsigned>(chunk);

    AudioStreamBasicDescription asbd{};
    asbd.mSampleRate = static_cast<double>(rate);
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags = kAudioFormatFlagIsFloat;
    asbd.mBytesPerPacket = bytesPerFrame;
    asbd.mFramesPerPacket = 1;
    asbd.mBytesPerFrame = bytesPerFrame;
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = 32;
    AudioChannelLayout layout{};
    layout.mChannelLayoutTag = channels == 1 ? kAudioChannelLayoutTag_Mono : kAudioChannelLayoutTag_Stereo;
    // Only mono and stereo are described; other counts go without a layout.
    const bool described = channels <= 2;
    SoundDescriptionHandle description = nullptr;
    if (QTSoundDescriptionCreate(&asbd, described ? &layout : nullptr, described ? 32 : 0, nullptr, 0,
                                 kQTSoundDescriptionKind_Movie_Version2, &description) != 0) {
        throw SetupException("unable to create sound description", 0);
    }
    soundDescription_ = description;

    recordData_ = new RecordData();
    recordData_->ring = new DataBuffer(ringSize_);
    recordData_->bytesPerFrame = bytesPerFrame;
    writeThread_ = new AudioWriteThread(recordData_->ring, &recordData_->mutex, &recordData_->condition,
                                        chunkSize_, soundDescription_, nullptr, this);
}

PortAudioInput::~PortAudioInput()
{
    shutDown(true);
    {
        PthreadMutex::Lock lock(errorMutex_);
        errorStarted_ = true;  // no error thread from now on
    }
    if (errorThread_.joinable()) {
        errorThread_.join();
    }
    delete writeThread_;
    if (recordData_ != nullptr) {
        delete recordData_->ring;
        delete recordData_;
    }
    DisposeHandle(reinterpret_cast<Handle>(soundDescription_));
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

void PortAudioInput::openStream(const PaStreamParameters* input, const PaStreamParameters* output,
                                double sampleRate, PaStreamCallback* callback)
{
    PthreadMutex::Lock lock(streamMutex_);
    PlatformAudio::PortAudioApi& pa = portAudio();
    if (stream_ != nullptr) {
        pa.closeStream(stream_);
        stream_ = nullptr;
    }
    PaStream* stream = nullptr;
    const PaError error =
        pa.openStream(&stream, input, output, sampleRate, framesPerCallback_, paNoFlag, callback, recordData_);
    if (error != paNoError) {
        throw openFailure(static_cast<PaDeviceIndex>(device_), error);
    }
    stream_ = stream;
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
    writeThread_->setCaptureHandler(captureHandler());
    const PaDeviceInfo* info = portAudio().getDeviceInfo(static_cast<PaDeviceIndex>(device_));
    PaStreamParameters input{};
    input.device = static_cast<PaDeviceIndex>(device_);
    input.channelCount = info != nullptr ? info->maxInputChannels : static_cast<int>(channels());
    input.sampleFormat = paFloat32;
    input.suggestedLatency = kSuggestedLatency;
    input.hostApiSpecificStreamInfo = nullptr;
    openStream(&input, nullptr, static_cast<double>(sampleRate()), recordCallback);
    setState(kStatePrepared);

    std::vector<AudioDeviceID> ids;
    if (audioHardware().devices(&ids) && device_ < ids.size()) {
        const PlatformAudio::AudioHardware::ListenerToken token =
            audioHardware().addDeviceAliveListener(ids[device_], [this] { errorOccured(); });
        PthreadMutex::Lock lock(listenerMutex_);
        aliveToken_ = token;
    }
}

void PortAudioInput::startCapture()
{
    beginCapture(true);
}

void PortAudioInput::beginCapture(bool startStream)
{
    PaError error = paNoError;
    {
        PthreadMutex::Lock lock(streamMutex_);
        if (stream_ == nullptr) {
            throw SetupException(name() + ": started before it was prepared", 0);
        }
        if (startStream) {
            error = portAudio().startStream(stream_);
        }
        writeThread_->startWriting();
    }
    setState(kStateCapturing);
    deviceCount_ = audioHardware().deviceCount();
    deviceRemoved_ = false;
    const PlatformAudio::AudioHardware::ListenerToken token =
        audioHardware().addDeviceCountListener([this] { devicesChanged(); });
    {
        PthreadMutex::Lock lock(listenerMutex_);
        countToken_ = token;
    }
    if (error != paNoError) {
        SystemLog("%s: the sound device cannot be started: %s", name().c_str(), portAudio().errorText(error).c_str());
        errorOccured();
    }
}

PaError PortAudioInput::startStream()
{
    PthreadMutex::Lock lock(streamMutex_);
    return stream_ != nullptr ? portAudio().startStream(stream_) : paBadStreamPtr;
}

void PortAudioInput::pauseCapture()
{
    {
        PthreadMutex::Lock lock(streamMutex_);
        if (stream_ != nullptr) {
            portAudio().stopStream(stream_);
        }
    }
    setState(kStatePaused);
}

void PortAudioInput::unpauseCapture()
{
    PaError error = paNoError;
    {
        PthreadMutex::Lock lock(streamMutex_);
        if (stream_ != nullptr) {
            error = portAudio().startStream(stream_);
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
    shutDown(deviceRemoved_.load());
    releaseDevice();
    setState(kStateStopped);
}

void PortAudioInput::withdrawListeners()
{
    PlatformAudio::AudioHardware::ListenerToken alive, count;
    {
        PthreadMutex::Lock lock(listenerMutex_);
        alive = aliveToken_;
        count = countToken_;
        aliveToken_ = 0;
        countToken_ = 0;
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

void PortAudioInput::shutDown(bool abort)
{
    withdrawListeners();
    PthreadMutex::Lock lock(streamMutex_);
    if (stream_ != nullptr) {
        PlatformAudio::PortAudioApi& pa = portAudio();
        if (abort) {
            pa.abortStream(stream_);
        } else if (pa.isStreamStopped(stream_) != 1) {
            pa.stopStream(stream_);
        }
        pa.closeStream(stream_);
        stream_ = nullptr;
    }
    if (writeThread_ != nullptr) {
        writeThread_->stop();
        if (!writeThread_->isCurrentThread()) {
            writeThread_->join();
        }
    }
}

void PortAudioInput::errorOccured()
{
    {
        // One error stop per input; none after the input stopped.
        PthreadMutex::Lock lock(errorMutex_);
        if (!state_.failUnlessStopped()) {
            return;
        }
    }
    SystemLog("%s::errorOccured(): the sound device failed or went away", name().c_str());
    shutDown(true);
    releaseDevice();
    notify();
}

void PortAudioInput::deliveryFailed(const std::string& reason)
{
    AudioInput::deliveryFailed(reason);
    PthreadMutex::Lock lock(errorMutex_);
    if (errorStarted_) {
        return;
    }
    errorStarted_ = true;
    errorThread_ = std::thread([this] { errorOccured(); });
}

void PortAudioInput::devicesChanged()
{
    const unsigned now = audioHardware().deviceCount();
    if (now < deviceCount_.load()) {
        printStatusLine("deviceRemoved");
        deviceRemoved_ = true;
    }
    deviceCount_ = now;
}

int PortAudioInput::recordCallback(const void* input, void* output, unsigned long frames,
                                   const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* userData)
{
    return record(input, output, frames, time, flags, static_cast<RecordData*>(userData));
}

int PortAudioInput::record(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                           PaStreamCallbackFlags, RecordData* data)
{
    if (input != nullptr) {
        data->ring->writeData(input, static_cast<unsigned>(frames * data->bytesPerFrame));
    }
    data->condition.notifyOne();
    return paContinue;
}

}  // namespace VyrCapture
