// The recorder program when its X server goes away mid-recording (the user's
// session ends): it neither hangs nor is ended by Xlib; the recording stops in
// order and screen.mov is a complete movie with the frames written before.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/XvfbServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The recorder with pipes on its standard input and output.
class Recorder {
public:
    Recorder(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> words = args;
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> envWords = env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0)
                envWords.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& w : envWords)
            envp.push_back(w.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Recorder()
    {
        close(input_);
        close(output_);
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    bool send(const std::string& text) { return write(input_, text.data(), text.size()) == (ssize_t)text.size(); }

    // Reads output until the line `line` came; false after `seconds` or at
    // the end of the output.
    bool waitForLine(const std::string& line, double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::size_t end;
            while ((end = pending_.find('\n')) != std::string::npos) {
                const std::string got = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                text_ += got + "\n";
                if (got == line)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fd = {output_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    // The exit status (128 + signal for a signal); -1 when the recorder is
    // still running after `seconds` (the watchdog).
    int wait(double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            waitForLine("\x01", 0.05);
        }
        exited_ = true;
        waitForLine("\x01", 0.2);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& output() const { return text_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::string text_;
};

TEST(DisplayLoss, RecordingStopsInOrderWhenTheXServerGoesAway)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    auto server = std::make_unique<OstrelTest::XvfbServer>(320, 240);
    char pattern[] = "/tmp/quorbin-xlost-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/recovery");
    const std::string quorbin = std::string(std::getenv("OSTREL_BUILD_DIR")) + "/bin/quorbin";

    Recorder recorder({quorbin, "--screen", "-w", "320", "-h", "240", "-F", "10", "-f", dir + "/out", "-n",
                       "rec", "-b", "--recoveryDirectoryPath", dir + "/recovery"},
                      {"DISPLAY=" + server->displayName(), "TMPDIR=" + dir});
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(recorder.send("prepare\nstart\n"));
    ASSERT_TRUE(recorder.waitForLine("%running", 30)) << recorder.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    // The session ends: the server and every connection to it go away. The
    // screen can no longer be read, so the recording stops by itself, in order,
    // as after any recorder error: the program ends with 31 and leaves the
    // error file, and what was recorded is a complete movie.
    server->stop();
    const int status = recorder.wait(20);
    EXPECT_NE(status, -1) << "the recorder hangs\n" << recorder.output();
    EXPECT_EQ(status, 31) << recorder.output();
    EXPECT_TRUE(fs::exists(dir + "/recorderError.txt"));

    const std::string movie = dir + "/out/rec/screen.mov";
    const std::string probe =
        run("ffprobe -v error -select_streams v:0 -show_entries "
            "stream=nb_frames:format=duration -of default=nw=1:nk=1 '" + movie + "' 2>&1");
    std::vector<std::string> values;
    for (std::size_t begin = 0, end; (end = probe.find('\n', begin)) != std::string::npos; begin = end + 1)
        values.push_back(probe.substr(begin, end - begin));
    ASSERT_EQ(values.size(), 2u) << probe;
    EXPECT_GT(std::atoi(values[0].c_str()), 1) << probe;
    EXPECT_GT(std::atof(values[1].c_str()), 0.0) << probe;
    EXPECT_TRUE(fs::exists(dir + "/out/rec/project.xml"));
}

}  // namespace
