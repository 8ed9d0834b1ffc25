#include "VyrCapture/Source/RecorderBuilder.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include "VyrCapture/Source/ActorScreenInputToBlockJPEG.h"
#include "VyrCapture/Source/ActorScreenInputToDeltaRLEZlib.h"
#include "VyrCapture/Source/BinaryWriter.h"
#include "VyrCapture/Source/CSC2Thread.h"
#include "VyrCapture/Source/CSCPoller.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorActionPoller.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/CursorLocationPoller.h"
#include "VyrCapture/Source/DirtyRectArray.h"
#include "VyrCapture/Source/DirtyRectInput.h"
#include "VyrCapture/Source/FrontMostWindowPoller.h"
#include "VyrCapture/Source/LiveCursorProperties.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/MouseLocationCapture.h"
#include "VyrCapture/Source/PollingInput.h"
#include "VyrCapture/Source/PortAudioInput.h"
#include "VyrCapture/Source/PresentationDataPoller.h"
#include "VyrCapture/Source/PresentationDataWriter.h"
#include "VyrCapture/Source/QTAudioInput.h"
#include "VyrCapture/Source/QTCameraInput.h"
#include "VyrCapture/Source/RealTimeQTCapture.h"
#include "VyrCapture/Source/RealTimeSWFCapture.h"
#include "VyrCapture/Source/RealTimeVyDRCapture.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecordingRegionFile.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "VyrCapture/Source/Settings.h"
#include "VyrCapture/Source/StreamFile.h"
#include "VyrCapture/Source/SystemAudioInput.h"
#include "VyrCapture/Source/WavCaptureHandler.h"
#include "VyrWriter/Source/BlockJPEGWriterStrategy.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "foundation/VyrException.h"
#include "platform/audio/AudioDevices.h"
#include "platform/camera/CaptureSession.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/foundation/SystemLog.h"

using namespace VyrCapture;

namespace {

// Largest region side accepted (a negative size from the API arrives huge).
const uint32_t kMaxRegionSide = 32767;
// Highest frame rate accepted: the frame timer's period is a whole number of
// microseconds, and a negative rate from the API arrives huge.
const uint32_t kMaxFrameRate = 1000;
// The SWF writer's frame rate, which its sound blocks are cut for.
const uint32_t kSWFFrameRate = 10;
// Why an output format cannot be recorded through a screen thread model.
const char* const kQuickTimeNeedsPolling = "RecorderBuilder: ordinary QuickTime movies are recorded through the "
                                           "polling screen input (screen thread model 0)";
const char* const kSWFNeedsPolling =
    "RecorderBuilder: SWF movies are recorded through the polling screen input (screen thread model 0)";
const char* const kClassicRecordsFormat2Only =
    "RecorderBuilder: the classic screen input (screen thread model 2) records output format 2 only";
const char* const kBlockJPEGNeedsActors =
    "RecorderBuilder: block-JPEG frames are made by the actor pipeline (screen thread model 1) only";
// Which screen input records which output format: one row per output format,
// one cell per screen thread model (polling, actors, classic). An empty cell
// allows the pair; any other cell is why the pair is refused. Ordinary
// QuickTime and SWF movies take the polled frames as they come; the block-JPEG
// writer stores its samples as they come, and only the actor pipeline makes
// them (raw frames from another screen input would be written as broken
// samples); the classic screen input feeds the delta run-length writer only.
using RefusalsByModel = const char* const[RecorderBuilder::kScreenThreadModelCount];
const RefusalsByModel kFormatAndModelRefusals[RecorderBuilder::kOutputFormatCount] = {
    {"", kQuickTimeNeedsPolling, kClassicRecordsFormat2Only},  // kOutputQuickTimeMovie
    {"", kSWFNeedsPolling, kClassicRecordsFormat2Only},        // kOutputSWFMovie
    {"", "", ""},                                              // kOutputVyDRDeltaRLEZlib
    {kBlockJPEGNeedsActors, "", kBlockJPEGNeedsActors},        // kOutputVyDRBlockJPEG
};

// Bounds of a microphone's format.
const uint32_t kMaxAudioChannels = 32;
const uint32_t kMaxAudioSampleRate = 384000;

PortAudioInput::Format microphoneFormat(const RecorderBuilder::CaptureOptions& options)
{
    PortAudioInput::Format format;
    format.channels = options.audioChannels;
    format.sampleRate = options.audioSampleRate;
    format.bitsPerChannel = options.audioBitDepth;
    return format;
}

// The values come from signed numbers of the command line: a negative one
// is shown as it was given.
std::string given(uint32_t value)
{
    return std::to_string(static_cast<int32_t>(value));
}

// Why the microphone cannot be recorded in the format of the options, in
// words; empty when it can. Both microphone inputs take the same formats:
// 1 to 32 channels, 1 to 384000 Hz, 16- or 24-bit integer or 32-bit float
// samples; the device (the sound server behind it) is asked last.
std::string microphoneFormatProblem(const RecorderBuilder::CaptureOptions& options)
{
    const uint32_t bits = options.audioBitDepth;
    if (options.audioChannels == 0 || options.audioChannels > kMaxAudioChannels) {
        return "the microphone's channel count " + given(options.audioChannels) + " is not between 1 and " +
               std::to_string(kMaxAudioChannels);
    }
    if (options.audioSampleRate == 0 || options.audioSampleRate > kMaxAudioSampleRate) {
        return "the microphone's sample rate " + given(options.audioSampleRate) + " Hz is not between 1 and " +
               std::to_string(kMaxAudioSampleRate) + " Hz";
    }
    if (PortAudioInput::sampleFormatFor(bits) == 0) {
        return "the microphone's bit depth " + given(bits) + " is not 16, 24 or 32";
    }
    if (!PortAudioInput::isValidDevice(options.audioInput.c_str())) {
        return std::string();  // a device of the capture session's own
    }
    const std::string refused = PortAudioInput::formatProblem(options.audioInput.c_str(), microphoneFormat(options));
    if (!refused.empty()) {
        return "the microphone \"" + options.audioInput + "\" cannot record " + std::to_string(options.audioChannels) +
               " channels at " + std::to_string(options.audioSampleRate) + " Hz in " + std::to_string(bits) +
               "-bit samples: " + refused;
    }
    return std::string();
}

bool cameraExists(const std::string& id)
{
    std::shared_ptr<PlatformCamera::InputDevice> device = PlatformCamera::deviceWithUniqueId(id);
    if (!device || !device->hasMediaType(PlatformCamera::MediaType::Video)) {
        return false;
    }
    // A camera named by its device node is made for any path; it exists when
    // the node does.
    struct stat info;
    return id.compare(0, 5, "/dev/") != 0 || (stat(id.c_str(), &info) == 0 && S_ISCHR(info.st_mode));
}

// Why the sound device cannot be recorded as a microphone; empty when it can.
std::string microphoneProblem(const std::string& id)
{
    for (const PlatformAudio::AudioDeviceInfo& device : PlatformAudio::inputDevices()) {
        if (device.uniqueId == id) {
            return std::string();
        }
    }
    PlatformAudio::PortAudioUse use;
    std::vector<PlatformAudio::AudioDeviceID> ids;
    if (use.ok() && PlatformAudio::audioHardware().devices(&ids)) {
        for (PlatformAudio::AudioDeviceID device : ids) {
            if (PlatformAudio::audioHardware().deviceUID(device) == id) {
                return "the sound device \"" + id + "\" has no inputs: it cannot be recorded as a microphone";
            }
        }
    }
    return "there is no microphone with the id \"" + id + "\"";
}

// Holds one reference while the builder wires an object, so that an object
// nobody took (or one left behind by a failure) is freed.
template <class T> class Held {
public:
    explicit Held(T* object) : m_object(object)
    {
        if (m_object != nullptr) {
            m_object->retain();
        }
    }
    ~Held()
    {
        if (m_object != nullptr) {
            m_object->release();
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* get() const { return m_object; }

private:
    T* m_object;
};

template <class P, class T>
void addPoller(PollingInput* input, P* poller, const std::string& path, bool claim, ClaimedFiles* claims)
{
    Held<P> held(poller);
    Held<BinaryWriter<P, T>> writer(new BinaryWriter<P, T>(path));
    if (claim) {
        writer.get()->claim(claims);
    }
    poller->setCaptureHandler(writer.get());
    input->addPoller(poller);  // the input holds its pollers
}

// The folder of the metadata of recordings without a recovery folder.
std::string& sharedMetaDataFolder()
{
    static std::string folder = "/tmp/";
    return folder;
}

}  // namespace

RecorderBuilder::CaptureOptions::CaptureOptions()
{
    cameraCodecType =
        static_cast<uint32_t>(Settings::instance()->value("cameraCodecType", static_cast<int>(kMPEG4VisualCodecType)));
    cameraFps = static_cast<uint32_t>(Settings::instance()->value("cameraFPS", 30));
}

std::ostream& operator<<(std::ostream& out, RecorderBuilder::CaptureOptions& o)
{
    out << "Sound Capture Method:" << o.soundCaptureMethod << "\n"
        << "Screen Capture Method:" << o.screenCaptureMethod << "\n"
        << "Camera File:" << o.cameraFile << "\n"
        << "Camera Input:" << o.cameraInput << "\n"
        << "Audio Input:" << o.audioInput << "\n"
        << "Output Format:" << o.outputFormat << "\n"
        << "codec quality:" << o.codecQuality << "\n"
        << "codec type:" << o.codecType << "\n"
        << "pixelFormat:" << o.pixelFormat << "\n"
        << "width:" << o.width << "\n"
        << "height:" << o.height << "\n"
        << "x:" << o.x << "\n"
        << "y:" << o.y << "\n"
        << "fps:" << o.fps << "\n"
        << "cursor capture:" << o.cursorCapture << "\n"
        << "screen thread model:" << o.screenThreadModel << "\n";
    return out;
}

void RecorderBuilder::checkOptions(const CaptureOptions& options)
{
    if (options.screenCaptureMethod < kScreenNone || options.screenCaptureMethod > kScreenDirtyRects) {
        throw VyrException("RecorderBuilder: unknown screen capture method " +
                           std::to_string(options.screenCaptureMethod));
    }
    if (options.screenCaptureMethod != kScreenNone) {
        if (options.outputFormat < 0 || options.outputFormat >= kOutputFormatCount) {
            throw VyrException("RecorderBuilder: unknown output format");
        }
        if (options.screenThreadModel < 0 || options.screenThreadModel >= kScreenThreadModelCount) {
            // No screen input would feed the screen writer: an empty movie.
            throw VyrException("RecorderBuilder: unknown screen thread model " +
                               std::to_string(options.screenThreadModel));
        }
        const std::string refusal = kFormatAndModelRefusals[options.outputFormat][options.screenThreadModel];
        if (!refusal.empty()) {
            throw VyrException(refusal);
        }
        if (options.outputFormat == kOutputSWFMovie && options.fps != kSWFFrameRate) {
            throw VyrException("RecorderBuilder: SWF movies are recorded at " + std::to_string(kSWFFrameRate) +
                               " frames per second, not " + std::to_string(options.fps));
        }
        if (options.width == 0 || options.height == 0 || options.width > kMaxRegionSide ||
            options.height > kMaxRegionSide) {
            throw VyrException("RecorderBuilder: the region size " + std::to_string(options.width) + "x" +
                               std::to_string(options.height) + " is not valid");
        }
        if (options.fps == 0) {
            throw VyrException("RecorderBuilder: the frame rate must be at least 1");
        }
        if (options.fps > kMaxFrameRate) {
            throw VyrException("RecorderBuilder: the frame rate " + std::to_string(options.fps) + " is above " +
                               std::to_string(kMaxFrameRate));
        }
    }
}

void RecorderBuilder::build(Recorder* recorder, const CaptureOptions& options)
{
    build(recorder, options, nullptr);
}

bool RecorderBuilder::usesCameraMovie(const CaptureOptions& options)
{
    return !options.cameraInput.empty() || !options.audioInput.empty();
}

bool RecorderBuilder::applySoundDeviceInputSettings(bool portAudio)
{
    const int forced = Settings::instance()->value("RecorderBuilder::useQTAudioInput", -1);
    if (forced == 0)
        return true;
    if (forced == 1)
        return false;
    return portAudio;
}

bool RecorderBuilder::microphoneThroughPortAudio(const CaptureOptions&)
{
    // The microphone joins the capture session, with or without a camera:
    // the session stamps its sound by when it was captured, so that every
    // stretch of the recording takes the sound captured within it, whenever
    // the sound server hands it on, and a pause need not wait for the sound
    // server's next block. The tuning key may force PortAudio.
    return applySoundDeviceInputSettings(false);
}

void RecorderBuilder::checkDevices(const CaptureOptions& options)
{
    if (!options.cameraInput.empty()) {
        if (!cameraExists(options.cameraInput)) {
            throw VyrException("RecorderBuilder: there is no camera with the id \"" + options.cameraInput + "\"");
        }
        if (options.cameraWidth == 0 || options.cameraHeight == 0 || options.cameraWidth > kMaxRegionSide ||
            options.cameraHeight > kMaxRegionSide) {
            throw VyrException("RecorderBuilder: the camera size " + std::to_string(options.cameraWidth) + "x" +
                               std::to_string(options.cameraHeight) + " is not valid");
        }
        if (options.cameraFps == 0 || options.cameraFps > kMaxFrameRate) {
            throw VyrException("RecorderBuilder: the camera frame rate " + std::to_string(options.cameraFps) +
                               " is not between 1 and " + std::to_string(kMaxFrameRate));
        }
    }
    // One PortAudio session over every question below, so that PortAudio
    // reads the devices once.
    std::unique_ptr<PlatformAudio::PortAudioUse> portAudio;
    if (!options.audioInput.empty() || (options.soundCaptureMethod & kSoundDefaultMicrophone) != 0) {
        portAudio = std::make_unique<PlatformAudio::PortAudioUse>();
    }
    if (!options.audioInput.empty()) {
        const std::string problem = microphoneProblem(options.audioInput);
        if (!problem.empty()) {
            throw VyrException("RecorderBuilder: " + problem);
        }
        // The format of the options holds for the microphone with or
        // without a camera.
        const std::string format = microphoneFormatProblem(options);
        if (!format.empty()) {
            throw VyrException("RecorderBuilder: " + format);
        }
    }
    if (usesCameraMovie(options) && (options.soundCaptureMethod & kSoundDefaultMicrophone) != 0 &&
        !PortAudioInput::isValidDevice(unsigned(PortAudioInput::defaultInputDevice()))) {
        throw VyrException("RecorderBuilder: the default microphone cannot be recorded: there is no sound input "
                           "device");
    }
}

void RecorderBuilder::build(Recorder* recorder, const CaptureOptions& options, MonolithicHandler** screenHandler)
{
    checkOptions(options);
    checkDevices(options);
    // Without a sound server system audio fails here, before anything is
    // made; held over the build, so that the loop-back device made for the
    // check is the one the system-audio input finds.
    std::unique_ptr<LoopbackDeviceHold> loopback;
    if ((options.soundCaptureMethod & kSoundSystemAudio) != 0) {
        loopback = std::make_unique<LoopbackDeviceHold>();
    }
    if (options.screenCaptureMethod != kScreenNone) {
        Held<MonolithicHandler> handler(generateScreenCaptureHandler(options));
        addScreenInput(recorder, options, handler.get());
        std::string folder = metaDataFolder(options);
        if (options.recoveryDirectory.empty()) {
            // Files at the fixed names that are not this recording's to write
            // into send the streams elsewhere; the recording says where.
            std::vector<std::string> notes;
            folder = chooseSharedFileFolder(sharedMetaDataFolder(), metaDataFileNames(), &notes);
            for (const std::string& note : notes) {
                PlatformFoundation::SystemLog("RecorderBuilder: %s", note.c_str());
            }
            if (options.sharedFileClaims != nullptr) {
                options.sharedFileClaims->setFolder(folder);
            }
        }
        addMetaDataInput(options, recorder, folder);
        if (screenHandler != nullptr) {
            handler.get()->retain();
            *screenHandler = handler.get();
        }
    }
    // The WAV file holds system audio only: without it, it would stay empty.
    if ((options.soundCaptureMethod & kSoundSystemAudio) != 0) {
        Held<WavCaptureHandler> wav(generateSystemAudioCaptureHandler(options));
        addSystemAudioInput(recorder, options, wav.get());
    }
    if (!usesCameraMovie(options) && (options.soundCaptureMethod & kSoundDefaultMicrophone) != 0) {
        PlatformFoundation::SystemLog("RecorderBuilder: the default microphone is left out: it goes into the "
                                      "camera movie, which is made only for a camera or a microphone");
    }
    if (usesCameraMovie(options)) {
        // The camera movie: the camera and the microphones share one
        // capture session, and the microphones go into the camera movie also
        // when no camera is recorded.
        Held<RealTimeQTCapture> handler(generateCameraCaptureHandler(options));
        std::shared_ptr<PlatformCamera::CaptureSession> session = QTCameraInput::createCaptureSession();
        addCameraInput(recorder, options, handler.get(), session);
        addSoundDeviceInput(recorder, options, handler.get(), session);
    }
}

Recorder* RecorderBuilder::build(const CaptureOptions& options)
{
    std::unique_ptr<Recorder> recorder(new Recorder());
    build(recorder.get(), options);
    return recorder.release();
}

const std::vector<std::string>& RecorderBuilder::metaDataFileNames()
{
    static const std::vector<std::string> names{"cursorlocation.dat",  "frontmost.dat", "cursoraction.dat",
                                                "recordingregion.dat", "dirtyrect.dat", "slideTitles.dat",
                                                "slideTexts.dat",      "slideNotes.dat"};
    return names;
}

std::string RecorderBuilder::metaDataFolder(const CaptureOptions& options)
{
    if (!options.recoveryDirectory.empty()) {
        return options.recoveryDirectory;
    }
    const std::string claimed =
        options.sharedFileClaims != nullptr ? options.sharedFileClaims->folder() : std::string();
    return claimed.empty() ? sharedMetaDataFolder() : claimed;
}

void RecorderBuilder::setSharedMetaDataFolder(const std::string& folder)
{
    sharedMetaDataFolder() = folder.empty() ? std::string("/tmp/") : folder;
}

MonolithicHandler* RecorderBuilder::generateScreenCaptureHandler(const CaptureOptions& options)
{
    std::string recoveryFile = options.recoveryDirectory.empty()
                                   ? std::string()
                                   : PlatformFoundation::appendPathComponent(options.recoveryDirectory, "screen.bif");
    switch (options.outputFormat) {
    case kOutputVyDRDeltaRLEZlib:
        return new RealTimeVyDRCapture(options.outputFile, options.width, options.height, options.keyFrameRate,
                                       options.maxBytesBetweenKeyFrames, options.pixelFormat,
                                       DeltaRLEZlibStrategy::create(), recoveryFile);
    case kOutputQuickTimeMovie:
        return new RealTimeQTCapture(options.outputFile, options.width, options.height, options.codecType,
                                     options.codecQuality, options.keyFrameRate, options.pixelFormat, false,
                                     std::string());
    case kOutputSWFMovie:
        return new RealTimeSWFCapture(options.outputFile, options.width, options.height, options.keyFrameRate,
                                      options.pixelFormat, false, std::string(), false);
    case kOutputVyDRBlockJPEG:
        return new RealTimeVyDRCapture(options.outputFile, options.width, options.height, options.keyFrameRate,
                                       options.maxBytesBetweenKeyFrames, options.pixelFormat,
                                       BlockJPEGWriterStrategy::create(), recoveryFile);
    default:
        throw VyrException("RecorderBuilder: unknown output format");
    }
}

ScreenCapture* RecorderBuilder::generateScreenCapture(const CaptureOptions& options, tagVyrImageFormat& format,
                                                      CapturePosition* position)
{
    switch (options.screenCaptureMethod) {
    case kScreenFullFrames:
        return new FullFrameCapture(&format, position);
    case kScreenDirtyRects: {
        // Every key-frame interval reads the whole region afresh, so that a
        // screen change whose report was lost stays in the movie for one
        // interval at most.
        DirtyRectCaptureDirect* capture = new DirtyRectCaptureDirect(&format, position, true);
        capture->setFullReadInterval(options.keyFrameRate > 0 ? static_cast<unsigned int>(options.keyFrameRate) : 1);
        return capture;
    }
    default:
        return nullptr;
    }
}

CursorCapture* RecorderBuilder::generateCursorCapture(const CaptureOptions& options)
{
    Held<LiveCursorProperties> properties(new CGSLiveCursorProperties());
    CursorCapture* cursor = nullptr;
    switch (options.cursorCapture) {
    case kCursorWindowServer:
        cursor = new CGSCursorCapture(properties.get());
        break;
    case kCursorCocoa:
        cursor = new NSCursorCapture(properties.get());
        break;
    case kCursorQuickDraw:
        cursor = new QDCursorCapture(properties.get());
        break;
    default:
        return nullptr;
    }
    cursor->setMouseLocationCapture(MouseLocationCapture::create());
    return cursor;
}

void RecorderBuilder::addScreenInput(Recorder* recorder, const CaptureOptions& options, MonolithicHandler* handler)
{
    Held<MonolithicHandler> heldHandler(handler);
    if (options.screenCaptureMethod == kScreenNone) {
        return;
    }
    Held<CapturePosition> position(new CapturePosition(options.x, options.y));
    tagVyrImageFormat format{options.width, options.height, options.pixelFormat, 4};
    Held<ScreenCapture> screen(generateScreenCapture(options, format, position.get()));
    Held<CursorCapture> cursor(generateCursorCapture(options));
    setupThreadModel(recorder, options, screen.get(), cursor.get(), handler);
}

void RecorderBuilder::setupThreadModel(Recorder* recorder, const CaptureOptions& options, ScreenCapture* screen,
                                       CursorCapture* cursor, MonolithicHandler* handler)
{
    tagVyrRect region{static_cast<int32_t>(options.x), static_cast<int32_t>(options.y),
                      static_cast<int32_t>(options.width), static_cast<int32_t>(options.height)};
    if (options.screenThreadModel == kThreadModelPolling) {
        addCSCPollerInput(recorder, options, screen, cursor, region, handler);
        return;
    }
    if (options.screenThreadModel == kThreadModelClassic) {
        addClassicScreenInput(recorder, options, screen, cursor, handler);
        return;
    }
    if (options.screenThreadModel != kThreadModelActors) {
        return;
    }
    if (options.outputFormat == kOutputVyDRDeltaRLEZlib) {
        Held<ActorScreenInputToDeltaRLEZlib> input(
            new ActorScreenInputToDeltaRLEZlib(screen, cursor, region, options.fps, options.keyFrameRate,
                                               options.keyFrameDataRatio, k32BGRAPixelFormat, 4));
        recorder->addInput<ActorScreenInput, MonolithicHandler>(input.get(), handler);
    } else if (options.outputFormat == kOutputVyDRBlockJPEG) {
        Held<ActorScreenInputToBlockJPEG> input(
            new ActorScreenInputToBlockJPEG(screen, cursor, region, options.fps, options.keyFrameRate,
                                            options.keyFrameDataRatio, k32BGRAPixelFormat, 4));
        recorder->addInput<ActorScreenInputToBlockJPEG, MonolithicHandler>(input.get(), handler);
    }
}

CSCPoller* RecorderBuilder::createCSCPoller(ScreenCapture* screen, CursorCapture* cursor, const tagVyrRect& region,
                                            const CaptureOptions& options)
{
    return new CSCPoller(screen, cursor, region, options.fps, options.pixelFormat, 4);
}

void RecorderBuilder::addCSCPollerInput(Recorder* recorder, const CaptureOptions& options, ScreenCapture* screen,
                                        CursorCapture* cursor, const tagVyrRect& region, MonolithicHandler* handler)
{
    Held<PollingInput> polling(new PollingInput(static_cast<double>(options.fps)));
    Held<CSCPoller> poller(createCSCPoller(screen, cursor, region, options));
    poller.get()->setCaptureHandler(handler);
    polling.get()->addPoller(poller.get());
    recorder->addInput(polling.get());
}

WavCaptureHandler* RecorderBuilder::generateSystemAudioCaptureHandler(const CaptureOptions& options)
{
    // Beside the screen movie: the output path without its last component.
    std::string folder = options.outputFile;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    return new WavCaptureHandler(folder + "audiotrack0.wav");
}

void RecorderBuilder::addSystemAudioInput(Recorder* recorder, const CaptureOptions& options,
                                          AudioCaptureHandler* handler)
{
    if ((options.soundCaptureMethod & kSoundSystemAudio) == 0) {
        return;
    }
    Held<SystemAudioInput> input(new SystemAudioInput());
    recorder->addInput<AudioInput, AudioCaptureHandler>(input.get(), handler);
}

void RecorderBuilder::addClassicScreenInput(Recorder* recorder, const CaptureOptions& options, ScreenCapture* screen,
                                            CursorCapture* cursor, MonolithicHandler* handler)
{
    Held<CSC2Thread> input(new CSC2Thread(screen, cursor, static_cast<float>(options.fps), false, 30, 2));
    recorder->addInput<VideoInput, VideoCaptureHandler>(input.get(), handler);
}

RealTimeQTCapture* RecorderBuilder::generateCameraCaptureHandler(const CaptureOptions& options)
{
    const bool recover = !options.recoveryDirectory.empty();
    return new RealTimeQTCapture(
        options.cameraFile, options.cameraWidth, options.cameraHeight, options.cameraCodecType,
        options.cameraCodecQuality, 24, 32, recover,
        recover ? PlatformFoundation::appendPathComponent(options.recoveryDirectory, "camera.bif") : std::string());
}

void RecorderBuilder::addCameraInput(Recorder* recorder, const CaptureOptions& options, VideoCaptureHandler* handler,
                                     const std::shared_ptr<PlatformCamera::CaptureSession>& session)
{
    if (options.cameraInput.empty())
        return;
    Held<QTCameraInput> input(new QTCameraInput(
        tagVyrRect{0, 0, static_cast<int32_t>(options.cameraWidth), static_cast<int32_t>(options.cameraHeight)},
        static_cast<float>(options.cameraFps), k32ABGRPixelFormat, 4, options.cameraInput, session));
    recorder->addInput<QTCameraInput, VideoCaptureHandler>(input.get(), handler);
}

void RecorderBuilder::addSoundDeviceInput(Recorder* recorder, const CaptureOptions& options,
                                          AudioCaptureHandler* handler,
                                          const std::shared_ptr<PlatformCamera::CaptureSession>& session)
{
    if (!options.audioInput.empty()) {
        if (microphoneThroughPortAudio(options)) {
            Held<PortAudioInput> input(new PortAudioInput(options.audioInput.c_str(), microphoneFormat(options)));
            recorder->addInput<AudioInput, AudioCaptureHandler>(input.get(), handler);
        } else {
            Held<QTAudioInput> input(new QTAudioInput(options.audioChannels, options.audioSampleRate,
                                                      options.audioBitDepth, options.audioInput, session));
            recorder->addInput<AudioInput, AudioCaptureHandler>(input.get(), handler);
        }
    }
    if ((options.soundCaptureMethod & kSoundDefaultMicrophone) != 0) {
        // Also the default microphone.
        Held<PortAudioInput> input(new PortAudioInput(unsigned(PortAudioInput::defaultInputDevice())));
        recorder->addInput<AudioInput, AudioCaptureHandler>(input.get(), handler);
    }
}

void RecorderBuilder::addMetaDataInput(const CaptureOptions& options, Recorder* recorder, const std::string& given)
{
    // The files' paths are said in messages: the folder's own ending slash
    // does not double the one before each name (the root stays "/" so).
    std::string folder = given;
    while (!folder.empty() && folder.back() == '/') {
        folder.pop_back();
    }
    // Without a recovery folder the files have fixed names in a folder that
    // everyone shares: each is claimed for this recording (a file of another
    // user is never written into, and a second recording at the same time
    // fails here). The first claim decides between two recordings, before
    // any file is written.
    const bool claim = options.recoveryDirectory.empty();
    ClaimedFiles* const claims = claim ? options.sharedFileClaims.get() : nullptr;
    Held<PollingInput> polling(new PollingInput(static_cast<double>(options.fps)));
    Held<MouseLocationCapture> mouse(MouseLocationCapture::create());
    addPoller<CursorLocationPoller, CGPoint>(polling.get(), new CursorLocationPoller(mouse.get()),
                                             folder + "/cursorlocation.dat", claim, claims);
    addPoller<FrontMostWindowPoller, CGRect>(polling.get(), new FrontMostWindowPoller(), folder + "/frontmost.dat",
                                             claim, claims);
    addPoller<CursorActionPoller, int>(polling.get(), new CursorActionPoller(), folder + "/cursoraction.dat", claim,
                                       claims);

    writeRecordingRegionFile(folder + "/recordingregion.dat", options.x, options.y, options.width, options.height,
                             claims);

    recorder->addInput(polling.get());

    Held<DirtyRectInput> rects(new DirtyRectInput());
    Held<BinaryWriter<DirtyRectInput, DirtyRectArray>> writer(
        new BinaryWriter<DirtyRectInput, DirtyRectArray>(folder + "/dirtyrect.dat"));
    if (claim) {
        writer.get()->claim(claims);
    }
    recorder->addInput<DirtyRectInput, Handler<DirtyRectInput, DirtyRectArray>>(rects.get(), writer.get());

    // The slide poller has a polling input of its own, so that a slow
    // presentation application delays only slide tracking.
    Held<PollingInput> slides(new PollingInput(static_cast<double>(options.fps)));
    Held<PresentationDataPoller> slidePoller(new PresentationDataPoller());
    Held<PresentationDataWriter> slideWriter(
        new PresentationDataWriter(folder, "/slideTitles.dat", "/slideTexts.dat", "/slideNotes.dat"));
    if (claim) {
        for (PresentationDataWriter::TextWriter* text :
             {slideWriter.get()->titles(), slideWriter.get()->texts(), slideWriter.get()->notes()}) {
            text->claim(claims);
        }
    }
    slidePoller.get()->setCaptureHandler(slideWriter.get());
    slides.get()->addPoller(slidePoller.get());
    recorder->addInput(slides.get());
}
