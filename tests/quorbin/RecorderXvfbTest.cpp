// The recorder program with the real recorder under a private Xvfb: the
// event-loop mode driven through a pipe, the command-line mode ended by the
// Super+Up hot key, and low disk space during a recording. The recordings
// are checked from outside with ffprobe.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/src/mac/MacRecorder.h"
#include "Quorbin/src/Console.h"
#include "Quorbin/src/Program.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;

using OstrelTest::run;
using Child = OstrelTest::ChildProcess;

// The duration ffprobe reads from a movie, or a negative number.
double movieDuration(const std::string& path)
{
    const std::string out =
        run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + path + "' 2>/dev/null");
    try {
        return std::stod(out);
    } catch (...) {
        return -1.0;
    }
}

class RecorderXvfb : public testing::Test {
protected:
    void SetUp() override
    {
        if (!OstrelTest::XvfbServer::available())
            GTEST_SKIP() << "no Xvfb";
        server_ = std::make_unique<OstrelTest::XvfbServer>(320, 240);
        char pattern[] = "/tmp/quorbin-xvfb-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ + "/recovery");
        quorbin_ = std::string(std::getenv("OSTREL_BUILD_DIR")) + "/bin/quorbin";
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    std::vector<std::string> env() const { return {"DISPLAY=" + server_->displayName(), "TMPDIR=" + dir_}; }
    std::vector<std::string> recordArgs(std::vector<std::string> extra) const
    {
        std::vector<std::string> args{quorbin_,
                                      "--screen",
                                      "-w",
                                      "320",
                                      "-h",
                                      "240",
                                      "-F",
                                      "10",
                                      "-f",
                                      dir_ + "/out",
                                      "-n",
                                      "rec",
                                      "-b",
                                      "--recoveryDirectoryPath",
                                      dir_ + "/recovery"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    void expectCompleteFolder()
    {
        const std::string folder = dir_ + "/out/rec/";
        EXPECT_TRUE(fs::exists(folder + "project.xml")) << folder;
        EXPECT_GT(movieDuration(folder + "screen.mov"), 0.0) << folder;
    }

    std::unique_ptr<OstrelTest::XvfbServer> server_;
    std::string dir_;
    std::string quorbin_;
};

TEST_F(RecorderXvfb, EventLoopModeThroughAPipe)
{
    fs::create_directories(dir_ + "/out");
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
    EXPECT_FALSE(fs::exists(dir_ + "/recorderError.txt"));
}

TEST_F(RecorderXvfb, CommandLineModeEndsWithSuperUp)
{
    fs::create_directories(dir_ + "/out");
    Child child(recordArgs({"--commandline", "600"}), env());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForLine("Command line activated, recording for 600 seconds."));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string press = "DISPLAY=" + server_->displayName() + " xdotool key super+Left super+Right super+Up";
    ASSERT_EQ(std::system(press.c_str()), 0);
    EXPECT_TRUE(child.waitForLine("%stopped")) << child.output();
    EXPECT_EQ(child.wait(), 0) << child.output();
    const std::vector<std::string>& lines = child.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pause"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "unpause"), lines.end());
    expectCompleteFolder();
}

TEST_F(RecorderXvfb, LowDiskSpaceWhileRecordingKeepsTheFolder)
{
    fs::create_directories(dir_ + "/out");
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
        setenv("DISPLAY", server_->displayName().c_str(), 1);
        setenv("TMPDIR", dir_.c_str(), 1);
        Quorbin::ProgramHooks hooks;
        hooks.buildRecorder = [] { return Ostrel::Builder::buildRecorder(); };
        hooks.commandInputFd = in[0];
        hooks.parentDeathSignal = false;
        auto polls = std::make_shared<int>(0);
        hooks.freeSpace = [polls](const std::string&) -> std::optional<uint64_t> {
            return ++*polls > 2 ? 10 * 1048576ull : 100000 * 1048576ull;
        };
        std::vector<std::string> words = recordArgs({});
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
    std::ifstream errorFile(dir_ + "/recorderError.txt");
    std::stringstream errorText;
    errorText << errorFile.rdbuf();
    EXPECT_NE(errorText.str().find("Vexlar Stopped Recording"), std::string::npos) << errorText.str();
    expectCompleteFolder();
}

}  // namespace
