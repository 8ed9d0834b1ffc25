// The engine's tuning values, read once from the optional property list
// "vyrcapture.plist" in the resources folder (see platform/foundation/Bundle.h).
//
// Every query names a key and its default; the default is the answer when the
// file, the key or a usable number is missing. A file that cannot be read, is
// not a property list or whose root is not a dictionary counts as no file, and
// a value that is not a number (a Boolean included) counts as no value; both
// are reported on the console log when the file is loaded.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"

namespace VyrCapture {

class Settings {
public:
    static constexpr const char* kTuningFileName = "vyrcapture.plist";

    // The single instance, made on first use (safe from any thread) from the
    // tuning file of the resources folder; it lives as long as the process.
    static Settings* instance();

    // Loads the tuning file at path; no path means no file.
    explicit Settings(const std::optional<std::string>& path);
    ~Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The key's number as a signed 32-bit integer (a real truncates toward
    // zero, saturating), else defaultValue.
    int value(const std::string& key, int defaultValue) const;
    // The key's number as a double, else defaultValue.
    double value(const std::string& key, double defaultValue) const;

    bool hasTuningFile() const { return m_dictionary.has_value(); }

    // Where the tuning file is looked for, or nothing without a resources folder.
    static std::optional<std::string> tuningFilePath();

private:
    const PlatformFoundation::PlistValue* number(const std::string& key) const;

    static Settings* s_instance;
    std::optional<PlatformFoundation::PlistValue> m_dictionary;
};

// The scheduling priorities of the engine's threads, asked of the settings on
// every call.
class ThreadPriorities {
public:
    // "screenCapturePriority", default 15: the capture, run-length and zlib
    // threads of the screen pipeline.
    static int screenCaptureThread();
    static int screenRLEThread();
    static int screenZlibThread();
    // "systemAudioWrite", default the highest priority of the calling thread's
    // scheduling policy.
    static int systemAudioWrite();
    // "qtAudioCallback", default that highest priority - 1.
    static int qtAudioCallback();
    // "qtCameraCallback", default 31.
    static int qtCameraCallback();
};

}  // namespace VyrCapture
