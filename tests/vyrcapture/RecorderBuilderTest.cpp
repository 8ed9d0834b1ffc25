// The recorder builder's wiring: for each combination of capture options, the
// inputs it adds to the engine recorder, in order, each with the handlers it is
// bound to, and the files it makes. Sound devices are an in-memory stand-in,
// the camera is the test-pattern camera. Options that cannot be recorded
// together are refused before anything is made.
//
// The program also runs with the tuning key "RecorderBuilder::useQTAudioInput"
// set to 0 and to 1 (see CMakeLists.txt): the expected microphone follows the
// key.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "VyrCapture/Source/ActorScreenInputToBlockJPEG.h"
#include "VyrCapture/Source/ActorScreenInputToDeltaRLEZlib.h"
#include "VyrCapture/Source/CSC2Thread.h"
#include "VyrCapture/Source/CSCPoller.h"
#include "VyrCapture/Source/CursorActionPoller.h"
#include "VyrCapture/Source/CursorLocationPoller.h"
#include "VyrCapture/Source/DirtyRectInput.h"
#include "VyrCapture/Source/FrontMostWindowPoller.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/PollingInput.h"
#include "VyrCapture/Source/PortAudioInput.h"
#include "VyrCapture/Source/PresentationDataPoller.h"
#include "VyrCapture/Source/QTAudioInput.h"
#include "VyrCapture/Source/QTCameraInput.h"
#include "VyrCapture/Source/RealTimeQTCapture.h"
#include "VyrCapture/Source/RealTimeSWFCapture.h"
#include "VyrCapture/Source/RealTimeVyDRCapture.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "VyrCapture/Source/Settings.h"
#include "VyrCapture/Source/SystemAudioInput.h"
#include "VyrCapture/Source/WavCaptureHandler.h"
#include "VyrWriter/Source/BlockJPEGWriterStrategy.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "foundation/Clock.h"
#include "foundation/VyrException.h"
#include "platform/audio/MemoryAudio.h"
#include "platform/display/DisplaySources.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/support/TempDir.h"

using namespace VyrCapture;
using PlatformAudio::MemoryAudio;

namespace {

// The tuning key of this run: -1 (none), 0 or 1.
int tuningKey()
{
    // The fallback -1 matches neither forcing value, so a run without the key expects the
    // builder's own choice to stand.
    return Settings::instance()->value("RecorderBuilder::useQTAudioInput", -1);
}

// The sound devices: a microphone, a headset (the default input), speakers
// without inputs and the loop-back device of system audio.
class Devices {
public:
    Devices()
    {
        // The index that addDevice returns is the key of the name, so name() can turn an input's
        // device number back into text. The two counts are inputs, then outputs: the speakers' 0,
        // 2 is what makes them a device without inputs.
        m_names[audio.addDevice("ALSA", "mic", 2, 0, 44100.0)] = "mic";
        // The default input is deliberately not "mic", the device the cases ask for by id. A line
        // with "headset" can therefore only come from the builder choosing the default microphone.
        audio.defaultInput = audio.addDevice("ALSA", "headset", 1, 2, 48000.0);
        m_names[audio.defaultInput] = "headset";
        m_names[audio.addDevice("ALSA", "speakers", 0, 2, 44100.0)] = "speakers";
        m_names[audio.addDevice("ALSA", "Soundflower_2ch", 2, 2, 44100.0)] = "loop-back";
        // This literal depends on the order of the additions above: counted from zero, 3 is the
        // loop-back device. Adding a device before it means changing this number too.
        audio.systemDefaultOutput = 3;
    }
    std::string name(unsigned index) const
    {
        // An index that was not added reads as "?", so a wrong device shows up as a difference in
        // the compared text instead of ending the test with an exception.
        auto found = m_names.find(int(index));
        return found == m_names.end() ? "?" : found->second;
    }

    // Public so that the refusal cases can change it (no default input, no loop-back, a format
    // error) after the devices are added and before the build runs.
    MemoryAudio audio;

private:
    std::map<int, std::string> m_names;
};

std::string pollerKind(Poller* poller)
{
    if (dynamic_cast<CSCPoller*>(poller))
        return "screen";
    if (dynamic_cast<CursorLocationPoller*>(poller))
        return "cursor location";
    if (dynamic_cast<FrontMostWindowPoller*>(poller))
        return "front window";
    if (dynamic_cast<CursorActionPoller*>(poller))
        return "cursor action";
    if (dynamic_cast<PresentationDataPoller*>(poller))
        return "slides";
    return "?";
}

// What the recorder holds, one line per input: "<input> -> <handlers>".
class Wiring {
public:
    // Does all the work of the class: once it returns, the lines are complete plain text and
    // neither the recorder nor the devices are consulted again.
    Wiring(const Devices& devices, const Recorder& recorder, MonolithicHandler* screen)
        : m_devices(devices), m_screen(screen)
    {
        // A first pass only to find the camera's session. The microphone's text depends on it, and
        // with a separate pass the result does not depend on whether the camera comes before or
        // after the microphone in the recorder.
        for (MediaInput* input : recorder.inputs()) {
            if (auto* camera = dynamic_cast<QTCameraInput*>(input))
                m_cameraSession = camera->captureSession().get();
        }
        for (MediaInput* input : recorder.inputs())
            lines.push_back(describe(input));
    }

    // Keeps the order of the recorder's inputs. The tests compare the whole vector, so an extra, a
    // missing or a moved input fails as well as a wrong one.
    std::vector<std::string> lines;

private:
    // The first cast that succeeds decides. A new input type that derives from one tested here has
    // to be placed before its base, or it is reported under the base's name.
    std::string inputKind(MediaInput* input) const
    {
        if (dynamic_cast<SystemAudioInput*>(input))
            return "system audio";
        if (auto* pa = dynamic_cast<PortAudioInput*>(input))
            return "PortAudio " + m_devices.name(pa->deviceID());
        // Sharing is judged by the identity of the session object. Without a camera
        // m_cameraSession stays null, so a microphone with a session of its own gets no suffix.
        if (auto* qt = dynamic_cast<QTAudioInput*>(input))
            return "session microphone " + qt->deviceUniqueId() +
                   (qt->captureSession().get() == m_cameraSession ? " on the camera's session" : "");
        if (auto* camera = dynamic_cast<QTCameraInput*>(input))
            return "camera " + camera->deviceUniqueId();
        if (dynamic_cast<ActorScreenInputToBlockJPEG*>(input))
            return "block-JPEG actors";
        if (dynamic_cast<ActorScreenInputToDeltaRLEZlib*>(input))
            return "run-length actors";
        if (dynamic_cast<CSC2Thread*>(input))
            return "classic screen input";
        if (dynamic_cast<DirtyRectInput*>(input))
            return "dirty rectangles";
        // The pollers are joined in the order the input holds them, so that order is part of the
        // expected text: kMetadata wants the cursor location first and the cursor action last.
        if (auto* polling = dynamic_cast<PollingInput*>(input)) {
            std::string kinds;
            for (Poller* poller : polling->pollers())
                kinds += (kinds.empty() ? "" : ", ") + pollerKind(poller);
            return "polling [" + kinds + "]";
        }
        return "?";
    }

    // Names a handler by its role, not just its type. The screen and the camera movie can both be
    // a RealTimeQTCapture, so only the comparison with the screen handler that the build handed
    // out tells them apart; that is why it comes before the casts.
    std::string handlerKind(CaptureHandler* handler) const
    {
        if (handler == m_screen) {
            if (dynamic_cast<RealTimeQTCapture*>(handler))
                return "screen QuickTime";
            if (dynamic_cast<RealTimeSWFCapture*>(handler))
                return "screen SWF";
            // Formats 2 and 3 share this handler class. What differs is the compression strategy
            // inside its writer, so the strategy has to be looked at to tell run-length from block
            // JPEG.
            if (auto* own = dynamic_cast<RealTimeVyDRCapture*>(handler)) {
                CompressionStrategy* strategy = own->writer().compressionStrategy();
                if (dynamic_cast<BlockJPEGWriterStrategy*>(strategy))
                    return "screen block JPEG";
                if (dynamic_cast<DeltaRLEZlibStrategy*>(strategy))
                    return "screen run-length";
            }
            return "screen ?";
        }
        if (dynamic_cast<RealTimeQTCapture*>(handler))
            return "camera movie";
        if (dynamic_cast<WavCaptureHandler*>(handler))
            return "wav";
        // Every handler that is neither the screen's, a QuickTime movie nor a WAV ends here, which
        // is how the metadata handlers get their "file".
        return "file";
    }

    // Builds one line in two steps: the handlers are collected as pointers, then turned into a
    // sorted set of names. Pointer order can change from run to run, name order cannot. Equal
    // names collapse, so two handlers of kind "file" read as one "file": the line tells which
    // kinds are bound, not how many.
    std::string describe(MediaInput* input) const
    {
        std::set<CaptureHandler*> handlers;
        input->getCaptureHandlers(&handlers);
        std::set<std::string> kinds;
        for (CaptureHandler* handler : handlers)
            kinds.insert(handlerKind(handler));
        std::string line = inputKind(input) + " ->";
        for (const std::string& kind : kinds)
            line += " " + kind;
        return line;
    }

    const Devices& m_devices;
    MonolithicHandler* m_screen;
    // Held as an untyped pointer because it is only compared, not dereferenced.
    const void* m_cameraSession = nullptr;
};

// The three inputs that accompany a recorded screen. Together with the screen input they make the
// 4 inputs that the format and model test counts.
const std::vector<std::string> kMetadata = {
    "polling [cursor location, front window, cursor action] -> file",
    "dirty rectangles -> file",
    "polling [slides] -> file",
};

std::vector<std::string> withMetadata(std::string screenLine)
{
    std::vector<std::string> lines{std::move(screenLine)};
    lines.insert(lines.end(), kMetadata.begin(), kMetadata.end());
    return lines;
}

// Sorted because a directory iterator gives its entries in no specified order, while the expected
// lists are compared element by element. The expected lists must therefore be sorted too.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The base that each case changes: no screen, and no microphone or camera chosen here. The output
// paths are set all the same, so an empty folder after a build means that nothing was made, not
// that no path was given.
RecorderBuilder::CaptureOptions audioOnly(const OstrelTest::TempDir& dir)
{
    RecorderBuilder::CaptureOptions options;
    options.screenCaptureMethod = 0;
    options.outputFile = dir.file("screen.mov");
    options.cameraFile = dir.file("camera.mov");
    // The same folder as the movies, so anything the build puts in the recovery directory is also
    // seen by filesIn.
    options.recoveryDirectory = dir.path();
    return options;
}

}  // namespace

TEST(RecorderBuilderWiring, TheTuningKeyForcesTheMicrophonesWay)
{
    const int key = tuningKey();
    for (bool portAudio : {true, false}) {
        // Key 0 gives PortAudio and key 1 the capture session, whatever is passed in; any other
        // value passes the choice through. For example, with key 0 a choice of false must come
        // back as true.
        const bool expected = key == 0 ? true : key == 1 ? false : portAudio;
        EXPECT_EQ(RecorderBuilder::applySoundDeviceInputSettings(portAudio), expected)
            << "key " << key << ", builder's choice " << portAudio;
    }
}

TEST(RecorderBuilderWiring, EachCombinationOfOptionsMakesItsInputsAndWriters)
{
    auto display = std::make_shared<PlatformDisplay::MemoryDisplay>();
    display->addDisplay(1, 0, 0, 640, 480);
    // The backend is set for the whole process, not handed to the builder, so it has to be in
    // place before the first build. The test replaces it again at its end.
    PlatformDisplay::setBackend(display);
    const int key = tuningKey();
    // A microphone joins the capture session, the camera's when there is
    // one; the key forces either way.
    const std::string micAlone =
        key == 0 ? "PortAudio mic -> camera movie" : "session microphone ALSA:mic -> camera movie";
    // Only key 0 changes the expected microphone; no key and key 1 give the same text. The
    // PortAudio text is the same with and without a camera, as inputKind speaks of a session for
    // session microphones only.
    const std::string micWithCamera = key == 0 ? "PortAudio mic -> camera movie"
                                               : "session microphone ALSA:mic on the camera's session -> camera movie";
    using Options = RecorderBuilder::CaptureOptions;
    // An empty list is an expectation too: no input, or no file, may be there after the build.
    struct Case {
        const char* what;
        std::function<void(Options&)> set;
        std::vector<std::string> inputs;
        std::vector<std::string> files;  // made in the folder by the build
    };
    // Makes the setter for one screen case. The inner function copies format and model, because it
    // runs in the loop below, long after this call's parameters are gone.
    auto screen = [](int format, int model) {
        return [format, model](Options& o) {
            o.screenCaptureMethod = 2;
            o.outputFormat = format;
            o.screenThreadModel = model;
            o.width = 64;
            o.height = 48;
            o.fps = format == 1 ? 10 : 30;
        };
    };
    // The metadata stream files are made when the recording starts.
    const std::vector<std::string> metadataFiles = {"recordingregion.dat"};
    // Adds the metadata file to the screen's own files and sorts the result to match filesIn:
    // screen.bif and screen.mov become recordingregion.dat, screen.bif, screen.mov. With an empty
    // list, only recordingregion.dat is expected.
    auto screenFiles = [&](std::vector<std::string> own) {
        own.insert(own.end(), metadataFiles.begin(), metadataFiles.end());
        std::sort(own.begin(), own.end());
        return own;
    };
    // The sound method works as a mask. Bit 2 records system audio. Bit 1 adds the default
    // microphone, but only beside a named one: mask 1 alone gives no input and mask 3 alone only
    // system audio. The file lists show the folder straight after the build, with no recording
    // started, so system audio has no file yet and format 1 no movie.
    const Case cases[] = {
        {"a microphone only", [](Options& o) { o.audioInput = "ALSA:mic"; }, {micAlone}, {"camera.bif", "camera.mov"}},
        {"a microphone and a camera",
         [](Options& o) {
             o.audioInput = "ALSA:mic";
             o.cameraInput = "test-pattern";
         },
         {"camera test-pattern -> camera movie", micWithCamera},
         {"camera.bif", "camera.mov"}},
        {"a camera only",
         [](Options& o) { o.cameraInput = "test-pattern:15:320x240"; },
         {"camera test-pattern:15:320x240 -> camera movie"},
         {"camera.bif", "camera.mov"}},
        // Two microphones into the camera movie; no system audio, no WAV.
        {"sound mask 1 and a microphone",
         [](Options& o) {
             // The second microphone, the default headset, is expected through PortAudio under
             // every key; only the named one follows the key.
             o.soundCaptureMethod = 1;
             o.audioInput = "ALSA:mic";
         },
         {micAlone, "PortAudio headset -> camera movie"},
         {"camera.bif", "camera.mov"}},
        {"sound mask 1 alone", [](Options& o) { o.soundCaptureMethod = 1; }, {}, {}},
        {"system audio", [](Options& o) { o.soundCaptureMethod = 2; }, {"system audio -> wav"}, {}},
        {"sound mask 3 alone", [](Options& o) { o.soundCaptureMethod = 3; }, {"system audio -> wav"}, {}},
        {"sound mask 3, a microphone and a camera",
         [](Options& o) {
             // 3 is bits 1 and 2 together. With everything switched on, the order is system audio,
             // camera, named microphone, default microphone.
             o.soundCaptureMethod = 3;
             o.audioInput = "ALSA:mic";
             o.cameraInput = "test-pattern";
         },
         {"system audio -> wav", "camera test-pattern -> camera movie", micWithCamera,
          "PortAudio headset -> camera movie"},
         {"camera.bif", "camera.mov"}},
        {"format 3 with the actors", screen(3, 1), withMetadata("block-JPEG actors -> screen block JPEG"),
         screenFiles({"screen.bif", "screen.mov"})},
        {"format 2 with the actors", screen(2, 1), withMetadata("run-length actors -> screen run-length"),
         screenFiles({"screen.bif", "screen.mov"})},
        {"format 2 with the classic input", screen(2, 2), withMetadata("classic screen input -> screen run-length"),
         screenFiles({"screen.bif", "screen.mov"})},
        {"format 0 polled", screen(0, 0), withMetadata("polling [screen] -> screen QuickTime"),
         screenFiles({"screen.mov"})},
        {"format 1 polled", screen(1, 0), withMetadata("polling [screen] -> screen SWF"), screenFiles({})},
        {"format 2 polled", screen(2, 0), withMetadata("polling [screen] -> screen run-length"),
         screenFiles({"screen.bif", "screen.mov"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own devices, folder and recorder, so nothing carries over to the
        // next. The recorder is declared after the devices, the folder and the clock, and is
        // therefore destroyed before them.
        Devices devices;
        const OstrelTest::TempDir dir("builder-wiring");
        Options options = audioOnly(dir);
        c.set(options);
        ManualClock clock;
        // The event loop function does nothing and the clock stands still, so a build has to
        // finish without either of them moving.
        Recorder engine(&clock, [](double) {});
        // Stays null when no screen is recorded. Otherwise the build hands out the handler here,
        // and Wiring needs it to recognise the screen's handler among the others.
        MonolithicHandler* screenHandler = nullptr;
        RecorderBuilder::build(&engine, options, &screenHandler);
        EXPECT_EQ(Wiring(devices, engine, screenHandler).lines, c.inputs);
        EXPECT_EQ(filesIn(dir.path()), c.files);
        // The build gave this caller a reference of its own, which must be given back. It happens
        // after the comparison because Wiring still looks into the handler.
        if (screenHandler != nullptr)
            screenHandler->release();
    }
    // An empty display takes over, so that tests run later in this process do not find the 640x480
    // one.
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
}

TEST(RecorderBuilderWiring, OptionsThatCannotWorkTogetherAreRefusedBeforeAnythingIsMade)
{
    using Options = RecorderBuilder::CaptureOptions;
    struct Case {
        const char* what;
        // Takes the audio devices as well as the options, since some refusals come from the state
        // of the machine and not from what was asked for.
        std::function<void(Options&, MemoryAudio&)> set;
        std::string message;
    };
    const Case cases[] = {
        {"an unknown camera", [](Options& o, MemoryAudio&) { o.cameraInput = "no-such-camera"; },
         "RecorderBuilder: there is no camera with the id \"no-such-camera\""},
        {"a missing camera node", [](Options& o, MemoryAudio&) { o.cameraInput = "/dev/video-none"; },
         "RecorderBuilder: there is no camera with the id \"/dev/video-none\""},
        {"a microphone as the camera", [](Options& o, MemoryAudio&) { o.cameraInput = "ALSA:mic"; },
         "RecorderBuilder: there is no camera with the id \"ALSA:mic\""},
        {"a camera without a frame rate",
         [](Options& o, MemoryAudio&) {
             o.cameraInput = "test-pattern";
             o.cameraFps = 0;
         },
         "RecorderBuilder: the camera frame rate 0 is not between 1 and 1000"},
        {"a camera without a size",
         [](Options& o, MemoryAudio&) {
             o.cameraInput = "test-pattern";
             // Only the height is changed; the 640 in the expected message is the width the
             // options start with.
             o.cameraHeight = 0;
         },
         "RecorderBuilder: the camera size 640x0 is not valid"},
        {"an unknown microphone", [](Options& o, MemoryAudio&) { o.audioInput = "ALSA:nothing"; },
         "RecorderBuilder: there is no microphone with the id \"ALSA:nothing\""},
        {"a microphone without inputs", [](Options& o, MemoryAudio&) { o.audioInput = "ALSA:speakers"; },
         "RecorderBuilder: the sound device \"ALSA:speakers\" has no inputs: it cannot be recorded as a "
         "microphone"},
        // The microphone's format is refused alike with and without a
        // camera, whichever input records it.
        {"a microphone without channels",
         [](Options& o, MemoryAudio&) {
             o.audioInput = "ALSA:mic";
             o.audioChannels = 0;
         },
         "RecorderBuilder: the microphone's channel count 0 is not between 1 and 32"},
        {"a microphone of 99 channels with a camera",
         [](Options& o, MemoryAudio&) {
             o.audioInput = "ALSA:mic";
             o.cameraInput = "test-pattern";
             o.audioChannels = 99;
         },
         "RecorderBuilder: the microphone's channel count 99 is not between 1 and 32"},
        {"a microphone at a negative rate",
         [](Options& o, MemoryAudio&) {
             o.audioInput = "ALSA:mic";
             // Wraps to 4294967295 in the unsigned option, yet the expected message says -1: the
             // value has to be reported as a signed number.
             o.audioSampleRate = static_cast<uint32_t>(-1);
         },
         "RecorderBuilder: the microphone's sample rate -1 Hz is not between 1 and 384000 Hz"},
        {"a microphone at 1000000000 Hz with a camera",
         [](Options& o, MemoryAudio&) {
             o.audioInput = "ALSA:mic";
             o.cameraInput = "test-pattern";
             o.audioSampleRate = 1000000000;
         },
         "RecorderBuilder: the microphone's sample rate 1000000000 Hz is not between 1 and 384000 Hz"},
        {"a microphone of 7-bit samples",
         [](Options& o, MemoryAudio&) {
             o.audioInput = "ALSA:mic";
             o.audioBitDepth = 7;
         },
         "RecorderBuilder: the microphone's bit depth 7 is not 16, 24 or 32"},
        {"a microphone of 8-bit samples with a camera",
         [](Options& o, MemoryAudio&) {
             o.audioInput = "ALSA:mic";
             o.cameraInput = "test-pattern";
             o.audioBitDepth = 8;
         },
         "RecorderBuilder: the microphone's bit depth 8 is not 16, 24 or 32"},
        {"a microphone that refuses the format",
         [](Options& o, MemoryAudio& audio) {
             o.audioInput = "ALSA:mic";
             o.audioSampleRate = 48000;
             // The rate of 48000 Hz is within the allowed range, so this refusal has to come from
             // the device itself. The 2 channels and 32 bits in the message are the options'
             // defaults, and the device's error code is passed on at its end.
             audio.formatError = paInvalidSampleRate;
         },
         "RecorderBuilder: the microphone \"ALSA:mic\" cannot record 2 channels at 48000 Hz in 32-bit samples: "
         "memory audio error " +
             std::to_string(paInvalidSampleRate)},
        {"the default microphone without one",
         [](Options& o, MemoryAudio& audio) {
             o.soundCaptureMethod = 1;
             // The named microphone is valid, but it has to be there: mask 1 without one records
             // nothing, and the default microphone would not be asked for at all.
             o.audioInput = "ALSA:mic";
             audio.defaultInput = paNoDevice;
         },
         "RecorderBuilder: the default microphone cannot be recorded: there is no sound input device"},
        {"system audio without a sound server",
         [](Options& o, MemoryAudio& audio) {
             o.soundCaptureMethod = 2;
             audio.loopbackAvailable = false;
         },
         "system audio cannot be recorded without a sound server: no sound server, errCode = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Devices devices;
        const OstrelTest::TempDir dir("builder-refusal");
        Options options = audioOnly(dir);
        // Runs after the constructor of Devices, so a case's changes replace the ordinary set-up,
        // and before the build, which must already see them.
        c.set(options, devices.audio);
        ManualClock clock;
        Recorder engine(&clock, [](double) {});
        if (c.message.empty()) {
            EXPECT_NO_THROW(RecorderBuilder::build(&engine, options));
            continue;
        }
        try {
            RecorderBuilder::build(&engine, options);
            // Reached only when the build did not throw. An exception of another type is not
            // caught below and fails the test too.
            ADD_FAILURE() << "built";
        } catch (const VyrException& e) {
            // One side is a std::string, so this compares the text and not the addresses.
            EXPECT_EQ(e.what(), c.message);
        }
        // Shows that the checks come before the work. In the cases with a good camera and a bad
        // microphone, a camera input added too early would be counted here, and its movie would be
        // found in the folder.
        EXPECT_EQ(engine.inputCount(), 0u);
        EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{});
    }
}

// The microphone is recorded in the format of the options (channels, rate,
// bits), with or without a camera, whichever input records it.
TEST(RecorderBuilderWiring, TheMicrophoneTakesTheFormatOfTheOptionsWithOrWithoutACamera)
{
    using Options = RecorderBuilder::CaptureOptions;
    struct Case {
        unsigned channels, rate, bits;
    };
    for (const bool camera : {false, true}) {
        // Each accepted bit depth occurs once, and each time with another channel count and rate,
        // so a format taken from a fixed default or mixed up between the fields is noticed.
        for (const Case& c : {Case{1, 48000, 16}, Case{2, 22050, 24}, Case{3, 96000, 32}}) {
            SCOPED_TRACE(std::string(camera ? "with a camera, " : "without a camera, ") + std::to_string(c.channels) +
                         " channels at " + std::to_string(c.rate) + " Hz in " + std::to_string(c.bits) + " bits");
            Devices devices;
            const OstrelTest::TempDir dir("builder-format");
            Options options = audioOnly(dir);
            options.audioInput = "ALSA:mic";
            if (camera)
                options.cameraInput = "test-pattern";
            options.audioChannels = c.channels;
            options.audioSampleRate = c.rate;
            options.audioBitDepth = c.bits;
            ManualClock clock;
            Recorder engine(&clock, [](double) {});
            RecorderBuilder::build(&engine, options);
            int microphones = 0;
            for (MediaInput* input : engine.inputs()) {
                // The common base finds the microphone whichever way the tuning key makes it be
                // recorded; the camera is no AudioInput and is passed over.
                auto* microphone = dynamic_cast<AudioInput*>(input);
                if (microphone == nullptr)
                    continue;
                ++microphones;
                EXPECT_EQ(microphone->channels(), c.channels);
                EXPECT_EQ(microphone->sampleRate(), c.rate);
                EXPECT_EQ(microphone->bitsPerChannel(), c.bits);
            }
            // Without this count the test would pass when no microphone was made at all, since the
            // checks in the loop would not run.
            EXPECT_EQ(microphones, 1);
        }
    }
}

// Every output format against every screen thread model, and values outside
// both: the pair is recorded (no refusal expected) or refused with its
// reason before anything is made.
TEST(RecorderBuilderOptions, EachOutputFormatIsRecordedByItsScreenInputsOnly)
{
    auto display = std::make_shared<PlatformDisplay::MemoryDisplay>();
    display->addDisplay(1, 0, 0, 640, 480);
    PlatformDisplay::setBackend(display);
    const std::string quickTime = "RecorderBuilder: ordinary QuickTime movies are recorded through the polling "
                                  "screen input (screen thread model 0)";
    const std::string swf =
        "RecorderBuilder: SWF movies are recorded through the polling screen input (screen thread model 0)";
    const std::string classic =
        "RecorderBuilder: the classic screen input (screen thread model 2) records output format 2 only";
    const std::string blockJpeg =
        "RecorderBuilder: block-JPEG frames are made by the actor pipeline (screen thread model 1) only";
    const std::string unknownFormat = "RecorderBuilder: unknown output format";
    struct Case {
        int32_t screenMethod;
        int32_t format;
        int32_t model;
        std::string message;  // empty: recorded
    };
    // Where a row breaks two rules, the message also fixes which one is reported: format 0 with
    // model 2 names the classic input, format 3 with model 2 the block-JPEG rule, and format 4
    // with model 7 the unknown format. Capture methods 1 and 2 are both accepted; 0 switches the
    // screen off, so even 9 and 9 pass.
    const Case cases[] = {
        {2, 0, 0, ""},
        {2, 0, 1, quickTime},
        {2, 0, 2, classic},
        {2, 1, 0, ""},
        {2, 1, 1, swf},
        {2, 1, 2, classic},
        {2, 2, 0, ""},
        {2, 2, 1, ""},
        {1, 2, 2, ""},
        {2, 3, 0, blockJpeg},
        {1, 3, 1, ""},
        {2, 3, 2, blockJpeg},
        {2, -1, 1, unknownFormat},
        {2, 4, 0, unknownFormat},
        {2, 4, 7, unknownFormat},
        {2, 2, -1, "RecorderBuilder: unknown screen thread model -1"},
        {2, 0, 3, "RecorderBuilder: unknown screen thread model 3"},
        {3, 2, 1, "RecorderBuilder: unknown screen capture method 3"},
        {-1, 2, 1, "RecorderBuilder: unknown screen capture method -1"},
        {0, 9, 9, ""},  // no screen: format and model are not used
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("screen capture method " + std::to_string(c.screenMethod) + ", output format " +
                     std::to_string(c.format) + ", screen thread model " + std::to_string(c.model));
        Devices devices;
        const OstrelTest::TempDir dir("builder-pairs");
        RecorderBuilder::CaptureOptions options = audioOnly(dir);
        options.screenCaptureMethod = c.screenMethod;
        options.outputFormat = c.format;
        options.screenThreadModel = c.model;
        options.width = 64;
        options.height = 48;
        options.fps = c.format == 1 ? 10 : 30;
        ManualClock clock;
        Recorder engine(&clock, [](double) {});
        // Serves both kinds of row. A build that succeeds must belong to an empty message, and a
        // refusal must carry exactly the row's text, so a wrong outcome fails in either branch and
        // prints the message concerned.
        try {
            RecorderBuilder::build(&engine, options);
            EXPECT_EQ(c.message, "");
            // The screen input plus the three of kMetadata make 4; without a screen none of them
            // is added.
            EXPECT_EQ(engine.inputCount(), c.screenMethod == 0 ? 0u : 4u);
        } catch (const VyrException& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(engine.inputCount(), 0u);
            EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{});
        }
    }
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
}
