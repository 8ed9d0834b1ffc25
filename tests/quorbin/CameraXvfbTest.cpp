// The recorder with a camera and a microphone under a private Xvfb and a
// private PulseAudio: the test-pattern camera and the microphone (the monitor
// of a null sink playing a tone) are recorded into "camera.mov" beside the
// screen movie, which ffprobe reads with a video and an AAC track; every
// track is as long as what was recorded, and the project names it. A
// microphone without a camera goes into "camera.mov" too, as its only track.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "tests/quicktime/VideoTestSupport.h"
#include "tests/support/BusyCores.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestPatternPicture.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbServer.h"

namespace fs = std::filesystem;
using Child = OstrelTest::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 5;
constexpr double kFrame = 1.0 / kFps;
// The microphone's length counts whole AAC packets of 1024 samples.
constexpr double kAacPacket = 1024.0 / 44100.0;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

class CameraXvfb : public testing::Test {
protected:
    void SetUp() override
    {
        if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
            GTEST_SKIP() << "no Xvfb or no PulseAudio";
        OstrelTest::PulseAudioServer::Options options;
        options.nullSinks = {"speakers"};
        m_sound = std::make_unique<OstrelTest::PulseAudioServer>(options);
        m_server = std::make_unique<OstrelTest::XvfbServer>(320, 240);
        fs::create_directories(m_dir.path() + "/out");
        fs::create_directories(m_dir.path() + "/recovery");
        m_quorbin = OstrelTest::builtProgram("quorbin");
    }
    std::vector<std::string> env() const { return {"DISPLAY=" + m_server->displayName(), "TMPDIR=" + m_dir.path()}; }
    // The recorder without hot keys, recording a `width` x `height` region at
    // `fps` frames a second into OUT/NAME with its recovery files in
    // RECOVERY, then `more`.
    std::vector<std::string> recorderArgs(const std::string& name, int width, int height, int fps,
                                          const std::vector<std::string>& more) const
    {
        std::vector<std::string> args{
            m_quorbin, "--screen",         "-w", std::to_string(width), "-h", std::to_string(height),
            "-F",      std::to_string(fps)};
        args.insert(args.end(), {"-f", m_dir.path() + "/out", "-n", name, "-b", "--recoveryDirectoryPath",
                                 m_dir.path() + "/recovery"});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    OstrelTest::TempDir m_dir;
    std::unique_ptr<OstrelTest::PulseAudioServer> m_sound;
    std::unique_ptr<OstrelTest::XvfbServer> m_server;
    std::string m_quorbin;
};

TEST_F(CameraXvfb, RecordsTheTestPatternCameraAndAMicrophoneBesideTheScreen)
{
    // The microphone is a source of the server's own.
    OstrelTest::SineSource tone(*m_sound, "mic", 1000.0, 0.5);
    ASSERT_TRUE(tone.ok());
    // The microphone is recorded on a capture session, the camera's when
    // there is one, into the camera movie either way.
    for (const bool camera : {true, false}) {
        SCOPED_TRACE(camera ? "camera and microphone" : "microphone only");
        const std::string name = camera ? "rec" : "mic";
        std::vector<std::string> args = recorderArgs(
            name, 320, 240, kFps, {"--audioDeviceName", "ALSA:pulse_source_mic", "--audioSampleRate", "44100"});
        if (camera) {
            args.push_back("--videoDeviceName");
            args.push_back("test-pattern");
        }
        Child child(args, env());
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.send("prepare\n"));
        ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
        // The recorder starts its inputs one after another, and stops them
        // at one agreed end, each somewhere between the command being sent
        // and its answer being read: what any input recorded lies between
        // the two.
        const auto startSent = Clock::now();
        ASSERT_TRUE(child.send("start\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
        const auto running = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto stopSent = Clock::now();
        ASSERT_TRUE(child.send("stop\n"));
        EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
        const auto stopped = Clock::now();
        EXPECT_EQ(child.wait(), 0) << child.output();

        const std::string folder = m_dir.path() + "/out/" + name + "/";
        auto streams = qttest::probeStreams(folder + "camera.mov");
        ASSERT_EQ(camera ? 2u : 1u, streams.size()) << child.output();
        // No track is longer than from sending "start" to reading "%stopped"
        // (the microphone's last AAC packet may be filled up, the screen's
        // last frame end up to a frame and a half after the agreed end),
        // none shorter than from reading "%running" to sending "stop" less
        // one screen frame: the screen movie counts whole frames, and the
        // camera's frames (1/30 s) and the AAC packets are shorter than that.
        // The camera and the microphone agree with the screen within a
        // screen frame and a half: every track is cut at the instant the stop
        // was read, and the screen's last frame, written whole as it came
        // before the stop, lasts the periods due up to the tick nearest its
        // grab (on a busy machine a late tick rounds up). The movies' edits
        // count whole units of 1/600 s, hence the 2 ms more.
        const double most = seconds(stopped - startSent) + std::max(1.5 * kFrame, kAacPacket);
        const double least = seconds(stopSent - running) - kFrame;
        const double screen = qttest::streamDuration(folder + "screen.mov", "v:0");
        const auto within = [&](const char* track, double length) {
            const std::string said = std::string(track) + " " + std::to_string(length) + " s, screen " +
                                     std::to_string(screen) + " s, bounds " + std::to_string(least) + " and " +
                                     std::to_string(most) + " s";
            EXPECT_LE(length, most) << said;
            EXPECT_GE(length, least) << said;
            EXPECT_NEAR(length, screen, 1.5 * kFrame + 0.002) << said;
        };
        within("screen", screen);
        if (camera) {
            EXPECT_EQ("video", streams[0]["codec_type"]);
            EXPECT_EQ("640", streams[0]["width"]);
            within("camera", qttest::streamDuration(folder + "camera.mov", "v:0"));
        }
        EXPECT_EQ("aac", streams.back()["codec_name"]);
        within("microphone", qttest::streamDuration(folder + "camera.mov", "a:0"));
        EXPECT_FALSE(fs::exists(folder + "audiotrack0.wav"));
        std::ifstream project(folder + "project.xml");
        std::string text((std::istreambuf_iterator<char>(project)), std::istreambuf_iterator<char>());
        EXPECT_NE(std::string::npos, text.find("camera.mov"));
        EXPECT_FALSE(fs::exists(m_dir.path() + "/recorderError.txt"));
    }
}

// A camera that gives no picture (a device node that is no camera) fails the
// prepare once the prepare time-out has passed: exit code 30, no status line
// (nothing was prepared), the cause in the error file as on standard error,
// and no recording folder left, so that the same recording can be asked for
// again. The tuning file shortens the time-out to 2 s; the screen, which is
// the other input, is prepared well within that.
TEST_F(CameraXvfb, ACameraThatGivesNoPictureFailsThePrepareAndLeavesNoFolder)
{
    const std::string tuning = m_dir.path() + "/tuning";
    fs::create_directories(tuning);
    std::ofstream(tuning + "/vyrcapture.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>prepareTimeout</key><real>2.0</real>\n</dict>\n</plist>\n";
    std::string command = "env -u DISPLAY -u TMPDIR DISPLAY=" + m_server->displayName() +
                          " TMPDIR=" + OstrelTest::shellQuoted(m_dir.path()) +
                          " OSTREL_RESOURCES_DIR=" + OstrelTest::shellQuoted(tuning);
    for (const std::string& word : recorderArgs("R1", 64, 64, kFps, {"-v", "/dev/null"}))
        command += " " + OstrelTest::shellQuoted(word);
    const std::string output = m_dir.path() + "/stdout.txt";
    const std::string errorFile = m_dir.path() + "/recorderError.txt";
    const std::string cause = "the camera \"/dev/null\" gave no picture within 2 seconds: ";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        std::string said;
        EXPECT_EQ(30, OstrelTest::runWithStatus("printf 'prepare\\nstart\\nstop\\n' | " + command + " 2>&1 >" +
                                                    OstrelTest::shellQuoted(output),
                                                &said))
            << said;
        EXPECT_NE(std::string::npos, said.find(cause)) << said;
        EXPECT_EQ(std::string::npos, said.find("exists already")) << said;
        std::ifstream out(output);
        const std::string lines((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::string::npos, lines.find('%')) << lines;
        std::ifstream file(errorFile);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // (The file's XML may write the quotes as entities.)
        EXPECT_NE(std::string::npos, text.find("/dev/null")) << text;
        EXPECT_NE(std::string::npos, text.find(" gave no picture within 2 seconds: ")) << text;
        EXPECT_FALSE(fs::exists(m_dir.path() + "/out/R1"));
    }
}

// Two pauses with the test-pattern camera and a microphone, every core kept
// busy beside the recorder: each pause holds and is answered, every track is
// cut where each command was read, so the screen movie, the camera's picture
// and its sound last the recorded time that a marker read just before the
// stop gives, within one screen frame; and the microphone's sound (Apple
// Lossless at the default 44000 Hz) goes on without silence around the
// resumes. The microphone is the server's own source, which hands its sound
// on in blocks of up to two seconds.
TEST_F(CameraXvfb, PausesCutEveryTrackWhereAskedAndKeepTheMicrophoneWhole)
{
    OstrelTest::SineSource tone(*m_sound, "micsine", 1000.0, 0.5);
    ASSERT_TRUE(tone.ok());
    constexpr int kScreenFps = 30;
    Child child(
        recorderArgs("paused", 64, 64, kScreenFps,
                     {"-x", "0", "-y", "0", "--videoDeviceName", "test-pattern", "-a", "ALSA:pulse_source_micsine"}),
        env());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\n"));
    ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
    std::optional<OstrelTest::BusyCores> busy(std::in_place);
    ASSERT_TRUE(child.send("start\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        ASSERT_TRUE(child.send("pause\n"));
        ASSERT_TRUE(child.waitForLine("%paused")) << child.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ASSERT_TRUE(child.send("resume\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // One write: the recorder reads the stop right after it answers the
    // marker, so the recorded time grows by no more than that answer takes
    // (far below a frame) between the two.
    ASSERT_TRUE(child.send("marker\nstop\n"));
    EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
    busy.reset();
    EXPECT_EQ(child.wait(), 0) << child.output();
    const double marker = child.numberAfter("%marker ") / 1000.0;
    ASSERT_GT(marker, 0.0) << child.output();

    const std::string folder = m_dir.path() + "/out/paused/";
    // Within a screen frame, and 2 ms for the edits' units of 1/600 s. The
    // screen's last frame before each command was written whole as it came
    // and lasts the periods due up to the tick nearest its grab: it may end
    // up to half a frame more after the command (a pause takes it back from
    // the stretch that follows, the stop cannot).
    const double frame = 1.0 / kScreenFps + 0.002;
    const double sound = qttest::streamDuration(folder + "camera.mov", "a:0");
    const double screen = qttest::streamDuration(folder + "screen.mov", "v:0");
    EXPECT_GE(screen, marker - frame);
    EXPECT_LE(screen, marker + 1.5 / kScreenFps + 0.002);
    EXPECT_NEAR(qttest::streamDuration(folder + "camera.mov", "v:0"), marker, frame);
    EXPECT_NEAR(sound, marker, frame);

    // The decoded sound (the edit lists applied) has no run of silence over
    // 10 ms before the track's end: the last packet's rest after it is the
    // encoder's filling.
    const std::string bytes =
        OstrelTest::run("ffmpeg -v error -i '" + folder + "camera.mov' -map 0:a:0 -ac 1 -ar 44000 -f f32le -");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    ASSERT_GT(double(samples.size()) / 44000.0, sound - 1.0 / kScreenFps);
    const size_t end = std::min(samples.size(), size_t(sound * 44000.0));
    size_t run = 0;
    for (size_t i = 0; i < end; ++i) {
        run = std::fabs(samples[i]) < 1e-3f ? run + 1 : 0;
        EXPECT_LE(run, 440u) << "silence of more than 10 ms at " << double(i) / 44000.0 << " s";
        if (run > 440)
            break;
    }
}

// Quick pauses with a microphone alone and with the test-pattern camera: every
// pause is answered soon, and the microphone's steady tone goes on in the
// camera movie without silence: no stretch is made up with silence for sound
// that was only late (the sound server hands it on in blocks).
TEST_F(CameraXvfb, QuickPausesAreAnsweredSoonAndKeepTheMicrophonesToneWhole)
{
    OstrelTest::SineSource tone(*m_sound, "micsine", 1000.0, 0.5);
    ASSERT_TRUE(tone.ok());
    const std::string errors = m_dir.path() + "/errors";
    // Seconds running and paused, as a user who pauses often does.
    const double running[] = {0.45, 0.32, 0.58, 0.37};
    const double paused[] = {0.35, 0.48, 0.31, 0.44};
    for (const bool camera : {false, true}) {
        SCOPED_TRACE(camera ? "camera and microphone" : "microphone alone");
        const std::string name = camera ? "both" : "alone";
        std::vector<std::string> args =
            recorderArgs(name, 64, 64, 30, {"-a", "ALSA:pulse_source_micsine", "-s", "44100"});
        if (camera) {
            args.push_back("--videoDeviceName");
            args.push_back("test-pattern");
        }
        Child child(OstrelTest::withStandardErrorTo(errors, args), env());
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.send("prepare\n"));
        ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
        ASSERT_TRUE(child.send("start\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
        for (size_t i = 0; i < std::size(running); ++i) {
            std::this_thread::sleep_for(std::chrono::duration<double>(running[i]));
            const auto asked = Clock::now();
            ASSERT_TRUE(child.send("pause\n"));
            ASSERT_TRUE(child.waitForLine("%paused")) << child.output();
            // Half a second is what a pause may take; the other half is for
            // a loaded machine's scheduling (the sanitizer build on two
            // cores). A pause that waits for the sound server's next block
            // takes up to two seconds.
            EXPECT_LE(seconds(Clock::now() - asked), 1.0) << "pause " << i + 1;
            std::this_thread::sleep_for(std::chrono::duration<double>(paused[i]));
            ASSERT_TRUE(child.send("resume\n"));
            ASSERT_TRUE(child.waitForLine("%running")) << child.output();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ASSERT_TRUE(child.send("stop\n"));
        EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
        EXPECT_EQ(child.wait(), 0) << child.output();
        const std::string said = OstrelTest::readFile(errors);
        EXPECT_EQ(std::string::npos, said.find("silence")) << said;

        // The decoded tone (the edit lists applied) has no run of silence
        // over 2 ms before the track's last packet, which the encoder fills.
        const std::string movie = m_dir.path() + "/out/" + name + "/camera.mov";
        const double length = qttest::streamDuration(movie, "a:0");
        const std::string bytes = OstrelTest::run("ffmpeg -v error -i '" + movie + "' -map 0:a:0 -ac 1 -f f32le -");
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        const size_t end = std::min(samples.size(), size_t((length - kAacPacket) * 44100.0));
        ASSERT_GT(end, size_t(44100 * 2)) << said;
        size_t run = 0;
        for (size_t i = 0; i < end; ++i) {
            run = std::fabs(samples[i]) < 1e-3f ? run + 1 : 0;
            if (run > 88) {
                ADD_FAILURE() << "silence of more than 2 ms at " << double(i) / 44100.0 << " s\n" << said;
                break;
            }
        }
    }
}

// The sound server stalls (stopped by a signal) from before a pause until
// after it: the sound of the microphone and of the system audio never reach
// the pause time, so that pause goes ahead without them once its wait times
// out (one line says which inputs were late), answered within half a second
// of the time-out, and the camera movie and the system audio's file make the
// stretch up with silence. The later pauses then find their sound where the
// recording is and are answered soon, and every file ends with the recorded
// time.
TEST_F(CameraXvfb, AStalledSoundServerHoldsOnePauseAndTheLaterOnesFindTheirSound)
{
    OstrelTest::SineSource tone(*m_sound, "micsine", 1000.0, 0.5);
    ASSERT_TRUE(tone.ok());
    OstrelTest::SinePlayer played(*m_sound, "speakers", 440.0, 0.5);
    ASSERT_TRUE(played.ok());
    const std::string errors = m_dir.path() + "/errors";
    Child child(OstrelTest::withStandardErrorTo(errors, recorderArgs("stalled", 64, 64, kFps,
                                                                     {"--videoDeviceName", "test-pattern", "-a",
                                                                      "ALSA:pulse_source_micsine", "--systemAudio"})),
                env());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\n"));
    ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
    ASSERT_TRUE(child.send("start\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        const bool stall = i == 1;
        if (stall) {
            ASSERT_EQ(kill(m_sound->pid(), SIGSTOP), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        const auto asked = Clock::now();
        ASSERT_TRUE(child.send("pause\n"));
        const bool paused = child.waitForLine("%paused", 60);
        const double took = seconds(Clock::now() - asked);
        if (stall)
            kill(m_sound->pid(), SIGCONT);
        ASSERT_TRUE(paused) << child.output();
        // The time-out (5 s) and half a second at most; half a second more
        // for a loaded machine's scheduling (the sanitizer build on two
        // cores). A pause that waits for a late input again after the
        // time-out, or for the sound server's next block, takes longer.
        EXPECT_LE(took, stall ? 6.0 : 1.0) << "pause " << i + 1 << "\n" << OstrelTest::readFile(errors);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ASSERT_TRUE(child.send("resume\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(child.send("marker\nstop\n"));
    EXPECT_TRUE(child.waitForLine("%stopped", 60)) << child.output();
    EXPECT_EQ(child.wait(), 0) << child.output();
    const double marker = child.numberAfter("%marker ") / 1000.0;
    ASSERT_GT(marker, 0.0) << child.output();

    // Only the stalled pause went ahead without the sound, and one line
    // says so, naming the late inputs.
    const std::string said = OstrelTest::readFile(errors);
    // The build folder's path (in the note on the tuning file) may hold the
    // word too.
    std::string lines = said;
    const std::string build = std::getenv("OSTREL_BUILD_DIR");
    for (size_t at; (at = lines.find(build)) != std::string::npos;)
        lines.erase(at, build.size());
    size_t pauseLines = 0;
    for (size_t at = 0; (at = lines.find("pause", at)) != std::string::npos; at = lines.find('\n', at))
        ++pauseLines;
    EXPECT_EQ(pauseLines, 1u) << said;
    EXPECT_NE(said.find("did not reach the pause time"), std::string::npos) << said;
    EXPECT_NE(said.find("SystemAudioInput"), std::string::npos) << said;
    EXPECT_NE(said.find("sound missing up to the pause is silence"), std::string::npos) << said;
    EXPECT_EQ(said.find("the stop"), std::string::npos) << said;
    // Both tracks of the camera movie and the system audio's file end with
    // the recorded time, within a frame (the camera's sound counts whole AAC
    // packets).
    const std::string folder = m_dir.path() + "/out/stalled/";
    EXPECT_NEAR(qttest::streamDuration(folder + "camera.mov", "a:0"), marker, kFrame) << said;
    EXPECT_NEAR(qttest::streamDuration(folder + "camera.mov", "v:0"), marker, kFrame) << said;
    EXPECT_NEAR(qttest::streamDuration(folder + "audiotrack0.wav", "a:0"), marker, kFrame) << said;
}

// The sound server goes away (killed) while a microphone is recorded without
// a camera: the stop still answers within the pause time-out (5 s) and a
// second, the microphone's track keeps the recorded time (silence from where
// the server went away), which one `%audioDropped` and one line naming the
// input, how long and why say, and standard error holds only the recorder's
// own lines.
TEST_F(CameraXvfb, ASoundServerThatGoesAwayLeavesSilenceThatIsSaidAndTheStopAnswers)
{
    OstrelTest::SineSource tone(*m_sound, "micsine", 1000.0, 0.5);
    ASSERT_TRUE(tone.ok());
    const std::string errors = m_dir.path() + "/errors";
    Child child(OstrelTest::withStandardErrorTo(
                    errors, recorderArgs("gone", 64, 64, kFps, {"-a", "ALSA:pulse_source_micsine", "-s", "44100"})),
                env());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\nstart\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(kill(m_sound->pid(), SIGKILL), 0);
    // Longer than the sound the server's source renders ahead of the clock
    // (a second or two), which the recording has already.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto asked = Clock::now();
    ASSERT_TRUE(child.send("marker\nstop\n"));
    EXPECT_TRUE(child.waitForLine("%stopped", 60)) << child.output() << OstrelTest::readFile(errors);
    // The time-out (5 s) and a second; half a second more for a loaded
    // machine's scheduling (the sanitizer build on two cores).
    EXPECT_LE(seconds(Clock::now() - asked), 6.5) << OstrelTest::readFile(errors);
    EXPECT_EQ(child.wait(), 0) << child.output();
    const double marker = child.numberAfter("%marker ") / 1000.0;
    ASSERT_GT(marker, 0.0) << child.output();

    const std::string said = OstrelTest::readFile(errors);
    EXPECT_EQ(std::count(child.lines().begin(), child.lines().end(), "%audioDropped"), 1) << child.output();
    size_t wentAway = 0, foreign = 0;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("QTAudioInput") != std::string::npos &&
            line.find("the sound server went away") != std::string::npos)
            ++wentAway;
        if (!line.empty() && line.rfind("quorbin: ", 0) != 0)
            ++foreign;
    }
    EXPECT_EQ(wentAway, 1u) << said;
    EXPECT_EQ(foreign, 0u) << said;
    // The track ends with the recorded time, within a frame (it counts whole
    // AAC packets).
    EXPECT_NEAR(qttest::streamDuration(m_dir.path() + "/out/gone/camera.mov", "a:0"), marker, kFrame) << said;
}

}  // namespace

namespace {

// The recorder's arguments for a short microphone recording named `name`,
// with the test-pattern camera when asked, and `more` after them.
std::vector<std::string> microphoneArgs(const std::string& quorbin, const std::string& dir, const std::string& name,
                                        bool camera, const std::vector<std::string>& more)
{
    std::vector<std::string> args{quorbin, "--screen", "-w", "64", "-h",
                                  "64",    "-F",       "5",  "-f", dir + "/out",
                                  "-n",    name,       "-b", "-a", "ALSA:pulse_source_mic"};
    if (camera) {
        args.push_back("--videoDeviceName");
        args.push_back("test-pattern");
    }
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

}  // namespace

// -s, -d and -u give the microphone's format with and without a camera: the
// camera movie's sound has the rate and channels asked for (more than two are
// mixed into one, also in 24-bit samples, which are stored uncompressed; a
// note says each, with its cause; by default Apple Lossless at 44000 Hz in two
// channels either way), and a format that cannot be recorded is refused at
// prepare with the reason on standard error and in the error file (exit code
// 30). The options given without a microphone are not used, which one note
// says.
TEST_F(CameraXvfb, TheMicrophoneFormatOptionsActWithAndWithoutACamera)
{
    OstrelTest::SineSource tone(*m_sound, "mic", 1000.0, 0.5);
    ASSERT_TRUE(tone.ok());
    const std::string environment = "env -u DISPLAY -u TMPDIR DISPLAY=" + m_server->displayName() +
                                    " TMPDIR=" + OstrelTest::shellQuoted(m_dir.path());
    // The recorder run by the shell with the commands given; gives its exit
    // code, and what it wrote on standard error in `said`.
    const auto run = [&](const std::vector<std::string>& args, const std::string& commands, std::string* said) {
        std::string command = environment;
        for (const std::string& word : args)
            command += " " + OstrelTest::shellQuoted(word);
        said->clear();
        return OstrelTest::runWithStatus("{ " + commands + "; } | " + command + " 2>&1 >/dev/null", said);
    };
    // The recorder driven command by command, its standard error in a file.
    const std::string errors = m_dir.path() + "/errors.txt";
    const auto start = [&](const std::vector<std::string>& args) {
        std::vector<std::string> words{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + OstrelTest::shellQuoted(errors)};
        words.insert(words.end(), args.begin(), args.end());
        return std::make_unique<Child>(words, env());
    };
    struct Recorded {
        std::vector<std::string> options;
        const char* rate;
        const char* channels;
        const char* codec;
        std::vector<std::string> notes;  // on standard error, each followed by the movie's name
    };
    const Recorded recorded[] = {
        {{"-s", "48000", "-u", "1", "-d", "16"}, "48000", "1", "aac", {}},
        {{"-s", "22050", "-u", "3"}, "22050", "1", "aac", {"The sound of 3 channels in "}},
        {{"-s", "96000", "-u", "4", "-d", "24"},
         "96000",
         "1",
         "pcm_s24le",
         {"The sound in 24-bit samples in ", "The sound of 4 channels in "}},
        {{}, "44000", "2", "alac", {"The sound at 44000 Hz in "}},
    };
    int n = 0;
    for (const bool camera : {false, true}) {
        for (const Recorded& r : recorded) {
            const std::string name = "rec" + std::to_string(++n);
            SCOPED_TRACE(name + (camera ? " with the camera" : " without a camera"));
            auto child = start(microphoneArgs(m_quorbin, m_dir.path(), name, camera, r.options));
            ASSERT_TRUE(child->started());
            ASSERT_TRUE(child->send("prepare\nstart\n"));
            ASSERT_TRUE(child->waitForLine("%running")) << child->output();
            // Long enough for the sound server's first block of sound (it
            // hands sound on in blocks of up to two seconds); how long does
            // not matter here.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ASSERT_TRUE(child->send("stop\n"));
            EXPECT_TRUE(child->waitForLine("%stopped")) << child->output();
            EXPECT_EQ(0, child->wait()) << child->output();
            std::ifstream errorFile(errors);
            const std::string said((std::istreambuf_iterator<char>(errorFile)), std::istreambuf_iterator<char>());
            const std::string movie = m_dir.path() + "/out/" + name + "/camera.mov";
            auto streams = qttest::probeStreams(movie);
            ASSERT_FALSE(streams.empty()) << said;
            EXPECT_EQ(r.rate, streams.back()["sample_rate"]);
            EXPECT_EQ(r.channels, streams.back()["channels"]);
            EXPECT_EQ(r.codec, streams.back()["codec_name"]);
            for (const std::string& note : r.notes)
                EXPECT_NE(std::string::npos, said.find(note + movie)) << said;
        }
    }

    struct Refused {
        std::vector<std::string> options;
        std::string reason;
    };
    const Refused refused[] = {
        {{"-s", "-1"}, "the microphone's sample rate -1 Hz is not between 1 and 384000 Hz"},
        {{"-s", "1000000000"}, "the microphone's sample rate 1000000000 Hz is not between 1 and 384000 Hz"},
        {{"-d", "7"}, "the microphone's bit depth 7 is not 16, 24 or 32"},
        {{"-u", "99"}, "the microphone's channel count 99 is not between 1 and 32"},
    };
    for (const bool camera : {false, true}) {
        for (const Refused& r : refused) {
            const std::string name = "refused" + std::to_string(++n);
            SCOPED_TRACE(name + " " + r.options[0] + " " + r.options[1] +
                         (camera ? " with the camera" : " without a camera"));
            fs::remove(m_dir.path() + "/recorderError.txt");
            std::string said;
            EXPECT_EQ(30, run(microphoneArgs(m_quorbin, m_dir.path(), name, camera, r.options),
                              "printf 'prepare\\nstart\\nstop\\n'", &said))
                << said;
            EXPECT_NE(std::string::npos, said.find("quorbin: prepare failed: ")) << said;
            EXPECT_NE(std::string::npos, said.find(r.reason)) << said;
            std::ifstream file(m_dir.path() + "/recorderError.txt");
            const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_NE(std::string::npos, text.find(r.reason)) << text;
            EXPECT_FALSE(fs::exists(m_dir.path() + "/out/" + name));
        }
    }

    // Without a microphone the format options are not used: one note says
    // so, and the system audio is recorded as its device gives it.
    std::string said;
    EXPECT_EQ(0, run({m_quorbin, "--screen", "-w", "64", "-h", "64", "-f", m_dir.path() + "/out", "-n", "sys",
                      "--systemAudio", "-s", "48000", "-u", "1"},
                     "printf 'prepare\\nstart\\nstop\\n'", &said))
        << said;
    EXPECT_NE(std::string::npos, said.find("quorbin: -s and -u set the format of the microphone (-a), and no "
                                           "microphone is recorded: they are not used (the system audio is "
                                           "recorded as its device gives it)\n"))
        << said;
}

namespace {

// One picture of the camera movie as ffmpeg decodes it (the edit lists
// applied): when the movie shows it, in seconds, and the test-pattern frame
// it shows (modulo TestPatternPicture::kPeriod; none when it cannot be read).
struct Picture {
    double at;
    std::optional<int> number;
};

std::vector<Picture> cameraPictures(const std::string& movie, const std::string& scratch, std::string* said)
{
    // The top rows of the camera's 640x480 pictures: the white block crosses
    // the middle ones.
    constexpr int kWidth = 640, kRows = 96;
    const std::string raw = scratch + "/pictures.rgb", log = scratch + "/pictures.log";
    OstrelTest::run("ffmpeg -nostats -y -i " + OstrelTest::shellQuoted(movie) +
                    " -map 0:v:0 -vf crop=640:96:0:0,showinfo -fps_mode passthrough -f rawvideo -pix_fmt rgb24 " +
                    OstrelTest::shellQuoted(raw) + " 2>" + OstrelTest::shellQuoted(log));
    *said = OstrelTest::readFile(log);
    std::vector<double> times;
    for (size_t at = 0; (at = said->find(" pts_time:", at)) != std::string::npos; ++at)
        times.push_back(std::atof(said->c_str() + at + 10));
    const std::vector<uint8_t> bytes = OstrelTest::readBytes(raw);
    const size_t frameBytes = size_t(kWidth) * kRows * 3;
    std::vector<Picture> pictures;
    for (size_t i = 0; i < times.size() && (i + 1) * frameBytes <= bytes.size(); ++i) {
        const uint8_t* frame = bytes.data() + i * frameBytes;
        pictures.push_back(Picture{times[i], OstrelTest::TestPatternPicture::read(
                                                 [&](int x, int y, int rgb[3]) {
                                                     const uint8_t* p = frame + (size_t(y) * kWidth + size_t(x)) * 3;
                                                     rgb[0] = p[0];
                                                     rgb[1] = p[1];
                                                     rgb[2] = p[2];
                                                 },
                                                 kWidth, kRows)});
    }
    return pictures;
}

// The phase (radians) of a sine of `hertz` in the samples (at `rate` a
// second, the first at `start` seconds): the least-squares fit of
// a sin + b cos + c, the phase of a sin(wt + phase).
double sinePhase(const std::vector<float>& samples, double rate, double start, double hertz)
{
    // The normal equations of the three terms.
    double m[3][4] = {};
    for (size_t i = 0; i < samples.size(); ++i) {
        const double w = 2.0 * M_PI * hertz * (start + double(i) / rate);
        const double f[3] = {std::sin(w), std::cos(w), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                m[r][c] += f[r] * f[c];
            m[r][3] += f[r] * double(samples[i]);
        }
    }
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 3; ++r) {
            if (r == p)
                continue;
            const double k = m[r][p] / m[p][p];
            for (int c = 0; c < 4; ++c)
                m[r][c] -= k * m[p][c];
        }
    return std::atan2(m[1][3] / m[1][1], m[0][3] / m[0][0]);
}

// x folded into [-period/2, period/2).
double folded(double x, double period)
{
    return x - period * std::floor(x / period + 0.5);
}

}  // namespace

// The camera movie holds only what the camera saw while the recording ran, in
// order, and its picture keeps with its sound. The test-pattern camera at 15,
// 30 and 60 frames a second is recorded with a microphone into the 30 frames
// a second camera movie through three pauses; each decoded picture's frame
// number tells when the camera drew it, and the commands (each read by the
// recorder at a time the test keeps, a marker read right before each pause
// and the stop) tell what wall time each moment of the movie stands for. Every
// picture shows what the camera drew within one camera frame period of that
// moment (none from before the start or from inside a pause), the numbers
// never go back, and the microphone (AAC at 48000 Hz), a 2 Hz sine whose
// phase tells when it was captured, keeps the same offset to the picture in
// every running stretch within one camera frame period. Every track ends with
// the recorded time.
TEST_F(CameraXvfb, TheCameraPicturesComeFromTheRunningStretchesAndKeepWithTheSound)
{
    constexpr double kToneHz = 2.0;
    OstrelTest::SineSource tone(*m_sound, "slowsine", kToneHz, 0.5);
    ASSERT_TRUE(tone.ok());
    constexpr double kMovieFps = 30.0;
    // Seconds running and paused.
    const double running[] = {0.45, 0.6, 0.5, 0.5};
    const double paused[] = {0.35, 0.45, 0.3};
    const std::string errors = m_dir.path() + "/errors";
    for (const int rate : {15, 30, 60}) {
        SCOPED_TRACE("test-pattern:" + std::to_string(rate));
        const std::string name = "pictures" + std::to_string(rate);
        Child child(OstrelTest::withStandardErrorTo(
                        errors, recorderArgs(name, 64, 64, 30,
                                             {"-a", "ALSA:pulse_source_slowsine", "-s", "48000", "--videoDeviceName",
                                              "test-pattern:" + std::to_string(rate)})),
                    env());
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.send("prepare\n"));
        ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
        // Writes the text and takes the time the recorder has read it (it
        // takes its own time a moment later), then waits for the answer.
        double slowest = 0.0;  // the longest answer, for runs by hand
        const auto command = [&](const std::string& text, const std::string& answer) {
            EXPECT_TRUE(child.send(text));
            EXPECT_TRUE(child.waitUntilInputRead());
            const double read = seconds(Clock::now().time_since_epoch());
            EXPECT_TRUE(child.waitForLine(answer)) << child.output();
            slowest = std::max(slowest, seconds(Clock::now().time_since_epoch()) - read);
            return read;
        };
        // The wall times each running stretch began and ended (as read).
        std::vector<double> began{command("start\n", "%running")}, ended;
        for (size_t i = 0; i < std::size(paused); ++i) {
            std::this_thread::sleep_for(std::chrono::duration<double>(running[i]));
            ended.push_back(command("marker\npause\n", "%paused"));
            std::this_thread::sleep_for(std::chrono::duration<double>(paused[i]));
            began.push_back(command("resume\n", "%running"));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(running[std::size(paused)]));
        ended.push_back(command("marker\nstop\n", "%stopped"));
        EXPECT_EQ(child.wait(), 0) << child.output();
        if (HasFailure())
            return;
        // Where each stretch ends in the movie: the recorded time of its
        // marker.
        std::vector<double> cuts{0.0};
        {
            std::istringstream lines(child.output());
            std::string line;
            while (std::getline(lines, line))
                if (line.rfind("%marker ", 0) == 0)
                    cuts.push_back(std::atof(line.c_str() + 8) / 1000.0);
        }
        ASSERT_EQ(cuts.size(), began.size() + 1) << child.output();
        // The recorder takes the recorded time of a pause or the stop as it
        // reads the command (a start or a resume takes a while longer): each
        // stretch began as long before its end as it lasts in the movie.
        for (size_t k = 0; k < began.size(); ++k)
            began[k] = ended[k] - (cuts[k + 1] - cuts[k]);
        const std::string movie = m_dir.path() + "/out/" + name + "/camera.mov";
        const double marker = cuts.back();
        const std::string said = OstrelTest::readFile(errors);
        // Every track of the camera movie ends with the recorded time, within
        // a movie frame and 2 ms for the edits' units of 1/600 s.
        EXPECT_NEAR(qttest::streamDuration(movie, "v:0"), marker, 1.0 / kMovieFps + 0.002) << said;
        EXPECT_NEAR(qttest::streamDuration(movie, "a:0"), marker, 1.0 / kMovieFps + 0.002) << said;

        std::string decoded;
        const std::vector<Picture> pictures = cameraPictures(movie, m_dir.path(), &decoded);
        ASSERT_GT(pictures.size(), size_t(marker * kMovieFps * 0.9)) << decoded;
        // Each picture: the stretch it lies in, the wall time the middle of
        // its period stands for, and the frame number it shows.
        // A picture shown for more periods in a row than the camera's own
        // period lasts stands for frames the camera did not give in time (a
        // loaded machine held its thread up: it says so): it is older than
        // one camera frame period, rightly.
        struct Shown {
            size_t stretch;
            double at, wall;
            int64_t number;
            bool held;
        };
        std::vector<Shown> shown;
        size_t unread = 0, wentBack = 0, held = 0;
        int64_t last = 0;
        const int periodsPerFrame = (int(kMovieFps) + rate - 1) / rate;
        int run = 0;
        for (const Picture& p : pictures) {
            if (!p.number) {
                ++unread;
                continue;
            }
            const double middle = p.at + 0.5 / kMovieFps;
            size_t k = 0;
            while (k + 1 < began.size() && middle >= cuts[k + 1])
                ++k;
            const int64_t number = OstrelTest::TestPatternPicture::unwrap(*p.number, last);
            if (!shown.empty() && number < last)
                ++wentBack;
            run = !shown.empty() && number == last ? run + 1 : 1;
            last = number;
            held += run > periodsPerFrame;
            shown.push_back(Shown{k, p.at, began[k] + (middle - cuts[k]), number, run > periodsPerFrame});
        }
        EXPECT_EQ(unread, 0u) << decoded;
        EXPECT_EQ(wentBack, 0u);
        EXPECT_LE(held * 4, shown.size()) << OstrelTest::readFile(errors);
        ASSERT_FALSE(shown.empty());
        // When the camera drew frame 0 (it runs from the prepare on): the
        // newest frame drawn by a period's middle lies up to one camera
        // frame period before it, half of one on the median.
        const double period = 1.0 / rate;
        std::vector<double> origins;
        for (const Shown& s : shown)
            origins.push_back(s.wall - double(s.number) * period);
        std::nth_element(origins.begin(), origins.begin() + origins.size() / 2, origins.end());
        const double origin = origins[origins.size() / 2] - 0.5 * period;
        // The recorder takes its times a moment after it read a command: on a
        // loaded machine up to 20 ms.
        constexpr double kRead = 0.02;
        // A frame the camera dropped (its thread was late a whole period:
        // it says how many) leaves the picture before it standing longer.
        long dropped = 0;
        if (const size_t at = said.find(" frames were dropped"); at != std::string::npos)
            dropped = std::atol(said.c_str() + said.rfind(' ', at - 1) + 1);
        size_t beforeStart = 0, insidePauses = 0, offTime = 0, offTooFar = 0;
        std::string details;
        for (const Shown& s : shown) {
            const double drawn = origin + double(s.number) * period;
            const double off = drawn - s.wall;
            bool inside = false;
            for (size_t k = 0; k + 1 < began.size(); ++k)
                inside = inside || (drawn > ended[k] + period + kRead && drawn < began[k + 1] - period);
            beforeStart += drawn < began[0] - period;
            insidePauses += inside;
            offTooFar += !s.held && std::fabs(off) > double(1 + dropped) * period + kRead;
            if (!s.held && std::fabs(off) > period + kRead) {
                if (++offTime <= 12)
                    details += "at " + std::to_string(s.at) + " s frame " + std::to_string(s.number) + " drawn " +
                               std::to_string(off) + " s off\n";
            }
        }
        EXPECT_EQ(beforeStart, 0u) << details;
        EXPECT_EQ(insidePauses, 0u) << details;
        EXPECT_LE(offTime, size_t(dropped) * size_t(std::max(1, 30 / rate))) << details << said;
        EXPECT_EQ(offTooFar, 0u) << details << said;

        // The sound: per stretch, away from its cuts, the sine's phase says
        // when (modulo its period) the sound at each moment was captured, the
        // frame numbers when its picture was drawn.
        const double rateHz = 48000.0;
        const std::string bytes = OstrelTest::run("ffmpeg -v error -i " + OstrelTest::shellQuoted(movie) +
                                                  " -map 0:a:0 -ac 1 -ar 48000 -f f32le -");
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        // Per stretch: the picture's offset to the sound, and when the sound
        // was captured against when the stretch ran (modulo the sine's
        // period).
        const double tonePeriod = 1.0 / kToneHz;
        std::vector<double> offsets, soundAt;
        for (size_t k = 0; k < began.size(); ++k) {
            const double from = cuts[k] + 0.05, to = cuts[k + 1] - 0.05;
            const size_t first = size_t(from * rateHz), end = std::min(samples.size(), size_t(to * rateHz));
            double picture = 0.0;
            int count = 0;
            for (const Shown& s : shown) {
                if (s.stretch == k && !s.held && s.at >= from && s.at + 1.0 / kMovieFps <= to) {
                    picture += double(s.number) * period - (s.at + 0.5 / kMovieFps);
                    ++count;
                }
            }
            ASSERT_GT(end, first + size_t(0.1 * rateHz));
            ASSERT_GT(count, 0);
            const std::vector<float> part(samples.begin() + long(first), samples.begin() + long(end));
            const double phase = sinePhase(part, rateHz, double(first) / rateHz, kToneHz);
            const double sound = phase / (2.0 * M_PI * kToneHz);
            offsets.push_back(folded(picture / count - sound, tonePeriod));
            soundAt.push_back(folded(began[k] - cuts[k] - sound, tonePeriod));
        }
        // The stretch whose sound agrees best with the others' gives the
        // sound's capture latency. A stretch whose sound lies off the
        // recorded time by more than an AAC packet (its cuts fall on its
        // packets) and the commands' timing (the sound server's times on a
        // machine loaded far beyond its cores) tells nothing of the picture.
        const auto spread = [&](const std::vector<double>& values, size_t k) {
            double sum = 0.0;
            for (double v : values)
                sum += std::fabs(folded(v - values[k], tonePeriod));
            return sum;
        };
        size_t reference = 0;
        for (size_t k = 1; k < soundAt.size(); ++k)
            if (spread(soundAt, k) < spread(soundAt, reference))
                reference = k;
        const double packet = 1024.0 / 48000.0;
        std::vector<double> kept;
        std::string stretches;
        for (size_t k = 0; k < offsets.size(); ++k) {
            const double soundOff = folded(soundAt[k] - soundAt[reference], tonePeriod);
            stretches += " " + std::to_string(folded(offsets[k] - offsets[reference], tonePeriod)) + " (sound " +
                         std::to_string(soundOff) + ")";
            if (std::fabs(soundOff) <= packet + kRead)
                kept.push_back(offsets[k]);
        }
        std::printf("test-pattern:%d: %zu pictures, offsets to the sound per stretch (s):%s; slowest answer %.3f s\n",
                    rate, shown.size(), stretches.c_str(), slowest);
        // Every two stretches within one camera frame period of each other
        // (the newest frame by a period's middle may be up to that old), and
        // an AAC packet for the sound's own cuts.
        ASSERT_FALSE(kept.empty());
        const auto [least, most] = std::minmax_element(kept.begin(), kept.end());
        EXPECT_LE(folded(*most - *least, tonePeriod), period + packet)
            << "offsets of the stretches (s):" << stretches << "\n"
            << said;
    }
}
