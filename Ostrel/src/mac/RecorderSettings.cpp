#include "Ostrel/src/mac/RecorderSettings.h"

#include <algorithm>
#include <cctype>

namespace Ostrel {

ScreenSettings::ScreenSettings(int x, int y, int width, int height, int desiredFps, int codec,
                               int quality, int keyframeRate, long long maxBytesBetweenKeyFrames,
                               int dataRate, bool captureKeyboardInput, bool captureLayeredWindows,
                               bool disableScreenSaver, bool disableHardwareAccel,
                               bool disableAeroComposition, bool capture32BitAs24Bit)
    : x_(x), y_(y), width_(width), height_(height), desiredFps_(desiredFps), codec_(codec),
      quality_(quality), keyframeRate_(keyframeRate),
      maxBytesBetweenKeyFrames_(maxBytesBetweenKeyFrames), dataRate_(dataRate),
      captureKeyboardInput_(captureKeyboardInput), captureLayeredWindows_(captureLayeredWindows),
      disableScreenSaver_(disableScreenSaver), disableHardwareAccel_(disableHardwareAccel),
      disableAeroComposition_(disableAeroComposition), capture32BitAs24Bit_(capture32BitAs24Bit)
{
}

bool ScreenSettings::operator==(const ScreenSettings& o) const
{
    return x_ == o.x_ && y_ == o.y_ && width_ == o.width_ && height_ == o.height_ &&
           desiredFps_ == o.desiredFps_ && codec_ == o.codec_ && quality_ == o.quality_ &&
           keyframeRate_ == o.keyframeRate_ && maxBytesBetweenKeyFrames_ == o.maxBytesBetweenKeyFrames_ &&
           dataRate_ == o.dataRate_ && captureLayeredWindows_ == o.captureLayeredWindows_ &&
           disableScreenSaver_ == o.disableScreenSaver_ &&
           disableHardwareAccel_ == o.disableHardwareAccel_ &&
           disableAeroComposition_ == o.disableAeroComposition_ &&
           capture32BitAs24Bit_ == o.capture32BitAs24Bit_;
}

AudioSettings::AudioSettings(Ostrel::string deviceId, int sourceId, double volume, int bitRate,
                             int bitDepth, int numChannels, int codec,
                             const std::vector<char>& codecInfo)
    : deviceId_(deviceId), sourceId_(sourceId), volume_(volume), bitRate_(bitRate),
      bitDepth_(bitDepth), numChannels_(numChannels), codec_(codec), codecInfo_(codecInfo),
      enabled_(true)
{
}

Ostrel::string AudioSettings::codecInfoAsString() const
{
    std::string text;
    text.reserve(codecInfo_.size() * 2);
    for (char c : codecInfo_) {
        unsigned char byte = static_cast<unsigned char>(c);
        text += g_hex.value[byte >> 4];
        text += g_hex.value[byte & 0x0F];
    }
    return Ostrel::string(text);
}

void AudioSettings::setCodecInfoAsString(const Ostrel::string& text)
{
    auto digit = [](char c) -> int {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            return c - '0';
        }
        return static_cast<int>(c) - 87;
    };
    std::size_t n = text.value.length() / 2;
    std::vector<char> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        int value = 16 * digit(text.value[2 * i]) + digit(text.value[2 * i + 1]);
        bytes[i] = static_cast<char>(static_cast<unsigned char>(value & 0xFF));
    }
    codecInfo_ = bytes;
}

bool AudioSettings::operator==(const AudioSettings& o) const
{
    return deviceId_ == o.deviceId_ && sourceId_ == o.sourceId_ && volume_ == o.volume_ &&
           bitRate_ == o.bitRate_ && bitDepth_ == o.bitDepth_ && numChannels_ == o.numChannels_ &&
           codec_ == o.codec_ && codecInfo_ == o.codecInfo_;
}

CameraSettings::CameraSettings(const Ostrel::string& deviceId, int desiredFps, int codec)
    : deviceId_(deviceId), desiredFps_(desiredFps), codec_(codec), width_(-1)
{
}

bool CameraSettings::operator==(const CameraSettings& o) const
{
    return deviceId_ == o.deviceId_ && desiredFps_ == o.desiredFps_ && codec_ == o.codec_ &&
           width_ == o.width_;
}

void EffectsSettings::MruVector::removeFromMRU(const Ostrel::string& s)
{
    // Compared against a copy: s may be one of the entries that are moved.
    const Ostrel::string copy(s);
    erase(std::remove(begin(), end(), copy), end());
}

void EffectsSettings::MruVector::addToMRU(const Ostrel::string& s)
{
    Ostrel::string copy(s);  // s may be an entry of this list
    removeFromMRU(copy);
    insert(begin(), copy);
    ensureMaxSizeIsMet();
}

void EffectsSettings::MruVector::setMaxSize(int n)
{
    maxSize_ = n;
    ensureMaxSizeIsMet();
}

void EffectsSettings::MruVector::ensureMaxSizeIsMet()
{
    if (maxSize_ == -1) {
        return;
    }
    std::size_t limit = maxSize_ < 0 ? 0 : static_cast<std::size_t>(maxSize_);
    while (size() > limit) {
        pop_back();
    }
}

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
        start = end + 1;
    }
}

Ostrel::string EffectsSettings::MruVector::toString() const
{
    std::string text;
    for (const Ostrel::string& entry : *this) {
        text += entry.value;
        text += ';';
    }
    return Ostrel::string(text);
}

EffectsSettings::EffectsSettings(
    HighlightShape mouseClickShapeLeft, int mouseClickSizeLeft, COLOR mouseClickColorLeft,
    HighlightShape mouseClickShapeRight, int mouseClickSizeRight, COLOR mouseClickColorRight,
    Ostrel::string mouseDownFile, Ostrel::string mouseUpFile, int mouseClickVolume,
    Ostrel::string CursorBrowseFile, Ostrel::string CursorDefinedFile, int customCursorIndex,
    CursorSetup cursorSetupPref, HighlightShape cursorHighlightShape, int cursorHighlightSize,
    CursorHighlight cursorHighlightPref, COLOR cursorHighlightColor,
    annotaionOptions systemStampOptions, annotaionOptions captionOptions, TimeDateOrder timeDateOrder,
    Ostrel::string customTimeFormat, Ostrel::string customDateFormat, int customTimeListIndex,
    int customDateListIndex, Ostrel::string systemStampFormat, bool timeDateAnno,
    bool elapsedTimeAnno, bool SysStampOrder, MruVector captionsMru, bool promptForCaption,
    UseCursorInRecording UseCursorInRec, bool UseMouseSounds, bool UseSystemStamp, bool UseCaption,
    bool burnCursorInNominal)
    : mouseClickShapeLeft_(mouseClickShapeLeft), mouseClickSizeLeft_(mouseClickSizeLeft),
      mouseClickColorLeft_(mouseClickColorLeft), mouseClickShapeRight_(mouseClickShapeRight),
      mouseClickSizeRight_(mouseClickSizeRight), mouseClickColorRight_(mouseClickColorRight),
      mouseDownFile_(mouseDownFile), mouseUpFile_(mouseUpFile), mouseClickVolume_(mouseClickVolume),
      CursorBrowseFile_(CursorBrowseFile), customCursorIndex_(customCursorIndex),
      CursorDefinedFile_(CursorDefinedFile), cursorSetupPref_(cursorSetupPref),
      cursorHighlightShape_(cursorHighlightShape), cursorHighlightSize_(cursorHighlightSize),
      cursorHighlightPref_(cursorHighlightPref), cursorHighlightColor_(cursorHighlightColor),
      systemStampOptions_(systemStampOptions), captionOptions_(captionOptions),
      timeDateOrder_(timeDateOrder), customTimeFormat_(customTimeFormat),
      customDateFormat_(customDateFormat), customTimeListIndex_(customTimeListIndex),
      customDateListIndex_(customDateListIndex), systemStampFormat_(systemStampFormat),
      timeDateAnno_(timeDateAnno), elapsedTimeAnno_(elapsedTimeAnno), SysStampOrder_(SysStampOrder),
      captionsMru_(captionsMru), promptForCaption_(promptForCaption), UseCursorInRec_(UseCursorInRec),
      UseMouseSounds_(UseMouseSounds), UseSystemStamp_(UseSystemStamp), UseCaption_(UseCaption),
      burnCursorInNominal_(burnCursorInNominal)
{
}

RecorderSettings::RecorderSettings(const RecorderSettings& other) : SetSubject()
{
    copyFrom(other);
}

RecorderSettings& RecorderSettings::operator=(const RecorderSettings& other)
{
    if (this != &other) {
        // Clone first so that a failing allocation leaves this object whole.
        RecorderSettings copy(other);
        deleteOwned();
        outputPath_ = copy.outputPath_;
        zelvorFileName_ = copy.zelvorFileName_;
        startPaused = copy.startPaused;
        bundleToZelvor = copy.bundleToZelvor;
        recoveryDirectoryPath_ = copy.recoveryDirectoryPath_;
        std::swap(screen_, copy.screen_);
        std::swap(audio_, copy.audio_);
        std::swap(camera_, copy.camera_);
        std::swap(effects_, copy.effects_);
        std::swap(richRec_, copy.richRec_);
    }
    return *this;
}

RecorderSettings::~RecorderSettings()
{
    deleteOwned();
}

void RecorderSettings::copyFrom(const RecorderSettings& other)
{
    outputPath_ = other.outputPath_;
    zelvorFileName_ = other.zelvorFileName_;
    startPaused = other.startPaused;
    bundleToZelvor = other.bundleToZelvor;
    recoveryDirectoryPath_ = other.recoveryDirectoryPath_;
    try {
        screen_ = other.screen_ ? other.screen_->clone() : nullptr;
        effects_ = other.effects_ ? other.effects_->clone() : nullptr;
        richRec_ = other.richRec_ ? other.richRec_->clone() : nullptr;
        for (const AudioSettings* a : other.audio_) {
            addAudioSettings(*a);
        }
        for (const CameraSettings* c : other.camera_) {
            addCameraSettings(*c);
        }
    } catch (...) {
        deleteOwned();
        throw;
    }
}

void RecorderSettings::deleteOwned()
{
    delete screen_;
    screen_ = nullptr;
    delete effects_;
    effects_ = nullptr;
    delete richRec_;
    richRec_ = nullptr;
    clearAudioSettings();
    clearCameraSettings();
}

void RecorderSettings::setScreenSettings(const ScreenSettings& s)
{
    ScreenSettings* copy = s.clone();
    delete screen_;
    screen_ = copy;
}

void RecorderSettings::setEffectsSettings(const EffectsSettings& s)
{
    EffectsSettings* copy = s.clone();
    delete effects_;
    effects_ = copy;
}

void RecorderSettings::setRichRecSettings(const RichRecSettings& s)
{
    RichRecSettings* copy = s.clone();
    delete richRec_;
    richRec_ = copy;
}

void RecorderSettings::removeScreenSettings()
{
    delete screen_;
    screen_ = nullptr;
}

void RecorderSettings::removeEffectsSettings()
{
    delete effects_;
    effects_ = nullptr;
}

void RecorderSettings::removeRichRecSettings()
{
    delete richRec_;
    richRec_ = nullptr;
}

void RecorderSettings::addAudioSettings(const AudioSettings& s)
{
    audio_.reserve(audio_.size() + 1);
    audio_.push_back(s.clone());
}

void RecorderSettings::addCameraSettings(const CameraSettings& s)
{
    camera_.reserve(camera_.size() + 1);
    camera_.push_back(s.clone());
}

namespace {

template <class T>
void removeEqual(std::vector<T*>& list, const T& value)
{
    // Copy first: value may be one of the entries that are deleted.
    T copy(value);
    auto keep = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (**it == copy) {
            delete *it;
        } else {
            *keep++ = *it;
        }
    }
    list.erase(keep, list.end());
}

}  // namespace

void RecorderSettings::removeAudioSettings(const AudioSettings& s)
{
    removeEqual(audio_, s);
}

void RecorderSettings::removeCameraSettings(const CameraSettings& s)
{
    removeEqual(camera_, s);
}

void RecorderSettings::clearAudioSettings()
{
    for (AudioSettings* a : audio_) {
        delete a;
    }
    audio_.clear();
}

void RecorderSettings::clearCameraSettings()
{
    for (CameraSettings* c : camera_) {
        delete c;
    }
    camera_.clear();
}

void RecorderSettings::clear()
{
    removeScreenSettings();
    removeEffectsSettings();
    clearAudioSettings();
    clearCameraSettings();
}

bool RecorderSettings::useAudio() const
{
    return std::any_of(audio_.begin(), audio_.end(), [](const AudioSettings* a) { return a->enabled(); });
}

void RecorderSettings::setOutputPath(const Ostrel::string& s)
{
    outputPath_ = OstrelUtl::normalizedDir(s);
}

void RecorderSettings::setZelvorFileName(const Ostrel::string& s)
{
    zelvorFileName_ = OstrelUtl::normalizedDir(s);
}

void RecorderSettings::setRecoveryDirectoryPath(const Ostrel::string& s)
{
    recoveryDirectoryPath_ = OstrelUtl::normalizedDir(s);
}

}  // namespace Ostrel
