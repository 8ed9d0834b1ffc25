// The whole system from the outside, under a private Xvfb and a private
// PulseAudio: the recorder program records the screen, the system audio (a
// tone made in the sound server into the speakers), the test-pattern camera and
// a microphone (a source of the sound server making another tone) around a
// pause; every file it made
// decodes and they are equally long, without the pause; the exporter turns the
// recording folder into a movie with the screen's picture, the camera in its
// corner and both tones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BusyCores.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XTestWindow.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using OstrelTest::shellQuoted;

const int kWidth = 320;
const int kHeight = 240;
const int kFps = 5;
const double kFrame = 1.0 / kFps;
// The camera's corner in the exported movie: a quarter of the width, bottom right.
const int kCornerX = kWidth - kWidth / 4;
const int kCornerY = kHeight - kHeight / 4;
const double kSystemTone = 440.0;
const double kSystemAmplitude = 0.4;
const double kMicrophoneTone = 1000.0;
const double kMicrophoneAmplitude = 0.5;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Four coloured quarters; `second` swaps them round.
uint32_t quarters(int x, int y, bool second)
{
    static const uint32_t colours[4] = {0xD02020, 0x20B040, 0x2040E0, 0xE0E020};
    const int quarter = (x < kWidth / 2 ? 0 : 1) + (y < kHeight / 2 ? 0 : 2);
    return colours[second ? 3 - quarter : quarter];
}

// An RGB picture, top row first.
struct Picture {
    std::vector<uint8_t> rgb;
    bool empty() const { return rgb.size() != size_t(kWidth) * kHeight * 3; }
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * kWidth + size_t(x)) * 3]; }
};

// The exported movie's frame at `time`, decoded by ffmpeg.
Picture exportedFrame(const std::string& movie, double time)
{
    Picture p;
    const std::string bytes = OstrelTest::frameAt(movie, time);
    p.rgb.assign(bytes.begin(), bytes.end());
    return p;
}

// A frame of the recorder's screen movie decoded by the tools' reader, which
// writes 4-byte BGRA pixels bottom row first.
Picture recordedFrame(const std::string& reader, const std::string& movie, long frame, const std::string& raw)
{
    Picture p;
    if (OstrelTest::runWithStatus(shellQuoted(reader) + " " + shellQuoted(movie) + " --quiet --frames " +
                                      std::to_string(frame) + " --raw " + shellQuoted(raw),
                                  nullptr) != 0)
        return p;
    const std::vector<uint8_t> bgra = OstrelTest::readBytes(raw);
    if (bgra.size() != size_t(kWidth) * kHeight * 4)
        return p;
    p.rgb.resize(size_t(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* s = &bgra[(size_t(kHeight - 1 - y) * kWidth + size_t(x)) * 4];
            uint8_t* d = &p.rgb[(size_t(y) * kWidth + size_t(x)) * 3];
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    return p;
}

// Mean absolute colour difference over the pixels inside (or outside) the
// camera's corner.
double difference(const Picture& a, const Picture& b, bool corner)
{
    if (a.empty() || b.empty())
        return 1e9;
    double sum = 0;
    long n = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            if ((x >= kCornerX && y >= kCornerY) != corner)
                continue;
            for (int c = 0; c < 3; ++c, ++n)
                sum += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
        }
    return sum / double(n);
}

// The first channel of a file's first sound stream as 44100 Hz floats,
// decoded by ffmpeg.
std::vector<float> samples(const std::string& file)
{
    const std::string bytes = OstrelTest::run("ffmpeg -v error -i " + shellQuoted(file) +
                                              " -map 0:a:0 -af 'pan=mono|c0=c0' -ar 44100 -f f32le -");
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// The amplitude of the sine of `hertz` in samples [from, from + count).
double toneAmplitude(const std::vector<float>& s, size_t from, size_t count, double hertz)
{
    double re = 0, im = 0;
    for (size_t i = 0; i < count && from + i < s.size(); ++i) {
        const double phase = 2.0 * M_PI * hertz * double(i) / 44100.0;
        re += s[from + i] * std::cos(phase);
        im += s[from + i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(count);
}

// The tone's amplitude in every tenth of a second, to show where a tone
// that is too weak over a window is missing.
std::string toneProfile(const std::vector<float>& s, double hertz)
{
    std::string out = "tenths:";
    char text[16];
    for (size_t from = 0; from + 4410 <= s.size(); from += 4410) {
        std::snprintf(text, sizeof text, " %.2f", toneAmplitude(s, from, 4410, hertz));
        out += text;
    }
    return out;
}

TEST(RecordAndExport, ScreenSystemAudioCameraAndMicrophoneAroundAPauseBecomeOneMovie)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no PulseAudio";
    OstrelTest::Watchdog watchdog(200, "the record-and-export test");
    OstrelTest::TempDir dir("record-export");
    fs::create_directories(dir.file("out"));
    fs::create_directories(dir.file("recovery"));

    OstrelTest::PulseAudioServer::Options soundOptions;
    soundOptions.nullSinks = {"speakers"};
    OstrelTest::PulseAudioServer sound(soundOptions);
    OstrelTest::XvfbServer display(kWidth, kHeight);
    OstrelTest::XTestWindow screen(display.displayName(), 0, 0, kWidth, kHeight);
    screen.paint([](int x, int y) { return quarters(x, y, false); });
    // The pointer rests under the camera's corner of the exported movie.
    screen.warpPointer(kWidth - 10, kHeight - 10);
    screen.sync();

    OstrelTest::SinePlayer system(sound, "speakers", kSystemTone, kSystemAmplitude);
    OstrelTest::SineSource microphone(sound, "mic", kMicrophoneTone, kMicrophoneAmplitude);
    ASSERT_TRUE(system.ok() && microphone.ok());

    OstrelTest::ChildProcess recorder({OstrelTest::builtProgram("quorbin"),
                                       "--screen",
                                       "-w",
                                       std::to_string(kWidth),
                                       "-h",
                                       std::to_string(kHeight),
                                       "-F",
                                       std::to_string(kFps),
                                       "-f",
                                       dir.file("out"),
                                       "-n",
                                       "rec",
                                       "-b",
                                       "--recoveryDirectoryPath",
                                       dir.file("recovery"),
                                       "--systemAudio",
                                       "--videoDeviceName",
                                       "test-pattern",
                                       "--audioDeviceName",
                                       "ALSA:pulse_source_mic",
                                       "--audioSampleRate",
                                       "44100"},
                                      {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir.path()});
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(recorder.send("prepare\n"));
    ASSERT_TRUE(recorder.waitForLine("%prepared", 60)) << recorder.output();

    // What was recorded lies between the times the commands were sent and the
    // times their answers came: no more than from sending "start" to seeing
    // "%paused" plus from sending "resume" to seeing "%stopped", no less than
    // from seeing "%running" to sending "pause" (and again after the resume).
    // Every core is busy beside the recorder while it records and pauses.
    std::optional<OstrelTest::BusyCores> busy(std::in_place);
    const auto startSent = Clock::now();
    ASSERT_TRUE(recorder.send("start\n"));
    ASSERT_TRUE(recorder.waitForLine("%running")) << recorder.output();
    const auto running = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto pauseSent = Clock::now();
    ASSERT_TRUE(recorder.send("pause\n"));
    ASSERT_TRUE(recorder.waitForLine("%paused")) << recorder.output();
    const auto paused = Clock::now();
    // The second picture comes during the pause: the movie shows it from the
    // resume on.
    screen.paint([](int x, int y) { return quarters(x, y, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto resumeSent = Clock::now();
    ASSERT_TRUE(recorder.send("resume\n"));
    ASSERT_TRUE(recorder.waitForLine("%running")) << recorder.output();
    const auto resumed = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto stopSent = Clock::now();
    ASSERT_TRUE(recorder.send("stop\n"));
    ASSERT_TRUE(recorder.waitForLine("%stopped", 60)) << recorder.output();
    const auto stopped = Clock::now();
    busy.reset();
    ASSERT_EQ(recorder.wait(), 0) << recorder.output();
    EXPECT_FALSE(fs::exists(dir.file("recorderError.txt"))) << OstrelTest::readFile(dir.file("recorderError.txt"));
    system.stop();
    microphone.stop();

    const std::string folder = dir.file("out/rec/");
    const std::string screenMovie = folder + "screen.mov";
    const std::string cameraMovie = folder + "camera.mov";
    const std::string systemAudio = folder + "audiotrack0.wav";

    // The metadata streams lie beside the screen movie too.
    for (const char* stream :
         {"dirtyrect.dat", "cursoraction.dat", "frontmost.dat", "cursorlocation.dat", "recordingregion.dat"}) {
        EXPECT_FALSE(OstrelTest::readBytes(folder + stream).empty()) << stream;
        EXPECT_EQ(OstrelTest::readBytes(folder + stream), OstrelTest::readBytes(dir.file("recovery/") + stream))
            << stream;
    }

    // Every file decodes: the screen movie with the tools' reader, the camera
    // movie with ffprobe (every frame of every stream decoded), the system
    // audio with sox.
    const std::string listing = OstrelTest::run(shellQuoted(OstrelTest::builtProgram("vydr-read")) + " " +
                                                shellQuoted(screenMovie) + " --quiet 2>&1; echo status $?");
    ASSERT_NE(listing.find(" 0 corrupt"), std::string::npos) << listing;
    ASSERT_NE(listing.find("status 0"), std::string::npos) << listing;
    // "N samples, 0 corrupt, ..."
    const size_t counted = listing.rfind(" samples, ");
    ASSERT_NE(counted, std::string::npos) << listing;
    const long screenSamples = std::atol(listing.substr(listing.rfind('\n', counted) + 1).c_str());
    ASSERT_GE(screenSamples, 2) << listing;
    EXPECT_EQ(OstrelTest::run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                              shellQuoted(cameraMovie) + " 2>&1 >/dev/null"),
              "");
    // (sox warns that the float format's header has no extension; it reads it.)
    EXPECT_EQ(OstrelTest::run("sox " + shellQuoted(systemAudio) + " -n >/dev/null 2>&1; echo $?"), "0\n");
    EXPECT_EQ(OstrelTest::run("soxi -c " + shellQuoted(systemAudio)), "2\n");

    // Equally long, within one screen frame, and without the pause.
    const double durations[] = {OstrelTest::streamDuration(screenMovie, "v:0"),
                                OstrelTest::streamDuration(cameraMovie, "v:0"),
                                OstrelTest::streamDuration(cameraMovie, "a:0"),
                                std::atof(OstrelTest::run("soxi -D " + shellQuoted(systemAudio)).c_str())};
    const char* const names[] = {"screen", "camera", "microphone", "system audio"};
    // Each stretch ends where the inputs agreed, after every input had
    // recorded up to it and before the answer came; the screen's last frame
    // lasts the whole frames nearest that end, so it may end up to half a
    // frame after it.
    const double most = seconds(paused - startSent) + seconds(stopped - resumeSent) + kFrame / 2;
    // What the inputs had delivered when a stretch ended lags the command by
    // their latency, and the screen may end up to half a frame before the
    // agreed end: a screen frame for each of the two stretches covers both.
    const double least = seconds(pauseSent - running) + seconds(stopSent - resumed) - 2 * kFrame;
    std::string lengths = "between " + std::to_string(least) + " and " + std::to_string(most) + " s:";
    for (int i = 0; i < 4; ++i)
        lengths += std::string(" ") + names[i] + " " + std::to_string(durations[i]);
    // Every two agree within one screen frame. The system audio ends at the
    // agreed end itself, the screen within half a frame of it. The camera
    // movie ends up to two AAC packets of 1024 samples before it (the samples
    // its encoder still holds at a pause are not in the track yet, and its
    // tracks are cut to the shortest) and its picture up to half a camera
    // frame before its sound: 0.1 + 0.046 + 0.017 s at most, within the
    // 0.2 s of a screen frame.
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j)
            EXPECT_NEAR(durations[i], durations[j], kFrame) << names[i] << " and " << names[j] << "; " << lengths;
        EXPECT_LE(durations[i], most) << names[i] << "; " << lengths;
        EXPECT_GE(durations[i], least) << names[i] << "; " << lengths;
    }

    // The tones are where they were played.
    const std::vector<float> systemSound = samples(systemAudio);
    const std::vector<float> microphoneSound = samples(cameraMovie);
    ASSERT_GT(systemSound.size(), 44100u);
    ASSERT_GT(microphoneSound.size(), 44100u);
    const size_t window = 22050;
    EXPECT_NEAR(toneAmplitude(systemSound, 11025, window, kSystemTone), kSystemAmplitude, 0.05)
        << toneProfile(systemSound, kSystemTone) << recorder.output();
    EXPECT_LT(toneAmplitude(systemSound, 11025, window, kMicrophoneTone), 0.02);
    EXPECT_NEAR(toneAmplitude(microphoneSound, 11025, window, kMicrophoneTone), kMicrophoneAmplitude, 0.06)
        << toneProfile(microphoneSound, kMicrophoneTone);
    EXPECT_LT(toneAmplitude(microphoneSound, 11025, window, kSystemTone), 0.02);

    // The export: H.264 and AAC in a QuickTime movie.
    const std::string settings = dir.file("settings.plist");
    OstrelTest::writeFile(settings, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                    "<key>container</key><string>mov</string><key>videoCodec</key><string>h264</string>"
                                    "<key>audioCodec</key><string>aac</string></dict></plist>\n");
    const std::string exported = dir.file("export.mov");
    OstrelTest::ChildProcess exporter(
        {OstrelTest::builtProgram("talvish"), "-p", folder + "project.xml", "-s", settings, "-o", exported}, {});
    ASSERT_TRUE(exporter.started());
    ASSERT_EQ(exporter.wait(120), 0) << exporter.output();

    const double exportedLength = OstrelTest::streamDuration(exported, "v:0");
    // As long as its longest media.
    EXPECT_NEAR(exportedLength, *std::max_element(std::begin(durations), std::end(durations)), kFrame) << lengths;
    EXPECT_NEAR(OstrelTest::streamDuration(exported, "a:0"), exportedLength, kFrame);
    EXPECT_EQ(OstrelTest::run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                              "-of csv=p=0 " +
                              shellQuoted(exported)),
              "h264," + std::to_string(kWidth) + "," + std::to_string(kHeight) + "\n");

    // The picture: the first and the last frame of the screen as the reader
    // decodes them, around the camera's corner, where the camera shows.
    const Picture first = recordedFrame(OstrelTest::builtProgram("vydr-read"), screenMovie, 0, dir.file("first.raw"));
    const Picture last =
        recordedFrame(OstrelTest::builtProgram("vydr-read"), screenMovie, screenSamples - 1, dir.file("last.raw"));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(last.empty());
    ASSERT_GT(difference(first, last, false), 50.0) << "the two pictures must differ for the checks to tell them apart";
    const Picture early = exportedFrame(exported, kFrame);
    const Picture late = exportedFrame(exported, durations[0] - 2 * kFrame);
    // Lossy coding leaves a few steps of difference, mostly at the edges.
    EXPECT_LT(difference(early, first, false), 6.0);
    EXPECT_LT(difference(late, last, false), 6.0);
    EXPECT_GT(difference(early, first, true), 30.0) << "the camera shows in its corner";

    // The sound: both tones at their levels, mixed, all through the movie.
    const std::vector<float> mixed = samples(exported);
    ASSERT_GT(mixed.size(), 2 * window);
    for (size_t from : {size_t(11025), mixed.size() - window - 11025}) {
        EXPECT_NEAR(toneAmplitude(mixed, from, window, kSystemTone), kSystemAmplitude, 0.06)
            << from << "; " << toneProfile(mixed, kSystemTone);
        EXPECT_NEAR(toneAmplitude(mixed, from, window, kMicrophoneTone), kMicrophoneAmplitude, 0.07)
            << from << "; " << toneProfile(mixed, kMicrophoneTone);
    }
}

}  // namespace
