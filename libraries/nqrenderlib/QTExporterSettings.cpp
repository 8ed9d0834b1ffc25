/*
 * Reads export settings from a property list and checks each value before it replaces a member.
 * Each key is handled alone: an absent one is passed over silently, an unusable one is logged and
 * leaves its member as it was, and the keys after it are still read.
 */
#include "libraries/nqrenderlib/QTExporterSettings.h"

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"

namespace NqRenderLib {

using PlatformFoundation::PlistValue;
using PlatformFoundation::SystemLog;

ExporterSettings::~ExporterSettings() = default;

QTExporterSettings::QTExporterSettings() = default;
QTExporterSettings::~QTExporterSettings() = default;

namespace {

// Only reports; the caller keeps the default by not assigning.
void refuse(const std::string& path, const char* key, const char* expected)
{
    SystemLog("Export settings %s: the value of \"%s\" is not %s; its default is used", path.c_str(), key, expected);
}

}  // namespace

bool QTExporterSettings::loadSettingsFile(const std::string& path)
{
    std::string error;
    const auto root = PlatformFoundation::readPropertyListFile(path, &error);
    if (!root || !root->isDictionary()) {
        SystemLog("Export settings %s cannot be read (%s); the default settings are used", path.c_str(),
                  root ? "not a dictionary" : error.c_str());
        return false;
    }
    // Gives no value for an absent key as well as for one that does not convert, which is why
    // given() is asked first: only a key that is present deserves a message.
    auto text = [&](const char* key) -> std::optional<std::string> {
        const PlistValue* v = root->find(key);
        return v ? v->asString() : std::nullopt;
    };
    auto number = [&](const char* key) -> std::optional<double> {
        const PlistValue* v = root->find(key);
        return v ? v->asDouble() : std::nullopt;
    };
    auto given = [&](const char* key) { return root->find(key) != nullptr; };

    if (given("container")) {
        const auto v = text("container");
        if (v && (*v == "mov" || *v == "mp4"))
            m_container = *v;
        else
            refuse(path, "container", "\"mov\" or \"mp4\"");
    }
    if (given("videoCodec")) {
        const auto v = text("videoCodec");
        if (v && *v == "h264")
            m_videoCodec = H264;
        else if (v && *v == "qtrle")
            m_videoCodec = QuickTimeAnimation;
        else if (v && *v == "png")
            m_videoCodec = Png;
        else
            refuse(path, "videoCodec", "\"h264\", \"qtrle\" or \"png\"");
    }
    if (given("quality")) {
        const auto v = number("quality");
        // A NaN fails both comparisons and so is refused too.
        if (v && *v >= 0.0 && *v <= 1.0)
            m_quality = *v;
        else
            refuse(path, "quality", "a number from 0 to 1");
    }
    if (given("frameRate")) {
        const auto v = number("frameRate");
        // The default 0, which stands for the project's rate, lies outside this range; a file asks
        // for it by leaving the key out.
        if (v && *v >= 1.0 && *v <= 240.0)
            m_frameRate = *v;
        else
            refuse(path, "frameRate", "a number from 1 to 240");
    }
    if (given("audioCodec")) {
        const auto v = text("audioCodec");
        if (v && *v == "aac")
            m_audioCodec = Aac;
        else if (v && *v == "pcm")
            m_audioCodec = Pcm;
        else
            refuse(path, "audioCodec", "\"aac\" or \"pcm\"");
    }
    if (given("audioSampleRate")) {
        const auto v = number("audioSampleRate");
        // The range is tested before the cast, so the value is known to fit an int. The last test
        // refuses fractions: 44100.5 becomes 44100 and no longer compares equal.
        if (v && *v >= 8000.0 && *v <= 192000.0 && *v == static_cast<int>(*v))
            m_audioSampleRate = static_cast<int>(*v);
        else
            refuse(path, "audioSampleRate", "a whole number from 8000 to 192000");
    }
    // Means that the file was read, even if some of its values were refused.
    return true;
}

}  // namespace NqRenderLib
