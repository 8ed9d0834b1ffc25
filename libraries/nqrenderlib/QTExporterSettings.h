// Export settings: the frame size the exporter asks for and the production
// settings of a combined settings property list (container, codecs, quality,
// frame rate, sound rate). The keys are listed in the README.
#pragma once

#include <string>

namespace NqRenderLib {

// What an exporter is given to run with.
class ExporterSettings {
public:
    virtual ~ExporterSettings();
};

class QTExporterSettings : public ExporterSettings {
public:
    enum VideoCodec { H264, QuickTimeAnimation, Png };
    enum AudioCodec { Aac, Pcm };

    QTExporterSettings();
    ~QTExporterSettings() override;

    // Reads the settings property list. A file that is missing or cannot be
    // read leaves the defaults and returns false; a key whose value is not
    // usable keeps its default. Each problem is logged once.
    virtual bool loadSettingsFile(const std::string& path);

    // The frame size of the movie; 0 (the default) takes the project's.
    void setWidth(int width) { m_width = width; }
    void setHeight(int height) { m_height = height; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    const std::string& container() const { return m_container; }
    VideoCodec videoCodec() const { return m_videoCodec; }
    double quality() const { return m_quality; }
    // Frames a second; 0 takes the project's rate (or 30).
    double frameRate() const { return m_frameRate; }
    AudioCodec audioCodec() const { return m_audioCodec; }
    // Samples a second of the sound; 0 takes the project's audio mixer's rate.
    int audioSampleRate() const { return m_audioSampleRate; }

private:
    int m_width = 0;
    int m_height = 0;
    std::string m_container = "mov";
    VideoCodec m_videoCodec = H264;
    double m_quality = 0.7;
    double m_frameRate = 0.0;
    AudioCodec m_audioCodec = Aac;
    int m_audioSampleRate = 0;
};

}  // namespace NqRenderLib
