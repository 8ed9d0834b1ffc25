// The recorder program recording a 1920 x 1080 screen at 30 frames a second
// under a private Xvfb, with a private sound server: first the screen alone
// (the baseline), then the screen with system audio (a tone played to the
// default output), the 640 x 480 test-pattern camera and a microphone (the
// monitor of a null sink playing another tone). A window moves across the
// screen all the while, so that every frame changes.
//
// For each run: the recorder's processor time (all its threads, user and
// system) per second of recording, from its start to its stop; and per
// stream what was dropped: screen frame periods without a frame of their own,
// camera frame periods without a frame of their own (a sample lasting several
// periods, or a frame that repeats the one before: the pattern moves every
// frame), and milliseconds of camera picture and of sound missing against the
// screen movie's length. The full run's processor time is also given as a
// ratio to the baseline's ("x_cpu_vs_screen").
//
// The second benchmark records every stream twice, on the idle machine and
// with one busy loop per processor running beside the recorder (processes at
// the recorder's own priority), and gives for each run the longest gap in
// each sound track (the longest stretch without the tone, and the number of
// cuts where the tone jumps because sound went missing), the camera frames
// kept (periods with a picture of their own, as a percentage) and the screen
// frame periods missed.
//
// The tones are made inside the sound server (a sine into the speakers, a
// sine source as the microphone), so only the recorder can be starved.
//
// OSTREL_RECORDER_BENCH_SECONDS sets the length of each recording (default
// 60), so that the benchmark can be run briefly; OSTREL_RECORDER_BENCH_SIZE
// ("1280x720") the screen's size (default 1920x1080).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VyrWriter/Source/VydrDecoder.h"
#include "tests/quicktime/VideoTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"
// After the engine headers: it brings in the Xlib macros.
#include "tests/support/XTestWindow.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr unsigned kFps = 30;
constexpr unsigned kCameraWidth = 640, kCameraHeight = 480;
// The microphone: the sound server's sine source "mic", as PortAudio names it.
const char* const kMicrophone = "ALSA:pulse_source_mic";
constexpr double kSystemTone = 440.0, kSystemAmplitude = 0.4;
constexpr double kMicrophoneTone = 1000.0, kMicrophoneAmplitude = 0.5;

// The screen's size: OSTREL_RECORDER_BENCH_SIZE, else 1920x1080.
struct ScreenSize {
    unsigned width = 1920, height = 1080;
    ScreenSize()
    {
        const char* text = std::getenv("OSTREL_RECORDER_BENCH_SIZE");
        unsigned w = 0, h = 0;
        if (text != nullptr && std::sscanf(text, "%ux%u", &w, &h) == 2 && w >= 640 && h >= 480) {
            width = w;
            height = h;
        }
    }
};
const ScreenSize kSize;
const unsigned kWidth = kSize.width, kHeight = kSize.height;

double benchSeconds()
{
    const char* text = std::getenv("OSTREL_RECORDER_BENCH_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 60.0;
    return seconds > 0.5 ? seconds : 60.0;
}

// The processor time of a process so far (all threads, user and system).
double processSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3,
    // utime field 14 and stime field 15.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("cannot read the recorder's processor time");
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::atof(field.c_str());
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// A window of 480 x 320 crossing the screen, moved every frame period by a
// thread of its own on a connection of its own.
class MovingWindow {
public:
    explicit MovingWindow(const std::string& display) : m_window(display, 0, 0, kWidth, kHeight)
    {
        m_window.fill(0x203040);
        m_thread = std::thread([this] {
            int x = 0;
            auto due = SteadyClock::now();
            while (!m_stop) {
                m_window.fillRect(x, 300, 480, 320, 0x203040);
                x = (x + 24) % int(kWidth - 480);
                m_window.fillRect(x, 300, 480, 320, 0xC0A040 + uint32_t(x & 0xFF));
                m_window.sync();
                due += std::chrono::microseconds(1000000 / kFps);
                std::this_thread::sleep_until(due);
            }
        });
    }
    ~MovingWindow()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    OstrelTest::XTestWindow m_window;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct RunFigures {
    double cpuPerSecond = 0;
    double screenSeconds = 0;
    long screenFrames = 0;
    long screenDropped = 0;
    // Screen frame periods missed in the recording's first second, and in
    // its worst later second (whole seconds only).
    long screenMissedFirstSecond = 0;
    long screenMissedWorstLaterSecond = 0;
    long cameraFrames = 0;
    long cameraDropped = 0;
    double cameraMissingMs = 0;
    double systemAudioMissingMs = 0;
    double microphoneMissingMs = 0;
    double systemAudioLongestGapMs = 0;
    long systemAudioCuts = 0;
    double microphoneLongestGapMs = 0;
    long microphoneCuts = 0;
};

// The first channel of a file's first sound stream as 44100 Hz floats.
std::vector<float> soundSamples(const std::string& file)
{
    const std::string command =
        "ffmpeg -v error -i '" + file + "' -map 0:a:0 -af 'pan=mono|c0=c0' -ar 44100 -f f32le -";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run ffmpeg");
    std::vector<float> out;
    float chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, sizeof(float), 4096, pipe)) > 0)
        out.insert(out.end(), chunk, chunk + got);
    pclose(pipe);
    return out;
}

// Gaps in a recorded sine of `hertz` and `amplitude`, between the tone's first
// and last sample (the tone may begin after the recording did): the longest
// stretch without it (below a tenth of its amplitude for longer than one of
// its periods) in milliseconds, and the cuts, where a sample is not what the
// two before it foretell of a continuous sine (sound went missing there).
void toneGaps(const std::vector<float>& s, double hertz, double amplitude, double* longestMs, long* cuts)
{
    *longestMs = 0;
    *cuts = 0;
    const float quiet = float(amplitude / 10.0);
    size_t first = 0, last = s.size();
    while (first < s.size() && std::fabs(s[first]) < quiet)
        ++first;
    while (last > first && std::fabs(s[last - 1]) < quiet)
        --last;
    if (last - first < 3)
        return;
    const double period = 44100.0 / hertz;
    const double k = 2.0 * std::cos(2.0 * M_PI * hertz / 44100.0);
    size_t run = 0, longest = 0;
    size_t lastCut = 0;
    for (size_t i = first; i < last; ++i) {
        run = std::fabs(s[i]) < quiet ? run + 1 : 0;
        longest = std::max(longest, run);
        // Coding noise of the compressed track stays well below this.
        if (i >= first + 2 && std::fabs(double(s[i]) - k * s[i - 1] + s[i - 2]) > 0.3 * amplitude &&
            (lastCut == 0 || double(i - lastCut) > period)) {
            ++*cuts;
            lastCut = i;
        }
    }
    if (double(longest) > period)
        *longestMs = double(longest) * 1000.0 / 44100.0;
}

// One busy loop per processor in processes of their own, at the priority
// they inherit (the recorder's), for as long as this lives; each is ended
// by its process id.
class BusyLoops {
public:
    explicit BusyLoops(long count)
    {
        for (long i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (pid_t pid : m_pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> m_pids;
};

// Frame periods of the screen movie that have no frame of their own, in all
// and per second of the movie (a sample lasting n periods misses the n - 1
// periods after its first, each counted in the second it falls in).
void readScreen(const std::string& movie, RunFigures* figures)
{
    auto reader = vydr::MovieReader::open(movie);
    const double period = double(reader->timeScale()) / kFps;
    vydr::MovieSample sample;
    int64_t units = 0;
    std::vector<long> missedPerSecond;
    while (reader->next(&sample)) {
        ++figures->screenFrames;
        const long first = std::lround(double(units) / period);
        units += sample.duration;
        for (long p = first + 1; p < std::lround(double(units) / period); ++p) {
            const size_t second = size_t(p / long(kFps));
            missedPerSecond.resize(std::max(missedPerSecond.size(), second + 1));
            ++missedPerSecond[second];
        }
    }
    const size_t wholeSeconds = size_t(std::lround(double(units) / period)) / kFps;
    missedPerSecond.resize(std::max(missedPerSecond.size(), wholeSeconds));
    if (wholeSeconds > 0)
        figures->screenMissedFirstSecond = missedPerSecond[0];
    for (size_t s = 1; s < wholeSeconds; ++s)
        figures->screenMissedWorstLaterSecond = std::max(figures->screenMissedWorstLaterSecond, missedPerSecond[s]);
    figures->screenSeconds = double(units) / reader->timeScale();
    figures->screenDropped = std::max(0L, long(std::lround(double(units) / period)) - figures->screenFrames);
}

// Camera frame periods without a frame of their own: the periods the video
// lasts beyond its frames, and frames that repeat the frame before (decoded
// small and grey, a frame whose mean difference from the one before is below
// a tenth of the median difference shows the same picture).
void readCamera(const std::string& movie, RunFigures* figures)
{
    constexpr int w = 160, h = 120;
    const std::string command = "ffmpeg -v error -i '" + movie +
                                "' -map 0:v:0 -fps_mode passthrough -vf scale=160:120 -f rawvideo -pix_fmt gray -";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run ffmpeg");
    std::vector<uint8_t> previous(w * h), frame(w * h);
    std::vector<double> differences;
    bool first = true;
    while (std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
        ++figures->cameraFrames;
        if (!first) {
            double sum = 0;
            for (size_t i = 0; i < frame.size(); ++i)
                sum += std::abs(int(frame[i]) - int(previous[i]));
            differences.push_back(sum / double(frame.size()));
        }
        first = false;
        previous.swap(frame);
    }
    pclose(pipe);
    if (differences.empty())
        return;
    std::vector<double> sorted = differences;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double threshold = sorted[sorted.size() / 2] / 10.0;
    for (double d : differences)
        figures->cameraDropped += d < threshold;
    const double seconds = qttest::streamDuration(movie, "v:0");
    figures->cameraDropped += std::max(0L, long(std::lround(seconds * kFps)) - figures->cameraFrames);
}

double missingMs(double screenSeconds, double soundSeconds)
{
    return soundSeconds < 0 ? screenSeconds * 1000.0 : std::max(0.0, (screenSeconds - soundSeconds) * 1000.0);
}

// The recorder's command line for the whole screen into the recording "rec"
// under `out`, its recovery folder beside it; `bundle` asks for the
// recording folder's project description.
std::vector<std::string> screenRecording(const std::string& quorbin, const std::string& out, bool bundle)
{
    std::vector<std::string> args{quorbin, "--screen",
                                  "-w",    std::to_string(kWidth),
                                  "-h",    std::to_string(kHeight),
                                  "-F",    std::to_string(kFps),
                                  "-f",    out,
                                  "-n",    "rec"};
    if (bundle)
        args.push_back("-b");
    args.push_back("--recoveryDirectoryPath");
    args.push_back(out + "/recovery");
    return args;
}

class Bench {
public:
    Bench() : m_xvfb(kWidth, kHeight)
    {
        OstrelTest::PulseAudioServer::Options options;
        options.nullSinks = {"speakers"};
        m_sound = std::make_unique<OstrelTest::PulseAudioServer>(options);
        m_quorbin = std::string(OSTREL_BUILD_DIR) + "/bin/quorbin";
    }

    RunFigures record(bool everything, double seconds)
    {
        const std::string out = m_dir.path() + (everything ? "/full" : "/screen") + std::to_string(++m_runs);
        fs::create_directories(out + "/recovery");
        std::vector<std::string> args = screenRecording(m_quorbin, out, true);
        std::unique_ptr<OstrelTest::SineSource> microphoneTone;
        if (everything) {
            for (const std::string& a : {std::string("--systemAudio"), std::string("-v"),
                                         "test-pattern:" + std::to_string(kFps) + ":" + std::to_string(kCameraWidth) +
                                             "x" + std::to_string(kCameraHeight),
                                         std::string("-W"), std::to_string(kCameraWidth), std::string("-a"),
                                         std::string(kMicrophone), std::string("-s"), std::string("44100")})
                args.push_back(a);
            microphoneTone =
                std::make_unique<OstrelTest::SineSource>(*m_sound, "mic", kMicrophoneTone, kMicrophoneAmplitude);
        }
        OstrelTest::ChildProcess child(args, {"DISPLAY=" + m_xvfb.displayName(), "TMPDIR=" + m_dir.path()});
        if (!child.started() || !child.send("prepare\n") || !child.waitForLine("%prepared", 60.0))
            throw std::runtime_error("the recorder did not prepare: " + child.output());
        if (!child.send("start\n") || !child.waitForLine("%running", 60.0))
            throw std::runtime_error("the recorder did not start: " + child.output());
        // Played to the default output, which is system audio's device now.
        std::unique_ptr<OstrelTest::SinePlayer> systemTone;
        if (everything)
            systemTone = std::make_unique<OstrelTest::SinePlayer>(*m_sound, "", kSystemTone, kSystemAmplitude);
        const double cpuBefore = processSeconds(child.pid());
        const auto begin = SteadyClock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpuAfter = processSeconds(child.pid());
        const double wall = std::chrono::duration<double>(SteadyClock::now() - begin).count();
        if (!child.send("stop\n") || !child.waitForLine("%stopped", 120.0) || child.wait(120.0) != 0)
            throw std::runtime_error("the recorder did not stop in order: " + child.output());
        systemTone.reset();
        microphoneTone.reset();

        RunFigures figures;
        figures.cpuPerSecond = (cpuAfter - cpuBefore) / wall;
        const std::string folder = out + "/rec/";
        readScreen(folder + "screen.mov", &figures);
        if (everything) {
            readCamera(folder + "camera.mov", &figures);
            figures.cameraMissingMs =
                missingMs(figures.screenSeconds, qttest::streamDuration(folder + "camera.mov", "v:0"));
            figures.systemAudioMissingMs =
                missingMs(figures.screenSeconds, qttest::streamDuration(folder + "audiotrack0.wav", "a:0"));
            figures.microphoneMissingMs =
                missingMs(figures.screenSeconds, qttest::streamDuration(folder + "camera.mov", "a:0"));
            toneGaps(soundSamples(folder + "audiotrack0.wav"), kSystemTone, kSystemAmplitude,
                     &figures.systemAudioLongestGapMs, &figures.systemAudioCuts);
            toneGaps(soundSamples(folder + "camera.mov"), kMicrophoneTone, kMicrophoneAmplitude,
                     &figures.microphoneLongestGapMs, &figures.microphoneCuts);
        }
        return figures;
    }

    std::string displayName() const { return m_xvfb.displayName(); }
    pid_t serverPid() const { return m_xvfb.pid(); }

private:
    OstrelTest::XvfbServer m_xvfb;
    std::unique_ptr<OstrelTest::PulseAudioServer> m_sound;
    OstrelTest::TempDir m_dir{"recorder-bench"};
    std::string m_quorbin;
    int m_runs = 0;

public:
    MovingWindow scene{m_xvfb.displayName()};
};

void BM_RecorderEveryStreamAgainstScreenAlone(benchmark::State& state)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available()) {
        state.SkipWithError("no Xvfb or no PulseAudio");
        return;
    }
    const double seconds = benchSeconds();
    for (auto _ : state) {
        Bench bench;
        const RunFigures screen = bench.record(false, seconds);
        const RunFigures full = bench.record(true, seconds);
        state.SetIterationTime(seconds * 2);
        state.counters["screen_cpu_per_s"] = screen.cpuPerSecond;
        state.counters["screen_dropped_frames"] = double(screen.screenDropped);
        state.counters["screen_frames"] = double(screen.screenFrames);
        state.counters["full_cpu_per_s"] = full.cpuPerSecond;
        state.counters["x_cpu_vs_screen"] = screen.cpuPerSecond > 0 ? full.cpuPerSecond / screen.cpuPerSecond : 0;
        state.counters["full_screen_dropped_frames"] = double(full.screenDropped);
        state.counters["full_screen_frames"] = double(full.screenFrames);
        state.counters["camera_frames"] = double(full.cameraFrames);
        state.counters["camera_dropped_frames"] = double(full.cameraDropped);
        state.counters["camera_missing_ms"] = full.cameraMissingMs;
        state.counters["system_audio_missing_ms"] = full.systemAudioMissingMs;
        state.counters["microphone_missing_ms"] = full.microphoneMissingMs;
    }
}
BENCHMARK(BM_RecorderEveryStreamAgainstScreenAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// The recorder against the cheapest lossless recording ffmpeg makes of the same
// screen: x11grab with libx264rgb at -qp 0 and the ultrafast preset. The scene
// is four terminals printing lines of text and scrolling, with a clock in each
// and a moving pointer, at two paces: each terminal printing a line every 20
// frame periods (the terminals take turns, so one of them prints every 5) and
// the clocks ticking once a second, builds and logs running beside the user;
// and every terminal printing a line every frame period with the clocks
// counting frames, a screen that changes about half its pixels in every frame.
// The two recorders take turns, twice each, on the same display in the same
// run; the figure is the ratio of their processor time per recorded second
// ("x_cpu_vs_ffmpeg_lossless", goal 0.25 or less), with the megabytes per
// minute of both movies. Also given: the time from "start" to "%running" and
// from "marker" to its "%marker" line halfway through the recording.

// Four terminals filling the screen, each printing one line of text every
// `linePeriod` frame periods (the lines above scroll up; the terminals take
// turns), a clock in the corner of each that changes every `clockPeriod`
// frame periods, and the pointer moving every frame period; drawn by a thread
// of its own on a connection of its own.
class PrintingTerminals {
public:
    PrintingTerminals(const std::string& display, int linePeriod, int clockPeriod)
        : m_window(display, 0, 0, kWidth, kHeight), m_linePeriod(std::max(1, linePeriod)),
          m_clockPeriod(std::max(1, clockPeriod))
    {
        m_window.fill(0x101010);
        m_thread = std::thread([this] { draw(); });
    }
    ~PrintingTerminals()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void draw()
    {
        ::Display* dpy = m_window.display();
        const ::Window window = m_window.window();
        GC gc = XCreateGC(dpy, window, 0, nullptr);
        const int kLine = 13, kTermWidth = int(kWidth / 2), kTermHeight = int(kHeight / 2);
        const char* words[] = {"total", "drwxr-xr-x", "-rw-r--r--", "src",   "build",  "4096",      "Dec", "15",
                               "02:10", "main.cpp",   "README.md",  "libav", "ninja:", "[123/590]", "ok",  "CXX"};
        unsigned seed = 12345;
        long frame = 0;
        auto due = SteadyClock::now();
        while (!m_stop) {
            for (int t = 0; t < 4; ++t) {
                const int x0 = (t % 2) * kTermWidth, y0 = (t / 2) * kTermHeight;
                if ((frame + t * m_linePeriod / 4) % m_linePeriod == 0) {
                    // Scroll the terminal up by one line and print a new one
                    // at its foot.
                    XCopyArea(dpy, window, window, gc, x0, y0 + kLine, kTermWidth, kTermHeight - kLine, x0, y0);
                    XSetForeground(dpy, gc, 0x101010);
                    XFillRectangle(dpy, window, gc, x0, y0 + kTermHeight - kLine, kTermWidth, kLine);
                    std::string text;
                    const int count = 4 + int((seed = seed * 1103515245u + 12345u) >> 16) % 10;
                    for (int w = 0; w < count; ++w) {
                        seed = seed * 1103515245u + 12345u;
                        text += words[(seed >> 16) % 16];
                        text += ' ';
                    }
                    XSetForeground(dpy, gc, t % 2 ? 0xC0C0C0 : 0x60E060);
                    XDrawString(dpy, window, gc, x0 + 4, y0 + kTermHeight - 3, text.data(), int(text.size()));
                }
                if (frame % m_clockPeriod == 0) {
                    const std::string clock =
                        "frame " + std::to_string(frame / m_clockPeriod) + " t" + std::to_string(t);
                    XSetForeground(dpy, gc, 0x303080);
                    XFillRectangle(dpy, window, gc, x0 + kTermWidth - 130, y0, 130, kLine + 2);
                    XSetForeground(dpy, gc, 0xFFFFFF);
                    XDrawString(dpy, window, gc, x0 + kTermWidth - 126, y0 + kLine, clock.data(), int(clock.size()));
                }
            }
            XWarpPointer(dpy, 0, window, 0, 0, 0, 0, int(200 + (frame * 7) % 1500), int(200 + (frame * 3) % 700));
            XSync(dpy, False);
            ++frame;
            due += std::chrono::microseconds(1000000 / kFps);
            std::this_thread::sleep_until(due);
        }
        XFreeGC(dpy, gc);
    }

    OstrelTest::XTestWindow m_window;
    const int m_linePeriod, m_clockPeriod;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct LosslessFigures {
    double recorderCpuPerSecond = 0;
    double ffmpegCpuPerSecond = 0;
    double startToRunningMs = 0;
    double markerAnswerMs = 0;
    long recorderFrames = 0;
    double recorderSeconds = 0;
    long ffmpegFrames = 0;
    double ffmpegSeconds = 0;
    double recorderBytes = 0;
    double ffmpegBytes = 0;
    // The recorder's screen periods missed in its worst first second and in
    // its worst later second, over the turns.
    long recorderMissedFirstSecond = 0;
    long recorderMissedWorstLaterSecond = 0;
};

// The number of video packets of a movie (one per frame), without decoding.
long packetCount(const std::string& movie)
{
    const std::string command = "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                "stream=nb_read_packets -of csv=p=0 '" +
                                movie + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return 0;
    char line[64] = {0};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    return read ? std::atol(line) : 0;
}

// Sends "marker" and returns the milliseconds until the recorder's
// "%marker ..." line came.
double markerAnswerMs(OstrelTest::ChildProcess& child)
{
    const size_t before = child.lines().size();
    const auto asked = SteadyClock::now();
    if (!child.send("marker\n"))
        throw std::runtime_error("cannot send a marker to the recorder");
    for (;;) {
        const std::vector<std::string>& lines = child.lines();
        for (size_t i = before; i < lines.size(); ++i)
            if (lines[i].rfind("%marker", 0) == 0)
                return std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count();
        if (SteadyClock::now() - asked > std::chrono::seconds(30))
            throw std::runtime_error("the recorder did not answer a marker: " + child.output());
        // Reads what comes for about a millisecond (the wait is counted in
        // whole milliseconds).
        child.waitForLine("\x01", 0.002);
    }
}

class LosslessComparison {
public:
    LosslessComparison(int linePeriod, int clockPeriod)
        : m_xvfb(kWidth, kHeight), m_scene(m_xvfb.displayName(), linePeriod, clockPeriod)
    {
        m_quorbin = std::string(OSTREL_BUILD_DIR) + "/bin/quorbin";
    }

    // The recorder's processor time per second of recording, screen only.
    double recordWithRecorder(double seconds, int run, LosslessFigures* figures)
    {
        const std::string out = m_dir.path() + "/quorbin" + std::to_string(run);
        fs::create_directories(out + "/recovery");
        std::vector<std::string> args = screenRecording(m_quorbin, out, false);
        OstrelTest::ChildProcess child(args, {"DISPLAY=" + m_xvfb.displayName(), "TMPDIR=" + m_dir.path()});
        if (!child.started() || !child.send("prepare\n") || !child.waitForLine("%prepared", 60.0))
            throw std::runtime_error("the recorder did not prepare: " + child.output());
        const auto asked = SteadyClock::now();
        if (!child.send("start\n") || !child.waitForLine("%running", 60.0))
            throw std::runtime_error("the recorder did not start: " + child.output());
        figures->startToRunningMs += std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count();
        const double cpuBefore = processSeconds(child.pid());
        const auto begin = SteadyClock::now();
        // Halfway, a marker: the time until its "%marker" line is the time a
        // command waits to be answered while the recorder records.
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
        figures->markerAnswerMs += markerAnswerMs(child);
        std::this_thread::sleep_until(
            begin + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)));
        const double cpuAfter = processSeconds(child.pid());
        const double wall = std::chrono::duration<double>(SteadyClock::now() - begin).count();
        if (!child.send("stop\n") || !child.waitForLine("%stopped", 120.0) || child.wait(120.0) != 0)
            throw std::runtime_error("the recorder did not stop in order: " + child.output());
        RunFigures movie;
        readScreen(out + "/rec/screen.mov", &movie);
        figures->recorderBytes += double(fs::file_size(out + "/rec/screen.mov"));
        figures->recorderFrames += movie.screenFrames;
        figures->recorderSeconds += movie.screenSeconds;
        figures->recorderMissedFirstSecond =
            std::max(figures->recorderMissedFirstSecond, movie.screenMissedFirstSecond);
        figures->recorderMissedWorstLaterSecond =
            std::max(figures->recorderMissedWorstLaterSecond, movie.screenMissedWorstLaterSecond);
        return (cpuAfter - cpuBefore) / wall;
    }

    // ffmpeg's processor time per second of recording, measured over the same
    // span after its first second (its start-up is left out, as the
    // recorder's prepare is).
    double recordWithFfmpeg(double seconds, int run, LosslessFigures* figures)
    {
        const std::string movie = m_dir.path() + "/ffmpeg" + std::to_string(run) + ".mkv";
        std::vector<std::string> args{"/usr/bin/ffmpeg",
                                      "-nostdin",
                                      "-v",
                                      "error",
                                      "-nostats",
                                      "-f",
                                      "x11grab",
                                      "-framerate",
                                      std::to_string(kFps),
                                      "-video_size",
                                      std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                      "-draw_mouse",
                                      "1",
                                      "-i",
                                      m_xvfb.displayName() + "+0,0",
                                      "-c:v",
                                      "libx264rgb",
                                      "-qp",
                                      "0",
                                      "-preset",
                                      "ultrafast",
                                      "-y",
                                      movie};
        OstrelTest::ChildProcess child(args, {"DISPLAY=" + m_xvfb.displayName(), "TMPDIR=" + m_dir.path()});
        if (!child.started())
            throw std::runtime_error("cannot run ffmpeg");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpuBefore = processSeconds(child.pid());
        const auto begin = SteadyClock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpuAfter = processSeconds(child.pid());
        const double wall = std::chrono::duration<double>(SteadyClock::now() - begin).count();
        // ffmpeg ends a recording it was interrupted in with status 255.
        ::kill(child.pid(), SIGINT);
        const int status = child.wait(60.0);
        if ((status != 0 && status != 255) || !fs::exists(movie))
            throw std::runtime_error("ffmpeg did not end in order");
        // Its frames per second of the whole run, start-up included: on a
        // loaded machine a grabber that falls behind records fewer frames.
        figures->ffmpegFrames += packetCount(movie);
        // Matroska keeps no duration per stream, only the file's.
        figures->ffmpegSeconds += OstrelTest::movieDuration(movie);
        figures->ffmpegBytes += double(fs::file_size(movie));
        return (cpuAfter - cpuBefore) / wall;
    }

private:
    OstrelTest::XvfbServer m_xvfb;
    OstrelTest::TempDir m_dir{"recorder-lossless-bench"};
    std::string m_quorbin;
    PrintingTerminals m_scene;
};

// range(0): 0 for the terminals printing a line every 20 frame periods each,
// 1 for every terminal printing every frame period.
void BM_RecorderAgainstLosslessFfmpeg(benchmark::State& state)
{
    const bool everyFrame = state.range(0) != 0;
    if (!OstrelTest::XvfbServer::available() || !fs::exists("/usr/bin/ffmpeg")) {
        state.SkipWithError("no Xvfb or no ffmpeg");
        return;
    }
    const double seconds = benchSeconds();
    constexpr int kTurns = 2;
    for (auto _ : state) {
        LosslessComparison comparison(everyFrame ? 1 : 20, everyFrame ? 1 : int(kFps));
        LosslessFigures figures;
        for (int turn = 0; turn < kTurns; ++turn) {
            figures.recorderCpuPerSecond += comparison.recordWithRecorder(seconds, turn, &figures) / kTurns;
            figures.ffmpegCpuPerSecond += comparison.recordWithFfmpeg(seconds, turn, &figures) / kTurns;
        }
        state.SetIterationTime(seconds * 2 * kTurns);
        state.counters["recorder_cpu_per_s"] = figures.recorderCpuPerSecond;
        state.counters["ffmpeg_lossless_cpu_per_s"] = figures.ffmpegCpuPerSecond;
        state.counters["x_cpu_vs_ffmpeg_lossless"] =
            figures.ffmpegCpuPerSecond > 0 ? figures.recorderCpuPerSecond / figures.ffmpegCpuPerSecond : 0;
        state.counters["start_to_running_ms"] = figures.startToRunningMs / kTurns;
        state.counters["marker_answer_ms"] = figures.markerAnswerMs / kTurns;
        state.counters["recorder_fps"] =
            figures.recorderSeconds > 0 ? double(figures.recorderFrames) / figures.recorderSeconds : 0;
        state.counters["recorder_missed_first_s"] = double(figures.recorderMissedFirstSecond);
        state.counters["recorder_missed_worst_later_s"] = double(figures.recorderMissedWorstLaterSecond);
        state.counters["ffmpeg_fps"] =
            figures.ffmpegSeconds > 0 ? double(figures.ffmpegFrames) / figures.ffmpegSeconds : 0;
        state.counters["recorder_mb_per_min"] =
            figures.recorderSeconds > 0 ? figures.recorderBytes / 1e6 / (figures.recorderSeconds / 60) : 0;
        state.counters["ffmpeg_mb_per_min"] =
            figures.ffmpegSeconds > 0 ? figures.ffmpegBytes / 1e6 / (figures.ffmpegSeconds / 60) : 0;
    }
}
BENCHMARK(BM_RecorderAgainstLosslessFfmpeg)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void reportStreams(benchmark::State& state, const std::string& prefix, const RunFigures& f, double seconds)
{
    const double periods = std::max(1.0, std::round(seconds * kFps));
    state.counters[prefix + "system_audio_longest_gap_ms"] = f.systemAudioLongestGapMs;
    state.counters[prefix + "system_audio_cuts"] = double(f.systemAudioCuts);
    state.counters[prefix + "microphone_longest_gap_ms"] = f.microphoneLongestGapMs;
    state.counters[prefix + "microphone_cuts"] = double(f.microphoneCuts);
    state.counters[prefix + "camera_kept_pct"] = 100.0 * (1.0 - double(f.cameraDropped) / periods);
    state.counters[prefix + "screen_missed_periods"] = double(f.screenDropped);
    state.counters[prefix + "screen_missed_first_s"] = double(f.screenMissedFirstSecond);
    state.counters[prefix + "screen_missed_worst_later_s"] = double(f.screenMissedWorstLaterSecond);
    state.counters[prefix + "screen_kept_pct"] =
        100.0 * (1.0 - double(f.screenDropped) / std::max(1.0, double(f.screenFrames + f.screenDropped)));
}

// The processors this process may run on (all of them unless it was started
// under `taskset`): one busy loop goes to each.
long usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return sysconf(_SC_NPROCESSORS_ONLN);
    return std::max(1, CPU_COUNT(&set));
}

// The machine's load average over the last minute.
double loadAverage()
{
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// Every stream on the idle machine, then with one busy loop per processor.
// The screen shows four printing terminals (over the moving window), the
// scene of a user recording a build beside the recorder. The load average
// at the end of each run is given beside its figures: other work on the
// machine loads it beyond the busy loops.
//
// The private X server runs at normal priority, as a desktop's server does,
// so the busy loops starve it too, and a grab waits for its answer. With
// OSTREL_RECORDER_BENCH_SERVER_PRIORITY set (1 to 99) the server runs
// round-robin at that priority instead, which leaves the recorder alone to
// keep up; the two settings side by side tell what the server costs.
void BM_RecorderEveryStreamIdleAndUnderLoad(benchmark::State& state)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available()) {
        state.SkipWithError("no Xvfb or no PulseAudio");
        return;
    }
    const double seconds = benchSeconds();
    const long processors = usableProcessors();
    const char* serverPriority = std::getenv("OSTREL_RECORDER_BENCH_SERVER_PRIORITY");
    const int priority = serverPriority != nullptr ? std::atoi(serverPriority) : 0;
    for (auto _ : state) {
        Bench bench;
        if (priority > 0) {
            sched_param param{};
            param.sched_priority = std::min(priority, 99);
            if (sched_setscheduler(bench.serverPid(), SCHED_RR, &param) != 0) {
                state.SkipWithError("cannot raise the X server's priority");
                return;
            }
        }
        PrintingTerminals terminals(bench.displayName(), 1, 1);
        const RunFigures idle = bench.record(true, seconds);
        const double idleLoad = loadAverage();
        RunFigures loaded;
        double loadedLoad = 0;
        {
            BusyLoops busy(processors);
            loaded = bench.record(true, seconds);
            loadedLoad = loadAverage();
        }
        state.SetIterationTime(seconds * 2);
        reportStreams(state, "idle_", idle, idle.screenSeconds);
        reportStreams(state, "loaded_", loaded, loaded.screenSeconds);
        state.counters["idle_load_average"] = idleLoad;
        state.counters["loaded_load_average"] = loadedLoad;
        state.counters["busy_loops"] = double(processors);
        state.counters["server_rr_priority"] = double(std::max(priority, 0));
    }
}
BENCHMARK(BM_RecorderEveryStreamIdleAndUnderLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
