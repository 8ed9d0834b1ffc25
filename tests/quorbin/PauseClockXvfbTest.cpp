// What a paused recording shows, read from the screen movie itself: a small X
// client (clock-window) draws the monotonic clock every 2 ms inside the
// recorded region, the recorder is driven through quick pauses while the test
// keeps the monotonic time at which each command was written and read, and
// every frame of "screen.mov" is decoded (vydr-read) and its clock read. So each frame
// tells when what it shows was on the screen, and the pauses, the start and
// the stop tell what may be in the movie: only moments of the running
// stretches, in time order. Run with a microphone alone and with every input
// (the test-pattern camera, a microphone and the system audio), idle and
// with a busy loop per core beside the recorder.
//
// For runs by hand, OSTREL_PAUSE_CLOCK_PAUSES sets the number of pauses and
// OSTREL_PAUSE_CLOCK_RUNNING the seconds of every running stretch (both
// otherwise as below).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BusyCores.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClockPicture.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using OstrelTest::ClockPicture;

constexpr int kFps = 30;
constexpr double kFrameMs = 1000.0 / kFps;

double envNumber(const char* name, double otherwise)
{
    const char* text = std::getenv(name);
    return text && *text ? std::atof(text) : otherwise;
}

// One command to the recorder: the monotonic time (ms) at which it was
// written, and at which the recorder had read it (a moment before).
struct Command {
    int64_t written = -1;
    int64_t read = -1;
};

// One recording driven through its pauses: when each command was written and
// read, and what the recorder answered.
struct PausedRecording {
    Command start;
    struct Pause {
        Command pause;
        Command resume;              // none (-1) for a stop while paused
        double answeredAfter = 0.0;  // seconds from writing "pause" to reading "%paused"
    };
    std::vector<Pause> pauses;
    Command stop;
    double marker = -1.0;  // seconds, read right before the stop
    std::string folder;
    std::string errors;  // the recorder's standard error
};

// One draw of the clock-window: the clock drawn, and the clock once the
// server showed it.
struct Draw {
    int64_t drawn;
    int64_t shown;
};

std::vector<Draw> readDraws(const std::string& path)
{
    std::vector<Draw> draws;
    std::istringstream in(OstrelTest::readFile(path));
    long long drawn, shown;
    while (in >> drawn >> shown)
        draws.push_back({drawn, shown});
    return draws;
}

// The clock each frame of the own-format movie shows (none where it is torn).
std::vector<std::optional<uint32_t>> movieClocks(const std::string& movie, const std::string& scratch,
                                                 std::string* said)
{
    const std::string raw = scratch + "/frames.raw";
    *said = OstrelTest::run(OstrelTest::shellQuoted(OstrelTest::builtProgram("vydr-read")) + " --quiet --raw " +
                            OstrelTest::shellQuoted(raw) + " " + OstrelTest::shellQuoted(movie) + " 2>&1");
    unsigned width = 0, height = 0;
    const size_t size = said->find(": ");
    if (size == std::string::npos || std::sscanf(said->c_str() + size + 2, "%ux%u", &width, &height) != 2)
        return {};
    const std::vector<uint8_t> bytes = OstrelTest::readBytes(raw);
    const size_t frameBytes = size_t(width) * height * 4;
    std::vector<std::optional<uint32_t>> clocks;
    for (size_t at = 0; frameBytes > 0 && at + frameBytes <= bytes.size(); at += frameBytes) {
        const uint8_t* frame = bytes.data() + at;
        // Stored bottom row first; the green byte of each pixel.
        clocks.push_back(ClockPicture::read([&](int x, int y) {
            return int(frame[(size_t(height - 1 - unsigned(y)) * width + unsigned(x)) * 4 + 1]);
        }));
    }
    return clocks;
}

// What the frames of the screen movie show against the commands.
struct ScreenReport {
    size_t frames = 0;
    size_t torn = 0;        // no clock can be read
    size_t neverDrawn = 0;  // a clock the window never showed
    size_t beforeStart = 0;
    size_t insidePauses = 0;
    size_t afterStop = 0;
    size_t wentBack = 0;
    double furthestBack = 0.0;  // seconds
    std::string details;        // the first faults, one line each

    bool clean() const
    {
        return frames > 0 && !torn && !neverDrawn && !beforeStart && !insidePauses && !afterStop && !wentBack;
    }
};

ScreenReport readScreen(const PausedRecording& run, const std::vector<Draw>& draws,
                        const std::vector<std::optional<uint32_t>>& clocks)
{
    ScreenReport report;
    report.frames = clocks.size();
    int lines = 0;
    const auto note = [&](size_t frame, const std::string& what, int64_t shows) {
        if (++lines > 12)
            return;
        report.details += "frame " + std::to_string(frame) + " " + what;
        if (shows >= 0)
            report.details +=
                " (shows " + std::to_string(double(shows - run.start.written) / 1000.0) + " s after the start)";
        report.details += "\n";
    };
    std::optional<int64_t> previous;
    for (size_t i = 0; i < clocks.size(); ++i) {
        if (!clocks[i]) {
            ++report.torn;
            note(i, "shows no clock", -1);
            continue;
        }
        const int64_t shows = ClockPicture::unwrap(*clocks[i], run.start.written);
        // The window may draw the same clock more than once (two draws
        // within a millisecond): the frame is the last of them.
        const auto after =
            std::upper_bound(draws.begin(), draws.end(), shows, [](int64_t t, const Draw& d) { return t < d.drawn; });
        if (after == draws.begin() || std::prev(after)->drawn != shows) {
            ++report.neverDrawn;
            note(i, "shows a clock the window never drew", shows);
            continue;
        }
        // The picture was on the screen from its clock until the next draw
        // was shown: a grab after a start or a resume may show what was
        // drawn before it was written, as long as the window had not drawn
        // again. Both times are whole milliseconds: a next draw shown in the
        // millisecond the command was written may have come after it (the
        // window draws every 2 ms, and the first grab follows the start
        // within a millisecond or two), so only one shown in an earlier
        // millisecond was surely on the screen before the command.
        const int64_t shownUntil = after == draws.end() ? INT64_MAX : after->shown;
        // The recorder takes a pause or a stop as it reads it (on a loaded
        // machine that may be well after the writing), and takes its time a
        // moment later; a grab takes a moment too: what was drawn more than a
        // frame period after the command was read is not the running
        // stretch's.
        const double late = kFrameMs;
        if (shownUntil < run.start.written) {
            ++report.beforeStart;
            note(i, "is from before the start", shows);
        }
        if (double(shows) > double(run.stop.read) + late) {
            ++report.afterStop;
            note(i, "is from after the stop", shows);
        }
        for (size_t p = 0; p < run.pauses.size(); ++p) {
            const PausedRecording::Pause& pause = run.pauses[p];
            if (double(shows) > double(pause.pause.read) + late &&
                (pause.resume.written < 0 || shownUntil < pause.resume.written)) {
                ++report.insidePauses;
                note(i, "is inside pause " + std::to_string(p + 1), shows);
            }
        }
        if (previous && shows < *previous) {
            ++report.wentBack;
            report.furthestBack = std::max(report.furthestBack, double(*previous - shows) / 1000.0);
            note(i, "goes back " + std::to_string(double(*previous - shows) / 1000.0) + " s", shows);
        }
        previous = shows;
    }
    return report;
}

struct Inputs {
    const char* name;
    bool everyInput;  // the test-pattern camera and the system audio beside the microphone
    bool busy;        // a busy loop per core while the recorder records
    bool stopWhilePaused;
};

void PrintTo(const Inputs& inputs, std::ostream* out)
{
    *out << inputs.name;
}

std::string caseName(const testing::TestParamInfo<Inputs>& info)
{
    return info.param.name;
}

class PauseClockXvfb : public testing::TestWithParam<Inputs> {
protected:
    void SetUp() override
    {
        if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
            GTEST_SKIP() << "no Xvfb or no PulseAudio";
        m_sound = std::make_unique<OstrelTest::PulseAudioServer>();
        m_server = std::make_unique<OstrelTest::XvfbServer>(320, 240);
        m_microphone = std::make_unique<OstrelTest::SineSource>(*m_sound, "mic", 1000.0, 0.5);
        ASSERT_TRUE(m_microphone->ok());
        fs::create_directories(m_dir.path() + "/out");
    }
    std::vector<std::string> env() const { return {"DISPLAY=" + m_server->displayName(), "TMPDIR=" + m_dir.path()}; }

    // Records the clock-window through quick pauses (running 0.3 to 0.6 s,
    // paused 0.3 to 0.5 s after the answer, the same series every run) and
    // stops, running or paused; the draws of the window go to `draws`.
    PausedRecording record(const Inputs& inputs, std::vector<Draw>* draws)
    {
        PausedRecording run;
        const int pauses = int(envNumber("OSTREL_PAUSE_CLOCK_PAUSES", 10));
        const double running = envNumber("OSTREL_PAUSE_CLOCK_RUNNING", 0.0);
        const std::string log = m_dir.path() + "/draws";
        OstrelTest::ChildProcess window({PAUSE_CLOCK_WINDOW, log}, env());
        EXPECT_TRUE(window.started() && window.waitForLine("ready")) << "the clock window did not start";

        const std::string errors = m_dir.path() + "/errors";
        std::vector<std::string> args{OstrelTest::builtProgram("quorbin"),
                                      "--screen",
                                      "-x",
                                      "0",
                                      "-y",
                                      "0",
                                      "-w",
                                      "128",
                                      "-h",
                                      "16",
                                      "-F",
                                      std::to_string(kFps),
                                      "-f",
                                      m_dir.path() + "/out",
                                      "-n",
                                      "clock",
                                      "-b",
                                      "-a",
                                      "ALSA:pulse_source_mic"};
        if (inputs.everyInput) {
            args.insert(args.end(), {"--videoDeviceName", "test-pattern", "--systemAudio"});
        }
        OstrelTest::ChildProcess recorder(OstrelTest::withStandardErrorTo(errors, args), env());
        run.folder = m_dir.path() + "/out/clock/";
        const auto fail = [&](const std::string& what) {
            ADD_FAILURE() << what << "\n" << recorder.output() << OstrelTest::readFile(errors);
            return run;
        };
        if (!recorder.started() || !recorder.send("prepare\n") || !recorder.waitForLine("%prepared"))
            return fail("the recorder did not prepare");
        std::optional<OstrelTest::BusyCores> busy;
        if (inputs.busy)
            busy.emplace();
        std::minstd_rand series(60);
        const auto between = [&](double least, double most) {
            return std::chrono::duration<double>(least + (most - least) * double(series() % 1000) / 999.0);
        };
        // Writes the text and waits until the recorder has read it, then
        // for its answer.
        const auto command = [&](const std::string& text, Command* sent, const std::string& answer) {
            sent->written = ClockPicture::nowMs();
            if (!recorder.send(text) || !recorder.waitUntilInputRead())
                return false;
            sent->read = ClockPicture::nowMs();
            return recorder.waitForLine(answer, 60);
        };
        if (!command("start\n", &run.start, "%running"))
            return fail("the recording did not start");
        for (int i = 0; i < pauses; ++i) {
            const auto stretch = between(0.3, 0.6);
            std::this_thread::sleep_for(running > 0.0 ? std::chrono::duration<double>(running) : stretch);
            run.pauses.emplace_back();
            PausedRecording::Pause& pause = run.pauses.back();
            if (!command("pause\n", &pause.pause, "%paused"))
                return fail("pause " + std::to_string(i + 1) + " was not answered");
            pause.answeredAfter = double(ClockPicture::nowMs() - pause.pause.written) / 1000.0;
            std::this_thread::sleep_for(between(0.3, 0.5));
            if (inputs.stopWhilePaused && i == pauses - 1)
                break;
            if (!command("resume\n", &pause.resume, "%running"))
                return fail("resume " + std::to_string(i + 1) + " was not answered");
        }
        if (!inputs.stopWhilePaused)
            std::this_thread::sleep_for(between(0.3, 0.6));
        // One write: the recorder reads the stop right after it answers the
        // marker.
        if (!command("marker\nstop\n", &run.stop, "%stopped"))
            return fail("the recording did not stop");
        busy.reset();
        EXPECT_EQ(recorder.wait(), 0) << recorder.output();
        run.marker = recorder.numberAfter("%marker ") / 1000.0;
        run.errors = OstrelTest::readFile(errors);
        window.closeInput();
        EXPECT_EQ(window.wait(), 0);
        *draws = readDraws(log);
        return run;
    }

    OstrelTest::TempDir m_dir{"ostrel-pause-clock"};
    std::unique_ptr<OstrelTest::PulseAudioServer> m_sound;
    std::unique_ptr<OstrelTest::XvfbServer> m_server;
    std::unique_ptr<OstrelTest::SineSource> m_microphone;
};

// No frame shows a moment of a pause, of before the start or of after the
// stop, the clock never goes back, and every frame shows a clock the window
// drew (a frame that the movie decodes from samples that do not follow each
// other shows a mixture of clocks); the screen movie ends with the recorded
// time.
TEST_P(PauseClockXvfb, EveryFrameIsFromARunningStretchInTimeOrder)
{
    std::vector<Draw> draws;
    const PausedRecording run = record(GetParam(), &draws);
    if (HasFailure())
        return;
    ASSERT_FALSE(draws.empty());
    std::string said;
    const auto clocks = movieClocks(run.folder + "screen.mov", m_dir.path(), &said);
    const ScreenReport report = readScreen(run, draws, clocks);
    // The commands as written, in seconds after the start.
    std::string commands;
    const auto at = [&](const Command& c) {
        return std::to_string(double(c.written - run.start.written) / 1000.0).substr(0, 6) + " (read after " +
               std::to_string(c.read - c.written) + " ms)";
    };
    int64_t slowestRead = run.stop.read - run.stop.written;
    for (const PausedRecording::Pause& pause : run.pauses) {
        commands +=
            " pause " + at(pause.pause) + " %paused after " + std::to_string(pause.answeredAfter).substr(0, 5) + " s;";
        slowestRead = std::max(slowestRead, pause.pause.read - pause.pause.written);
        if (pause.resume.written >= 0)
            commands += " resume " + at(pause.resume) + ";";
    }
    commands += " stop " + at(run.stop);
    std::ostringstream summary;
    summary << report.frames << " frames: " << report.insidePauses << " inside pauses, " << report.beforeStart
            << " before the start, " << report.afterStop << " after the stop, " << report.torn << " torn, "
            << report.neverDrawn << " never drawn; the clock went back " << report.wentBack << " times, by up to "
            << report.furthestBack << " s";
    double slowest = 0.0;
    for (const PausedRecording::Pause& pause : run.pauses)
        slowest = std::max(slowest, pause.answeredAfter);
    const double screen = OstrelTest::streamDuration(run.folder + "screen.mov", "v:0");
    // One line for runs by hand.
    std::printf("%s; %zu pauses, every %%paused within %.3f s, every pause and the stop read within %lld ms; "
                "screen %.3f s, marker %.3f s\n",
                summary.str().c_str(), run.pauses.size(), slowest, (long long)slowestRead, screen, run.marker);
    EXPECT_TRUE(report.clean()) << summary.str() << "\n"
                                << report.details << "vydr-read: " << said << "commands:" << commands << "\n"
                                << run.errors;
    // Within a frame, and 2 ms for the edit's units of 1/600 s.
    EXPECT_NEAR(screen, run.marker, 1.0 / kFps + 0.002) << run.errors;
    // The README's promise: `%paused` answers within half a second of the
    // command, here measured from its writing to the reading of the answer.
    // With a busy loop on every core at the recorder's own priority, the
    // recorder's thread that answers waits for a core beside them: a quarter
    // of a second more (seen up to 0.54 s under the sanitizers).
    EXPECT_LE(slowest, GetParam().busy ? 0.75 : 0.5) << "commands:" << commands << "\n" << run.errors;
}

INSTANTIATE_TEST_SUITE_P(Recordings, PauseClockXvfb,
                         testing::Values(Inputs{"MicrophoneIdle", false, false, false},
                                         Inputs{"MicrophoneBusy", false, true, true},
                                         Inputs{"EveryInputIdle", true, false, true},
                                         Inputs{"EveryInputBusy", true, true, false}),
                         caseName);

}  // namespace
