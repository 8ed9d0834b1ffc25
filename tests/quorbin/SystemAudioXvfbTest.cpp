// The recorder program records the system audio beside the screen movie,
// under a private Xvfb and a private PulseAudio server: a tone that a program
// plays while the recording runs ends up in "audiotrack0.wav", and the default
// output is the same before and after.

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
    std::vector<std::string> all{"/bin/sh", "-c",   "errors=$1; shift; exec \"$@\" 2>\"$errors\"",
                                 "sh",      errors, OstrelTest::builtProgram("quorbin")};
    all.insert(all.end(), args.begin(), args.end());
    return OstrelTest::ChildProcess(all, env);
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
    OstrelTest::ChildProcess child({quorbin, "--screen", "-w", "320", "-h", "240", "-F", "10", "-f", dir + "/out", "-n",
                                    "rec", "-b", "--systemAudio", "--recoveryDirectoryPath", dir + "/recovery"},
                                   {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir});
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
    EXPECT_EQ(defaultWhileRecording.rfind("ostrel_loopback_", 0), 0u) << defaultWhileRecording;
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

// What the user hears goes on while the system audio is recorded: a tone that
// plays before the recording is moved into the loop-back at prepare and comes
// back through the pass-through to the previous output, also after the
// recorder was held up (stopped for 0.3 s, as a busy machine may hold it).
// The previous output is a null sink that only a listener reads, without
// asking for a short latency, as a real output device renders on its own
// clock. Without a stream that asks it for a short latency such a sink takes
// its sound in blocks of two seconds: the pass-through, joining it at
// prepare and starting again after running dry, then went unheard for
// 1.8-2.1 s each time.
TEST(SystemAudioXvfb, ThePassThroughIsHeardWithoutAGapFromPrepareOnAndAfterAStall)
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
    OstrelTest::ChildProcess child({OstrelTest::builtProgram("quorbin"), "--screen", "-w", "320", "-h", "240", "-F",
                                    "10", "-f", dir + "/out", "-n", "rec", "-b", "--systemAudio",
                                    "--recoveryDirectoryPath", dir + "/recovery"},
                                   {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir});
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
    ASSERT_FALSE(silences.empty()) << "the move into the loop-back is always a short break";
    // The first break is the move at prepare: from the switch of the default
    // output until the pass-through, opened after it, plays. Opening that
    // stream took 0.3-1.4 s on a loaded machine; the sink's block made it
    // 1.9-2.0 s.
    EXPECT_LT(silences.front().seconds, 1.6) << "silences:" << breaks;
    // Every later break: the stall's own 0.3 s and the pass-through's buffers
    // (two streams of about 0.1 s each) gave 0.16-0.3 s; the sink's block
    // made them 1.8-2.1 s. A loaded machine may add to the first.
    for (size_t i = 1; i < silences.size(); ++i)
        EXPECT_LT(silences[i].seconds, 1.0) << "silences:" << breaks;
}

// A recorder killed while it records the system audio leaves the machine's
// sound on its loop-back device (the default output, the streams moved onto
// it, its module loaded) and its device definitions in the runtime folder; the
// next recorder that starts, whatever it records, puts all of that back and
// says so on standard error. The killed recording's WAV file says in its
// header, within a second, how much sound it holds.
TEST(SystemAudioXvfb, AKilledRecorderLeavesAReadableWavAndTheNextOnePutsTheSoundBack)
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
    {
        OstrelTest::ChildProcess child =
            startRecorder({"--screen", "-w", "320", "-h", "240", "-F", "10", "-f", dir + "/out", "-n", "killed", "-b",
                           "--systemAudio", "--recoveryDirectoryPath", dir + "/recovery"},
                          env, dir + "/killed.err");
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
    ASSERT_EQ(sound.defaultSink().rfind("ostrel_loopback_", 0), 0u) << "the kill left the sound as it was";
    ASSERT_GT(definitionFiles(), 0);

    const WavSizes sizes = wavSizes(wav);
    ASSERT_GT(sizes.header, 0) << wav;
    EXPECT_GE(sizes.held, sizes.header);
    EXPECT_LT(sizes.held - sizes.header, 44100) << "the header says " << sizes.header << " frames of " << sizes.held;

    // A recording without system audio.
    OstrelTest::ChildProcess next = startRecorder({"--screen", "-w", "320", "-h", "240", "-F", "10", "-f", dir + "/out",
                                                   "-n", "next", "--recoveryDirectoryPath", dir + "/recovery"},
                                                  env, dir + "/next.err");
    ASSERT_TRUE(next.started());
    ASSERT_TRUE(next.send("prepare\n"));
    ASSERT_TRUE(next.waitForLine("%prepared")) << next.output();
    ASSERT_TRUE(next.send("start\n"));
    ASSERT_TRUE(next.waitForLine("%running")) << next.output();
    ASSERT_TRUE(next.send("stop\n"));
    EXPECT_TRUE(next.waitForLine("%stopped")) << next.output();
    EXPECT_EQ(next.wait(), 0) << next.output();

    EXPECT_EQ(sound.defaultSink(), "speakers");
    EXPECT_EQ(sound.pactl("list short sinks").find("ostrel_loopback_"), std::string::npos)
        << sound.pactl("list short sinks");
    EXPECT_EQ(sound.pactl("list short modules").find("ostrel_loopback_"), std::string::npos)
        << sound.pactl("list short modules");
    // Every stream plays to the speakers again (the sink's index is the
    // second column).
    const std::string speakers = sound.pactl("list short sinks | awk '$2 == \"speakers\" {print $1}'");
    std::istringstream streams(sound.pactl("list short sink-inputs"));
    int count = 0;
    for (std::string line; std::getline(streams, line); ++count) {
        std::istringstream fields(line);
        std::string index, sink;
        fields >> index >> sink;
        EXPECT_EQ(sink, speakers) << line;
    }
    EXPECT_GE(count, 2);
    EXPECT_EQ(definitionFiles(), 0);
    const std::string said = fileText(dir + "/next.err");
    EXPECT_NE(said.find("ostrel_loopback_"), std::string::npos) << said;
    EXPECT_NE(said.find("ostrel-alsa-"), std::string::npos) << said;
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
        std::vector<std::string> args{"--screen",
                                      "-w",
                                      "320",
                                      "-h",
                                      "240",
                                      "-F",
                                      "10",
                                      "-f",
                                      dir + "/out",
                                      "-n",
                                      name,
                                      "--recoveryDirectoryPath",
                                      dir + "/recovery"};
        args.insert(args.end(), cases[i].begin(), cases[i].end());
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

}  // namespace
