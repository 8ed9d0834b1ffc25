// A recording made by the recorder program under a private Xvfb, exported by
// the exporter program with the render library: the recording's own project,
// a project that names the recording folder as its source, and an output
// folder that does not exist.
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/ShortRecording.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"
#include "tests/talvish/ProgressRecordReader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Export {
    int status;
    std::string err;
};

Export exportProject(const OstrelTest::TempDir& dir, const std::vector<std::string>& args)
{
    std::string command = OstrelTest::builtProgram("talvish");
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    command += " -s '" + dir.file("settings.plist") + "' 2>'" + dir.file("err.txt") + "' >/dev/null; echo $?";
    Export result;
    result.status = std::atoi(OstrelTest::run(command).c_str());
    result.err = OstrelTest::readFile(dir.file("err.txt"));
    return result;
}

// "WIDTHxHEIGHT" of the movie's video stream.
std::string movieSize(const std::string& path)
{
    return OstrelTest::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 '" +
                           path + "'");
}

TEST(TalvishXvfb, ARecordingExportsToAMovie)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    OstrelTest::TempDir dir("talvish-xvfb");
    std::string failure;
    const std::string folder = OstrelTest::recordTwoSecondsOfAScreen(dir.path(), &failure);
    ASSERT_FALSE(folder.empty()) << failure;

    // The recording's own project, with a progress record.
    OstrelTest::writeFile(dir.file("settings.plist"), "<plist version=\"1.0\"><dict/></plist>\n");
    const std::string record = "talvish-xvfb-" + std::to_string(::getpid());
    Export own = exportProject(dir, {"-p", folder + "/project.xml", "-o", dir.file("out/rec.mov"), "-i", record});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(movieSize(dir.file("out/rec.mov")), "320x240\n");
    EXPECT_FALSE(TalvishTest::readProgressRecord(record)) << "the progress record is left";
    // A clean export of the recorder's own screen movie says nothing on
    // standard error: no probe of its codec, no encoder banner.
    EXPECT_EQ(own.err, "");

    // As a new user runs it: from the folder above the recording, with
    // relative paths. The same pictures as the export by absolute paths.
    const std::string status =
        OstrelTest::run("cd " + OstrelTest::shellQuoted(dir.path()) + " && " +
                        OstrelTest::shellQuoted(OstrelTest::builtProgram("talvish")) +
                        " -p out/rec/project.xml -s settings.plist -o here.mov 2>relative-err.txt >/dev/null; echo $?");
    EXPECT_EQ(status, "0\n");
    EXPECT_EQ(OstrelTest::readFile(dir.file("relative-err.txt")), "");
    const std::string frame = OstrelTest::frameAt(dir.file("here.mov"), 1.0);
    EXPECT_FALSE(frame.empty());
    EXPECT_TRUE(frame == OstrelTest::frameAt(dir.file("out/rec.mov"), 1.0)) << "not the recording's pictures";

    // A project that names the recording folder as its source, exported
    // into a folder: the movie takes the recording's name.
    fs::create_directories(dir.file("movies"));
    OstrelTest::writeFile(
        dir.file("edit.xml"),
        "<Project editRate=\"1000/1\" version=\"2.0\" id=\"0\">\n  <SourceBin>\n"
        "    <Source id=\"5\" src=\"out/rec\" lastMod=\"20260101T120000\" rect=\"(0,0,320,240)\">\n"
        "      <SourceTrack range=\"(0,1000)\" type=\"0\" editRate=\"1000/1\" trackRect=\"(0,0,320,240)\" "
        "sampleRate=\"0/1\" bitDepth=\"0\" numChannels=\"0\"/>\n"
        "    </Source>\n  </SourceBin>\n  <Timeline>\n"
        "    <VisualMixer id=\"1\"><Attributes><Attribute id=\"1\" name=\"width\" value=\"160\"/>"
        "<Attribute id=\"2\" name=\"height\" value=\"120\"/></Attributes>\n"
        "      <Tracks><VisualTrack id=\"1\"><Medias><VMFile id=\"10\" start=\"0\" duration=\"1000\" scalar=\"1\" "
        "mediaStart=\"0\" mediaDuration=\"1000\" trackNumber=\"0\" src=\"5\"/></Medias></VisualTrack></Tracks>\n"
        "    </VisualMixer>\n  </Timeline>\n</Project>\n");
    Export edit = exportProject(dir, {"-p", dir.file("edit.xml"), "-o", dir.file("movies")});
    EXPECT_EQ(edit.status, 0) << edit.err;
    EXPECT_EQ(movieSize(dir.file("movies/rec.mov")), "160x120\n");

    // An output folder that does not exist: a failed export, nothing left.
    Export failed = exportProject(dir, {"-p", folder + "/project.xml", "-o", dir.file("missing/rec.mov")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Export failed"), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// The presentation times of the movie's video frames, in order.
std::vector<double> frameTimes(const std::string& path)
{
    std::istringstream lines(OstrelTest::run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                                             "-of csv=p=0 '" +
                                             path + "'"));
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            times.push_back(std::stod(line));
    return times;
}

// A recording of the test-pattern camera with a pause: the camera movie's
// edits meet inside a frame, which a reader that takes the edits as libav
// lays them out sees going back in time. The export reads every edit with
// its times going forwards, says nothing on standard error, and its movie's
// frames follow each other.
TEST(TalvishXvfb, APausedCameraRecordingExportsWithNothingOnStandardError)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    OstrelTest::TempDir dir("talvish-camera");
    fs::create_directories(dir.file("out"));
    fs::create_directories(dir.file("recovery"));
    OstrelTest::XvfbServer server(64, 64);
    OstrelTest::ChildProcess recorder({OstrelTest::builtProgram("quorbin"), "--screen", "-w", "64", "-h", "64", "-F",
                                       "30", "-f", dir.file("out"), "-n", "rec", "-b", "--recoveryDirectoryPath",
                                       dir.file("recovery"), "--videoDeviceName", "test-pattern"},
                                      {"DISPLAY=" + server.displayName(), "TMPDIR=" + dir.path()});
    ASSERT_TRUE(recorder.started());
    // The pause and the resume are commands in order: the recorder answers
    // each before the next is sent, so the movie has its pause whatever the
    // machine's load; the sleeps only give each stretch a few frames.
    ASSERT_TRUE(recorder.send("prepare\n"));
    ASSERT_TRUE(recorder.waitForLine("%prepared")) << recorder.output();
    ASSERT_TRUE(recorder.send("start\n"));
    ASSERT_TRUE(recorder.waitForLine("%running")) << recorder.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(recorder.send("pause\n"));
    ASSERT_TRUE(recorder.waitForLine("%paused")) << recorder.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(recorder.send("resume\n"));
    ASSERT_TRUE(recorder.waitForLine("%running")) << recorder.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(recorder.send("stop\n"));
    EXPECT_TRUE(recorder.waitForLine("%stopped")) << recorder.output();
    ASSERT_EQ(recorder.wait(), 0) << recorder.output();
    ASSERT_TRUE(fs::exists(dir.file("out/rec/camera.mov"))) << recorder.output();

    // Run from the folder above the recording.
    OstrelTest::writeFile(dir.file("settings.plist"), "<plist version=\"1.0\"><dict/></plist>\n");
    const std::string status =
        OstrelTest::run("cd " + OstrelTest::shellQuoted(dir.path()) + " && " +
                        OstrelTest::shellQuoted(OstrelTest::builtProgram("talvish")) +
                        " -p out/rec/project.xml -s settings.plist -o rec.mov 2>err.txt >/dev/null; echo $?");
    EXPECT_EQ(status, "0\n");
    EXPECT_EQ(OstrelTest::readFile(dir.file("err.txt")), "");
    const std::vector<double> times = frameTimes(dir.file("rec.mov"));
    ASSERT_GT(times.size(), 10u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i], times[i - 1]) << "frame " << i;
}

}  // namespace
