// Helpers of the render library's tests: source media made with ffmpeg and
// sox, settings files, and the exported movie read back from outside
// (ffprobe for its streams, ffmpeg for the pixels of a frame, sox for levels).
#pragma once

#include "VyrWriter/Source/VydrDecoder.h"
#include "libraries/nqrenderlib/Exporter.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace RenderTest {

using OstrelTest::movieDuration;
using OstrelTest::shellQuoted;

// A movie of one colour (an ffmpeg colour name or 0xRRGGBB), losslessly coded.
inline std::string colourMovie(const OstrelTest::TempDir& dir, const std::string& name, const std::string& colour,
                               int width, int height, double seconds)
{
    const std::string path = dir.file(name);
    OstrelTest::run("ffmpeg -v error -y -f lavfi -i color=c=" + colour + ":s=" + std::to_string(width) + "x" +
                    std::to_string(height) + ":d=" + std::to_string(seconds) +
                    ":r=10,format=rgb24 -c:v qtrle -movflags +faststart " + shellQuoted(path) + " 2>&1");
    return path;
}

// A mono sine tone of the amplitude (0 to 1) as a 16-bit WAV file.
inline std::string toneFile(const OstrelTest::TempDir& dir, const std::string& name, double frequency, double amplitude,
                            double seconds, int rate = 44100)
{
    const std::string path = dir.file(name);
    std::ostringstream command;
    command << "sox -n -r " << rate << " -b 16 -c 1 " << shellQuoted(path) << " synth " << seconds << " sine "
            << frequency << " vol " << amplitude << " 2>&1";
    OstrelTest::run(command.str());
    return path;
}

// Settings written as a property list and loaded.
inline boost::shared_ptr<NqRenderLib::QTExporterSettings> settingsFrom(const OstrelTest::TempDir& dir,
                                                                       const PlatformFoundation::PlistValue& values)
{
    const std::string path = dir.file("settings.plist");
    PlatformFoundation::writePropertyListFile(path, values, PlatformFoundation::PlistFormat::Xml);
    auto settings = boost::shared_ptr<NqRenderLib::QTExporterSettings>(new NqRenderLib::QTExporterSettings);
    settings->loadSettingsFile(path);
    return settings;
}

// Lossless video and PCM sound, for exact checks.
inline boost::shared_ptr<NqRenderLib::QTExporterSettings> losslessSettings(const OstrelTest::TempDir& dir)
{
    auto values = PlatformFoundation::PlistValue::dictionary();
    values.set("videoCodec", PlatformFoundation::PlistValue::string("qtrle"));
    values.set("audioCodec", PlatformFoundation::PlistValue::string("pcm"));
    return settingsFrom(dir, values);
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// One decoded frame of a movie as RGB rows.
class Frame {
public:
    Frame(const std::string& movie, double seconds, int width, int height) : m_width(width), m_height(height)
    {
        m_bytes = OstrelTest::frameAt(movie, seconds);
    }
    bool complete() const { return m_bytes.size() == static_cast<size_t>(m_width) * m_height * 3; }
    Rgb at(int x, int y) const
    {
        const size_t i = (static_cast<size_t>(y) * m_width + x) * 3;
        if (i + 2 >= m_bytes.size())
            return Rgb{-1, -1, -1};
        return Rgb{static_cast<uint8_t>(m_bytes[i]), static_cast<uint8_t>(m_bytes[i + 1]),
                   static_cast<uint8_t>(m_bytes[i + 2])};
    }
    // Pixels brighter than black in the rows [y0, y1).
    int litPixels(int y0, int y1) const
    {
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < m_width; ++x) {
                const Rgb c = at(x, y);
                if (c.r + c.g + c.b > 60)
                    ++count;
            }
        return count;
    }
    const std::string& bytes() const { return m_bytes; }

private:
    int m_width, m_height;
    std::string m_bytes;
};

inline ::testing::AssertionResult near(Rgb got, Rgb want, int tolerance)
{
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << ") want (" << want.r
                                         << "," << want.g << "," << want.b << ")";
}

// ffprobe's view of a stream: "codec,width,height,frames" or
// "codec,rate,channels" as it prints them.
inline std::string probeVideo(const std::string& movie)
{
    std::string out = OstrelTest::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                                      shellQuoted(movie) + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

inline std::string probeAudio(const std::string& movie)
{
    std::string out = OstrelTest::run("ffprobe -v error -select_streams a:0 -show_entries "
                                      "stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                      shellQuoted(movie) + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A level sox measures over a stretch of one channel of the movie's sound:
// "RMS     amplitude" or "Maximum amplitude".
inline double soundLevel(const OstrelTest::TempDir& dir, const std::string& movie, double from, double length,
                         int channel, const std::string& level)
{
    const std::string wav = dir.file("sound.wav");
    OstrelTest::run("ffmpeg -v error -y -i " + shellQuoted(movie) + " -vn -c:a pcm_s16le " + shellQuoted(wav) +
                    " 2>&1");
    std::ostringstream command;
    command << "sox " << shellQuoted(wav) << " -n remix " << channel << " trim " << from << " " << length
            << " stat 2>&1";
    const std::string out = OstrelTest::run(command.str());
    const std::string key = level + ":";
    const size_t at = out.find(key);
    if (at == std::string::npos)
        return -1.0;
    return std::stod(out.substr(at + key.size()));
}

// The RMS amplitude sox measures over a stretch of the movie's sound.
inline double rmsAmplitude(const OstrelTest::TempDir& dir, const std::string& movie, double from, double length,
                           int channel = 1)
{
    return soundLevel(dir, movie, from, length, channel, "RMS     amplitude");
}

// A screen recording's samples as the project's frame decoder gives them:
// each sample's time and its picture with the cursor, upright, as RGB rows.
struct DecodedSample {
    double time;
    std::string rgb;
};

inline std::vector<DecodedSample> decodedRecording(const std::string& path)
{
    auto reader = vydr::MovieReader::open(path);
    vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
    const bool argb = reader->pixelFormat() == k32ARGBPixelFormat;
    std::vector<DecodedSample> samples;
    vydr::MovieSample sample;
    while (reader->next(&sample)) {
        EXPECT_EQ(decoder.decode(sample.data.data(), sample.data.size()), "");
        const std::vector<uint8_t> pixels = decoder.frameWithCursor();
        std::string rgb;
        for (int y = int(reader->height()) - 1; y >= 0; --y)
            for (uint32_t x = 0; x < reader->width(); ++x) {
                const uint8_t* p = pixels.data() + (size_t(y) * reader->width() + x) * 4;
                rgb += char(argb ? p[1] : p[2]);
                rgb += char(p[argb ? 2 : 1]);
                rgb += char(argb ? p[3] : p[0]);
            }
        samples.push_back({double(sample.decodeTime) / reader->timeScale(), rgb});
    }
    return samples;
}

// Every frame of a movie as RGB rows of width x height.
inline std::vector<std::string> movieFrames(const std::string& movie, int width, int height)
{
    const std::string all =
        OstrelTest::run("ffmpeg -v error -i " + shellQuoted(movie) + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    const size_t size = size_t(width) * height * 3;
    std::vector<std::string> frames;
    for (size_t at = 0; at + size <= all.size(); at += size)
        frames.push_back(all.substr(at, size));
    return frames;
}

}  // namespace RenderTest
