// The recorder program records the system audio beside the screen movie,
// under a private Xvfb and a private PulseAudio server: a tone that a program
// plays while the recording runs ends up in "audiotrack0.wav", and the default
// output and the programs' streams are left as the user has them, before,
// while and after the recorders run, however they end.

#include <audiofile.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/BusyCores.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;

// The recorder with its standard error written to a file of the test.
OstrelTest::ChildProcess startRecorder(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                       const std::string& errors)
{
    std::vector<std::string> all{OstrelTest::builtProgram("quorbin")};
    all.insert(all.end(), args.begin(), args.end());
    return OstrelTest::ChildProcess(OstrelTest::withStandardErrorTo(errors, all), env);
}

// The recorder's options for a 320 x 240 region at `fps` frames a second,
// recorded into DIR/out/NAME with its recovery files in `recovery`, then
// `more`.
std::vector<std::string> screenArgs(const std::string& dir, const std::string& name, const std::string& fps,
                                    const std::string& recovery, const std::vector<std::string>& more = {})
{
    std::vector<std::string> args{"--screen", "-w", "320", "-h", "240", "-F", fps};
    args.insert(args.end(), {"-f", dir + "/out", "-n", name, "--recoveryDirectoryPath", recovery});
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Where the recording NAME of a test in DIR has its standard error written.
std::string errorsOf(const std::string& dir, const std::string& name)
{
    return dir + "/" + name + ".err";
}

// A recorder of the screen (see screenArgs) and the system audio into
// DIR/out/NAME, its recovery files in DIR/recovery-NAME and its standard
// error in errorsOf(dir, name).
OstrelTest::ChildProcess startSystemAudioRecorder(const std::string& dir, const std::string& name,
                                                  const std::string& fps, const std::vector<std::string>& env)
{
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/recovery-" + name);
    return startRecorder(screenArgs(dir, name, fps, dir + "/recovery-" + name, {"-b", "--systemAudio"}), env,
                         errorsOf(dir, name));
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of the text that are not the recorder's own ("quorbin: ...").
std::string foreignLines(const std::string& text)
{
    std::istringstream in(text);
    std::string foreign;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.rfind("quorbin: ", 0) != 0)
            foreign += line + "\n";
    return foreign;
}

// Frames the WAV file's header gives, and frames its data holds.
struct WavSizes {
    long header = -1;
    long held = -1;
};

WavSizes wavSizes(const std::string& path)
{
    WavSizes sizes;
    AFfilehandle file = afOpenFile(path.c_str(), "r", nullptr);
    if (file == AF_NULL_FILEHANDLE)
        return sizes;
    sizes.header = static_cast<long>(afGetFrameCount(file, AF_DEFAULT_TRACK));
    const long offset = static_cast<long>(afGetDataOffset(file, AF_DEFAULT_TRACK));
    afCloseFile(file);
    sizes.held = (static_cast<long>(fs::file_size(path)) - offset) / 8;
    return sizes;
}

// The tone that plays to the default output: 0.4 on both channels, RMS 0.283.
const double kToneAmplitude = 0.4;
const double kToneLevel = kToneAmplitude / std::sqrt(2.0);

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The first channel of a WAV file of floats; empty when it cannot be read.
std::vector<float> wavLeft(const std::string& path)
{
    AFfilehandle file = afOpenFile(path.c_str(), "r", nullptr);
    if (file == AF_NULL_FILEHANDLE)
        return {};
    afSetVirtualSampleFormat(file, AF_DEFAULT_TRACK, AF_SAMPFMT_FLOAT, 32);
    const long frames = static_cast<long>(afGetFrameCount(file, AF_DEFAULT_TRACK));
    const int channels = afGetVirtualChannels(file, AF_DEFAULT_TRACK);
    std::vector<float> all(static_cast<size_t>(std::max(0L, frames)) * static_cast<size_t>(std::max(1, channels)));
    const long read = afReadFrames(file, AF_DEFAULT_TRACK, all.data(), static_cast<int>(frames));
    afCloseFile(file);
    std::vector<float> left;
    for (long i = 0; i < read; ++i)
        left.push_back(all[static_cast<size_t>(i * channels)]);
    return left;
}

// A stretch of time in which the tone may be missing (from an event up to a
// second after what mends it), in seconds on one clock.
struct Exemption {
    double from;
    double to;
};

// Checks sound against the tone: no more than a millisecond of samples beyond
// the tone's peak by more than 10% in any quarter second, no quarter second
// louder than the tone by more than 10% (sound fed back into itself grows), and
// each stretch between the exempted ones at the tone's level within 10% (a
// busy machine may hold the sound server up for a tenth of a second now and
// then; a stretch of silence or of sound fed back is far off). The
// millisecond is the ring of the server's resampler where a server held up
// breaks the tone for a moment: it lasts a fraction of a millisecond, while
// the tone played twice or fed back stays beyond the peak in most of its
// samples for as long as it lasts. The sound's first sample was made at
// `start`, on the exemptions' clock; the quarters checked lie in [from, until).
std::string toneProblems(const std::vector<float>& sound, double start, double from, double until,
                         const std::vector<Exemption>& exempt)
{
    std::string problems;
    const size_t window = 44100 / 4;
    for (size_t at = 0; at < sound.size(); at += window) {
        float peak = 0.0f;
        size_t beyond = 0;
        for (size_t i = at; i < std::min(sound.size(), at + window); ++i) {
            peak = std::max(peak, std::fabs(sound[i]));
            if (std::fabs(sound[i]) > 1.1 * kToneAmplitude)
                ++beyond;
        }
        if (beyond > 44100 / 1000)
            problems += std::to_string(beyond) + " samples beyond the tone's peak (up to " + std::to_string(peak) +
                        ") in the quarter second at " + std::to_string(start + static_cast<double>(at) / 44100.0) +
                        " s; ";
    }
    double stretchSum = 0.0;
    size_t stretchWindows = 0;
    double stretchStart = 0.0;
    std::string quarters;  // of the stretch, for the message
    auto endStretch = [&] {
        const double rms = std::sqrt(stretchSum / double(stretchWindows * window));
        if (stretchWindows > 0 && std::fabs(rms - kToneLevel) > 0.1 * kToneLevel)
            problems += "RMS " + std::to_string(rms) + " from " + std::to_string(stretchStart) + " s for " +
                        std::to_string(stretchWindows * 0.25) + " s (quarter seconds:" + quarters + "); ";
        stretchSum = 0.0;
        stretchWindows = 0;
        quarters.clear();
    };
    for (size_t at = 0; at + window <= sound.size(); at += window) {
        const double t = start + static_cast<double>(at) / 44100.0;
        if (t < from || t + 0.25 > until)
            continue;
        double sum = 0.0;
        for (size_t i = at; i < at + window; ++i)
            sum += double(sound[i]) * sound[i];
        if (std::sqrt(sum / window) > 1.1 * kToneLevel)
            problems += "RMS " + std::to_string(std::sqrt(sum / window)) + " at " + std::to_string(t) + " s; ";
        const bool exempted = std::any_of(exempt.begin(), exempt.end(),
                                          [&](const Exemption& e) { return t + 0.25 > e.from && t < e.to; });
        if (exempted) {
            endStretch();
            continue;
        }
        if (stretchWindows == 0)
            stretchStart = t;
        stretchSum += sum;
        ++stretchWindows;
        char quarter[16];
        std::snprintf(quarter, sizeof quarter, " %.3f", std::sqrt(sum / window));
        quarters += quarter;
    }
    endStretch();
    return problems;
}

// Checks every quarter second of a WAV file against the tone (see
// toneProblems); the file must hold at least `seconds`.
std::string wavToneProblems(const std::string& path, double seconds)
{
    const std::vector<float> sound = wavLeft(path);
    if (sound.size() < seconds * 44100.0)
        return path + " holds " + std::to_string(sound.size() / 44100.0) + " s";
    return toneProblems(sound, 0.0, 0.0, 1e9, {});
}

// The playing streams and the sinks they play to, one "<stream> <sink>" a
// line.
std::string streamsAndSinks(const OstrelTest::PulseAudioServer& sound)
{
    return sound.pactl("list short sink-inputs | awk '{print $1, $2}'");
}

// Records the system audio for a second and a half into DIR/out/NAME and
// checks its WAV file against the tone; what went wrong, or empty.
std::string recordTone(const std::string& dir, const std::string& name, const std::vector<std::string>& env)
{
    const std::string errors = errorsOf(dir, name);
    OstrelTest::ChildProcess child = startSystemAudioRecorder(dir, name, "5", env);
    if (!child.send("prepare\nstart\n") || !child.waitForLine("%running"))
        return "the recording did not run: " + child.output() + fileText(errors);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    child.send("stop\n");
    if (!child.waitForLine("%stopped") || child.wait() != 0)
        return "the recording did not end well: " + child.output() + fileText(errors);
    return wavToneProblems(dir + "/out/" + name + "/audiotrack0.wav", 1.0);
}

TEST(SystemAudioXvfb, TheRecorderWritesWhatIsPlayedBesideTheScreenMovie)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    // A null sink that nothing plays to answers only every two seconds; a
    // real output device answers at once. Silence keeps it answering.
    OstrelTest::SinePlayer awake(sound, "speakers", 1000.0, 0.0);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return awake.framesPlayed() > 4410; }, 10.0));

    OstrelTest::TempDir tempDir("quorbin-audio");
    const std::string dir = tempDir.path();
    fs::create_directories(dir + "/out");
    // A recovery folder of its own keeps the screen metadata out of the
    // shared temporary folder, which another recording may hold.
    fs::create_directories(dir + "/recovery");
    const std::string quorbin = OstrelTest::builtProgram("quorbin");
    std::vector<std::string> command = screenArgs(dir, "rec", "10", dir + "/recovery", {"-b", "--systemAudio"});
    command.insert(command.begin(), quorbin);
    OstrelTest::ChildProcess child(command, {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\n"));
    ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
    const std::string defaultWhileRecording = sound.defaultSink();
    {
        OstrelTest::SinePlayer tone(sound, "", 440.0, 0.4);
        ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 4410; }, 10.0));
        ASSERT_TRUE(child.send("start\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(child.send("stop\n"));
        EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
        EXPECT_EQ(child.wait(), 0) << child.output();
    }
    EXPECT_EQ(defaultWhileRecording, "speakers");
    EXPECT_EQ(sound.defaultSink(), "speakers");
    EXPECT_EQ(sound.pactl("list short sinks").find("ostrel_loopback_"), std::string::npos);

    const std::string folder = dir + "/out/rec/";
    EXPECT_TRUE(fs::exists(folder + "screen.mov"));
    const std::string wav = folder + "audiotrack0.wav";
    AFfilehandle file = afOpenFile(wav.c_str(), "r", nullptr);
    ASSERT_NE(file, AF_NULL_FILEHANDLE) << wav;
    const long frames = static_cast<long>(afGetFrameCount(file, AF_DEFAULT_TRACK));
    std::vector<float> samples(static_cast<size_t>(frames) * 2);
    afReadFrames(file, AF_DEFAULT_TRACK, samples.data(), static_cast<int>(frames));
    afCloseFile(file);
    EXPECT_GT(frames, 44100);
    double sum = 0.0;
    for (long i = frames / 4; i < 3 * frames / 4; ++i)
        sum += samples[2 * i] * samples[2 * i];
    EXPECT_NEAR(std::sqrt(sum / (frames / 2)), 0.4 / std::sqrt(2.0), 0.05);
    const std::string stat = OstrelTest::run("sox '" + wav + "' -n remix 1 trim 0.3 0.5 stat 2>&1");
    const size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(std::atof(stat.c_str() + at + 18), 440.0, 15.0) << stat;
}

// What the user hears goes on untouched while the system audio is recorded: a
// tone that plays before the recording is heard on the speakers without a
// break from the prepare on, also while the recorder is held up (stopped for
// 0.3 s, as a busy machine may hold it). The speakers are a null sink that
// only a listener reads, without asking for a short latency, as a real output
// device renders on its own clock. A recorder that moved the programs' sound
// into a loop-back device of its own and passed it through to the speakers
// broke it off for up to 1.9 s at the prepare and after the stall.
TEST(SystemAudioXvfb, TheSpeakersPlayOnWithoutABreakFromThePrepareOnAndAfterAStall)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SinkListener listener(sound, "speakers");
    ASSERT_TRUE(listener.ok());
    // Played to the default output, as any program plays.
    OstrelTest::SinePlayer tone(sound, "", 440.0, 0.4);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 22050; }, 10.0));

    OstrelTest::TempDir tempDir("quorbin-pass-through");
    const std::string dir = tempDir.path();
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/recovery");
    std::vector<std::string> command = screenArgs(dir, "rec", "10", dir + "/recovery", {"-b", "--systemAudio"});
    command.insert(command.begin(), OstrelTest::builtProgram("quorbin"));
    OstrelTest::ChildProcess child(command, {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\n"));
    ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(child.send("start\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(child.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(child.send("stop\n"));
    EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
    EXPECT_EQ(child.wait(), 0) << child.output();
    // The tone plays on after the recording; the listener's blocks of up to
    // two seconds bring the sink's sound of the recording's end meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    listener.stop();

    const std::vector<float> heard = listener.samples();
    // The waits since the listener began add up to 8.3 s besides the prepare
    // and the stop; the listener's last block of up to two seconds may still
    // be missing, so at least 6 s reach past the stall.
    EXPECT_GT(heard.size(), 6u * 44100u);
    const std::vector<OstrelTest::SinkListener::Silence> silences = OstrelTest::SinkListener::silences(heard, 0.05f);
    std::string breaks;
    for (const OstrelTest::SinkListener::Silence& silence : silences)
        breaks += " " + std::to_string(silence.seconds) + " s at " + std::to_string(silence.at) + " s;";
    EXPECT_TRUE(silences.empty()) << "silences:" << breaks;
    EXPECT_EQ(toneProblems(heard, 0.0, 0.0, 1e9, {}), "");
}

// A recorder killed while it records the system audio leaves the machine's
// sound as it was (the default output, the programs' streams, no module of its
// own) and only its device definitions in the runtime folder, which the next
// recorder removes and says so on standard error; that next recording of the
// system audio holds the tone at its level (a clean-up that moved the
// programs' streams back to the speakers by name tied them there, and the
// next recording was silent). The killed recording's WAV file says in its
// header, within a second, how much sound it holds.
TEST(SystemAudioXvfb, AKilledRecorderLeavesAReadableWavAndTheSoundAsItWas)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SinePlayer awake(sound, "speakers", 1000.0, 0.0);
    // Played to the default output, as any program plays.
    OstrelTest::SinePlayer tone(sound, "", 440.0, 0.4);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 4410; }, 10.0));

    OstrelTest::TempDir tempDir("quorbin-killed-audio");
    const std::string dir = tempDir.path();
    for (const char* sub : {"/out", "/recovery", "/runtime"})
        fs::create_directories(dir + sub);
    fs::permissions(dir + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> env{"DISPLAY=" + display.displayName(), "TMPDIR=" + dir,
                                       "XDG_RUNTIME_DIR=" + dir + "/runtime"};
    auto definitionFiles = [&] {
        int count = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir + "/runtime"))
            count += entry.path().filename().string().rfind("ostrel-alsa-", 0) == 0 ? 1 : 0;
        return count;
    };
    const std::string wav = dir + "/out/killed/audiotrack0.wav";
    const std::string streams = streamsAndSinks(sound);
    {
        OstrelTest::ChildProcess child = startRecorder(
            screenArgs(dir, "killed", "10", dir + "/recovery", {"-b", "--systemAudio"}), env, dir + "/killed.err");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.send("prepare\nstart\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
        // Killed once the file holds 3.2 s of sound: the header of a file
        // brought up to date every two seconds then said 2 s.
        const uintmax_t bytes = 4096 + static_cast<uintmax_t>(3.2 * 44100 * 8);
        ASSERT_TRUE(OstrelTest::waitFor(
            [&] {
                std::error_code error;
                const uintmax_t size = fs::file_size(wav, error);
                return !error && size >= bytes;
            },
            30.0));
        kill(child.pid(), SIGKILL);
        child.wait();
    }
    EXPECT_EQ(sound.defaultSink(), "speakers");
    // The server ends a killed client's streams a moment after it sees it go.
    EXPECT_TRUE(OstrelTest::waitFor([&] { return streamsAndSinks(sound) == streams; }))
        << streamsAndSinks(sound) << " in place of " << streams;
    EXPECT_EQ(sound.pactl("list short modules").find("ostrel_loopback_"), std::string::npos)
        << sound.pactl("list short modules");
    ASSERT_GT(definitionFiles(), 0);

    const WavSizes sizes = wavSizes(wav);
    ASSERT_GT(sizes.header, 0) << wav;
    EXPECT_GE(sizes.held, sizes.header);
    EXPECT_LT(sizes.held - sizes.header, 44100) << "the header says " << sizes.header << " frames of " << sizes.held;
    EXPECT_EQ(wavToneProblems(wav, 2.0), "");

    EXPECT_EQ(recordTone(dir, "next", env), "");
    EXPECT_EQ(sound.defaultSink(), "speakers");
    // The server ends a killed client's streams a moment after it sees it go.
    EXPECT_TRUE(OstrelTest::waitFor([&] { return streamsAndSinks(sound) == streams; }))
        << streamsAndSinks(sound) << " in place of " << streams;
    EXPECT_EQ(definitionFiles(), 0);
    const std::string said = fileText(dir + "/next.err");
    EXPECT_NE(said.find("ostrel-alsa-"), std::string::npos) << said;
}

// Where a tone of `hertz` recorded at 44100 Hz does not go on from sample to
// sample: a clean tone keeps x[n+1] + x[n-1] - 2 cos(w) x[n] near zero,
// a frame left out, repeated or made silence does not. The indices of the
// samples where it breaks, at most `most` of them.
std::vector<size_t> toneBreaks(const std::vector<float>& sound, double hertz, size_t most)
{
    const double twoCos = 2.0 * std::cos(2.0 * M_PI * hertz / 44100.0);
    std::vector<size_t> breaks;
    for (size_t n = 1; n + 1 < sound.size() && breaks.size() < most; ++n)
        if (std::fabs(sound[n + 1] + sound[n - 1] - twoCos * sound[n]) > 0.005)
            breaks.push_back(n);
    return breaks;
}

// On a machine that has been up for days (the recorder's monotonic clock
// reads 4.6 days more than here, moved by a preloaded library), a tone
// recorded for four seconds goes on from sample to sample: no frame left
// out, repeated or made silence.
TEST(SystemAudioXvfb, TheToneGoesOnWithoutABreakOnAMachineUpForDays)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no sound server";
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SinePlayer tone(sound, "", 440.0, 0.4);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 4410; }, 10.0));
    OstrelTest::TempDir tempDir("quorbin-audio-uptime");
    const std::string dir = tempDir.path();
    // The sanitizers' library, where the recorder has it, need not come
    // first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    OstrelTest::ChildProcess child = startSystemAudioRecorder(
        dir, "uptime", "20",
        {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir,
         "LD_PRELOAD=" + OstrelTest::builtProgram("libclock-ahead.so"), "OSTREL_TEST_CLOCK_AHEAD=400000",
         std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asan != nullptr ? std::string(":") + asan : "")});
    ASSERT_TRUE(child.send("prepare\nstart\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output() << fileText(errorsOf(dir, "uptime"));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(child.send("stop\n"));
    ASSERT_TRUE(child.waitForLine("%stopped")) << child.output() << fileText(errorsOf(dir, "uptime"));
    EXPECT_EQ(child.wait(), 0);
    const std::vector<float> recorded = wavLeft(dir + "/out/uptime/audiotrack0.wav");
    ASSERT_GT(recorded.size(), 3u * 44100u);
    const std::vector<size_t> breaks = toneBreaks(recorded, 440.0, 10);
    std::ostringstream at;
    for (size_t n : breaks)
        at << " " << static_cast<double>(n) / 44100.0;
    EXPECT_TRUE(breaks.empty()) << "the tone breaks at (s)" << at.str();
    EXPECT_EQ(wavToneProblems(dir + "/out/uptime/audiotrack0.wav", 3.0), "");
}

// With a busy loop on every core, 40 quick pauses with the screen and the
// system audio: the WAV file is cut at each pause where the recorded time
// says, so at the end it is as long as the recorded time that a marker read
// just before the stop gives.
TEST(SystemAudioXvfb, ManyQuickPausesKeepTheSystemAudioWithTheRecordedTime)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbServer display(640, 480);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SinePlayer awake(sound, "speakers", 1000.0, 0.0);
    OstrelTest::SinePlayer tone(sound, "", 440.0, 0.4);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 4410; }, 10.0));

    OstrelTest::TempDir tempDir("quorbin-audio-pauses");
    const std::string dir = tempDir.path();
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/recovery");
    OstrelTest::ChildProcess child =
        startRecorder({"--screen", "-w", "640", "-h", "480", "-f", dir + "/out", "-n", "paused", "-b", "--systemAudio",
                       "--recoveryDirectoryPath", dir + "/recovery"},
                      {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir}, dir + "/errors");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\n"));
    ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
    OstrelTest::BusyCores busy;
    ASSERT_TRUE(child.send("start\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    // A fixed schedule of 0.3-0.6 s running and 0.3-0.5 s paused.
    unsigned seed = 12345;
    auto next = [&seed](int from, int span) {
        seed = seed * 1103515245u + 12345u;
        return std::chrono::milliseconds(from + static_cast<int>((seed >> 16) % static_cast<unsigned>(span)));
    };
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(next(300, 300));
        ASSERT_TRUE(child.send("pause\n"));
        ASSERT_TRUE(child.waitForLine("%paused")) << child.output();
        std::this_thread::sleep_for(next(300, 200));
        ASSERT_TRUE(child.send("resume\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One write: the recorder reads the stop right after it answers the
    // marker.
    ASSERT_TRUE(child.send("marker\nstop\n"));
    EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
    EXPECT_EQ(child.wait(), 0) << child.output();
    const double marker = child.numberAfter("%marker ") / 1000.0;
    ASSERT_GT(marker, 0.0) << child.output();

    const WavSizes sizes = wavSizes(dir + "/out/paused/audiotrack0.wav");
    ASSERT_GT(sizes.header, 0);
    // Each pause cuts within a frame of its time and what it could not cut
    // is made up by the next stretch: the sound marked by the stop's time,
    // read a moment after the marker, is all that may differ.
    EXPECT_NEAR(static_cast<double>(sizes.header) / 44100.0, marker, 0.05);
    EXPECT_EQ(foreignLines(fileText(dir + "/errors")), "");
}

// Standard error carries the recorder's own lines only: not what the sound
// library prints while it looks for devices, nor what libav says about its
// encoders, with the system audio, with a microphone, and with a microphone
// and a camera.
TEST(SystemAudioXvfb, StandardErrorHoldsOnlyTheRecordersOwnLines)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SinePlayer awake(sound, "speakers", 1000.0, 0.0);
    OstrelTest::SineSource microphone(sound, "micsine", 1000.0, 0.5);
    ASSERT_TRUE(microphone.ok());
    OstrelTest::TempDir tempDir("quorbin-quiet");
    const std::string dir = tempDir.path();
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/recovery");
    const std::vector<std::vector<std::string>> cases{
        {"--systemAudio"},
        {"-a", "ALSA:pulse_source_micsine"},
        {"-a", "ALSA:pulse_source_micsine", "--videoDeviceName", "test-pattern"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "quiet" + std::to_string(i);
        const std::vector<std::string> args = screenArgs(dir, name, "10", dir + "/recovery", cases[i]);
        const std::string errors = dir + "/" + name + ".err";
        OstrelTest::ChildProcess child =
            startRecorder(args, {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir}, errors);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.send("prepare\n"));
        ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
        ASSERT_TRUE(child.send("start\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_TRUE(child.send("stop\n"));
        EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
        EXPECT_EQ(child.wait(), 0) << child.output() << fileText(errors);
        EXPECT_EQ(foreignLines(fileText(errors)), "") << cases[i].back();
    }
}

// How a recorder is ended.
enum class End { Stop, Kill, TwoCtrlC };

// Ends the recorder as `how` says; false (with a failure said) when it did not
// end so.
void endRecorder(OstrelTest::ChildProcess& child, End how, const std::string& errors)
{
    switch (how) {
    case End::Stop:
        ASSERT_TRUE(child.send("stop\n"));
        EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
        EXPECT_EQ(child.wait(), 0) << fileText(errors);
        break;
    case End::Kill:
        kill(child.pid(), SIGKILL);
        EXPECT_EQ(child.wait(), 128 + SIGKILL);
        break;
    case End::TwoCtrlC:
        // Two at once, as from an impatient user: one to the process and one
        // to its main thread, which the kernel keeps apart (a second one to
        // the process before the first is taken would be the same one).
        // Waiting to see the first taken would let the recorder end in order
        // meanwhile: with nothing to give back to the sound server, its stop
        // takes a few milliseconds.
        kill(child.pid(), SIGINT);
        tgkill(child.pid(), child.pid(), SIGINT);
        EXPECT_EQ(child.wait(20.0), 128 + SIGINT) << fileText(errors);
        break;
    }
}

// Recorders started one after the other while the others run, then ended in
// the order given, each as given.
struct RecordersCase {
    const char* name;
    int recorders;
    std::vector<std::pair<int, End>> endings;
};

class SystemAudioRecorders : public ::testing::TestWithParam<RecordersCase> {};

// Recorders of the system audio at once, started and ended in several orders
// and ways: each records the tone at its level in every quarter second of its
// WAV file, never louder, and the speakers play it at its level throughout,
// during every prepare and after every end, without a break; at the end the
// default output and every stream are where they were before the first
// recorder. (Recorders that switched the default output to loop-back devices
// of their own silenced the speakers for up to 1.9 s at every prepare, cut as
// much from a recorder already running, and after a kill left the speakers
// and the survivor silent.) The server chooses its default source, as on a
// machine without a microphone: the default output's monitor.
TEST_P(SystemAudioRecorders, EachRecordsTheToneAndTheSpeakersPlayItThroughout)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    const RecordersCase& c = GetParam();
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer::Options options;
    options.fixedDefaultSource = false;
    OstrelTest::PulseAudioServer sound(options);
    OstrelTest::SinkListener speakers(sound, "speakers", true);
    ASSERT_TRUE(speakers.ok());
    OstrelTest::SinePlayer tone(sound, "", 440.0, kToneAmplitude);
    ASSERT_TRUE(tone.ok());
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 22050; }, 10.0));
    const std::string streams = streamsAndSinks(sound);

    OstrelTest::TempDir tempDir("quorbin-recorders");
    const std::string dir = tempDir.path();
    fs::create_directories(dir + "/out");
    const std::vector<std::string> env{"DISPLAY=" + display.displayName(), "TMPDIR=" + dir};
    std::vector<std::unique_ptr<OstrelTest::ChildProcess>> recorders;
    auto name = [](int i) { return "rec" + std::to_string(i); };
    auto errors = [&](int i) { return dir + "/" + name(i) + ".err"; };
    for (int i = 0; i < c.recorders; ++i) {
        fs::create_directories(dir + "/recovery-" + name(i));
        std::vector<std::string> command{OstrelTest::builtProgram("quorbin")};
        for (const std::string& arg :
             screenArgs(dir, name(i), "5", dir + "/recovery-" + name(i), {"-b", "--systemAudio"}))
            command.push_back(arg);
        recorders.push_back(
            std::make_unique<OstrelTest::ChildProcess>(OstrelTest::withStandardErrorTo(errors(i), command), env));
        ASSERT_TRUE(recorders.back()->send("prepare\nstart\n"));
        ASSERT_TRUE(recorders.back()->waitForLine("%running")) << recorders.back()->output() << fileText(errors(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
    }
    for (const auto& [i, how] : c.endings) {
        endRecorder(*recorders[static_cast<size_t>(i)], how, errors(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
    }
    // The listener asks for its sound every 10 ms: what the speakers played
    // up to now is in.
    speakers.stop();

    EXPECT_EQ(sound.defaultSink(), "speakers");
    // The server ends a killed client's streams a moment after it sees it go.
    EXPECT_TRUE(OstrelTest::waitFor([&] { return streamsAndSinks(sound) == streams; }))
        << streamsAndSinks(sound) << " in place of " << streams;
    EXPECT_EQ(sound.pactl("list short modules").find("ostrel_loopback_"), std::string::npos)
        << sound.pactl("list short modules");
    EXPECT_EQ(toneProblems(speakers.samples(), 0.0, 0.0, 1e9, {}), "");
    const std::vector<OstrelTest::SinkListener::Silence> silences =
        OstrelTest::SinkListener::silences(speakers.samples(), 0.05f);
    EXPECT_TRUE(silences.empty()) << silences.front().seconds << " s at " << silences.front().at << " s";
    for (int i = 0; i < c.recorders; ++i)
        EXPECT_EQ(wavToneProblems(dir + "/out/" + name(i) + "/audiotrack0.wav", 0.5), "")
            << name(i) << ": " << fileText(errors(i));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SystemAudioRecorders,
    testing::Values(RecordersCase{"TwoSecondStoppedFirst", 2, {{1, End::Stop}, {0, End::Stop}}},
                    RecordersCase{"TwoSecondKilled", 2, {{1, End::Kill}, {0, End::Stop}}},
                    RecordersCase{"TwoFirstKilledSecondCtrlC", 2, {{0, End::Kill}, {1, End::TwoCtrlC}}},
                    RecordersCase{"ThreeFirstCtrlCThirdKilledSecondStopped",
                                  3,
                                  {{0, End::TwoCtrlC}, {2, End::Kill}, {1, End::Stop}}}),
    [](const testing::TestParamInfo<RecordersCase>& info) { return std::string(info.param.name); });

// Holds the sound server up (stopped) while it lives.
class HeldServer {
public:
    explicit HeldServer(pid_t pid) : m_pid(pid) { m_held = kill(m_pid, SIGSTOP) == 0; }
    ~HeldServer() { release(); }
    HeldServer(const HeldServer&) = delete;
    HeldServer& operator=(const HeldServer&) = delete;
    bool held() const { return m_held; }
    void release()
    {
        if (m_held)
            kill(m_pid, SIGCONT);
        m_held = false;
    }

private:
    pid_t m_pid;
    bool m_held = false;
};

class SystemAudioForcedEnd : public ::testing::TestWithParam<bool> {};

// A second Ctrl+C ends the recorder at once while its stop still waits for
// the last of the system audio (the sound server is held up meanwhile, and
// answers again a moment later or only once the recorder has ended): the
// machine's sound needs nothing put back. The default output is the speakers
// and the tone plays to them as before, and the next recording of the system
// audio holds the tone at its level (a put-back that moved the programs'
// streams to the speakers by name tied them there, and the next recording
// was silent).
TEST_P(SystemAudioForcedEnd, TheSoundIsAsItWasAndTheNextRecordingHoldsIt)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    const bool answers = GetParam();
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SinePlayer tone(sound, "", 440.0, kToneAmplitude);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 4410; }, 10.0));
    const std::string streams = streamsAndSinks(sound);
    OstrelTest::TempDir tempDir("quorbin-forced-end");
    const std::string dir = tempDir.path();
    const std::string errors = errorsOf(dir, "forced");
    const std::vector<std::string> env{"DISPLAY=" + display.displayName(), "TMPDIR=" + dir};
    OstrelTest::ChildProcess child = startSystemAudioRecorder(dir, "forced", "5", env);
    ASSERT_TRUE(child.send("prepare\nstart\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output() << fileText(errors);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    HeldServer held(sound.pid());
    ASSERT_TRUE(held.held());
    kill(child.pid(), SIGINT);
    // The first one is seen on the recorder's run loop: the second is apart.
    ASSERT_TRUE(OstrelTest::waitFor([&] { return fileText(errors).find("SIGINT received") != std::string::npos; }, 10.0,
                                    std::chrono::milliseconds(10)))
        << fileText(errors);
    kill(child.pid(), SIGINT);
    if (answers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.release();
    }
    EXPECT_EQ(child.wait(20.0), 128 + SIGINT) << fileText(errors);
    held.release();
    const std::string said = fileText(errors);
    EXPECT_EQ(said.find("loop-back"), std::string::npos) << said;
    EXPECT_EQ(sound.defaultSink(), "speakers") << said;
    EXPECT_EQ(sound.pactl("list short modules").find("ostrel_loopback_"), std::string::npos)
        << sound.pactl("list short modules") << said;
    // The server ends a killed client's streams a moment after it sees it go.
    EXPECT_TRUE(OstrelTest::waitFor([&] { return streamsAndSinks(sound) == streams; }))
        << streamsAndSinks(sound) << " in place of " << streams;
    EXPECT_EQ(recordTone(dir, "next", env), "");
}

INSTANTIATE_TEST_SUITE_P(Server, SystemAudioForcedEnd, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("Answering") : std::string("HeldUp");
});

// A sound server that does not answer (stopped) holds up a recording that
// does not record the system audio for a second at most; a prepare that
// records it fails within the recorder's time-out for preparing (10 s), with
// the reason, whether the server stops answering before or during it.
TEST(SystemAudioXvfb, ASoundServerThatDoesNotAnswerHoldsUpAScreenRecordingForASecondAtMost)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::TempDir tempDir("quorbin-server-held");
    const std::string dir = tempDir.path();
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/recovery");
    const std::vector<std::string> env{"DISPLAY=" + display.displayName(), "TMPDIR=" + dir};
    auto prepare = [&](const std::string& name, const std::string& extra, std::string* errors) {
        std::vector<std::string> more;
        if (!extra.empty())
            more.push_back(extra);
        *errors = dir + "/" + name + ".err";
        return startRecorder(screenArgs(dir, name, "5", dir + "/recovery", more), env, *errors);
    };
    // How long a screen prepare takes, with the server answering and held.
    // A prepare on a loaded machine is now and then slowed by a few tenths of
    // a second that have nothing to do with the server: the slower of two
    // with a server that answers is set against the quicker of two with the
    // server held.
    std::string errors;
    const auto screenPrepare = [&](const std::string& name) {
        OstrelTest::ChildProcess child = prepare(name, "", &errors);
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_TRUE(child.send("prepare\n"));
        EXPECT_TRUE(child.waitForLine("%prepared", 60.0)) << child.output() << fileText(errors);
        const double seconds = secondsSince(sent);
        child.closeInput();
        child.wait();
        return seconds;
    };
    const double answered = std::max(screenPrepare("answered-1"), screenPrepare("answered-2"));
    {
        HeldServer held(sound.pid());
        ASSERT_TRUE(held.held());
        const double heldSeconds = std::min(screenPrepare("held-1"), screenPrepare("held-2"));
        // The second the recorder may wait for the server, and half a second
        // for two prepares that take their own time on a loaded machine.
        EXPECT_LT(heldSeconds, answered + 1.5) << "with a server that answers: " << answered << " s";
    }
    // Held from the start, and from half a second into the prepare (PortAudio
    // looks for its devices then, through every device of the server, unless
    // the prepare is past its calls to the server by then): a prepare that
    // still waits for the server fails within the 5 s a call waits for it and
    // the recorder's time-out for preparing (10 s), saying why; one that made
    // all its calls before the stall is prepared in that time, its loop-back
    // device yet without sound. It used to take 31 s and name a device that
    // was not found.
    for (const int heldAfterMs : {0, 500}) {
        OstrelTest::ChildProcess child =
            prepare("system-audio-" + std::to_string(heldAfterMs), "--systemAudio", &errors);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(child.send("prepare\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(heldAfterMs));
        HeldServer heldNow(sound.pid());
        ASSERT_TRUE(heldNow.held());
        // The whole line, which is written in pieces.
        bool failed = false, prepared = false;
        EXPECT_TRUE(OstrelTest::waitFor(
            [&] {
                const std::string text = fileText(errors);
                const size_t at = text.find("prepare failed");
                failed = at != std::string::npos && text.find('\n', at) != std::string::npos;
                prepared = prepared || child.waitForLine("%prepared", 0.01);
                return failed || prepared;
            },
            60.0, std::chrono::milliseconds(10)));
        EXPECT_LT(secondsSince(sent), 10.0) << heldAfterMs;
        const std::string said = fileText(errors);
        if (heldAfterMs == 0 || failed) {
            EXPECT_NE(said.find("the sound server did not answer within"), std::string::npos) << said;
        }
        child.closeInput();
        heldNow.release();
        child.wait();
    }
}

// The sound server stalls (stopped by a signal) at the stop, or goes away
// (killed) while the system audio is recorded. Either way the stop answers
// within the pause time-out (5 s) and half a second (a second for a server
// that went away), the run ends with 0 and no error file (the files are
// whole), and the WAV file is as long as the recorded time: what the server
// did not hand on is silence. Sound the server took away (it went away) is
// said with one `%audioDropped` and one line naming the input, how long and
// why. Standard error holds only the recorder's own lines.
struct ServerTrouble {
    const char* name;
    enum What { StallAtTheStop, KilledWhileRecording } what;
};

class SystemAudioServerTrouble : public ::testing::TestWithParam<ServerTrouble> {};

TEST_P(SystemAudioServerTrouble, TheStopAnswersInTimeAndTheWavKeepsTheRecordedLength)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    const ServerTrouble::What what = GetParam().what;
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SinePlayer tone(sound, "", 440.0, kToneAmplitude);
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 4410; }, 10.0));
    OstrelTest::TempDir tempDir("quorbin-server-trouble");
    const std::string dir = tempDir.path();
    const std::string errors = errorsOf(dir, "trouble");
    OstrelTest::ChildProcess child =
        startSystemAudioRecorder(dir, "trouble", "5", {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir});
    ASSERT_TRUE(child.send("prepare\nstart\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output() << fileText(errors);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::unique_ptr<HeldServer> held;
    if (what == ServerTrouble::KilledWhileRecording) {
        ASSERT_EQ(kill(sound.pid(), SIGKILL), 0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    } else {
        // Longer than the pause time-out, so that the stop cannot wait for
        // the server's answer.
        held = std::make_unique<HeldServer>(sound.pid());
        ASSERT_TRUE(held->held());
    }
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.send("marker\nstop\n"));
    const bool stopped = child.waitForLine("%stopped", 60);
    const double took = secondsSince(asked);
    if (what == ServerTrouble::StallAtTheStop) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 6.0 - took)));
        held->release();
    }
    EXPECT_TRUE(stopped) << child.output() << fileText(errors);
    // The time-out (5 s) and half a second, a second for a server that went
    // away; half a second more for a loaded machine's scheduling (the
    // sanitizer build on two cores).
    EXPECT_LE(took, what == ServerTrouble::KilledWhileRecording ? 6.5 : 6.0) << fileText(errors);
    EXPECT_EQ(child.wait(), 0) << child.output() << fileText(errors);
    EXPECT_FALSE(fs::exists(dir + "/recorderError.txt")) << fileText(dir + "/recorderError.txt");
    const double marker = child.numberAfter("%marker ") / 1000.0;
    ASSERT_GT(marker, 0.0) << child.output();

    const std::string said = fileText(errors);
    EXPECT_EQ(foreignLines(said), "");
    const long dropped = std::count(child.lines().begin(), child.lines().end(), "%audioDropped");
    size_t wentAway = 0;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);)
        if (line.find("SystemAudioInput") != std::string::npos &&
            line.find("the sound server went away") != std::string::npos)
            ++wentAway;
    if (what == ServerTrouble::KilledWhileRecording) {
        EXPECT_EQ(dropped, 1) << child.output();
        EXPECT_EQ(wentAway, 1u) << said;
    } else {
        EXPECT_EQ(dropped, 0) << child.output();
        EXPECT_EQ(wentAway, 0u) << said;
    }
    // The sound marked by the stop's time, read a moment after the marker,
    // is all that may differ.
    const WavSizes sizes = wavSizes(dir + "/out/trouble/audiotrack0.wav");
    ASSERT_GT(sizes.header, 0);
    EXPECT_NEAR(static_cast<double>(sizes.header) / 44100.0, marker, 0.05) << said;
}

INSTANTIATE_TEST_SUITE_P(Server, SystemAudioServerTrouble,
                         testing::Values(ServerTrouble{"StallAtTheStop", ServerTrouble::StallAtTheStop},
                                         ServerTrouble{"KilledWhileRecording", ServerTrouble::KilledWhileRecording}),
                         [](const testing::TestParamInfo<ServerTrouble>& info) {
                             return std::string(info.param.name);
                         });

// Sound that says where it is (PositionPlayer) plays to the default output
// with a 20 ms latency, as a program that plays short sounds does, and the
// recording (20 frames a second) is paused 20 times for 0.15-0.3 s. At every
// pause, the first included, the WAV file leaves out what was played while
// the recorder was paused, within one screen frame (50 ms) at either end, and
// every other sample follows the one before it. The first pause used to keep
// 0.12-0.14 s from inside it.
TEST(SystemAudioXvfb, EveryPauseLeavesOutWhatWasPlayedWhilePaused)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbServer display(320, 240);
    OstrelTest::PulseAudioServer sound;
    OstrelTest::PositionPlayer player(sound, "");
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(OstrelTest::waitFor([&] { return player.framesWritten() > 4410; }, 10.0));
    OstrelTest::TempDir tempDir("quorbin-pause-positions");
    const std::string dir = tempDir.path();
    const std::string errors = errorsOf(dir, "positions");
    OstrelTest::ChildProcess child =
        startSystemAudioRecorder(dir, "positions", "20", {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir});
    ASSERT_TRUE(child.send("prepare\n"));
    ASSERT_TRUE(child.waitForLine("%prepared")) << child.output() << fileText(errors);
    ASSERT_TRUE(child.send("start\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    unsigned seed = 4242;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return std::chrono::milliseconds(150 + static_cast<int>((seed >> 16) % 150u));
    };
    // Where the player was as each pause and each resume was written: the
    // player's own count, not the clock, since a player on a loaded machine
    // now and then runs dry for a moment.
    struct Pause {
        long from, to;
    };
    std::vector<Pause> pauses;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(next());
        const auto paused = std::chrono::steady_clock::now();
        Pause pause{player.framesWritten(), 0};
        ASSERT_TRUE(child.send("pause\n"));
        ASSERT_TRUE(child.waitForLine("%paused")) << child.output();
        std::this_thread::sleep_until(paused + next());
        pause.to = player.framesWritten();
        pauses.push_back(pause);
        ASSERT_TRUE(child.send("resume\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(child.send("stop\n"));
    EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
    EXPECT_EQ(child.wait(), 0) << fileText(errors);

    // Each step from one sample's position to the next that is not one is a
    // cut: it leaves out the samples between (a step back, a repeat, is a
    // cut of nearly a whole period). Silence says no position. A player that
    // ran dry skips a few milliseconds of its own; those are no pause's. Only
    // a sample that goes on from the two before it tells a position: a server
    // that resamples (PipeWire's runs at 48 kHz) rings beside the silence
    // where the player ran dry, and its ringing, down to near silence, says
    // positions at random.
    const double rate = 44100.0;
    const std::vector<float> recorded = wavLeft(dir + "/out/positions/audiotrack0.wav");
    ASSERT_GT(recorded.size(), 44100u);
    constexpr long kPeriod = OstrelTest::PositionPlayer::kPeriod;
    std::vector<Pause> cuts;
    long previous = -1, before = -1, beforeThat = -1;
    const auto goesOn = [](long from, long to) { return from >= 0 && (to - from + kPeriod) % kPeriod <= 3; };
    for (float sample : recorded) {
        if (std::fabs(sample) < 1e-4f) {
            before = beforeThat = -1;
            continue;
        }
        const long position = OstrelTest::PositionPlayer::position(sample);
        const bool told = goesOn(before, position) && goesOn(beforeThat, before);
        beforeThat = before;
        before = position;
        if (!told)
            continue;
        if (previous >= 0) {
            const long step = (position - previous + kPeriod) % kPeriod;
            if (step > static_cast<long>(0.01 * rate))
                cuts.push_back(Pause{previous + 1, position});
        }
        previous = position;
    }
    auto text = [rate](const std::vector<Pause>& list) {
        std::string said;
        for (const Pause& p : list)
            said += " " + std::to_string(p.from / rate) + "-" + std::to_string(p.to / rate);
        return said;
    };
    const std::string said = "cut:" + text(cuts) + "; paused:" + text(pauses);
    ASSERT_EQ(cuts.size(), pauses.size()) << said;
    // The recorder reads each command within a few milliseconds of its
    // writing, and the player is at most its latency ahead of what is heard:
    // the screen frame (50 ms) is the margin.
    for (size_t i = 0; i < cuts.size(); ++i) {
        EXPECT_NEAR(cuts[i].from / rate, pauses[i].from / rate, 0.05) << "pause " << i + 1 << ": " << said;
        EXPECT_NEAR(cuts[i].to / rate, pauses[i].to / rate, 0.05) << "pause " << i + 1 << ": " << said;
    }
}

}  // namespace
