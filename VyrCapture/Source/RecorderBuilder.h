#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/VyrImage.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/quicktime/ImageCompression.h"

namespace PlatformCamera {
class CaptureSession;
}

namespace VyrCapture {
class AudioCaptureHandler;
class ClaimedFiles;
class CapturePosition;
class CSCPoller;
class RealTimeQTCapture;
class VideoCaptureHandler;
class CursorCapture;
class MonolithicHandler;
class Recorder;
class ScreenCapture;
class WavCaptureHandler;
}  // namespace VyrCapture

// Turns one flat record of choices into a filled engine recorder: the screen
// writer, the screen and cursor captures, the screen input, the metadata
// inputs with their stream files. The only place where option values become
// classes. Holds no state: what it makes is held by the recorder, an input or
// a handler.
class RecorderBuilder {
public:
    // The values of the record's mode fields. The fields stay plain 32-bit
    // numbers, as the callers fill them; these are their names.

    // Bits of `soundCaptureMethod`.
    enum SoundCaptureBits : int32_t {
        // Also the default microphone, into the camera movie (so only with a
        // microphone or a camera).
        kSoundDefaultMicrophone = 1 << 0,
        kSoundSystemAudio = 1 << 1,
    };
    // `screenCaptureMethod`.
    enum ScreenCaptureMethod : int32_t {
        kScreenNone = 0,
        kScreenFullFrames = 1,
        kScreenDirtyRects = 2,
    };
    // `outputFormat`: the screen movie.
    enum OutputFormat : int32_t {
        kOutputQuickTimeMovie = 0,
        kOutputSWFMovie = 1,
        kOutputVyDRDeltaRLEZlib = 2,  // own frame format, delta run-length plus zlib
        kOutputVyDRBlockJPEG = 3,     // own frame format, block JPEG
    };
    static constexpr int32_t kOutputFormatCount = 4;
    // `screenThreadModel`: the screen input.
    enum ScreenThreadModel : int32_t {
        kThreadModelPolling = 0,  // the polling screen input
        kThreadModelActors = 1,   // the actor pipeline
        kThreadModelClassic = 2,  // the classic screen input, with its own capture and write threads
    };
    static constexpr int32_t kScreenThreadModelCount = 3;
    // `cursorCapture`: where the cursor's picture comes from; any other
    // value records no cursor.
    enum CursorCaptureKind : int32_t {
        kCursorNone = 0,
        kCursorWindowServer = 1,
        kCursorCocoa = 2,
        kCursorQuickDraw = 3,
    };

    struct CaptureOptions {
        CaptureOptions();
        ~CaptureOptions() = default;

        // SoundCaptureBits.
        int32_t soundCaptureMethod = 0;
        // ScreenCaptureMethod.
        int32_t screenCaptureMethod = kScreenNone;
        std::string outputFile;
        // OutputFormat.
        int32_t outputFormat = kOutputVyDRDeltaRLEZlib;
        uint32_t codecQuality = 1023;
        uint32_t codecType = kAnimationCodecType;
        uint32_t pixelFormat = k32ARGBPixelFormat;
        int32_t keyFrameRate = 60;
        float keyFrameDataRatio = 20.0f;
        int64_t maxBytesBetweenKeyFrames = 2097152;
        uint32_t width = 640;
        uint32_t height = 480;
        double x = 0.0;
        double y = 0.0;
        uint32_t fps = 30;
        // CursorCaptureKind.
        int32_t cursorCapture = kCursorQuickDraw;
        // ScreenThreadModel; which of them records which output format is
        // one table in the builder.
        int32_t screenThreadModel = kThreadModelActors;
        // Recovery and metadata files; empty: no recovery files, metadata in
        // "/tmp/" (in the user's private folder there when a file is in the
        // way, see chooseSharedFileFolder).
        std::string recoveryDirectory;
        std::string audioInput;
        // The microphone's format, with or without a camera: bits of a
        // sample (32 float, 16 or 24 integer), channels, rate in hertz.
        uint32_t audioBitDepth = 32;
        uint32_t audioChannels = 2;
        uint32_t audioSampleRate = 44100;
        std::string cameraInput;
        std::string cameraFile = "/Users/Shared/CameraCapture.mov";
        uint32_t cameraCodecQuality = 512;
        uint32_t cameraCodecType = 0;
        uint32_t cameraWidth = 640;
        uint32_t cameraHeight = 480;
        uint32_t cameraFps = 30;
        // Where the claims of the metadata files at fixed names in the
        // shared folder (no recovery folder) are kept for the recording;
        // null: each claim ends with its writer.
        std::shared_ptr<VyrCapture::ClaimedFiles> sharedFileClaims;
    };

    // Fills an existing engine recorder. Options that this build cannot
    // record are refused with a VyrException before any input is added.
    static void build(VyrCapture::Recorder* recorder, const CaptureOptions& options);
    // The same; when a screen writer is made, it is also handed to the caller
    // with one reference that the caller releases.
    static void build(VyrCapture::Recorder* recorder, const CaptureOptions& options,
                      VyrCapture::MonolithicHandler** screenHandler);
    // A new engine recorder, filled; the caller owns it.
    static VyrCapture::Recorder* build(const CaptureOptions& options);

    static VyrCapture::MonolithicHandler* generateScreenCaptureHandler(const CaptureOptions& options);
    static VyrCapture::ScreenCapture* generateScreenCapture(const CaptureOptions& options, tagVyrImageFormat& format,
                                                            VyrCapture::CapturePosition* position);
    static VyrCapture::CursorCapture* generateCursorCapture(const CaptureOptions& options);
    static void addScreenInput(VyrCapture::Recorder* recorder, const CaptureOptions& options,
                               VyrCapture::MonolithicHandler* handler);
    static void addMetaDataInput(const CaptureOptions& options, VyrCapture::Recorder* recorder,
                                 const std::string& folder);
    // The system-audio WAV writer, "audiotrack0.wav" in the folder of the
    // screen movie.
    static VyrCapture::WavCaptureHandler* generateSystemAudioCaptureHandler(const CaptureOptions& options);
    // With kSoundSystemAudio: the system-audio input, bound to the handler.
    static void addSystemAudioInput(VyrCapture::Recorder* recorder, const CaptureOptions& options,
                                    VyrCapture::AudioCaptureHandler* handler);

    // The camera movie writer: the camera file at the camera size with the
    // camera codec, 24 frames between key frames, and "camera.bif" in the
    // recovery folder when there is one.
    static VyrCapture::RealTimeQTCapture* generateCameraCaptureHandler(const CaptureOptions& options);
    // With a camera id: the camera input on the session, bound to the handler.
    static void addCameraInput(VyrCapture::Recorder* recorder, const CaptureOptions& options,
                               VyrCapture::VideoCaptureHandler* handler,
                               const std::shared_ptr<PlatformCamera::CaptureSession>& session);
    // With a microphone id: the microphone on the session, bound to the
    // handler.
    static void addSoundDeviceInput(VyrCapture::Recorder* recorder, const CaptureOptions& options,
                                    VyrCapture::AudioCaptureHandler* handler,
                                    const std::shared_ptr<PlatformCamera::CaptureSession>& session);

    // The names of the metadata stream files in their folder.
    static const std::vector<std::string>& metaDataFileNames();
    // The folder of the metadata stream files: the recovery folder; without
    // one, the folder that the recording's shared-file claims were made in
    // (see chooseSharedFileFolder), else the shared folder.
    static std::string metaDataFolder(const CaptureOptions& options);
    // The folder of the metadata when no recovery folder is set, "/tmp/";
    // tests set another (an empty text returns to "/tmp/").
    static void setSharedMetaDataFolder(const std::string& folder);

    // The microphone's way after the tuning key "RecorderBuilder::useQTAudioInput":
    // 0 forces PortAudio (true), 1 the capture session (false), any other
    // value leaves the builder's choice.
    static bool applySoundDeviceInputSettings(bool portAudio);

private:
    static void checkOptions(const CaptureOptions& options);
    // Refuses devices that do not exist or cannot deliver what is asked of
    // them, before anything is made.
    static void checkDevices(const CaptureOptions& options);
    // The camera movie is made for a camera or a microphone.
    static bool usesCameraMovie(const CaptureOptions& options);
    static bool microphoneThroughPortAudio(const CaptureOptions& options);
    // The screen poller of the polling screen input: the region at the
    // options' frame rate and pixel format, 4 bytes per pixel.
    static VyrCapture::CSCPoller* createCSCPoller(VyrCapture::ScreenCapture* screen, VyrCapture::CursorCapture* cursor,
                                                  const tagVyrRect& region, const CaptureOptions& options);
    static void addCSCPollerInput(VyrCapture::Recorder* recorder, const CaptureOptions& options,
                                  VyrCapture::ScreenCapture* screen, VyrCapture::CursorCapture* cursor,
                                  const tagVyrRect& region, VyrCapture::MonolithicHandler* handler);
    // The classic screen input at the options' frame rate, throttling off
    // (maximum rate 30), a ring of 2, bound to the handler.
    static void addClassicScreenInput(VyrCapture::Recorder* recorder, const CaptureOptions& options,
                                      VyrCapture::ScreenCapture* screen, VyrCapture::CursorCapture* cursor,
                                      VyrCapture::MonolithicHandler* handler);
    static void setupThreadModel(VyrCapture::Recorder* recorder, const CaptureOptions& options,
                                 VyrCapture::ScreenCapture* screen, VyrCapture::CursorCapture* cursor,
                                 VyrCapture::MonolithicHandler* handler);
};

std::ostream& operator<<(std::ostream& out, RecorderBuilder::CaptureOptions& options);
