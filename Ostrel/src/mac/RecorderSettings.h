/*
 * Holds the settings of one recording as plain value objects, one type per medium, gathered in a
 * container that owns a clone of each. A client fills the small objects, passes them to
 * RecorderSettings and may then change or drop its own. Screen, effects and rich-recording
 * settings exist at most once and are null when not set; audio and camera settings are lists. The
 * virtual clone methods let the container copy an entry through a base pointer. The setters store
 * values without checking their range.
 */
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
    // Starts with zeros and false throughout, except that capture32BitAs24Bit starts true.
    ScreenSettings() = default;
    // Many neighbouring parameters share the type int or bool, so swapped arguments compile
    // without complaint; keep to the declared order.
    ScreenSettings(int x, int y, int width, int height, int desiredFps, int codec, int quality, int keyframeRate,
                   long long maxBytesBetweenKeyFrames, int dataRate, bool captureKeyboardInput,
                   bool captureLayeredWindows, bool disableScreenSaver, bool disableHardwareAccel,
                   bool disableAeroComposition, bool capture32BitAs24Bit);
    // Virtual because RecorderSettings deletes these objects through a base pointer, also when a
    // clone override returned a derived object.
    virtual ~ScreenSettings() = default;
    // The caller owns the result. A derived class has to override this, or RecorderSettings stores
    // only its ScreenSettings part.
    virtual ScreenSettings* clone() const { return new ScreenSettings(*this); }

    int x() const { return m_x; }
    void setX(int v) { m_x = v; }
    int y() const { return m_y; }
    void setY(int v) { m_y = v; }
    int width() const { return m_width; }
    void setWidth(int v) { m_width = v; }
    int height() const { return m_height; }
    void setHeight(int v) { m_height = v; }
    int desiredFps() const { return m_desiredFps; }
    void setDesiredFps(int v) { m_desiredFps = v; }
    // Four-character code; 'vydr' selects the system's own frame format.
    int codec() const { return m_codec; }
    // The default of 0 is not kVydrCodec, so default-built settings need this call before the
    // engine will record a screen.
    void setCodec(int v) { m_codec = v; }
    int quality() const { return m_quality; }
    void setQuality(int v) { m_quality = v; }
    int keyframeRate() const { return m_keyframeRate; }
    void setKeyframeRate(int v) { m_keyframeRate = v; }
    // A 64-bit count, unlike the int fields around it, so limits above 2,147,483,647 bytes fit.
    long long maxBytesBetweenKeyFrames() const { return m_maxBytesBetweenKeyFrames; }
    void setMaxBytesBetweenKeyFrames(long long v) { m_maxBytesBetweenKeyFrames = v; }
    int dataRate() const { return m_dataRate; }
    void setDataRate(int v) { m_dataRate = v; }
    // Copied and cloned like the other fields but left out of operator==.
    bool captureKeyboardInput() const { return m_captureKeyboardInput; }
    void setCaptureKeyboardInput(bool v) { m_captureKeyboardInput = v; }
    bool captureLayeredWindows() const { return m_captureLayeredWindows; }
    void setCaptureLayeredWindows(bool v) { m_captureLayeredWindows = v; }
    bool isScreenSaverDisabled() const { return m_disableScreenSaver; }
    void setDisableScreenSaver(bool v) { m_disableScreenSaver = v; }
    bool disableHardwareAccel() const { return m_disableHardwareAccel; }
    void setDisableHardwareAccel(bool v) { m_disableHardwareAccel = v; }
    bool disableAeroComposition() const { return m_disableAeroComposition; }
    void setDisableAeroComposition(bool v) { m_disableAeroComposition = v; }
    bool capture32BitAs24Bit() const { return m_capture32BitAs24Bit; }
    void setCapture32BitAs24Bit(bool v) { m_capture32BitAs24Bit = v; }

    // Every field but captureKeyboardInput.
    bool operator==(const ScreenSettings& other) const;
    // Defined through operator== so that the two cannot disagree, and thus with the same exception
    // for captureKeyboardInput.
    bool operator!=(const ScreenSettings& other) const { return !(*this == other); }

private:
    int m_x = 0;
    int m_y = 0;
    int m_width = 0;
    int m_height = 0;
    int m_desiredFps = 0;
    int m_codec = 0;
    int m_quality = 0;
    int m_keyframeRate = 0;
    long long m_maxBytesBetweenKeyFrames = 0;
    int m_dataRate = 0;
    bool m_captureKeyboardInput = false;
    bool m_captureLayeredWindows = false;
    bool m_disableScreenSaver = false;
    bool m_disableHardwareAccel = false;
    bool m_disableAeroComposition = false;
    // Has to be cleared explicitly by a client that starts from the default constructor.
    bool m_capture32BitAs24Bit = true;
};

// One audio source of a recording. RecorderSettings can hold several, and accepts equal ones more
// than once.
class AudioSettings {
public:
    // Empty device id and codec info, zero numbers, enabled.
    AudioSettings() = default;
    // There is no parameter for the enabled flag; it starts true here as it does in the default
    // constructor.
    AudioSettings(Ostrel::string deviceId, int sourceId, double volume, int bitRate, int bitDepth, int numChannels,
                  int codec, const std::vector<char>& codecInfo);
    virtual ~AudioSettings() = default;
    // Copies the enabled flag too, although operator== ignores it. The caller owns the result.
    virtual AudioSettings* clone() const { return new AudioSettings(*this); }

    // "systemAudio" stands for the system audio.
    static constexpr const char* kSystemAudioDeviceId = "systemAudio";
    // Returns a copy, so changing the returned text does not change the settings.
    Ostrel::string deviceId() const { return m_deviceId; }
    // An exact, case-sensitive comparison: "SystemAudio" or an empty id is not the system audio.
    bool isSystemAudio() const { return m_deviceId.value == kSystemAudioDeviceId; }
    void setDeviceId(const Ostrel::string& v) { m_deviceId = v; }
    int sourceId() const { return m_sourceId; }
    void setSourceId(int v) { m_sourceId = v; }
    double volume() const { return m_volume; }
    void setVolume(double v) { m_volume = v; }
    // The capture sample rate in Hz.
    int bitRate() const { return m_bitRate; }
    // Takes a sample rate in spite of the name: for 48 kHz pass 48000, not a number of bits per
    // second.
    void setBitRate(int v) { m_bitRate = v; }
    int bitDepth() const { return m_bitDepth; }
    void setBitDepth(int v) { m_bitDepth = v; }
    int numChannels() const { return m_numChannels; }
    void setNumChannels(int v) { m_numChannels = v; }
    int codec() const { return m_codec; }
    void setCodec(int v) { m_codec = v; }
    // A reference into this object: it dies with the object, and its contents change with
    // setCodecInfo and setCodecInfoAsString. The bytes may include zeros, so use the size and not
    // a terminator.
    const std::vector<char>& codecInfo() const { return m_codecInfo; }
    void setCodecInfo(const std::vector<char>& v) { m_codecInfo = v; }
    // RecorderSettings::useAudio asks this of its entries to decide whether audio is used.
    bool enabled() const { return m_enabled; }

    // Two lower-case hex digits per byte of the codec info.
    Ostrel::string codecInfoAsString() const;
    // Reads the form codecInfoAsString writes; an odd last character is ignored.
    void setCodecInfoAsString(const Ostrel::string& text);

    // Every field but the enabled flag; the volume exactly.
    bool operator==(const AudioSettings& other) const;
    bool operator!=(const AudioSettings& other) const { return !(*this == other); }

private:
    Ostrel::string m_deviceId;
    int m_sourceId = 0;
    // Compared with ==, so values that differ by a rounding error, such as 0.1 + 0.2 and 0.3, make
    // two settings unequal.
    double m_volume = 0.0;
    int m_bitRate = 0;
    int m_bitDepth = 0;
    int m_numChannels = 0;
    int m_codec = 0;
    std::vector<char> m_codecInfo;
    bool m_enabled = true;
};

// One camera of a recording. It can set a width but has no height field.
class CameraSettings {
public:
    // Empty device id, zero numbers, width -1.
    CameraSettings() = default;
    // Leaves the width at -1, so call setWidth afterwards to ask for a particular one.
    CameraSettings(const Ostrel::string& deviceId, int desiredFps, int codec);
    virtual ~CameraSettings() = default;
    // The caller owns the result, and a derived class must override this to be copied whole.
    virtual CameraSettings* clone() const { return new CameraSettings(*this); }

    Ostrel::string deviceId() const { return m_deviceId; }
    void setDeviceId(const Ostrel::string& v) { m_deviceId = v; }
    int desiredFps() const { return m_desiredFps; }
    void setDesiredFps(int v) { m_desiredFps = v; }
    int codec() const { return m_codec; }
    void setCodec(int v) { m_codec = v; }
    // -1: the device's own width.
    int width() const { return m_width; }
    // Passing -1 goes back to the device's own width. Other values are stored unchecked, 0 and
    // further negative ones included.
    void setWidth(int v) { m_width = v; }

    // Compares all four fields. A width of -1 is unequal to an explicit 1280 even on a device
    // whose own width is 1280.
    bool operator==(const CameraSettings& other) const;
    bool operator!=(const CameraSettings& other) const { return !(*this == other); }

private:
    Ostrel::string m_deviceId;
    int m_desiredFps = 0;
    int m_codec = 0;
    int m_width = -1;
};

// A single switch in an object of its own, so that RecorderSettings can tell "not set" (null) from
// "set to off".
class RichRecSettings {
public:
    // Explicit, so a bare bool does not turn into settings: setRichRecSettings(true) does not
    // compile. There is no default constructor, which forces the choice.
    explicit RichRecSettings(bool on) : m_on(on) {}
    virtual ~RichRecSettings() = default;
    virtual RichRecSettings* clone() const { return new RichRecSettings(*this); }

    bool on() const { return m_on; }
    void setOn(bool v) { m_on = v; }

    bool operator==(const RichRecSettings& other) const { return m_on == other.m_on; }
    bool operator!=(const RichRecSettings& other) const { return !(*this == other); }

private:
    // Needs no initializer here, because the constructor that takes the flag must set it and the
    // copies take it over.
    bool m_on;
};

// 32-bit enumerations whose members the recording system does not use.
enum HighlightShape : int32_t {};
// The fixed int32_t type lets an enumeration without members hold any 32-bit value; a number has
// to be cast to it explicitly.
enum CursorSetup : int32_t {};
enum CursorHighlight : int32_t {};
enum TimeDateOrder : int32_t {};
// 0: the cursor is not recorded; any other value: it is.
enum UseCursorInRecording : int32_t {};

// Four full 32-bit integers, not packed bytes, so it takes 16 bytes; a default-built one is all
// zero.
struct COLOR {
    int32_t r = 0;
    int32_t g = 0;
    int32_t b = 0;
    int32_t a = 0;
};

// Has no default constructor, so its fields never start undefined. RecorderSettings represents "no
// effects" by a null pointer and not by an empty object.
class EffectsSettings {
public:
    // A plain value that is copied whole, its text and its array included.
    struct annotaionOptions {
        annotaionOptions() = default;
        int32_t a = 0;
        bool b1 = false;
        bool b2 = false;
        int32_t c = 0;
        Ostrel::string text;
        // The braces set all sixteen elements to zero; without them a default-built object would
        // hold undefined values.
        int32_t words[16] = {};
    };

    // A most-recently-used list, newest first; maxSize -1 means no limit.
    class MruVector : public std::vector<Ostrel::string> {
    public:
        // Starts empty. With a limit of 0 each text that addToMRU inserts is trimmed away again at
        // once.
        explicit MruVector(int maxSize) : m_maxSize(maxSize) {}
        // Takes the list as it is, even when it is longer than maxSize; the surplus stays until
        // addToMRU, setMaxSize or ensureMaxSizeIsMet runs. Four entries with a limit of 3 remain
        // four at first.
        MruVector(const std::vector<Ostrel::string>& list, int maxSize)
            : std::vector<Ostrel::string>(list), m_maxSize(maxSize)
        {
        }
        MruVector(const MruVector&) = default;
        // Takes over the limit along with the entries, so an assigned list is trimmed by the other
        // list's rule from then on.
        MruVector& operator=(const MruVector&) = default;
        // Allows deletion through a MruVector pointer. The std::vector base has no virtual
        // destructor, so never delete one of these through a pointer to the base.
        virtual ~MruVector() = default;

        int maxSize() const { return m_maxSize; }
        // Use this to add: the inherited push_back and insert ignore the limit and can create
        // duplicates.
        void addToMRU(const Ostrel::string& s);
        void removeFromMRU(const Ostrel::string& s);
        // Takes effect at once: lowering the limit from 5 to 2 drops the older entries beyond the
        // first two. Raising it does not bring dropped ones back.
        void setMaxSize(int n);
        void ensureMaxSizeIsMet();
        // Empties the list, then appends each text ended by ';'.
        void fromString(Ostrel::string text);
        // Every entry followed by ';'.
        Ostrel::string toString() const;

    private:
        int m_maxSize;
    };

    // Long runs of parameters share a type, so check the order with care: among the files the
    // sequence is mouse down, mouse up, browse, defined. Nothing is validated.
    EffectsSettings(HighlightShape mouseClickShapeLeft, int mouseClickSizeLeft, COLOR mouseClickColorLeft,
                    HighlightShape mouseClickShapeRight, int mouseClickSizeRight, COLOR mouseClickColorRight,
                    Ostrel::string mouseDownFile, Ostrel::string mouseUpFile, int mouseClickVolume,
                    Ostrel::string CursorBrowseFile, Ostrel::string CursorDefinedFile, int customCursorIndex,
                    CursorSetup cursorSetupPref, HighlightShape cursorHighlightShape, int cursorHighlightSize,
                    CursorHighlight cursorHighlightPref, COLOR cursorHighlightColor,
                    annotaionOptions systemStampOptions, annotaionOptions captionOptions, TimeDateOrder timeDateOrder,
                    Ostrel::string customTimeFormat, Ostrel::string customDateFormat, int customTimeListIndex,
                    int customDateListIndex, Ostrel::string systemStampFormat, bool timeDateAnno, bool elapsedTimeAnno,
                    bool SysStampOrder, MruVector captionsMru, bool promptForCaption,
                    UseCursorInRecording UseCursorInRec, bool UseMouseSounds, bool UseSystemStamp, bool UseCaption,
                    bool burnCursorInNominal);
    virtual ~EffectsSettings() = default;
    // Copies the strings, the caption list and both option blocks, so the clone shares nothing
    // with this object. The caller owns it.
    virtual EffectsSettings* clone() const { return new EffectsSettings(*this); }

// Generates a getter and a setter that both pass by value. Changing part of a compound field
// therefore takes three steps: get a copy, change it, set it back. Calling
// captionsMru().addToMRU(s) would change only a temporary copy.
#define OSTREL_EFFECTS_FIELD(Type, getter, setter, member)                                                             \
    Type getter() const                                                                                                \
    {                                                                                                                  \
        return member;                                                                                                 \
    }                                                                                                                  \
    void setter(Type v)                                                                                                \
    {                                                                                                                  \
        member = v;                                                                                                    \
    }
    // The getter names keep the mixed capitals of the constructor parameters, such as
    // CursorBrowseFile and UseCaption, while the members start with a lower-case letter after m_.
    OSTREL_EFFECTS_FIELD(HighlightShape, mouseClickShapeLeft, setMouseClickShapeLeft, m_mouseClickShapeLeft)
    OSTREL_EFFECTS_FIELD(int, mouseClickSizeLeft, setMouseClickSizeLeft, m_mouseClickSizeLeft)
    OSTREL_EFFECTS_FIELD(COLOR, mouseClickColorLeft, setMouseClickColorLeft, m_mouseClickColorLeft)
    OSTREL_EFFECTS_FIELD(HighlightShape, mouseClickShapeRight, setMouseClickShapeRight, m_mouseClickShapeRight)
    OSTREL_EFFECTS_FIELD(int, mouseClickSizeRight, setMouseClickSizeRight, m_mouseClickSizeRight)
    OSTREL_EFFECTS_FIELD(COLOR, mouseClickColorRight, setMouseClickColorRight, m_mouseClickColorRight)
    OSTREL_EFFECTS_FIELD(Ostrel::string, mouseDownFile, setMouseDownFile, m_mouseDownFile)
    OSTREL_EFFECTS_FIELD(Ostrel::string, mouseUpFile, setMouseUpFile, m_mouseUpFile)
    OSTREL_EFFECTS_FIELD(int, mouseClickVolume, setMouseClickVolume, m_mouseClickVolume)
    OSTREL_EFFECTS_FIELD(Ostrel::string, CursorBrowseFile, setCursorBrowseFile, m_cursorBrowseFile)
    OSTREL_EFFECTS_FIELD(int, customCursorIndex, setCustomCursorIndex, m_customCursorIndex)
    OSTREL_EFFECTS_FIELD(Ostrel::string, CursorDefinedFile, setCursorDefinedFile, m_cursorDefinedFile)
    OSTREL_EFFECTS_FIELD(CursorSetup, cursorSetupPref, setCursorSetupPref, m_cursorSetupPref)
    OSTREL_EFFECTS_FIELD(HighlightShape, cursorHighlightShape, setCursorHighlightShape, m_cursorHighlightShape)
    OSTREL_EFFECTS_FIELD(int, cursorHighlightSize, setCursorHighlightSize, m_cursorHighlightSize)
    OSTREL_EFFECTS_FIELD(CursorHighlight, cursorHighlightPref, setCursorHighlightPref, m_cursorHighlightPref)
    OSTREL_EFFECTS_FIELD(COLOR, cursorHighlightColor, setCursorHighlightColor, m_cursorHighlightColor)
    OSTREL_EFFECTS_FIELD(annotaionOptions, systemStampOptions, setSystemStampOptions, m_systemStampOptions)
    OSTREL_EFFECTS_FIELD(annotaionOptions, captionOptions, setCaptionOptions, m_captionOptions)
    OSTREL_EFFECTS_FIELD(TimeDateOrder, timeDateOrder, setTimeDateOrder, m_timeDateOrder)
    OSTREL_EFFECTS_FIELD(Ostrel::string, customTimeFormat, setCustomTimeFormat, m_customTimeFormat)
    OSTREL_EFFECTS_FIELD(Ostrel::string, customDateFormat, setCustomDateFormat, m_customDateFormat)
    OSTREL_EFFECTS_FIELD(int, customTimeListIndex, setCustomTimeListIndex, m_customTimeListIndex)
    OSTREL_EFFECTS_FIELD(int, customDateListIndex, setCustomDateListIndex, m_customDateListIndex)
    OSTREL_EFFECTS_FIELD(Ostrel::string, systemStampFormat, setSystemStampFormat, m_systemStampFormat)
    OSTREL_EFFECTS_FIELD(bool, timeDateAnno, setTimeDateAnno, m_timeDateAnno)
    OSTREL_EFFECTS_FIELD(bool, elapsedTimeAnno, setElapsedTimeAnno, m_elapsedTimeAnno)
    OSTREL_EFFECTS_FIELD(bool, SysStampOrder, setSysStampOrder, m_sysStampOrder)
    OSTREL_EFFECTS_FIELD(MruVector, captionsMru, setCaptionsMru, m_captionsMru)
    OSTREL_EFFECTS_FIELD(bool, promptForCaption, setPromptForCaption, m_promptForCaption)
    OSTREL_EFFECTS_FIELD(UseCursorInRecording, UseCursorInRec, setUseCursorInRec, m_useCursorInRec)
    OSTREL_EFFECTS_FIELD(bool, UseMouseSounds, setUseMouseSounds, m_useMouseSounds)
    OSTREL_EFFECTS_FIELD(bool, UseSystemStamp, setUseSystemStamp, m_useSystemStamp)
    OSTREL_EFFECTS_FIELD(bool, UseCaption, setUseCaption, m_useCaption)
#undef OSTREL_EFFECTS_FIELD
    bool burnCursorInNominal() const
    {
        return m_burnCursorInNominal;
    }
    // Written out by hand, as is the getter, although its name omits the "Nominal" of the field it
    // sets; burnCursorIn(x) returns the effective value, not this one.
    void setBurnCursorIn(bool v)
    {
        m_burnCursorInNominal = v;
    }
    // False only when burnCursorInNominal is false and x is true.
    bool burnCursorIn(bool x) const
    {
        // With the stored flag true the answer is true for either x. With it false, x = false
        // still gives true and x = true gives false.
        return m_burnCursorInNominal || !x;
    }

private:
    // The members have no initializers, so a field added here must also be set in the constructor
    // or its value may be undefined.
    HighlightShape m_mouseClickShapeLeft;
    int m_mouseClickSizeLeft;
    COLOR m_mouseClickColorLeft;
    HighlightShape m_mouseClickShapeRight;
    int m_mouseClickSizeRight;
    COLOR m_mouseClickColorRight;
    Ostrel::string m_mouseDownFile;
    Ostrel::string m_mouseUpFile;
    int m_mouseClickVolume;
    Ostrel::string m_cursorBrowseFile;
    int m_customCursorIndex;
    Ostrel::string m_cursorDefinedFile;
    CursorSetup m_cursorSetupPref;
    HighlightShape m_cursorHighlightShape;
    int m_cursorHighlightSize;
    CursorHighlight m_cursorHighlightPref;
    COLOR m_cursorHighlightColor;
    annotaionOptions m_systemStampOptions;
    annotaionOptions m_captionOptions;
    TimeDateOrder m_timeDateOrder;
    Ostrel::string m_customTimeFormat;
    Ostrel::string m_customDateFormat;
    int m_customTimeListIndex;
    int m_customDateListIndex;
    Ostrel::string m_systemStampFormat;
    bool m_timeDateAnno;
    bool m_elapsedTimeAnno;
    bool m_sysStampOrder;
    // MruVector has no default constructor, so the constructor has to be given a list together
    // with its limit.
    MruVector m_captionsMru;
    bool m_promptForCaption;
    // A value of 0 leaves the cursor out of the recording, whatever the other cursor fields say.
    UseCursorInRecording m_useCursorInRec;
    bool m_useMouseSounds;
    bool m_useSystemStamp;
    bool m_useCaption;
    bool m_burnCursorInNominal;
};

// The settings of one recording. Owns its per-medium settings; copies are
// deep and never copy the observers.
class RecorderSettings : public SetSubject {
public:
    RecorderSettings() = default;
    RecorderSettings(const RecorderSettings& other);
    RecorderSettings& operator=(const RecorderSettings& other);
    ~RecorderSettings() override;
    // The caller owns the result. The observers do not come along, so whoever wants to watch the
    // clone has to register again.
    virtual RecorderSettings* clone() const { return new RecorderSettings(*this); }

    // Null until set. The pointer stays owned by this object and dangles after the next set,
    // remove, clear or assignment, so fetch it anew instead of keeping it.
    ScreenSettings* screenSettings() { return m_screen; }
    const ScreenSettings* screenSettings() const { return m_screen; }
    EffectsSettings* effectsSettings() { return m_effects; }
    const EffectsSettings* effectsSettings() const { return m_effects; }
    RichRecSettings* richRecSettings() { return m_richRec; }
    const RichRecSettings* richRecSettings() const { return m_richRec; }
    // The vector is read-only but its elements are not: an entry can be changed in place through
    // its pointer. The entries remain owned here and must not be deleted by the caller.
    const std::vector<AudioSettings*>& audioSettings() const { return m_audio; }
    const std::vector<CameraSettings*>& cameraSettings() const { return m_camera; }

    // Stores a clone and replaces an earlier one; later changes to s do not reach the stored copy.
    // Passing the object that is already held is allowed.
    void setScreenSettings(const ScreenSettings& s);
    void setEffectsSettings(const EffectsSettings& s);
    void setRichRecSettings(const RichRecSettings& s);
    void removeScreenSettings();
    void removeEffectsSettings();
    void removeRichRecSettings();
    // Appends a clone, so the list keeps the order of the calls. Duplicates are kept as separate
    // entries.
    void addAudioSettings(const AudioSettings& s);
    void addCameraSettings(const CameraSettings& s);
    // Remove every entry equal in value to s.
    void removeAudioSettings(const AudioSettings& s);
    // The argument may refer to an entry of the list itself. A list without an equal entry is left
    // as it is.
    void removeCameraSettings(const CameraSettings& s);
    void clearAudioSettings();
    void clearCameraSettings();
    // Drops the screen, effects, audio and camera settings; the rich-recording
    // settings, the paths and the flags stay.
    void clear();

    // Counts all entries, whether enabled or not; useAudio looks at the flag.
    int numAudioCaptures() const { return static_cast<int>(m_audio.size()); }
    int numCameraCaptures() const { return static_cast<int>(m_camera.size()); }
    bool useAudio() const;

    Ostrel::string outputPath() const { return m_outputPath; }
    Ostrel::string zelvorFileName() const { return m_zelvorFileName; }
    Ostrel::string recoveryDirectoryPath() const { return m_recoveryDirectoryPath; }
    // Each stores OstrelUtl::normalizedDir of its argument.
    void setOutputPath(const Ostrel::string& s);
    void setZelvorFileName(const Ostrel::string& s);
    void setRecoveryDirectoryPath(const Ostrel::string& s);

    // Public fields without a setter. Like the private ones, they are carried over line by line in
    // copyFrom and operator=.
    bool startPaused = false;
    bool bundleToZelvor = false;
    // The free space, in MiB, that prepare requires on the disks the
    // recording writes to (the output folder's and the recovery folder's);
    // 0: not checked.
    double minimumFreeMiB = 0.0;

private:
    // Only for a freshly constructed object, because it does not free what the pointers held
    // before.
    void copyFrom(const RecorderSettings& other);
    // Leaves null pointers and empty lists, which operator= relies on before it swaps in the new
    // parts.
    void deleteOwned();

    Ostrel::string m_outputPath;
    Ostrel::string m_zelvorFileName;
    // Owned, as are the other pointers below. Each is null or points to a clone made by this
    // class, so no object is shared between two RecorderSettings.
    ScreenSettings* m_screen = nullptr;
    // Holds no null entries, because they are added only as clones of a reference; the loops over
    // both lists rely on that and do not check.
    std::vector<AudioSettings*> m_audio;
    std::vector<CameraSettings*> m_camera;
    EffectsSettings* m_effects = nullptr;
    RichRecSettings* m_richRec = nullptr;
    Ostrel::string m_recoveryDirectoryPath;
};

}  // namespace Ostrel
