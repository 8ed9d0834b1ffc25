/*
 * Implements the value objects that describe a recording and the container that owns them.
 * RecorderSettings keeps its parts as raw pointers: the set and add methods store clones, the
 * remove and clear methods delete them, and copying clones the whole tree. Both copy paths list
 * the fields by hand, so a new field has to be added to copyFrom and to operator=. The rest is
 * value comparison, the hex form of the audio codec bytes and the recently-used list with its ';'
 * text form.
 */
#include "Ostrel/src/mac/RecorderSettings.h"

#include <algorithm>
#include <cctype>

namespace Ostrel {

// Stores the arguments as given, with no range check on size, rate or quality.
ScreenSettings::ScreenSettings(int x, int y, int width, int height, int desiredFps, int codec, int quality,
                               int keyframeRate, long long maxBytesBetweenKeyFrames, int dataRate,
                               bool captureKeyboardInput, bool captureLayeredWindows, bool disableScreenSaver,
                               bool disableHardwareAccel, bool disableAeroComposition, bool capture32BitAs24Bit)
    : m_x(x), m_y(y), m_width(width), m_height(height), m_desiredFps(desiredFps), m_codec(codec), m_quality(quality),
      m_keyframeRate(keyframeRate), m_maxBytesBetweenKeyFrames(maxBytesBetweenKeyFrames), m_dataRate(dataRate),
      m_captureKeyboardInput(captureKeyboardInput), m_captureLayeredWindows(captureLayeredWindows),
      m_disableScreenSaver(disableScreenSaver), m_disableHardwareAccel(disableHardwareAccel),
      m_disableAeroComposition(disableAeroComposition), m_capture32BitAs24Bit(capture32BitAs24Bit)
{
}

// Two settings that differ in captureKeyboardInput alone compare equal, so a change of that flag
// cannot be detected by comparing.
bool ScreenSettings::operator==(const ScreenSettings& o) const
{
    return m_x == o.m_x && m_y == o.m_y && m_width == o.m_width && m_height == o.m_height &&
           m_desiredFps == o.m_desiredFps && m_codec == o.m_codec && m_quality == o.m_quality &&
           m_keyframeRate == o.m_keyframeRate && m_maxBytesBetweenKeyFrames == o.m_maxBytesBetweenKeyFrames &&
           m_dataRate == o.m_dataRate && m_captureLayeredWindows == o.m_captureLayeredWindows &&
           m_disableScreenSaver == o.m_disableScreenSaver && m_disableHardwareAccel == o.m_disableHardwareAccel &&
           m_disableAeroComposition == o.m_disableAeroComposition && m_capture32BitAs24Bit == o.m_capture32BitAs24Bit;
}

// The device id and the codec bytes are copied, so the caller's vector may change or go away
// afterwards. The new object is enabled.
AudioSettings::AudioSettings(Ostrel::string deviceId, int sourceId, double volume, int bitRate, int bitDepth,
                             int numChannels, int codec, const std::vector<char>& codecInfo)
    : m_deviceId(deviceId), m_sourceId(sourceId), m_volume(volume), m_bitRate(bitRate), m_bitDepth(bitDepth),
      m_numChannels(numChannels), m_codec(codec), m_codecInfo(codecInfo), m_enabled(true)
{
}

Ostrel::string AudioSettings::codecInfoAsString() const
{
    // Built in one go: the reserve covers the exact final length, two characters per byte.
    std::string text;
    text.reserve(m_codecInfo.size() * 2);
    for (char c : m_codecInfo) {
        // A plain char may be signed. Without this cast a byte such as 0xAF would be negative and
        // its shifted value would index before the start of the digit table; with it, the indexes
        // are 10 and 15.
        unsigned char byte = static_cast<unsigned char>(c);
        text += g_hex.value[byte >> 4];
        text += g_hex.value[byte & 0x0F];
    }
    return Ostrel::string(text);
}

// Decodes into a local vector and replaces the stored bytes only at the end. The text "1f0" has
// length 3, so n is 1 and the result is the single byte 0x1F; an empty text gives empty codec
// info.
void AudioSettings::setCodecInfoAsString(const Ostrel::string& text)
{
    auto digit = [](char c) -> int {
        // The cast is needed because isdigit is undefined for negative values other than EOF.
        if (std::isdigit(static_cast<unsigned char>(c))) {
            return c - '0';
        }
        // Maps the lower-case letters: 'a' is 97 and gives 10, 'f' is 102 and gives 15.
        return static_cast<int>(c) - 87;
    };
    std::size_t n = text.value.length() / 2;
    std::vector<char> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // For the pair "1f" this is 16 * 1 + 15 = 31.
        int value = 16 * digit(text.value[2 * i]) + digit(text.value[2 * i + 1]);
        bytes[i] = static_cast<char>(static_cast<unsigned char>(value & 0xFF));
    }
    m_codecInfo = bytes;
}

// Two entries that differ only in the enabled flag are equal, which also decides what
// removeAudioSettings deletes.
bool AudioSettings::operator==(const AudioSettings& o) const
{
    return m_deviceId == o.m_deviceId && m_sourceId == o.m_sourceId && m_volume == o.m_volume &&
           m_bitRate == o.m_bitRate && m_bitDepth == o.m_bitDepth && m_numChannels == o.m_numChannels &&
           m_codec == o.m_codec && m_codecInfo == o.m_codecInfo;
}

// The width is not a parameter; it starts at -1 and is changed through setWidth.
CameraSettings::CameraSettings(const Ostrel::string& deviceId, int desiredFps, int codec)
    : m_deviceId(deviceId), m_desiredFps(desiredFps), m_codec(codec), m_width(-1)
{
}

bool CameraSettings::operator==(const CameraSettings& o) const
{
    return m_deviceId == o.m_deviceId && m_desiredFps == o.m_desiredFps && m_codec == o.m_codec && m_width == o.m_width;
}

void EffectsSettings::MruVector::removeFromMRU(const Ostrel::string& s)
{
    // Compared against a copy: s may be one of the entries that are moved.
    const Ostrel::string copy(s);
    // remove moves the entries to keep to the front in their old order, and erase cuts off the
    // rest. Every equal entry goes; with no match the list is unchanged.
    erase(std::remove(begin(), end(), copy), end());
}

void EffectsSettings::MruVector::addToMRU(const Ostrel::string& s)
{
    Ostrel::string copy(s);  // s may be an entry of this list
    // Taking out the old entry first keeps the text from appearing twice. With limit 3, adding b
    // to [a, b, c] gives [b, a, c], and then adding d gives [d, b, a].
    removeFromMRU(copy);
    insert(begin(), copy);
    ensureMaxSizeIsMet();
}

void EffectsSettings::MruVector::setMaxSize(int n)
{
    m_maxSize = n;
    ensureMaxSizeIsMet();
}

// Drops entries from the back, where the oldest are, until the limit holds.
void EffectsSettings::MruVector::ensureMaxSizeIsMet()
{
    if (m_maxSize == -1) {
        return;
    }
    // A negative limit other than -1 counts as 0 and empties the list. Converted directly to
    // size_t it would become a huge number and trim nothing.
    std::size_t limit = m_maxSize < 0 ? 0 : static_cast<std::size_t>(m_maxSize);
    while (size() > limit) {
        pop_back();
    }
}

// Keeps only texts that a ';' ends: "a;b;c" gives [a, b], and "a;;" gives a and an empty entry.
// The maximum size is not applied here, so a caller that needs it enforced calls
// ensureMaxSizeIsMet afterwards.
void EffectsSettings::MruVector::fromString(Ostrel::string text)
{
    clear();
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = text.value.find(';', start);
        if (end == std::string::npos) {
            break;
        }
        push_back(Ostrel::string(text.value.substr(start, end - start)));
        // Steps past the separator; otherwise the next search would find the same ';' again and
        // the loop would not end.
        start = end + 1;
    }
}

// The list [a, b] becomes "a;b;" and an empty list an empty text. The ';' after the last entry is
// required, as fromString drops a text without one.
Ostrel::string EffectsSettings::MruVector::toString() const
{
    std::string text;
    for (const Ostrel::string& entry : *this) {
        text += entry.value;
        text += ';';
    }
    return Ostrel::string(text);
}

// Every field comes from an argument, since the class has no defaults to fall back on. The
// initializers follow the order in which the members are declared, which differs from the
// parameter order around customCursorIndex.
EffectsSettings::EffectsSettings(HighlightShape mouseClickShapeLeft, int mouseClickSizeLeft, COLOR mouseClickColorLeft,
                                 HighlightShape mouseClickShapeRight, int mouseClickSizeRight,
                                 COLOR mouseClickColorRight, Ostrel::string mouseDownFile, Ostrel::string mouseUpFile,
                                 int mouseClickVolume, Ostrel::string CursorBrowseFile,
                                 Ostrel::string CursorDefinedFile, int customCursorIndex, CursorSetup cursorSetupPref,
                                 HighlightShape cursorHighlightShape, int cursorHighlightSize,
                                 CursorHighlight cursorHighlightPref, COLOR cursorHighlightColor,
                                 annotaionOptions systemStampOptions, annotaionOptions captionOptions,
                                 TimeDateOrder timeDateOrder, Ostrel::string customTimeFormat,
                                 Ostrel::string customDateFormat, int customTimeListIndex, int customDateListIndex,
                                 Ostrel::string systemStampFormat, bool timeDateAnno, bool elapsedTimeAnno,
                                 bool SysStampOrder, MruVector captionsMru, bool promptForCaption,
                                 UseCursorInRecording UseCursorInRec, bool UseMouseSounds, bool UseSystemStamp,
                                 bool UseCaption, bool burnCursorInNominal)
    : m_mouseClickShapeLeft(mouseClickShapeLeft), m_mouseClickSizeLeft(mouseClickSizeLeft),
      m_mouseClickColorLeft(mouseClickColorLeft), m_mouseClickShapeRight(mouseClickShapeRight),
      m_mouseClickSizeRight(mouseClickSizeRight), m_mouseClickColorRight(mouseClickColorRight),
      m_mouseDownFile(mouseDownFile), m_mouseUpFile(mouseUpFile), m_mouseClickVolume(mouseClickVolume),
      m_cursorBrowseFile(CursorBrowseFile), m_customCursorIndex(customCursorIndex),
      m_cursorDefinedFile(CursorDefinedFile), m_cursorSetupPref(cursorSetupPref),
      m_cursorHighlightShape(cursorHighlightShape), m_cursorHighlightSize(cursorHighlightSize),
      m_cursorHighlightPref(cursorHighlightPref), m_cursorHighlightColor(cursorHighlightColor),
      m_systemStampOptions(systemStampOptions), m_captionOptions(captionOptions), m_timeDateOrder(timeDateOrder),
      m_customTimeFormat(customTimeFormat), m_customDateFormat(customDateFormat),
      m_customTimeListIndex(customTimeListIndex), m_customDateListIndex(customDateListIndex),
      m_systemStampFormat(systemStampFormat), m_timeDateAnno(timeDateAnno), m_elapsedTimeAnno(elapsedTimeAnno),
      m_sysStampOrder(SysStampOrder), m_captionsMru(captionsMru), m_promptForCaption(promptForCaption),
      m_useCursorInRec(UseCursorInRec), m_useMouseSounds(UseMouseSounds), m_useSystemStamp(UseSystemStamp),
      m_useCaption(UseCaption), m_burnCursorInNominal(burnCursorInNominal)
{
}

// Naming the base's default constructor gives the copy a fresh subject instead of the other
// object's observers.
RecorderSettings::RecorderSettings(const RecorderSettings& other) : SetSubject()
{
    copyFrom(other);
}

RecorderSettings& RecorderSettings::operator=(const RecorderSettings& other)
{
    if (this != &other) {
        // Clone first so that a failing allocation leaves this object whole.
        RecorderSettings copy(other);
        // The old parts must be freed before the swaps below. This also leaves the pointers null
        // and the lists empty, so after the swaps copy holds nothing that its destructor would
        // delete.
        deleteOwned();
        m_outputPath = copy.m_outputPath;
        m_zelvorFileName = copy.m_zelvorFileName;
        startPaused = copy.startPaused;
        bundleToZelvor = copy.bundleToZelvor;
        minimumFreeMiB = copy.minimumFreeMiB;
        m_recoveryDirectoryPath = copy.m_recoveryDirectoryPath;
        std::swap(m_screen, copy.m_screen);
        std::swap(m_audio, copy.m_audio);
        std::swap(m_camera, copy.m_camera);
        std::swap(m_effects, copy.m_effects);
        std::swap(m_richRec, copy.m_richRec);
    }
    return *this;
}

RecorderSettings::~RecorderSettings()
{
    deleteOwned();
}

// Expects an object whose pointers are null and whose lists are empty, as in the copy constructor.
// On an object already in use, the old parts would leak and the lists would grow.
void RecorderSettings::copyFrom(const RecorderSettings& other)
{
    m_outputPath = other.m_outputPath;
    m_zelvorFileName = other.m_zelvorFileName;
    startPaused = other.startPaused;
    bundleToZelvor = other.bundleToZelvor;
    minimumFreeMiB = other.minimumFreeMiB;
    m_recoveryDirectoryPath = other.m_recoveryDirectoryPath;
    try {
        m_screen = other.m_screen ? other.m_screen->clone() : nullptr;
        m_effects = other.m_effects ? other.m_effects->clone() : nullptr;
        m_richRec = other.m_richRec ? other.m_richRec->clone() : nullptr;
        for (const AudioSettings* a : other.m_audio) {
            addAudioSettings(*a);
        }
        for (const CameraSettings* c : other.m_camera) {
            addCameraSettings(*c);
        }
    } catch (...) {
        // Needed because a destructor does not run for an object whose constructor throws; clones
        // made before the failure would leak. The exception is passed on.
        deleteOwned();
        throw;
    }
}

// Resets each pointer and empties the lists after deleting, so a second call finds nothing left to
// free.
void RecorderSettings::deleteOwned()
{
    delete m_screen;
    m_screen = nullptr;
    delete m_effects;
    m_effects = nullptr;
    delete m_richRec;
    m_richRec = nullptr;
    clearAudioSettings();
    clearCameraSettings();
}

void RecorderSettings::setScreenSettings(const ScreenSettings& s)
{
    // Cloned before the delete for two reasons: s may be the very object held here, and a failing
    // clone must leave the old settings in place. The effects and rich-recording setters use the
    // same order.
    ScreenSettings* copy = s.clone();
    delete m_screen;
    m_screen = copy;
}

void RecorderSettings::setEffectsSettings(const EffectsSettings& s)
{
    EffectsSettings* copy = s.clone();
    delete m_effects;
    m_effects = copy;
}

void RecorderSettings::setRichRecSettings(const RichRecSettings& s)
{
    RichRecSettings* copy = s.clone();
    delete m_richRec;
    m_richRec = copy;
}

void RecorderSettings::removeScreenSettings()
{
    // Deleting null does nothing, so removing settings that were not set is allowed.
    delete m_screen;
    m_screen = nullptr;
}

void RecorderSettings::removeEffectsSettings()
{
    delete m_effects;
    m_effects = nullptr;
}

void RecorderSettings::removeRichRecSettings()
{
    delete m_richRec;
    m_richRec = nullptr;
}

void RecorderSettings::addAudioSettings(const AudioSettings& s)
{
    // Room is made first so that push_back cannot fail after the clone exists; otherwise a failed
    // growth would leak the clone.
    m_audio.reserve(m_audio.size() + 1);
    m_audio.push_back(s.clone());
}

void RecorderSettings::addCameraSettings(const CameraSettings& s)
{
    m_camera.reserve(m_camera.size() + 1);
    m_camera.push_back(s.clone());
}

namespace {

// Deletes every entry equal to value and closes the gaps in one pass, keeping the order of the
// others.
template <class T> void removeEqual(std::vector<T*>& list, const T& value)
{
    // Copy first: value may be one of the entries that are deleted.
    T copy(value);
    // The next slot to fill, never ahead of the read position. Removing A from [A, B, A] deletes
    // the first, moves B to slot 0, deletes the third and leaves keep at slot 1.
    auto keep = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (**it == copy) {
            delete *it;
        } else {
            *keep++ = *it;
        }
    }
    // The slots from keep on hold pointers that were deleted or moved forward, so they are cut
    // without another delete.
    list.erase(keep, list.end());
}

}  // namespace

void RecorderSettings::removeAudioSettings(const AudioSettings& s)
{
    removeEqual(m_audio, s);
}

void RecorderSettings::removeCameraSettings(const CameraSettings& s)
{
    removeEqual(m_camera, s);
}

void RecorderSettings::clearAudioSettings()
{
    // The vector holds plain pointers and its clear would not free the objects, so they are
    // deleted first.
    for (AudioSettings* a : m_audio) {
        delete a;
    }
    m_audio.clear();
}

void RecorderSettings::clearCameraSettings()
{
    for (CameraSettings* c : m_camera) {
        delete c;
    }
    m_camera.clear();
}

void RecorderSettings::clear()
{
    removeScreenSettings();
    removeEffectsSettings();
    clearAudioSettings();
    clearCameraSettings();
}

// True as soon as one entry is enabled; false for an empty list.
bool RecorderSettings::useAudio() const
{
    return std::any_of(m_audio.begin(), m_audio.end(), [](const AudioSettings* a) { return a->enabled(); });
}

void RecorderSettings::setOutputPath(const Ostrel::string& s)
{
    m_outputPath = OstrelUtl::normalizedDir(s);
}

void RecorderSettings::setZelvorFileName(const Ostrel::string& s)
{
    m_zelvorFileName = OstrelUtl::normalizedDir(s);
}

void RecorderSettings::setRecoveryDirectoryPath(const Ostrel::string& s)
{
    m_recoveryDirectoryPath = OstrelUtl::normalizedDir(s);
}

}  // namespace Ostrel
