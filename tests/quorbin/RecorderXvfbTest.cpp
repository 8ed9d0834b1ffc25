// The recorder program with the real recorder under a private Xvfb: the
// event-loop mode driven through a pipe, the command-line mode ended by the
// Super+Up hot key, and low disk space during a recording. The recordings
// are checked from outside with ffprobe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/src/mac/MacRecorder.h"
#include "Quorbin/src/Program.h"
#include "platform/foundation/AbsoluteTime.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;

using OstrelTest::movieDuration;
using OstrelTest::run;
using Child = OstrelTest::ChildProcess;

// A metadata stream file: its header, then whole records to its end; the
// number of records, or -1 when the file is not complete. With `cutEnd` a
// cut last record (a recorder killed while writing) is allowed and not
// counted. `lastTime` receives the time of the last whole record.
long streamRecords(const std::string& path, size_t payload, bool cutEnd = false, double* lastTime = nullptr)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 20 || bytes.compare(0, 5, std::string("bnfh\0", 5)) != 0)
        return -1;
    long records = 0;
    size_t at = 20;
    while (at < bytes.size()) {
        size_t size = 8 + payload;
        if (payload == 0) {  // a rectangle list: a count and 16 bytes a rectangle
            if (at + 12 > bytes.size())
                return cutEnd ? records : -1;
            uint32_t count = 0;
            std::memcpy(&count, bytes.data() + at + 8, 4);
            size = 12 + 16 * size_t(count);
        }
        if (at + size > bytes.size())
            return cutEnd ? records : -1;
        if (lastTime != nullptr)
            std::memcpy(lastTime, bytes.data() + at, 8);
        at += size;
        ++records;
    }
    return records;
}

class RecorderXvfb : public testing::Test {
protected:
    void SetUp() override
    {
        if (!OstrelTest::XvfbServer::available())
            GTEST_SKIP() << "no Xvfb";
        m_server = std::make_unique<OstrelTest::XvfbServer>(320, 240);
        m_folder.emplace("quorbin-xvfb");
        m_dir = m_folder->path();
        fs::create_directories(m_dir + "/recovery");
        m_quorbin = OstrelTest::builtProgram("quorbin");
    }

    std::vector<std::string> env() const { return {"DISPLAY=" + m_server->displayName(), "TMPDIR=" + m_dir}; }
    std::vector<std::string> recordArgs(std::vector<std::string> extra) const
    {
        std::vector<std::string> args{m_quorbin,
                                      "--screen",
                                      "-w",
                                      "320",
                                      "-h",
                                      "240",
                                      "-F",
                                      "10",
                                      "-f",
                                      m_dir + "/out",
                                      "-n",
                                      "rec",
                                      "-b",
                                      "--recoveryDirectoryPath",
                                      m_dir + "/recovery"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    void expectCompleteFolder()
    {
        const std::string folder = m_dir + "/out/rec/";
        EXPECT_TRUE(fs::exists(folder + "project.xml")) << folder;
        EXPECT_GT(movieDuration(folder + "screen.mov"), 0.0) << folder;
    }
    // Every stream complete, the cursor positions recorded all along.
    void expectCompleteStreams()
    {
        const std::string folder = m_dir + "/recovery/";
        EXPECT_GT(streamRecords(folder + "cursorlocation.dat", 8), 2);
        EXPECT_GE(streamRecords(folder + "frontmost.dat", 16), 0);
        EXPECT_GE(streamRecords(folder + "cursoraction.dat", 4), 1);
        EXPECT_GE(streamRecords(folder + "dirtyrect.dat", 0), 1);
    }

    std::unique_ptr<OstrelTest::XvfbServer> m_server;
    std::optional<OstrelTest::TempDir> m_folder;
    std::string m_dir;
    std::string m_quorbin;
};

TEST_F(RecorderXvfb, EventLoopModeThroughAPipe)
{
    fs::create_directories(m_dir + "/out");
    // A failure of an earlier run is not this run's.
    std::ofstream(m_dir + "/recorderError.txt") << "an earlier failure";
    Child child(recordArgs({}), env());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\n"));
    ASSERT_TRUE(child.waitForLine("%prepared")) << child.output();
    ASSERT_TRUE(child.send("start\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    // Let a few frames be recorded, around a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(child.send("pause\n"));
    ASSERT_TRUE(child.waitForLine("%paused")) << child.output();
    ASSERT_TRUE(child.send("resume\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(child.send("marker\nstop\n"));
    EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
    EXPECT_EQ(child.wait(), 0) << child.output();
    expectCompleteFolder();
    EXPECT_FALSE(fs::exists(m_dir + "/recorderError.txt"));
    // Standard output holds the status lines and nothing else, line by line;
    // the marker is answered with its recorded time: more than the 1.2 s
    // recorded before it.
    const std::vector<std::string>& lines = child.lines();
    ASSERT_EQ(lines.size(), 6u) << child.output();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"%prepared", "%running", "%paused", "%running"}))
        << child.output();
    ASSERT_EQ(lines[4].rfind("%marker ", 0), 0u) << child.output();
    EXPECT_GE(std::atoi(lines[4].c_str() + 8), 1200) << lines[4];
    EXPECT_EQ(lines[5], "%stopped");
}

// What cannot be recorded ends with exit code 30 in both modes, with the
// reason in the recorder error file, and leaves nothing behind.
TEST_F(RecorderXvfb, RunsThatCannotRecordEndWithThirtyAndSayWhy)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;        // replacing the usual ones
        std::string input;                    // event-loop mode; empty: both modes with prepare and start
        std::string reason;                   // in the error file; empty: none written
        std::string display = std::string();  // empty: the test's server
    };
    const std::string out = m_dir + "/out";
    auto usual = [&](std::vector<std::string> extra, const std::string& name = "rec") {
        std::vector<std::string> a{m_quorbin,          "-f", out, "-n", name, "-b", "--recoveryDirectoryPath",
                                   m_dir + "/recovery"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    auto region = [](const char* x, const char* w, const char* h) {
        return std::vector<std::string>{"--screen", "-x", x, "-w", w, "-h", h, "-F", "10"};
    };
    const std::vector<std::string> screen = region("0", "320", "240");
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const Case cases[] = {
        {"name leaving the folder", usual(screen, "../escaped"), "", "The recording name \"../escaped\" cannot"},
        {"name with a subfolder", usual(screen, "sub/rec"), "", "The recording name \"sub/rec\" cannot"},
        {"region off the screen", usual(region("5000", "320", "240")), "",
         "The recording region 320x240 at (5000, 0) lies on no screen; the screens are 320x240 at (0, 0)"},
        {"region larger than the screen", usual(region("0", "32767", "32767")), "",
         "The recording region 32767x32767 at (0, 0) is larger than the screens it covers (320x240 at (0, 0))"},
        {"negative width", usual(region("0", "-5", "240")), "", "The recording region's size -5x240 is not valid"},
        {"no screen", usual({}), "", "There is nothing to record"},
        {"no display", usual(screen), "", "No screen can be recorded: the display cannot be opened", ":4097"},
        {"existing folder", usual(screen, "taken"), "", "The recording folder " + out + "/taken exists already"},
        {"unknown camera", usual(with(screen, {"-v", "no-such-camera"})), "",
         "there is no camera with the id \"no-such-camera\""},
        {"unknown microphone", usual(with(screen, {"-a", "ALSA:nothing"})), "",
         "there is no microphone with the id \"ALSA:nothing\""},
        {"system audio without a sound server", usual(with(screen, {"--systemAudio"})), "",
         "system audio cannot be recorded without a sound server"},
        {"stop without start", usual(screen), "prepare\nstop\n", ""},
        {"start and stop without prepare", usual(screen), "start\nstop\n", ""},
        {"end of input without prepare", usual(screen), "", ""},
        // Recorded by itself with no hot key and no time to end it: it is
        // not recorded at all.
        {"no display and no time", usual({"-v", "test-pattern", "--commandline", "-1"}), "", "", ":4097"},
    };
    for (const Case& c : cases) {
        for (const bool commandLine : {false, true}) {
            if (commandLine && (!c.input.empty() || c.reason.empty()))
                continue;
            const bool byItself =
                commandLine || std::find(c.args.begin(), c.args.end(), "--commandline") != c.args.end();
            SCOPED_TRACE(std::string(c.what) + (byItself ? ", command-line mode" : ", event-loop mode"));
            fs::remove_all(out);
            fs::remove_all(m_dir + "/recovery");
            fs::create_directories(out + "/taken");
            fs::create_directories(m_dir + "/recovery");
            fs::remove(m_dir + "/recorderError.txt");
            std::vector<std::string> args = c.args;
            if (commandLine) {
                args.push_back("--commandline");
                args.push_back("2");
            }
            // No sound server: the address leads nowhere.
            Child child(args, {"DISPLAY=" + (c.display.empty() ? m_server->displayName() : c.display),
                               "TMPDIR=" + m_dir, "PULSE_SERVER=unix:" + m_dir + "/no-sound-server"});
            ASSERT_TRUE(child.started());
            if (!commandLine) {
                const std::string input = c.input.empty() && !c.reason.empty() ? "prepare\nstart\nstop\n" : c.input;
                ASSERT_TRUE(child.send(input));
                child.closeInput();
            }
            EXPECT_EQ(child.wait(), 30) << child.output();
            // A failed prepare says so in the error file; standard output
            // carries no status line and no other text.
            if (!commandLine && c.input.empty() && !c.reason.empty()) {
                EXPECT_EQ(child.lines(), std::vector<std::string>{}) << child.output();
            }
            std::ifstream file(m_dir + "/recorderError.txt");
            const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (c.reason.empty()) {
                EXPECT_EQ(text, "");
            } else {
                EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            }
            // Nothing left behind: only the folder that was there before.
            std::vector<std::string> left;
            for (const auto& e : fs::recursive_directory_iterator(out))
                left.push_back(e.path().string());
            EXPECT_EQ(left, std::vector<std::string>{out + "/taken"});
            EXPECT_FALSE(fs::exists(m_dir + "/escaped"));
            EXPECT_FALSE(fs::exists(m_dir + "/recovery/screen.bif"));
            EXPECT_FALSE(fs::exists(m_dir + "/recovery/camera.bif"));
        }
    }
}

// As a supervisor sees it: a second recording into a recovery folder in use,
// and one whose output disk is low from the start, are refused at prepare
// (exit code 30, no status line, the reason in the error file), while the
// first recording records on and ends complete, its streams whole.
TEST_F(RecorderXvfb, RecordingsThatCannotHaveTheirDisksAreRefusedAtPrepare)
{
    fs::create_directories(m_dir + "/out");
    Child first(recordArgs({}), env());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.send("prepare\nstart\n"));
    ASSERT_TRUE(first.waitForLine("%running")) << first.output();

    OstrelTest::SmallDisk disk(8 * 1024 * 1024);
    struct Case {
        const char* what;
        std::string output;
        std::string reason;
    };
    std::vector<Case> cases{{"recovery folder in use", m_dir + "/out",
                             "The recovery folder " + m_dir + "/recovery is in use by the recording " + m_dir +
                                 "/out/rec (process " + std::to_string(first.pid()) + ")"}};
    if (disk.mounted())
        cases.push_back({"low output disk", disk.path(),
                         "You do not have enough free disk space to record. Delete some files or choose a new "
                         "default location to save the recordings in the Preferences dialog. The disk that holds " +
                             disk.path() + "/ has 8.0 MiB free; a recording needs 300 MiB."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tmp = m_dir + "/tmp-second";
        fs::create_directories(tmp);
        std::vector<std::string> args = recordArgs({});
        args[std::find(args.begin(), args.end(), "-f") - args.begin() + 1] = c.output;
        args[std::find(args.begin(), args.end(), "-n") - args.begin() + 1] = "second";
        if (c.output != m_dir + "/out") {
            // A recovery folder of its own: only the disk is in the way.
            fs::create_directories(m_dir + "/recovery-second");
            args.back() = m_dir + "/recovery-second";
        }
        Child second(args, {"DISPLAY=" + m_server->displayName(), "TMPDIR=" + tmp});
        ASSERT_TRUE(second.started());
        ASSERT_TRUE(second.send("prepare\nstart\nstop\n"));
        second.closeInput();
        EXPECT_EQ(second.wait(), 30) << second.output();
        EXPECT_EQ(second.lines(), std::vector<std::string>{}) << second.output();
        std::ifstream file(tmp + "/recorderError.txt");
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("Unable to Record"), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(c.output + "/second"));
    }

    // The refusals may take less than a poll period, so the first recording
    // records on until its recovery cursor stream shows three positions (its
    // stream files reach the disk about once a second). The deadline only
    // bounds a recording that stopped recording.
    EXPECT_TRUE(OstrelTest::waitFor([&] { return streamRecords(m_dir + "/recovery/cursorlocation.dat", 8, true) >= 3; },
                                    30.0, std::chrono::milliseconds(20)));
    ASSERT_TRUE(first.send("stop\n"));
    EXPECT_TRUE(first.waitForLine("%stopped")) << first.output();
    EXPECT_EQ(first.wait(), 0) << first.output();
    expectCompleteFolder();
    expectCompleteStreams();
    EXPECT_FALSE(fs::exists(m_dir + "/recovery/recording.lock"));
}

// Another process fills the output disk at once while the recording runs:
// the recording stops in order with exit code 31, its movie stays readable,
// and the error file says that the disk ran out. A tmpfs just above the
// low-space threshold, so that the recording may start on it.
TEST_F(RecorderXvfb, OutputDiskFilledAtOnceKeepsTheMovieReadable)
{
    OstrelTest::SmallDisk disk(320ul * 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    std::vector<std::string> args = recordArgs({});
    args[std::find(args.begin(), args.end(), "-f") - args.begin() + 1] = disk.path();
    Child child(args, env());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\nstart\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    {
        const int filler = ::open(disk.file("filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(filler, 0);
        const std::vector<char> block(1 << 20, 'f');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
    }
    // Ended by the recorder itself: by the disk watch or by the writer that
    // found the disk full.
    EXPECT_EQ(child.wait(), 31) << child.output();
    EXPECT_EQ(std::count(child.lines().begin(), child.lines().end(), "%stopped"), 1) << child.output();
    EXPECT_GT(movieDuration(disk.path() + "/rec/screen.mov"), 0.0);
    std::ifstream file(m_dir + "/recorderError.txt");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.find("The disk that holds " + disk.path() + "/") != std::string::npos ||
                text.find("is full") != std::string::npos)
        << text;
    // Whatever did not fit into the recording folder is named, with where
    // its data still is.
    const std::string folder = disk.path() + "/rec/";
    if (!fs::exists(folder + "project.xml")) {
        EXPECT_NE(text.find(folder + "project.xml"), std::string::npos) << text;
    }
    for (const auto& entry : fs::directory_iterator(m_dir + "/recovery")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".dat" && !fs::exists(folder + name)) {
            EXPECT_NE(text.find(m_dir + "/recovery/" + name), std::string::npos) << name << "\n" << text;
        }
    }
}

// SIGTERM, SIGINT and SIGHUP end a recording in order: the movie, the
// streams and the project are complete, in both modes.
TEST_F(RecorderXvfb, SignalsEndTheRecordingInOrder)
{
    for (const bool commandLine : {false, true}) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(commandLine ? "command-line mode, " : "event-loop mode, ") +
                         std::to_string(signal));
            fs::remove_all(m_dir + "/out");
            fs::create_directories(m_dir + "/out");
            Child child(
                recordArgs(commandLine ? std::vector<std::string>{"--commandline", "600"} : std::vector<std::string>{}),
                env());
            ASSERT_TRUE(child.started());
            if (!commandLine) {
                ASSERT_TRUE(child.send("prepare\nstart\n"));
            }
            ASSERT_TRUE(child.waitForLine("%running")) << child.output();
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            ASSERT_EQ(kill(child.pid(), signal), 0);
            EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
            EXPECT_EQ(child.wait(), 0) << child.output();
            expectCompleteFolder();
            expectCompleteStreams();
        }
    }
}

// The supervising process dies (its input to the recorder stays open
// elsewhere, so only the death tells): the recording is ended in order.
TEST_F(RecorderXvfb, SupervisorDeathEndsTheRecordingInOrder)
{
    fs::create_directories(m_dir + "/out");
    // The recorder is adopted by this process when its supervisor dies.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int commands[2], report[2];
    ASSERT_EQ(pipe(commands), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t supervisor = fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        // The recorder's input is the pipe whose write end the test keeps
        // open; its output comes to this process, which waits for the start.
        close(report[0]);
        int out[2];
        pid_t pid = -1;
        if (pipe(out) == 0) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, commands[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            std::vector<std::string> words = recordArgs({});
            std::vector<char*> argv;
            for (std::string& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            std::vector<std::string> vars = env();
            std::vector<char*> envp;
            for (std::string& v : vars)
                envp.push_back(v.data());
            envp.push_back(nullptr);
            if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
                pid = -1;
            close(out[1]);
            std::string seen;
            char buffer[256];
            ssize_t n;
            const std::string start = "prepare\nstart\n";
            if (pid <= 0 || write(commands[1], start.data(), start.size()) != ssize_t(start.size()))
                pid = -1;
            while (pid > 0 && seen.find("%running\n") == std::string::npos &&
                   (n = read(out[0], buffer, sizeof buffer)) > 0)
                seen.append(buffer, size_t(n));
        }
        ssize_t ignored = write(report[1], &pid, sizeof pid);
        (void)ignored;
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        _exit(0);  // no clean-up: the supervisor is gone
    }
    close(report[1]);
    pid_t recorderPid = -1;
    ASSERT_EQ(read(report[0], &recorderPid, sizeof recorderPid), static_cast<ssize_t>(sizeof recorderPid));
    close(report[0]);
    ASSERT_GT(recorderPid, 0);
    waitpid(supervisor, nullptr, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = waitpid(recorderPid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done == 0) {
        kill(recorderPid, SIGKILL);
        waitpid(recorderPid, &status, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    close(commands[0]);
    close(commands[1]);
    ASSERT_EQ(done, recorderPid) << "the recorder did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expectCompleteFolder();
    expectCompleteStreams();
}

// SIGKILL cannot be caught: the recovery program rebuilds the movie from its
// recovery file, every sample of it decodes, and at most the last two
// seconds of the movie and of the metadata are missing.
TEST_F(RecorderXvfb, KilledRecordingIsRebuiltFromItsRecoveryFile)
{
    fs::create_directories(m_dir + "/out");
    Child child(recordArgs({}), env());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\nstart\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    const double running = CFAbsoluteTimeGetCurrent();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const double killed = CFAbsoluteTimeGetCurrent();
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    const std::string movie = m_dir + "/out/rec/screen.mov";
    EXPECT_LT(movieDuration(movie), 0.0) << "a killed recorder leaves no movie header";

    const std::string rebuilt = m_dir + "/rebuilt.mov";
    const std::string report = run(OstrelTest::builtProgram("movie-recover") + " '" + m_dir +
                                   "/recovery/screen.bif' '" + movie + "' '" + rebuilt + "' 2>&1");
    ASSERT_NE(report.find("1 tracks"), std::string::npos) << report;
    // The recording ran from before its "%running" to the kill.
    EXPECT_GE(movieDuration(rebuilt), killed - running - 2.0) << report;
    const std::string decoded = run(OstrelTest::builtProgram("vydr-read") + " '" + rebuilt + "' --quiet 2>&1");
    EXPECT_NE(decoded.find(" samples, 0 corrupt"), std::string::npos) << decoded;
    EXPECT_EQ(decoded.find("\n0 samples"), std::string::npos) << decoded;

    double last = 0.0;
    EXPECT_GT(streamRecords(m_dir + "/recovery/cursorlocation.dat", 8, true, &last), 2);
    EXPECT_GE(last, killed - 2.0) << "the cursor positions of the last " << killed - last << " s are missing";
    for (const auto& [name, payload] :
         {std::pair{"frontmost.dat", size_t(16)}, std::pair{"cursoraction.dat", size_t(4)},
          std::pair{"dirtyrect.dat", size_t(0)}})
        EXPECT_GE(streamRecords(m_dir + "/recovery/" + name, payload, true), 0) << name;
}

// The commands that rebuild the movies of recordings killed one after the
// other into one recovery folder. Each recording runs from a folder of its
// own with relative paths, one has a name with a quote and a blank and one
// films the test-pattern camera as well; each later recording says how to
// rebuild the movies of the one killed before it. Run as printed, all from
// one other folder, the commands rebuild every movie (the screen's and the
// camera's) into a file of its own, whole.
TEST_F(RecorderXvfb, PrintedRebuildCommandsRebuildEveryKilledMovie)
{
    fs::create_directories(m_dir + "/out");
    const std::vector<std::string> names{"it's a test", "camera", "third", "last"};
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string folder = m_dir + "/run" + std::to_string(i);
        fs::create_directories(folder);
        std::vector<std::string> args{"/bin/sh",
                                      "-c",
                                      "cd \"$1\" && errors=$2 && shift 2 && exec \"$@\" 2>\"$errors\"",
                                      "sh",
                                      folder,
                                      folder + ".errors",
                                      m_quorbin,
                                      "--screen",
                                      "-w",
                                      "320",
                                      "-h",
                                      "240",
                                      "-F",
                                      "10",
                                      "-f",
                                      "../out",
                                      "-n",
                                      names[i],
                                      "-b",
                                      "--recoveryDirectoryPath",
                                      "../recovery"};
        if (names[i] == "camera") {
            args.push_back("--videoDeviceName");
            args.push_back("test-pattern");
        }
        Child child(args, env());
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.send("prepare\nstart\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (i + 1 < names.size()) {
            ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
            ASSERT_EQ(child.wait(), 128 + SIGKILL);
        } else {
            ASSERT_TRUE(child.send("stop\n"));
            EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
            EXPECT_EQ(child.wait(), 0) << child.output();
        }
    }
    // The commands as printed: each is a whole line of its own, which is
    // run as it stands.
    std::vector<std::string> commands;
    for (size_t i = 1; i < names.size(); ++i) {
        std::ifstream in(m_dir + "/run" + std::to_string(i) + ".errors");
        for (std::string line; std::getline(in, line);) {
            const std::string::size_type at = line.find("movie-recover '");
            if (at == std::string::npos)
                continue;
            // Only the program's folder before it.
            const std::string before = line.substr(0, at);
            EXPECT_TRUE(before.find(' ') == std::string::npos && (before.empty() || before.back() == '/'))
                << "not a line of its own: " << line;
            commands.push_back(line);
        }
    }
    ASSERT_EQ(commands.size(), 4u) << "three screen movies and a camera movie";
    const std::string elsewhere = m_dir + "/elsewhere";
    fs::create_directories(elsewhere);
    std::vector<std::string> outputs;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // The output is the last word: in quotes, at the command's end.
        const std::string::size_type open = command.rfind(" '");
        ASSERT_NE(open, std::string::npos);
        std::string output = command.substr(open + 2, command.size() - open - 3);
        for (std::string::size_type at; (at = output.find("'\\''")) != std::string::npos;)
            output.replace(at, 4, "'");
        ASSERT_EQ(output.front(), '/') << "not an absolute path";
        ASSERT_TRUE(std::find(outputs.begin(), outputs.end(), output) == outputs.end()) << "named twice";
        outputs.push_back(output);
        std::string said;
        EXPECT_EQ(
            OstrelTest::runWithStatus("cd " + OstrelTest::shellQuoted(elsewhere) + " && " + command + " 2>&1", &said),
            0)
            << said;
        EXPECT_GT(movieDuration(output), 0.5) << said;
        if (output.find("/camera-rebuilt.mov") != std::string::npos)
            continue;
        const std::string decoded =
            run(OstrelTest::builtProgram("vydr-read") + " " + OstrelTest::shellQuoted(output) + " --quiet 2>&1");
        EXPECT_NE(decoded.find(" samples, 0 corrupt"), std::string::npos) << decoded;
        EXPECT_EQ(decoded.find("\n0 samples"), std::string::npos) << decoded;
    }
    EXPECT_TRUE(fs::exists(m_dir + "/out/camera/camera-rebuilt.mov"));
    EXPECT_TRUE(fs::exists(m_dir + "/out/it's a test/screen-rebuilt.mov"));
    EXPECT_EQ(fs::directory_iterator(elsewhere), fs::directory_iterator()) << "written where the commands ran";
}

TEST_F(RecorderXvfb, CommandLineModeEndsWithSuperUp)
{
    fs::create_directories(m_dir + "/out");
    Child child(recordArgs({"--commandline", "600"}), env());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForLine("Command line activated, recording for 600 seconds."));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string press = "DISPLAY=" + m_server->displayName() + " xdotool key super+Left super+Right super+Up";
    ASSERT_EQ(OstrelTest::runWithStatus(press, nullptr), 0);
    EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
    EXPECT_EQ(child.wait(), 0) << child.output();
    const std::vector<std::string>& lines = child.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pause"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "unpause"), lines.end());
    expectCompleteFolder();
}

// In both modes: the recording is stopped and kept, exit code 31.
TEST_F(RecorderXvfb, LowDiskSpaceWhileRecordingKeepsTheFolder)
{
    for (const bool commandLine : {false, true}) {
        SCOPED_TRACE(commandLine ? "command-line mode" : "event-loop mode");
        fs::remove_all(m_dir + "/out");
        fs::create_directories(m_dir + "/out");
        fs::remove(m_dir + "/recorderError.txt");
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The recorder program in this child, with the free space running
            // low after two polls (two seconds).
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            setenv("DISPLAY", m_server->displayName().c_str(), 1);
            setenv("TMPDIR", m_dir.c_str(), 1);
            Quorbin::ProgramHooks hooks;
            hooks.buildRecorder = [] { return Ostrel::Builder::buildRecorder(); };
            hooks.commandInputFd = in[0];
            hooks.parentDeathSignal = false;
            auto polls = std::make_shared<int>(0);
            hooks.freeSpace = [polls](const std::string&) -> std::optional<uint64_t> {
                return ++*polls > 2 ? 10 * 1048576ull : 100000 * 1048576ull;
            };
            std::vector<std::string> words =
                recordArgs(commandLine ? std::vector<std::string>{"--commandline", "600"} : std::vector<std::string>{});
            std::vector<char*> argv;
            for (std::string& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            int code = 2;
            try {
                code = Quorbin::runProgram(static_cast<int>(words.size()), argv.data(), hooks);
            } catch (...) {
            }
            std::fflush(stdout);
            _exit(code);
        }
        close(in[0]);
        close(out[1]);
        ASSERT_EQ(write(in[1], "prepare\nstart\n", 14), 14);
        std::string output;
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        close(in[1]);
        close(out[0]);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 31) << output;
        EXPECT_NE(output.find("%running\nNo free space - true to recorder stop\n"), std::string::npos) << output;
        EXPECT_NE(output.find("%stopped"), std::string::npos) << output;
        std::ifstream errorFile(m_dir + "/recorderError.txt");
        std::stringstream errorText;
        errorText << errorFile.rdbuf();
        EXPECT_NE(errorText.str().find("Vexlar Stopped Recording"), std::string::npos) << errorText.str();
        expectCompleteFolder();
    }
}

}  // namespace
