#pragma once

#include <cstdint>
#include <vector>

#include "Ostrel/src/mac/OstrelString.h"
#include "platform/foundation/MacTypes.h"

namespace Ostrel {

// The screen codec that asks for the system's own frame format (delta
// run-length plus zlib); the engine records no screen with any other.
constexpr int kVydrCodec = FourCC("vydr");

// The value objects that describe one recording. Copies and clone() copy
// every field; setters that take a settings object store a clone of it.

class ScreenSettings {
public:
    ScreenSettings() = default;
    ScreenSettings(int x, int y, int width, int height, int desiredFps, int codec, int quality,
                   int keyframeRate, long long maxBytesBetweenKeyFrames, int dataRate,
                   bool captureKeyboardInput, bool captureLayeredWindows, bool disableScreenSaver,
                   bool disableHardwareAccel, bool disableAeroComposition, bool capture32BitAs24Bit);
    virtual ~ScreenSettings() = default;
    virtual ScreenSettings* clone() const { return new ScreenSettings(*this); }

    int x() const { return x_; }
    void setX(int v) { x_ = v; }
    int y() const { return y_; }
    void setY(int v) { y_ = v; }
    int width() const { return width_; }
    void setWidth(int v) { width_ = v; }
    int height() const { return height_; }
    void setHeight(int v) { height_ = v; }
    int desiredFps() const { return desiredFps_; }
    void setDesiredFps(int v) { desiredFps_ = v; }
    // Four-character code; 'vydr' selects the system's own frame format.
    int codec() const { return codec_; }
    void setCodec(int v) { codec_ = v; }
    int quality() const { return quality_; }
    void setQuality(int v) { quality_ = v; }
    int keyframeRate() const { return keyframeRate_; }
    void setKeyframeRate(int v) { keyframeRate_ = v; }
    long long maxBytesBetweenKeyFrames() const { return maxBytesBetweenKeyFrames_; }
    void setMaxBytesBetweenKeyFrames(long long v) { maxBytesBetweenKeyFrames_ = v; }
    int dataRate() const { return dataRate_; }
    void setDataRate(int v) { dataRate_ = v; }
    bool captureKeyboardInput() const { return captureKeyboardInput_; }
    void setCaptureKeyboardInput(bool v) { captureKeyboardInput_ = v; }
    bool captureLayeredWindows() const { return captureLayeredWindows_; }
    void setCaptureLayeredWindows(bool v) { captureLayeredWindows_ = v; }
    bool isScreenSaverDisabled() const { return disableScreenSaver_; }
    void setDisableScreenSaver(bool v) { disableScreenSaver_ = v; }
    bool disableHardwareAccel() const { return disableHardwareAccel_; }
    void setDisableHardwareAccel(bool v) { disableHardwareAccel_ = v; }
    bool disableAeroComposition() const { return disableAeroComposition_; }
    void setDisableAeroComposition(bool v) { disableAeroComposition_ = v; }
    bool capture32BitAs24Bit() const { return capture32BitAs24Bit_; }
    void setCapture32BitAs24Bit(bool v) { capture32BitAs24Bit_ = v; }

    // Every field but captureKeyboardInput.
    bool operator==(const ScreenSettings& other) const;
    bool operator!=(const ScreenSettings& other) const { return !(*this == other); }

private:
    int x_ = 0;
    int y_ = 0;
    int width_ = 0;
    int height_ = 0;
    int desiredFps_ = 0;
    int codec_ = 0;
    int quality_ = 0;
    int keyframeRate_ = 0;
    long long maxBytesBetweenKeyFrames_ = 0;
    int dataRate_ = 0;
    bool captureKeyboardInput_ = false;
    bool captureLayeredWindows_ = false;
    bool disableScreenSaver_ = false;
    bool disableHardwareAccel_ = false;
    bool disableAeroComposition_ = false;
    bool capture32BitAs24Bit_ = true;
};

class AudioSettings {
public:
    // Empty device id and codec info, zero numbers, enabled.
    AudioSettings() = default;
    AudioSettings(Ostrel::string deviceId, int sourceId, double volume, int bitRate, int bitDepth,
                  int numChannels, int codec, const std::vector<char>& codecInfo);
    virtual ~AudioSettings() = default;
    virtual AudioSettings* clone() const { return new AudioSettings(*this); }

    // "systemAudio" stands for the system audio.
    Ostrel::string deviceId() const { return deviceId_; }
    void setDeviceId(const Ostrel::string& v) { deviceId_ = v; }
    int sourceId() const { return sourceId_; }
    void setSourceId(int v) { sourceId_ = v; }
    double volume() const { return volume_; }
    void setVolume(double v) { volume_ = v; }
    // The capture sample rate in Hz.
    int bitRate() const { return bitRate_; }
    void setBitRate(int v) { bitRate_ = v; }
    int bitDepth() const { return bitDepth_; }
    void setBitDepth(int v) { bitDepth_ = v; }
    int numChannels() const { return numChannels_; }
    void setNumChannels(int v) { numChannels_ = v; }
    int codec() const { return codec_; }
    void setCodec(int v) { codec_ = v; }
    const std::vector<char>& codecInfo() const { return codecInfo_; }
    void setCodecInfo(const std::vector<char>& v) { codecInfo_ = v; }
    bool enabled() const { return enabled_; }

    // Two lower-case hex digits per byte of the codec info.
    Ostrel::string codecInfoAsString() const;
    // Reads the form codecInfoAsString writes; an odd last character is ignored.
    void setCodecInfoAsString(const Ostrel::string& text);

    // Every field but the enabled flag; the volume exactly.
    bool operator==(const AudioSettings& other) const;
    bool operator!=(const AudioSettings& other) const { return !(*this == other); }

private:
    Ostrel::string deviceId_;
    int sourceId_ = 0;
    double volume_ = 0.0;
    int bitRate_ = 0;
    int bitDepth_ = 0;
    int numChannels_ = 0;
    int codec_ = 0;
    std::vector<char> codecInfo_;
    bool enabled_ = true;
};

class CameraSettings {
public:
    // Empty device id, zero numbers, width -1.
    CameraSettings() = default;
    CameraSettings(const Ostrel::string& deviceId, int desiredFps, int codec);
    virtual ~CameraSettings() = default;
    virtual CameraSettings* clone() const { return new CameraSettings(*this); }

    Ostrel::string deviceId() const { return deviceId_; }
    void setDeviceId(const Ostrel::string& v) { deviceId_ = v; }
    int desiredFps() const { return desiredFps_; }
    void setDesiredFps(int v) { desiredFps_ = v; }
    int codec() const { return codec_; }
    void setCodec(int v) { codec_ = v; }
    // -1: the device's own width.
    int width() const { return width_; }
    void setWidth(int v) { width_ = v; }

    bool operator==(const CameraSettings& other) const;
    bool operator!=(const CameraSettings& other) const { return !(*this == other); }

private:
    Ostrel::string deviceId_;
    int desiredFps_ = 0;
    int codec_ = 0;
    int width_ = -1;
};

class RichRecSettings {
public:
    explicit RichRecSettings(bool on) : on_(on) {}
    virtual ~RichRecSettings() = default;
    virtual RichRecSettings* clone() const { return new RichRecSettings(*this); }

    bool on() const { return on_; }
    void setOn(bool v) { on_ = v; }

    bool operator==(const RichRecSettings& other) const { return on_ == other.on_; }
    bool operator!=(const RichRecSettings& other) const { return !(*this == other); }

private:
    bool on_;
};

// 32-bit enumerations whose members the recording system does not use.
enum HighlightShape : int32_t {};
enum CursorSetup : int32_t {};
enum CursorHighlight : int32_t {};
enum TimeDateOrder : int32_t {};
// 0: the cursor is not recorded; any other value: it is.
enum UseCursorInRecording : int32_t {};

struct COLOR {
    int32_t r = 0;
    int32_t g = 0;
    int32_t b = 0;
    int32_t a = 0;
};

class EffectsSettings {
public:
    struct annotaionOptions {
        annotaionOptions() = default;
        int32_t a = 0;
        bool b1 = false;
        bool b2 = false;
        int32_t c = 0;
        Ostrel::string text;
        int32_t words[16] = {};
    };

    // A most-recently-used list, newest first; maxSize -1 means no limit.
    class MruVector : public std::vector<Ostrel::string> {
    public:
        explicit MruVector(int maxSize) : maxSize_(maxSize) {}
        MruVector(const std::vector<Ostrel::string>& list, int maxSize)
            : std::vector<Ostrel::string>(list), maxSize_(maxSize) {}
        MruVector(const MruVector&) = default;
        MruVector& operator=(const MruVector&) = default;
        virtual ~MruVector() = default;

        int maxSize() const { return maxSize_; }
        void addToMRU(const Ostrel::string& s);
        void removeFromMRU(const Ostrel::string& s);
        void setMaxSize(int n);
        void ensureMaxSizeIsMet();
        // Empties the list, then appends each text ended by ';'.
        void fromString(Ostrel::string text);
        // Every entry followed by ';'.
        Ostrel::string toString() const;

    private:
        int maxSize_;
    };

    EffectsSettings(HighlightShape mouseClickShapeLeft, int mouseClickSizeLeft, COLOR mouseClickColorLeft,
                    HighlightShape mouseClickShapeRight, int mouseClickSizeRight,
                    COLOR mouseClickColorRight, Ostrel::string mouseDownFile, Ostrel::string mouseUpFile,
                    int mouseClickVolume, Ostrel::string CursorBrowseFile, Ostrel::string CursorDefinedFile,
                    int customCursorIndex, CursorSetup cursorSetupPref, HighlightShape cursorHighlightShape,
                    int cursorHighlightSize, CursorHighlight cursorHighlightPref, COLOR cursorHighlightColor,
                    annotaionOptions systemStampOptions, annotaionOptions captionOptions,
                    TimeDateOrder timeDateOrder, Ostrel::string customTimeFormat,
                    Ostrel::string customDateFormat, int customTimeListIndex, int customDateListIndex,
                    Ostrel::string systemStampFormat, bool timeDateAnno, bool elapsedTimeAnno,
                    bool SysStampOrder, MruVector captionsMru, bool promptForCaption,
                    UseCursorInRecording UseCursorInRec, bool UseMouseSounds, bool UseSystemStamp,
                    bool UseCaption, bool burnCursorInNominal);
    virtual ~EffectsSettings() = default;
    virtual EffectsSettings* clone() const { return new EffectsSettings(*this); }

#define OSTREL_EFFECTS_FIELD(Type, getter, setter, member) \
    Type getter() const { return member; }                \
    void setter(Type v) { member = v; }
    OSTREL_EFFECTS_FIELD(HighlightShape, mouseClickShapeLeft, setMouseClickShapeLeft, mouseClickShapeLeft_)
    OSTREL_EFFECTS_FIELD(int, mouseClickSizeLeft, setMouseClickSizeLeft, mouseClickSizeLeft_)
    OSTREL_EFFECTS_FIELD(COLOR, mouseClickColorLeft, setMouseClickColorLeft, mouseClickColorLeft_)
    OSTREL_EFFECTS_FIELD(HighlightShape, mouseClickShapeRight, setMouseClickShapeRight, mouseClickShapeRight_)
    OSTREL_EFFECTS_FIELD(int, mouseClickSizeRight, setMouseClickSizeRight, mouseClickSizeRight_)
    OSTREL_EFFECTS_FIELD(COLOR, mouseClickColorRight, setMouseClickColorRight, mouseClickColorRight_)
    OSTREL_EFFECTS_FIELD(Ostrel::string, mouseDownFile, setMouseDownFile, mouseDownFile_)
    OSTREL_EFFECTS_FIELD(Ostrel::string, mouseUpFile, setMouseUpFile, mouseUpFile_)
    OSTREL_EFFECTS_FIELD(int, mouseClickVolume, setMouseClickVolume, mouseClickVolume_)
    OSTREL_EFFECTS_FIELD(Ostrel::string, CursorBrowseFile, setCursorBrowseFile, CursorBrowseFile_)
    OSTREL_EFFECTS_FIELD(int, customCursorIndex, setCustomCursorIndex, customCursorIndex_)
    OSTREL_EFFECTS_FIELD(Ostrel::string, CursorDefinedFile, setCursorDefinedFile, CursorDefinedFile_)
    OSTREL_EFFECTS_FIELD(CursorSetup, cursorSetupPref, setCursorSetupPref, cursorSetupPref_)
    OSTREL_EFFECTS_FIELD(HighlightShape, cursorHighlightShape, setCursorHighlightShape, cursorHighlightShape_)
    OSTREL_EFFECTS_FIELD(int, cursorHighlightSize, setCursorHighlightSize, cursorHighlightSize_)
    OSTREL_EFFECTS_FIELD(CursorHighlight, cursorHighlightPref, setCursorHighlightPref, cursorHighlightPref_)
    OSTREL_EFFECTS_FIELD(COLOR, cursorHighlightColor, setCursorHighlightColor, cursorHighlightColor_)
    OSTREL_EFFECTS_FIELD(annotaionOptions, systemStampOptions, setSystemStampOptions, systemStampOptions_)
    OSTREL_EFFECTS_FIELD(annotaionOptions, captionOptions, setCaptionOptions, captionOptions_)
    OSTREL_EFFECTS_FIELD(TimeDateOrder, timeDateOrder, setTimeDateOrder, timeDateOrder_)
    OSTREL_EFFECTS_FIELD(Ostrel::string, customTimeFormat, setCustomTimeFormat, customTimeFormat_)
    OSTREL_EFFECTS_FIELD(Ostrel::string, customDateFormat, setCustomDateFormat, customDateFormat_)
    OSTREL_EFFECTS_FIELD(int, customTimeListIndex, setCustomTimeListIndex, customTimeListIndex_)
    OSTREL_EFFECTS_FIELD(int, customDateListIndex, setCustomDateListIndex, customDateListIndex_)
    OSTREL_EFFECTS_FIELD(Ostrel::string, systemStampFormat, setSystemStampFormat, systemStampFormat_)
    OSTREL_EFFECTS_FIELD(bool, timeDateAnno, setTimeDateAnno, timeDateAnno_)
    OSTREL_EFFECTS_FIELD(bool, elapsedTimeAnno, setElapsedTimeAnno, elapsedTimeAnno_)
    OSTREL_EFFECTS_FIELD(bool, SysStampOrder, setSysStampOrder, SysStampOrder_)
    OSTREL_EFFECTS_FIELD(MruVector, captionsMru, setCaptionsMru, captionsMru_)
    OSTREL_EFFECTS_FIELD(bool, promptForCaption, setPromptForCaption, promptForCaption_)
    OSTREL_EFFECTS_FIELD(UseCursorInRecording, UseCursorInRec, setUseCursorInRec, UseCursorInRec_)
    OSTREL_EFFECTS_FIELD(bool, UseMouseSounds, setUseMouseSounds, UseMouseSounds_)
    OSTREL_EFFECTS_FIELD(bool, UseSystemStamp, setUseSystemStamp, UseSystemStamp_)
    OSTREL_EFFECTS_FIELD(bool, UseCaption, setUseCaption, UseCaption_)
#undef OSTREL_EFFECTS_FIELD
    bool burnCursorInNominal() const { return burnCursorInNominal_; }
    void setBurnCursorIn(bool v) { burnCursorInNominal_ = v; }
    // False only when burnCursorInNominal is false and x is true.
    bool burnCursorIn(bool x) const { return burnCursorInNominal_ || !x; }

private:
    HighlightShape mouseClickShapeLeft_;
    int mouseClickSizeLeft_;
    COLOR mouseClickColorLeft_;
    HighlightShape mouseClickShapeRight_;
    int mouseClickSizeRight_;
    COLOR mouseClickColorRight_;
    Ostrel::string mouseDownFile_;
    Ostrel::string mouseUpFile_;
    int mouseClickVolume_;
    Ostrel::string CursorBrowseFile_;
    int customCursorIndex_;
    Ostrel::string CursorDefinedFile_;
    CursorSetup cursorSetupPref_;
    HighlightShape cursorHighlightShape_;
    int cursorHighlightSize_;
    CursorHighlight cursorHighlightPref_;
    COLOR cursorHighlightColor_;
    annotaionOptions systemStampOptions_;
    annotaionOptions captionOptions_;
    TimeDateOrder timeDateOrder_;
    Ostrel::string customTimeFormat_;
    Ostrel::string customDateFormat_;
    int customTimeListIndex_;
    int customDateListIndex_;
    Ostrel::string systemStampFormat_;
    bool timeDateAnno_;
    bool elapsedTimeAnno_;
    bool SysStampOrder_;
    MruVector captionsMru_;
    bool promptForCaption_;
    UseCursorInRecording UseCursorInRec_;
    bool UseMouseSounds_;
    bool UseSystemStamp_;
    bool UseCaption_;
    bool burnCursorInNominal_;
};

// The settings of one recording. Owns its per-medium settings; copies are
// deep and never copy the observers.
class RecorderSettings : public SetSubject {
public:
    RecorderSettings() = default;
    RecorderSettings(const RecorderSettings& other);
    RecorderSettings& operator=(const RecorderSettings& other);
    ~RecorderSettings() override;
    virtual RecorderSettings* clone() const { return new RecorderSettings(*this); }

    ScreenSettings* screenSettings() { return screen_; }
    const ScreenSettings* screenSettings() const { return screen_; }
    EffectsSettings* effectsSettings() { return effects_; }
    const EffectsSettings* effectsSettings() const { return effects_; }
    RichRecSettings* richRecSettings() { return richRec_; }
    const RichRecSettings* richRecSettings() const { return richRec_; }
    const std::vector<AudioSettings*>& audioSettings() const { return audio_; }
    const std::vector<CameraSettings*>& cameraSettings() const { return camera_; }

    void setScreenSettings(const ScreenSettings& s);
    void setEffectsSettings(const EffectsSettings& s);
    void setRichRecSettings(const RichRecSettings& s);
    void removeScreenSettings();
    void removeEffectsSettings();
    void removeRichRecSettings();
    void addAudioSettings(const AudioSettings& s);
    void addCameraSettings(const CameraSettings& s);
    // Remove every entry equal in value to s.
    void removeAudioSettings(const AudioSettings& s);
    void removeCameraSettings(const CameraSettings& s);
    void clearAudioSettings();
    void clearCameraSettings();
    // Drops the screen, effects, audio and camera settings; the rich-recording
    // settings, the paths and the flags stay.
    void clear();

    int numAudioCaptures() const { return static_cast<int>(audio_.size()); }
    int numCameraCaptures() const { return static_cast<int>(camera_.size()); }
    bool useAudio() const;

    Ostrel::string outputPath() const { return outputPath_; }
    Ostrel::string zelvorFileName() const { return zelvorFileName_; }
    Ostrel::string recoveryDirectoryPath() const { return recoveryDirectoryPath_; }
    // Each stores OstrelUtl::normalizedDir of its argument.
    void setOutputPath(const Ostrel::string& s);
    void setZelvorFileName(const Ostrel::string& s);
    void setRecoveryDirectoryPath(const Ostrel::string& s);

    bool startPaused = false;
    bool bundleToZelvor = false;

private:
    void copyFrom(const RecorderSettings& other);
    void deleteOwned();

    Ostrel::string outputPath_;
    Ostrel::string zelvorFileName_;
    ScreenSettings* screen_ = nullptr;
    std::vector<AudioSettings*> audio_;
    std::vector<CameraSettings*> camera_;
    EffectsSettings* effects_ = nullptr;
    RichRecSettings* richRec_ = nullptr;
    Ostrel::string recoveryDirectoryPath_;
};

}  // namespace Ostrel
