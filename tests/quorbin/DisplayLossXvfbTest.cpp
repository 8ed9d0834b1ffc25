// The recorder program when its X server goes away mid-recording (the user's
// session ends): it neither hangs nor is ended by Xlib; the recording stops in
// order and screen.mov is a complete movie with the frames written before.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;

using OstrelTest::run;
using Recorder = OstrelTest::ChildProcess;

TEST(DisplayLoss, RecordingStopsInOrderWhenTheXServerGoesAway)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    auto server = std::make_unique<OstrelTest::XvfbServer>(320, 240);
    const OstrelTest::TempDir temp("quorbin-xlost");
    const std::string dir = temp.path();
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/recovery");
    const std::string quorbin = OstrelTest::builtProgram("quorbin");

    Recorder recorder({quorbin, "--screen", "-w", "320", "-h", "240", "-F", "10", "-f", dir + "/out", "-n", "rec", "-b",
                       "--recoveryDirectoryPath", dir + "/recovery"},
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
    // The supervisor learns that the recording stopped, and the user why.
    const std::vector<std::string>& lines = recorder.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "%stopped"), lines.end()) << recorder.output();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "unrecognized state change"), lines.end()) << recorder.output();
    const std::string errorFile = run("cat '" + dir + "/recorderError.txt'");
    EXPECT_NE(errorFile.find("The recorded display can no longer be read"), std::string::npos) << errorFile;

    const std::string movie = dir + "/out/rec/screen.mov";
    const std::string probe = run("ffprobe -v error -select_streams v:0 -show_entries "
                                  "stream=nb_frames:format=duration -of default=nw=1:nk=1 '" +
                                  movie + "' 2>&1");
    std::vector<std::string> values;
    for (std::size_t begin = 0, end; (end = probe.find('\n', begin)) != std::string::npos; begin = end + 1)
        values.push_back(probe.substr(begin, end - begin));
    ASSERT_EQ(values.size(), 2u) << probe;
    EXPECT_GT(std::atoi(values[0].c_str()), 1) << probe;
    EXPECT_GT(std::atof(values[1].c_str()), 0.0) << probe;
    EXPECT_TRUE(fs::exists(dir + "/out/rec/project.xml"));
}

}  // namespace
