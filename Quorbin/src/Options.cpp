/*
 * Turns the command line into recording settings and registers a QuickTime component when one is
 * named. parseArgs first reads the whole line into a map, using the table from describeOptions,
 * and then walks through that map. Presence in the map decides whether an input is added or a
 * preset value replaced. The value of "commandline" takes another way, straight into the global
 * arg_commandLine, which runProgram reads after parsing to pick its mode.
 */
#include "Quorbin/src/Options.h"

#include <boost/program_options.hpp>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Ostrel/src/mac/RecorderSettings.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/quicktime/CFURL.h"
#include "platform/quicktime/Components.h"

namespace po = boost::program_options;

int arg_commandLine = 0;

namespace {

// The recording API's own frame format.

Ostrel::ScreenSettings defaultScreenSettings()
{
    // Starting values only: parseArgs replaces those whose option was given, so "--screen --fps
    // 25" changes the frame rate and keeps the rest.
    return Ostrel::ScreenSettings(0, 0, 0, 0, 30, Ostrel::kVydrCodec, -1, 90, 1048576LL, 0, false, false, false, false,
                                  false, true);
}

Ostrel::AudioSettings deviceAudioSettings()
{
    // The bit rate carries the sample rate in Hz.
    return Ostrel::AudioSettings(Ostrel::string("no device"), 0, 0.0, 44000, 32, 2, 0, std::vector<char>(3, 0));
}

// The long names are the keys parseArgs looks up, and each declared type must match the one in its
// as<> call, or that call throws. Only "commandline" has a default, so it is in the map even when
// not given; for the others, count tells whether the user gave them.
po::options_description describeOptions()
{
    po::options_description description("Allowed options");
    // clang-format off
    description.add_options()
        ("help", "produce help message")
        ("file,f", po::value<std::string>(), "output file for screen capture")
        ("screen", "pass this to record the screen")
        ("x,x", po::value<int>(), "capture x")
        ("y,y", po::value<int>(), "capture y")
        ("width,w", po::value<int>(), "capture width")
        ("height,h", po::value<int>(), "capture height")
        ("fps,F", po::value<int>(), "capture fps")
        ("keyFrameRate,K", po::value<int>(), "value for the key frame rate")
        ("maxBytesBetweenKeyFrames,M", po::value<int64_t>(),
         "maximum number of bytes that can exist between key frames")
        ("audioDeviceName,a", po::value<std::string>(), "Audio device name ID to be recorded")
        ("audioSampleRate,s", po::value<int>(), "Audio device sample rate to be recorded")
        ("audioBitDepth,d", po::value<int>(), "Audio device bit depth to be recorded")
        ("audioNumberOfChannels,u", po::value<int>(), "Audio device number of channels to be recorded")
        ("videoDeviceName,v", po::value<std::string>(), "Video device name ID to be recorded")
        ("qtComponent,q", po::value<std::string>(), "Register QuickTime Component")
        ("commandline,c", po::value<int>(&arg_commandLine)->default_value(0), "enables recording on command line")
        ("bundleToZelvor,b", "record to Zelvor")
        ("zelvorFileName,n", po::value<std::string>(), "Name for the zelvor file that is to be created")
        ("systemAudio", "record the system audio as well")
        ("recoveryDirectoryPath", po::value<std::string>(), "directory where crash recovery files are written")
        ("cameraWidth,W", po::value<int>(), "camera width");
    // clang-format on
    return description;
}

// -s, -d and -u give the microphone's format; without a microphone (-a) they
// are not used, which one note on standard error says.
void noteUnusedMicrophoneFormat(const po::variables_map& vm)
{
    std::vector<std::string> unused;
    // Only the first pair spells out its type: the element type of the list is deduced from it,
    // and the bare braces of the other two convert to it.
    for (const auto& [name, letter] : {std::pair<const char*, const char*>{"audioSampleRate", "-s"},
                                       {"audioBitDepth", "-d"},
                                       {"audioNumberOfChannels", "-u"}}) {
        if (vm.count(name))
            unused.push_back(letter);
    }
    if (unused.empty())
        return;
    std::string names = unused.front();
    // Puts " and " before the last letter and ", " before the others: two give "-s and -u", three
    // give "-s, -d and -u". A single one skips the loop.
    for (size_t i = 1; i < unused.size(); ++i)
        names += (i + 1 == unused.size() ? " and " : ", ") + unused[i];
    const bool one = unused.size() == 1;
    std::cerr << "quorbin: " << names << (one ? " sets" : " set")
              << " the format of the microphone (-a), and no microphone is recorded: " << (one ? "it is" : "they are")
              << " not used";
    if (vm.count("systemAudio"))
        std::cerr << " (the system audio is recorded as its device gives it)";
    std::cerr << std::endl;
}

}  // namespace

bool parseArgs(int argc, char** argv, Ostrel::RecorderSettings& settings)
{
    po::options_description description = describeOptions();
    po::variables_map vm;
    // No positional arguments: a stray word (a value without its option, say)
    // is refused instead of being ignored.
    po::store(po::command_line_parser(argc, argv).options(description).positional({}).run(), vm);
    // store only fills the map; notify is what writes arg_commandLine through the pointer given in
    // the table. Without it "-c 10" would leave the global at 0, and the event-loop mode would
    // run.
    po::notify(vm);

    if (vm.count("help")) {
        std::ostringstream text;
        text << description << "\n";
        PlatformFoundation::writeStandardOutput(text.str());
        // runProgram takes false as the end of the run and returns its exit code, still 0 here,
        // before a recorder is built.
        return false;
    }
    if (vm.count("file"))
        settings.setOutputPath(vm["file"].as<std::string>());
    if (vm.count("zelvorFileName"))
        settings.setZelvorFileName(vm["zelvorFileName"].as<std::string>());
    // Assigned either way, so an absent option also clears a value set earlier.
    settings.bundleToZelvor = vm.count("bundleToZelvor") != 0;

    if (vm.count("audioDeviceName")) {
        Ostrel::AudioSettings audio = deviceAudioSettings();
        audio.setDeviceId(vm["audioDeviceName"].as<std::string>());
        settings.addAudioSettings(audio);
        // The format options go into the entry held by the settings, not into the local copy. The
        // front entry is the microphone as long as the settings come in without audio entries, and
        // because the system audio is added only further down. With "-a mic -d 16" the bit depth
        // becomes 16 and the other values stay those of deviceAudioSettings.
        Ostrel::AudioSettings* added = settings.audioSettings().front();
        if (vm.count("audioSampleRate"))
            added->setBitRate(vm["audioSampleRate"].as<int>());
        if (vm.count("audioBitDepth"))
            added->setBitDepth(vm["audioBitDepth"].as<int>());
        if (vm.count("audioNumberOfChannels"))
            added->setNumChannels(vm["audioNumberOfChannels"].as<int>());
    } else {
        noteUnusedMicrophoneFormat(vm);
    }
    // Independent of the microphone: both can be recorded in one run, and -s, -d and -u are not
    // applied to this entry.
    if (vm.count("systemAudio")) {
        Ostrel::AudioSettings systemAudio;
        systemAudio.setDeviceId(Ostrel::string(Ostrel::AudioSettings::kSystemAudioDeviceId));
        settings.addAudioSettings(systemAudio);
    }
    if (vm.count("videoDeviceName")) {
        Ostrel::CameraSettings camera;
        camera.setDeviceId(vm["videoDeviceName"].as<std::string>());
        if (vm.count("cameraWidth"))
            camera.setWidth(vm["cameraWidth"].as<int>());
        settings.addCameraSettings(camera);
    }
    if (vm.count("qtComponent")) {
        const std::string path = vm["qtComponent"].as<std::string>();
        // Runs while parsing, so the component is registered before runProgram builds the
        // recorder. A failure is only reported; the settings are still filled and the recording
        // goes ahead.
        if (registerQuickTimeComponent(path) != noErr)
            PlatformFoundation::writeStandardOutputLine("failed to register QuickTime component at " + path);
    }
    if (vm.count("screen")) {
        settings.setScreenSettings(defaultScreenSettings());
        Ostrel::ScreenSettings* screen = settings.screenSettings();
        if (vm.count("x"))
            screen->setX(vm["x"].as<int>());
        if (vm.count("y"))
            screen->setY(vm["y"].as<int>());
        if (vm.count("width"))
            screen->setWidth(vm["width"].as<int>());
        if (vm.count("height"))
            screen->setHeight(vm["height"].as<int>());
        if (vm.count("fps"))
            screen->setDesiredFps(vm["fps"].as<int>());
        if (vm.count("keyFrameRate"))
            screen->setKeyframeRate(vm["keyFrameRate"].as<int>());
        // Read as int64_t, as declared in the table: as<int>() would throw here, even for a small
        // number.
        if (vm.count("maxBytesBetweenKeyFrames"))
            screen->setMaxBytesBetweenKeyFrames(vm["maxBytesBetweenKeyFrames"].as<int64_t>());
    }
    if (vm.count("recoveryDirectoryPath"))
        settings.setRecoveryDirectoryPath(vm["recoveryDirectoryPath"].as<std::string>());
    // True says only that the line was read: it does not check that an input to record was chosen.
    return true;
}

OSErr registerQuickTimeComponent(const std::string& path)
{
    // A file-system reference exists only for an existing object; without one
    // the call is a bad parameter. Otherwise the registry's answer stands.
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8);
    // A null string skips the URL, and a null URL skips the registration below, so the status
    // keeps its preset paramErr.
    CFURLRef url = text != nullptr
                       ? CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text, kCFURLPOSIXPathStyle, false)
                       : nullptr;
    FSRef reference;
    OSErr status = paramErr;
    // The reference holds a value only once CFURLGetFSRef has succeeded, so the order of these
    // conditions matters.
    if (url != nullptr && CFURLGetFSRef(url, &reference))
        status = RegisterComponentFileRef(&reference, 0);
    // Both objects come from Create functions and are owned here, so they are released whatever
    // the outcome. The null checks are needed because CFRelease does not accept null.
    if (url != nullptr)
        CFRelease(url);
    if (text != nullptr)
        CFRelease(text);
    return status;
}
