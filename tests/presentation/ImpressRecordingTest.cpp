// A recording under a private Xvfb while LibreOffice Impress shows a small
// generated presentation: the recorder reaches Impress through its bridge, and
// the exporter's stream reader finds each slide's title, body and notes at the
// time the slide came on screen. The test starts its own LibreOffice with its
// own profile and ends it by its process id.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/AbsoluteTime.h"
#include "tests/presentation/SlideTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbServer.h"

namespace fs = std::filesystem;
using OstrelTest::ChildProcess;

namespace {

const char* const kOffice = "/usr/lib/libreoffice/program/soffice.bin";
const char* const kPython = "/usr/bin/python3";

bool impressAvailable()
{
    return ::access(kOffice, X_OK) == 0 && ::access(kPython, X_OK) == 0 &&
           OstrelTest::runWithStatus("/usr/bin/python3 -c 'import uno' 2>/dev/null", nullptr) == 0 &&
           fs::exists("/usr/lib/libreoffice/program/libvclplug_genlo.so");
}

// Process ids of the bridges that the given recorder started.
std::vector<pid_t> bridgesOf(pid_t recorder)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string line;
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;  // the process ended while its command line was read
        }
        if (line.find("impress-bridge.py") != std::string::npos &&
            line.find(std::string("--parent") + '\0' + std::to_string(recorder) + '\0') != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

}  // namespace

TEST(ImpressRecording, TheSlidesOfARunningImpressSlideShowAreRecorded)
{
    if (!OstrelTest::XvfbServer::available() || !impressAvailable()) {
        GTEST_SKIP() << "needs Xvfb, LibreOffice Impress with its X11 plug-in and python3-uno";
    }
    OstrelTest::XvfbServer server(1024, 768);
    OstrelTest::TempDir dir("impress-recording");
    ::chmod(dir.path().c_str(), 0700);
    fs::create_directories(dir.file("out"));
    fs::create_directories(dir.file("recovery"));
    const std::string connection = "pipe,name=ostrel-impress-test-" + std::to_string(::getpid());
    const std::vector<std::string> env{"DISPLAY=" + server.displayName(), "TMPDIR=" + dir.path(),
                                       "XDG_RUNTIME_DIR=" + dir.path(), "HOME=" + dir.path(), "SAL_USE_VCLPLUGIN=gen"};

    // LibreOffice with a profile of its own, accepting UNO connections.
    auto startOffice = [&] {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{kOffice, "-env:UserInstallation=file://" + dir.file("profile"), "--impress",
                                     "--norestore", "--nologo", "--nofirststartwizard", "--nolockcheck",
                                     "--accept=" + connection + ";urp;"},
            env);
    };
    std::unique_ptr<ChildProcess> office = startOffice();
    ASSERT_TRUE(office->started());
    ChildProcess driver(
        {kPython, std::string(std::getenv("OSTREL_TEST_SOURCE_DIR")) + "/fixtures/impress-driver.py", connection}, env);
    // Starting LibreOffice with a new profile is slow, and it ends once with
    // status 81 to be started again. A watchdog, not a margin: on a machine
    // loaded several times over the first start takes minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(480);
    bool showing = false;
    while (!showing && std::chrono::steady_clock::now() < deadline) {
        showing = driver.waitForLine("showing 1", 0.5);
        const int status = showing ? -1 : office->wait(0.0);
        if (status == 81) {
            office = startOffice();
        } else if (status >= 0) {
            FAIL() << "LibreOffice ended with status " << status;
        }
    }
    ASSERT_TRUE(showing) << driver.output();

    const double start = CFAbsoluteTimeGetCurrent();
    SlideTest::Recording recording(dir.file("out"), dir.file("recovery"), env);
    // Until the n-th slide's title, body and notes are all written. The first
    // answer waits for the bridge to connect to LibreOffice.
    auto waitForSlides = [&](std::size_t n) {
        return OstrelTest::waitFor([&] { return recording.holdsSlides(n); }, 90.0, std::chrono::milliseconds(50));
    };
    std::vector<std::pair<double, double>> windows;
    ASSERT_TRUE(waitForSlides(1));
    windows.push_back({start, CFAbsoluteTimeGetCurrent()});
    for (int slide = 2; slide <= 3; ++slide) {
        const double before = CFAbsoluteTimeGetCurrent();
        ASSERT_TRUE(driver.send("next\n"));
        ASSERT_TRUE(driver.waitForLine("slide " + std::to_string(slide), 60.0)) << driver.output();
        ASSERT_TRUE(waitForSlides(static_cast<std::size_t>(slide)));
        windows.push_back({before, CFAbsoluteTimeGetCurrent()});
    }
    const pid_t recorderPid = recording.pid();
    EXPECT_FALSE(bridgesOf(recorderPid).empty());
    recording.stop();
    // The recorder ended its bridge.
    EXPECT_TRUE(
        OstrelTest::waitFor([&] { return bridgesOf(recorderPid).empty(); }, 10.0, std::chrono::milliseconds(50)));

    ::kill(office->pid(), SIGTERM);
    office->wait(30.0);  // killed by its destructor when it is still there

    const auto titles = recording.titles();
    const auto texts = recording.texts();
    const auto notes = recording.notes();
    ASSERT_EQ(titles.size(), 3u);
    ASSERT_EQ(texts.size(), 3u);
    ASSERT_EQ(notes.size(), 3u);
    const char* expected[][3] = {{"Impress one", "First body\n", "First notes\n"},
                                 {"Impress two", "Second body\n", "Second notes\n"},
                                 {"Impress three", "Third body\n", "Third notes\n"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(titles[i].text, expected[i][0]);
        EXPECT_EQ(texts[i].text, expected[i][1]);
        EXPECT_EQ(notes[i].text, expected[i][2]);
        EXPECT_GE(titles[i].time, windows[i].first) << i;
        EXPECT_LE(titles[i].time, windows[i].second) << i;
        EXPECT_EQ(texts[i].time, titles[i].time);
        EXPECT_EQ(notes[i].time, titles[i].time);
    }
}
