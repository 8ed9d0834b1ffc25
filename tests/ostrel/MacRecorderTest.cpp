// The Mac recorder's folder handling, states and error path, and the
// recorder builder's option checks; no display needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "Ostrel/src/mac/MacRecorder.h"
#include "Ostrel/src/mac/RecorderErrorFile.h"
#include "VyrCapture/Source/MediaInput.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "foundation/Clock.h"
#include "foundation/VyrException.h"
#include "platform/audio/MemoryAudio.h"
#include "platform/display/MemoryDisplay.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A test's folder; path ends with a slash.
struct TempFolder {
    OstrelTest::TempDir dir{"ostrel-mac"};
    const std::string path = dir.path() + "/";
};

// Every test writes its error file into a folder of its own.
class MacRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = getenv("TMPDIR");
        m_hadTmpdir = old != nullptr;
        m_oldTmpdir = old ? old : "";
        setenv("TMPDIR", (root.path + "tmp/").c_str(), 1);
        fs::create_directory(root.path + "tmp");
        fs::create_directory(root.path + "out");
        // One screen of 1280 x 720 with a second of 640 x 480 to its right.
        display = std::make_shared<PlatformDisplay::MemoryDisplay>();
        display->addDisplay(1, 0, 0, 1280, 720);
        display->addDisplay(2, 1280, 0, 640, 480);
        PlatformDisplay::setBackend(display);
    }
    void TearDown() override
    {
        PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
        if (m_hadTmpdir) {
            setenv("TMPDIR", m_oldTmpdir.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    Ostrel::RecorderSettings settings(const std::string& name)
    {
        Ostrel::RecorderSettings s;
        s.setOutputPath(root.path + "out");
        s.setZelvorFileName(name);
        return s;
    }

    TempFolder root;
    // A prepare that failed: the recorder is aborted and over, with the
    // reason as its last error and in the recorder error file.
    void expectFailedPrepare(Ostrel::Recorder& recorder, const std::string& title, const std::string& error)
    {
        EXPECT_EQ(recorder.asynchState(), Ostrel::Recorder::Aborted);
        EXPECT_TRUE(recorder.IsStopping());
        EXPECT_EQ(recorder.lastError().value, error);
        std::string reason;
        auto file = PlatformFoundation::readPropertyListFile(root.path + "tmp/recorderError.txt", &reason);
        ASSERT_TRUE(file) << reason;
        EXPECT_EQ(file->find("localizedError")->asString(), title);
        EXPECT_EQ(file->find("localizedRecovery")->asString(), error);
    }

    std::shared_ptr<PlatformDisplay::MemoryDisplay> display;
    bool m_hadTmpdir = false;
    std::string m_oldTmpdir;
};

// An input that is prepared at once and can be made to fail.
class FakeInput : public VyrCapture::MediaInput {
public:
    void prepareCapture() override { m_state = 0; }
    void startCapture() override { m_state = 1; }
    void pauseCapture() override { m_state = 2; }
    void unpauseCapture() override { m_state = 1; }
    void stopCapture() override
    {
        m_state = 3;
        ++stops;
        if (failStop)
            throw VyrException("the movie could not be finished");
    }
    void getCaptureHandlers(std::set<VyrCapture::CaptureHandler*>*) override {}
    int state() const override { return m_state; }
    std::string name() const override { return "FakeInput"; }
    void fail(const std::string& reason = "the device went away")
    {
        m_state = 4;
        setFailureReason(reason);
        notify();
    }
    int stops = 0;
    bool failStop = false;

private:
    int m_state = 3;
};

// A recorder over an engine with a hand-driven clock and no event loop.
struct DrivenRecorder {
    DrivenRecorder()
        : engine(new VyrCapture::Recorder(&clock, [](double) {})), recorder(new Ostrel::MacRecorder(engine))
    {
    }
    // Prepares a bundled recording of `input` with the settings given and
    // starts it; false when the prepare fails.
    bool startBundled(FakeInput* input, Ostrel::RecorderSettings s)
    {
        engine->addInput(input);
        s.bundleToZelvor = true;
        recorder->setup(s);
        if (!recorder->prepare())
            return false;
        recorder->start(nullptr);
        return true;
    }
    ManualClock clock{1000.0};
    VyrCapture::Recorder* engine;
    std::unique_ptr<Ostrel::MacRecorder> recorder;
};

}  // namespace

TEST_F(MacRecorderTest, ExistingFolderFailsWithErrorFileAndAbortLeavesItAlone)
{
    fs::create_directory(root.path + "out/taken");
    std::ofstream(root.path + "out/taken/keep.txt") << "mine";

    std::unique_ptr<Ostrel::Recorder> recorder(Ostrel::Builder::buildRecorder());
    EXPECT_EQ(recorder->asynchState(), Ostrel::Recorder::Idle);
    EXPECT_FALSE(recorder->IsStopping());
    Ostrel::RecorderSettings s = settings("taken");
    s.bundleToZelvor = true;
    recorder->setup(s);
    EXPECT_FALSE(recorder->prepare());
    EXPECT_EQ(recorder->asynchState(), Ostrel::Recorder::Aborted);
    EXPECT_EQ(recorder->synchState(), Ostrel::Recorder::Stopped);
    EXPECT_TRUE(recorder->IsStopping());
    EXPECT_EQ(recorder->lastError().value, "The recording folder " + root.path + "out/taken exists already");

    std::string reason;
    std::optional<PlatformFoundation::PlistValue> file =
        PlatformFoundation::readPropertyListFile(root.path + "tmp/recorderError.txt", &reason);
    ASSERT_TRUE(file) << reason;
    EXPECT_EQ(file->keys(), (std::vector<std::string>{"localizedError", "localizedRecovery"}));
    EXPECT_EQ(file->find("localizedError")->asString(), "Unable to Create Folder");
    EXPECT_EQ(file->find("localizedRecovery")->asString(), recorder->lastError().value);

    EXPECT_TRUE(recorder->abort());
    EXPECT_EQ(recorder->asynchState(), Ostrel::Recorder::Aborted);
    EXPECT_TRUE(fs::exists(root.path + "out/taken/keep.txt"));
    recorder->stop(nullptr);  // no bundling into a folder that is not the recorder's
    EXPECT_FALSE(fs::exists(root.path + "out/taken/project.xml"));
    recorder->deleteEmptyOutputDir();
    EXPECT_TRUE(fs::exists(root.path + "out/taken/keep.txt"));
}

TEST_F(MacRecorderTest, PrepareWithoutSettingsFails)
{
    DrivenRecorder d;
    EXPECT_FALSE(d.recorder->prepare());
    EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::Aborted);
    EXPECT_FALSE(d.recorder->lastError().empty());
    EXPECT_EQ(d.recorder->screenRecordingPath().value, "");
}

TEST_F(MacRecorderTest, StartedPausedThenResumedAndPaused)
{
    DrivenRecorder d;
    FakeInput* input = new FakeInput;
    input->retain();
    d.engine->addInput(input);
    Ostrel::RecorderSettings s = settings("rec");
    s.startPaused = true;
    d.recorder->setup(s);
    ASSERT_TRUE(d.recorder->prepare());
    EXPECT_TRUE(fs::is_directory(root.path + "out/rec"));
    EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::Prepared);
    EXPECT_EQ(d.recorder->screenRecordingFilename().value, "screen.mov");
    EXPECT_EQ(d.recorder->cameraRecordingFilename().value, "camera.mov");

    d.recorder->start(nullptr);
    EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::StartedPaused);
    EXPECT_EQ(d.recorder->synchState(), Ostrel::Recorder::Paused);
    EXPECT_TRUE(d.recorder->pause());  // started paused stays started paused
    EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::StartedPaused);
    EXPECT_EQ(d.engine->state(), 0);

    d.recorder->resume();
    EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::Running);
    EXPECT_EQ(d.engine->state(), 1);
    d.clock.advance(2.5);
    EXPECT_EQ(d.recorder->durationMS(), 2500u);
    EXPECT_EQ(d.recorder->mediaLength(), 2u);
    d.recorder->pause();
    EXPECT_TRUE(d.recorder->isPaused());
    d.clock.advance(10.0);
    EXPECT_THROW(d.recorder->pause(), std::runtime_error);  // the engine refuses a second pause
    EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::PausedState);
    d.recorder->resume();
    d.clock.advance(0.5);
    EXPECT_THROW(d.recorder->resume(), std::runtime_error);
    d.recorder->stop(nullptr);
    EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::Idle);
    EXPECT_EQ(d.recorder->durationMS(), 3000u);
    EXPECT_EQ(d.recorder->frameCount(), 0);
    EXPECT_EQ(d.recorder->frameRate(), 0.0);
    input->release();
}

TEST_F(MacRecorderTest, InputErrorCompletesOnceAndReportsError)
{
    DrivenRecorder d;
    FakeInput* input = new FakeInput;
    input->retain();
    ASSERT_TRUE(d.startBundled(input, settings("rec")));
    EXPECT_TRUE(d.recorder->lastError().empty());

    {
        OstrelTest::SystemLogCapture log;
        input->fail();
        // One line that names the reason; no empty lines around it.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"The recording stopped after an error: the device went away"});
    }
    EXPECT_EQ(d.engine->state(), VyrCapture::kStateFailed);
    EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::Idle);
    EXPECT_EQ(d.recorder->lastError().value, "the device went away");
    EXPECT_TRUE(d.recorder->IsStopping());
    ASSERT_TRUE(fs::exists(root.path + "out/rec/project.xml"));

    fs::remove(root.path + "out/rec/project.xml");
    d.recorder->stop(nullptr);  // already completed: no second bundle
    EXPECT_FALSE(fs::exists(root.path + "out/rec/project.xml"));
    EXPECT_EQ(d.recorder->lastError().value, "the device went away");
    input->release();
}

// An input that found its disk full, whichever it is, is told as a full disk:
// the error code, the recording folder whose disk it is, and the space free
// on it as the failure is told, before the input's own words.
TEST_F(MacRecorderTest, AnInputThatFoundItsDiskFullIsToldAsAFullDisk)
{
    DrivenRecorder d;
    FakeInput* input = new FakeInput;
    input->retain();
    ASSERT_TRUE(d.startBundled(input, settings("rec")));
    const std::string reason = "the sound could not be written: The disk of the movie is full. Error -34 in "
                               "QTAudioTrack::writeSample - AddMediaSample2";
    {
        OstrelTest::SystemLogCapture log;
        input->fail(reason);
    }
    const std::string error = d.recorder->lastError().value;
    const std::string start =
        "The disk that holds " + root.path + "out/rec/ is full (error -34, no space left on the device): it has ";
    EXPECT_EQ(error.compare(0, start.size(), start), 0) << error;
    const size_t free = error.find(" MiB free now. " + reason);
    ASSERT_NE(free, std::string::npos) << error;
    // A figure of this instant, not of before the disk filled (other
    // programs write to the same disk meanwhile: within 64 MiB).
    const double mib = std::stod(error.substr(start.size(), free - start.size()));
    const double now = double(fs::space(root.path + "out/rec/").available) / 1048576.0;
    EXPECT_NEAR(mib, now, 64.0) << error;
    input->release();
}

// An input error on a full disk: the input's reason comes first, and what
// the recording folder lacks is not dropped behind it.
TEST_F(MacRecorderTest, InputErrorKeepsWhatTheRecordingFolderLacks)
{
    DrivenRecorder d;
    FakeInput* input = new FakeInput;
    input->retain();
    ASSERT_TRUE(d.startBundled(input, settings("rec")));
    // The project file cannot take the place of a folder.
    fs::create_directory(root.path + "out/rec/project.xml");
    input->fail();
    const std::string error = d.recorder->lastError().value;
    EXPECT_EQ(error.find("the device went away "), 0u) << error;
    EXPECT_NE(error.find("The project file \"" + root.path + "out/rec/project.xml\" could not be written"),
              std::string::npos)
        << error;
    d.recorder->stop(nullptr);
    EXPECT_EQ(d.recorder->lastError().value, error);
    input->release();
}

TEST_F(MacRecorderTest, FailedStopOrAbortStillEndsTheRecordingAndReportsWhy)
{
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "stop");
        DrivenRecorder d;
        FakeInput* input = new FakeInput;
        input->retain();
        input->failStop = true;
        const std::string name = abort ? "aborted" : "stopped";
        ASSERT_TRUE(d.startBundled(input, settings(name)));
        if (abort) {
            EXPECT_THROW(d.recorder->abort(), VyrException);
        } else {
            EXPECT_THROW(d.recorder->stop(nullptr), VyrException);
        }
        // The engine stopped everything it could; the recorder follows it,
        // keeps the reason for its client and is over for good.
        EXPECT_EQ(d.engine->state(), 3);
        EXPECT_EQ(input->stops, 1);
        EXPECT_EQ(d.recorder->asynchState(), abort ? Ostrel::Recorder::Aborted : Ostrel::Recorder::Idle);
        EXPECT_NE(d.recorder->lastError().value.find("the movie could not be finished"), std::string::npos)
            << d.recorder->lastError().value;
        EXPECT_TRUE(d.recorder->IsStopping());
        EXPECT_EQ(fs::exists(root.path + "out/" + name), !abort);
        input->release();
    }
}

TEST_F(MacRecorderTest, AbortRemovesOnlyWhatPrepareMade)
{
    DrivenRecorder d;
    FakeInput* input = new FakeInput;
    input->retain();
    d.engine->addInput(input);
    d.recorder->setup(settings("rec"));
    ASSERT_TRUE(d.recorder->prepare());
    d.recorder->start(nullptr);
    std::ofstream(root.path + "out/rec/screen.mov") << "frames";
    std::ofstream(root.path + "out/other.mov") << "someone else's";
    EXPECT_TRUE(d.recorder->recoverScreenRecording(false, nullptr));
    d.recorder->abort();
    EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::Aborted);
    EXPECT_EQ(d.engine->state(), 3);
    EXPECT_FALSE(fs::exists(root.path + "out/rec"));
    EXPECT_TRUE(fs::exists(root.path + "out/other.mov"));
    d.recorder->deleteEmptyOutputDir();  // not empty: kept
    EXPECT_TRUE(fs::exists(root.path + "out/other.mov"));
    input->release();
}

// What cannot be recorded is refused by prepare with the reason (numbers as
// they were given), in the last error and the recorder error file, and
// nothing is left behind.
TEST_F(MacRecorderTest, PrepareRefusesWhatCannotBeRecorded)
{
    struct Case {
        const char* what;
        const char* name;
        int x, y, width, height, fps;
        bool screen;
        const char* title;
        std::string error;
    };
    const std::string nameRule =
        " cannot be used: it becomes a folder inside the output folder, so it may not be empty, contain \"/\" "
        "nor be \".\" or \"..\"";
    const Case cases[] = {
        {"name leaving the folder", "../escaped", 0, 0, 320, 200, 30, true, "Unable to Create Folder",
         "The recording name \"../escaped\"" + nameRule},
        {"name with a subfolder", "sub/rec", 0, 0, 320, 200, 30, true, "Unable to Create Folder",
         "The recording name \"sub/rec\"" + nameRule},
        {"empty name", "", 0, 0, 320, 200, 30, true, "Unable to Create Folder", "The recording name \"\"" + nameRule},
        {"name dot", ".", 0, 0, 320, 200, 30, true, "Unable to Create Folder", "The recording name \".\"" + nameRule},
        {"name dot dot", "..", 0, 0, 320, 200, 30, true, "Unable to Create Folder",
         "The recording name \"..\"" + nameRule},
        {"no width", "rec", 0, 0, 0, 200, 30, true, "Unable to Record",
         "The recording region's size 0x200 is not valid"},
        {"negative height", "rec", 0, 0, 320, -5, 30, true, "Unable to Record",
         "The recording region's size 320x-5 is not valid"},
        {"negative rate", "rec", 0, 0, 320, 200, -3, true, "Unable to Record", "The frame rate -3 is not valid"},
        {"off every screen", "rec", 5000, -40, 320, 200, 30, true, "Unable to Record",
         "The recording region 320x200 at (5000, -40) lies on no screen; the screens are 1280x720 at (0, 0), "
         "640x480 at (1280, 0)"},
        {"larger than the screens", "rec", 0, 0, 32767, 32767, 30, true, "Unable to Record",
         "The recording region 32767x32767 at (0, 0) is larger than the screens it covers (1920x720 at (0, 0))"},
        {"larger than its screen", "rec", 1300, 0, 640, 600, 30, true, "Unable to Record",
         "The recording region 640x600 at (1300, 0) is larger than the screens it covers (640x480 at (1280, 0))"},
        {"nothing", "rec", 0, 0, 0, 0, 0, false, "Unable to Record",
         "There is nothing to record: neither the screen nor audio nor a camera was asked for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(root.path + "tmp/recorderError.txt");
        DrivenRecorder d;
        Ostrel::RecorderSettings s = settings(c.name);
        s.bundleToZelvor = true;
        s.setRecoveryDirectoryPath(root.path + "recovery");
        fs::create_directory(root.path + "recovery");
        if (c.screen)
            s.setScreenSettings(Ostrel::ScreenSettings(c.x, c.y, c.width, c.height, c.fps, Ostrel::kVydrCodec, 0, 30,
                                                       1000, 0, false, false, false, false, false, true));
        d.recorder->setup(s);
        EXPECT_FALSE(d.recorder->prepare());
        expectFailedPrepare(*d.recorder, c.title, c.error);
        d.recorder->stop(nullptr);
        EXPECT_EQ(fs::directory_iterator(root.path + "out"), fs::directory_iterator()) << "something was made";
        EXPECT_EQ(fs::directory_iterator(root.path + "recovery"), fs::directory_iterator()) << "something was made";
        EXPECT_FALSE(fs::exists(root.path + "escaped"));
    }
    // A region over both screens, within their size, is fine.
    DrivenRecorder d;
    Ostrel::RecorderSettings s = settings("rec");
    s.setRecoveryDirectoryPath(root.path + "recovery");
    s.setScreenSettings(Ostrel::ScreenSettings(100, 100, 1800, 300, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false,
                                               false, false, false, false, true));
    d.recorder->setup(s);
    EXPECT_TRUE(d.recorder->prepare()) << d.recorder->lastError().value;
    d.recorder->abort();
}

TEST_F(MacRecorderTest, FolderFailuresSayWhy)
{
    std::ofstream(root.path + "out/file") << "in the way";
    const std::string longName(300, 'n');
    struct Case {
        std::string output, name, error;
    } cases[] = {
        {root.path + "missing", "rec",
         "The output folder of the recording folder " + root.path + "missing/rec does not exist"},
        {root.path + "out", "file", "A file is in the way of the recording folder " + root.path + "out/file"},
        {root.path + "out", longName,
         "The name of the recording folder " + root.path + "out/" + longName + " is too long"},
        {root.path + "out/file", "rec",
         "A part of the path of the recording folder " + root.path + "out/file/rec is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.substr(0, 60));
        DrivenRecorder d;
        Ostrel::RecorderSettings s;
        s.setOutputPath(c.output);
        s.setZelvorFileName(c.name);
        d.recorder->setup(s);
        EXPECT_FALSE(d.recorder->prepare());
        EXPECT_EQ(d.recorder->lastError().value, c.error);
    }
}

// An output folder in which the recording folder cannot be made (a
// read-only disk; without root, a folder closed to writing): the error file
// keeps its fixed text about the folder's permissions, and the last error,
// which the user reads on standard error, names the folder and the cause.
TEST_F(MacRecorderTest, AnOutputFolderThatCannotBeWrittenIsNamedWithTheCause)
{
    const std::string output = root.path + "closed";
    fs::create_directory(output);
    std::string cause;
    bool mounted = false;
    if (::geteuid() == 0) {
        ASSERT_EQ(::mount("tmpfs", output.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k"), 0)
            << std::strerror(errno);
        mounted = true;
        cause = std::strerror(EROFS);
    } else {
        fs::permissions(output, fs::perms(0555));
        cause = std::strerror(EACCES);
    }
    DrivenRecorder d;
    Ostrel::RecorderSettings s;
    s.setOutputPath(output);
    s.setZelvorFileName("rec");
    d.recorder->setup(s);
    const std::string fixed = "Vexlar could not add the recording into the folder specified in the Vexlar "
                              "Preferences. Please check your permissions for the folder";
    EXPECT_FALSE(d.recorder->prepare());
    if (mounted)
        ::umount2(output.c_str(), MNT_DETACH);
    else
        fs::permissions(output, fs::perms(0755));
    EXPECT_EQ(d.recorder->lastError().value,
              fixed + " (The recording folder " + output + "/rec cannot be made in " + output + ": " + cause + ".)");
    std::string reason;
    auto file = PlatformFoundation::readPropertyListFile(root.path + "tmp/recorderError.txt", &reason);
    ASSERT_TRUE(file) << reason;
    EXPECT_EQ(file->find("localizedError")->asString(), "Unable to Create Folder");
    EXPECT_EQ(file->find("localizedRecovery")->asString(), fixed);
}

TEST_F(MacRecorderTest, NoDisplayIsRefusedWithAnErrorFile)
{
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
    DrivenRecorder d;
    Ostrel::RecorderSettings s = settings("rec");
    s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                               false, false, false, true));
    d.recorder->setup(s);
    EXPECT_FALSE(d.recorder->prepare());
    EXPECT_EQ(d.recorder->lastError().value, "No screen can be recorded: the display cannot be opened");
    EXPECT_TRUE(fs::exists(root.path + "tmp/recorderError.txt"));
    EXPECT_FALSE(fs::exists(root.path + "out/rec"));
}

TEST_F(MacRecorderTest, PrepareFailingInTheBuilderEndsAbortedWithoutItsFolder)
{
    struct Case {
        const char* what;
        const char* recovery;  // under the test's root
        bool failRegistrations;
        std::string error;
    } cases[] = {
        {"a folder in the way of the recovery file", "blocked/", false,
         "Error creating recovery file " + root.path + "blocked/screen.bif: Is a directory"},
        {"no screen-refresh reports", "recovery", true, "Error registering screen refresh callback"},
    };
    fs::create_directory(root.path + "recovery");
    fs::create_directories(root.path + "blocked/screen.bif");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(root.path + "tmp/recorderError.txt");
        display->failRegistrations(c.failRegistrations);
        DrivenRecorder d;
        Ostrel::RecorderSettings s = settings("rec");
        s.bundleToZelvor = true;
        s.setRecoveryDirectoryPath(root.path + c.recovery);
        s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                                   false, false, false, true));
        d.recorder->setup(s);
        EXPECT_THROW(d.recorder->prepare(), std::exception);
        // Nothing records: the recorder ends as after any failed prepare,
        // tells why, and leaves no folder that would block the next try, nor
        // a recovery file without samples.
        expectFailedPrepare(*d.recorder, "Unable to Record", c.error);
        EXPECT_FALSE(fs::exists(root.path + "out/rec"));
        EXPECT_TRUE(fs::is_directory(root.path + "out"));
        EXPECT_FALSE(fs::exists(root.path + "recovery/screen.bif"));
        d.recorder->stop(nullptr);  // no bundling of a recording that never was
        EXPECT_FALSE(fs::exists(root.path + "out/rec"));
    }
    display->failRegistrations(false);
}

// The recovery files and the metadata streams are made in the recovery
// folder, which the recorder does not make: a folder that is not there or is
// no folder is refused at prepare, named (without a doubled slash, however it
// was given) with the cause, and nothing is made.
TEST_F(MacRecorderTest, AnUnusableRecoveryFolderIsRefusedWithItsNameAndTheCause)
{
    std::ofstream(root.path + "file") << "in the way";
    const std::string missing = "The recovery folder " + root.path +
                                "missing does not exist (No such file or directory): it must be made before the "
                                "recording";
    const struct {
        std::string given;
        std::string error;
    } cases[] = {
        {root.path + "missing", missing},
        {root.path + "missing/", missing},
        {root.path + "missing//", missing},
        {root.path + "file", "The recovery folder " + root.path + "file is not a folder"},
        {root.path + "file/sub", "The recovery folder " + root.path + "file/sub cannot be used: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        fs::remove(root.path + "tmp/recorderError.txt");
        DrivenRecorder d;
        Ostrel::RecorderSettings s = settings("rec");
        s.bundleToZelvor = true;
        s.setRecoveryDirectoryPath(c.given);
        s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                                   false, false, false, true));
        d.recorder->setup(s);
        EXPECT_FALSE(d.recorder->prepare());
        expectFailedPrepare(*d.recorder, "Unable to Record", c.error);
        d.recorder->stop(nullptr);
        EXPECT_EQ(fs::directory_iterator(root.path + "out"), fs::directory_iterator()) << "something was made";
        EXPECT_FALSE(fs::exists(root.path + "missing"));
    }
}

// Devices that cannot record fail the prepare before anything is made: the
// reason is the last error and in the recorder error file, and the files that
// were in the output and recovery folders before stay as they were (empty
// recovery files of an earlier recording included).
TEST_F(MacRecorderTest, DevicesThatCannotRecordFailPrepareAndLeaveOtherFilesAlone)
{
    PlatformAudio::MemoryAudio audio;
    audio.addDevice("ALSA", "mic", 2, 0, 44100.0);
    audio.addDevice("ALSA", "speakers", 0, 2, 44100.0);
    audio.loopbackAvailable = false;
    const std::string recovery = root.path + "recovery/";
    fs::create_directory(recovery);
    const std::string emptyRecovery("RCVR\0\0\0\0\0\0\0\0", 12);
    std::ofstream(recovery + "screen.bif") << emptyRecovery;
    std::ofstream(recovery + "camera.bif") << emptyRecovery;
    std::ofstream(root.path + "out/other.mov") << "an earlier movie";
    const std::vector<std::string> before = {recovery + "camera.bif", recovery + "screen.bif"};
    struct Case {
        const char* what;
        const char* camera;
        const char* microphone;
        bool systemAudio;
        std::string error;
    };
    const Case cases[] = {
        {"unknown camera", "no-such-camera", nullptr, false,
         "RecorderBuilder: there is no camera with the id \"no-such-camera\""},
        {"unknown microphone", nullptr, "ALSA:nothing", false,
         "RecorderBuilder: there is no microphone with the id \"ALSA:nothing\""},
        {"microphone without inputs", "test-pattern", "ALSA:speakers", false,
         "RecorderBuilder: the sound device \"ALSA:speakers\" has no inputs: it cannot be recorded as a microphone"},
        {"system audio without a sound server", "test-pattern", "ALSA:mic", true,
         "system audio cannot be recorded without a sound server: no sound server, errCode = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(root.path + "tmp/recorderError.txt");
        DrivenRecorder d;
        Ostrel::RecorderSettings s = settings("rec");
        s.bundleToZelvor = true;
        s.setRecoveryDirectoryPath(recovery);
        s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                                   false, false, false, true));
        if (c.camera != nullptr)
            s.addCameraSettings(Ostrel::CameraSettings(c.camera, 30, 0));
        if (c.microphone != nullptr)
            s.addAudioSettings(Ostrel::AudioSettings(c.microphone, 0, 1.0, 44100, 16, 2, 0, {}));
        if (c.systemAudio)
            s.addAudioSettings(Ostrel::AudioSettings("systemAudio", 0, 1.0, 0, 0, 0, 0, {}));
        d.recorder->setup(s);
        EXPECT_THROW(d.recorder->prepare(), std::exception);
        expectFailedPrepare(*d.recorder, "Unable to Record", c.error);
        EXPECT_EQ(d.engine->inputCount(), 0u);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(recovery))
            left.push_back(e.path().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, before);
        for (const std::string& file : before) {
            std::ifstream in(file);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), emptyRecovery);
        }
        EXPECT_FALSE(fs::exists(root.path + "out/rec"));
        EXPECT_TRUE(fs::exists(root.path + "out/other.mov"));
    }
    EXPECT_EQ(audio.loopbackRetains(), 0);
}

// Without a recovery folder the metadata go to fixed names in a shared
// folder: a recording claims them, and a file in the way of another
// recording (one in use, one of another user) is never written into: that
// recording's streams go to the user's private folder in the shared one.
// Only when that folder is in use too is a recording refused.
TEST_F(MacRecorderTest, SharedMetadataFilesAreClaimedForTheRecording)
{
    fs::create_directory(root.path + "shared");
    RecorderBuilder::setSharedMetaDataFolder(root.path + "shared/");
    const std::string shared = root.path + "shared/";
    const std::string own = shared + "ostrel-" + std::to_string(geteuid()) + "/";
    auto settingsFor = [&](const std::string& name) {
        Ostrel::RecorderSettings s = settings(name);
        s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                                   false, false, false, true));
        return s;
    };
    auto folderOf = [](const DrivenRecorder& d) {
        return RecorderBuilder::metaDataFolder(d.recorder->captureOptions());
    };
    {
        DrivenRecorder first;
        first.recorder->setup(settingsFor("first"));
        ASSERT_TRUE(first.recorder->prepare()) << first.recorder->lastError().value;
        EXPECT_EQ(folderOf(first), shared);
        EXPECT_FALSE(fs::exists(own)) << "made when not needed";
        {
            DrivenRecorder second;
            second.recorder->setup(settingsFor("second"));
            ASSERT_TRUE(second.recorder->prepare()) << second.recorder->lastError().value;
            EXPECT_EQ(folderOf(second), own);
            EXPECT_TRUE(fs::exists(own + "cursorlocation.dat"));
            EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
            DrivenRecorder third;
            third.recorder->setup(settingsFor("third"));
            EXPECT_THROW(third.recorder->prepare(), VyrException);
            EXPECT_EQ(third.recorder->lastError().value,
                      "The metadata file " + own + "cursorlocation.dat is in use by another recording");
            EXPECT_FALSE(fs::exists(root.path + "out/third"));
            second.recorder->abort();
        }
        first.recorder->start(nullptr);
        first.recorder->stop(nullptr);
        // Ended: the names are free again.
        DrivenRecorder fourth;
        fourth.recorder->setup(settingsFor("fourth"));
        EXPECT_TRUE(fourth.recorder->prepare()) << fourth.recorder->lastError().value;
        EXPECT_EQ(folderOf(fourth), shared);
        fourth.recorder->abort();
    }
    if (geteuid() == 0) {
        // A file that another user made under one of the names stays as it is.
        std::ofstream(shared + "dirtyrect.dat") << "theirs";
        ASSERT_EQ(chown((shared + "dirtyrect.dat").c_str(), 65534, 65534), 0);
        DrivenRecorder other;
        other.recorder->setup(settingsFor("other"));
        ASSERT_TRUE(other.recorder->prepare()) << other.recorder->lastError().value;
        EXPECT_EQ(folderOf(other), own);
        other.recorder->abort();
        std::ifstream in(shared + "dirtyrect.dat");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "theirs");
    }
    RecorderBuilder::setSharedMetaDataFolder("");
}

// Once a recording without a recovery folder is over and its streams are in
// its recording folder, the files it made at the fixed names in the shared
// folder are gone, so that another user can record next. A refused prepare
// removes what it made there. A file of this user that was there before (left
// by a recording that did not end) is never written into: it is kept whole in
// the user's private folder.
TEST_F(MacRecorderTest, SharedMetadataFilesGoOnceTheRecordingIsOver)
{
    const std::string shared = root.path + "shared/";
    const std::string ownName = "ostrel-" + std::to_string(geteuid());
    const std::string own = shared + ownName + "/";
    fs::create_directory(shared);
    RecorderBuilder::setSharedMetaDataFolder(shared);
    auto settingsFor = [&](const std::string& name) {
        Ostrel::RecorderSettings s = settings(name);
        s.bundleToZelvor = true;
        s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                                   false, false, false, true));
        return s;
    };
    auto left = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    {
        DrivenRecorder d;
        d.recorder->setup(settingsFor("first"));
        ASSERT_TRUE(d.recorder->prepare()) << d.recorder->lastError().value;
        EXPECT_EQ(left(shared).size(), 8u);
        d.recorder->start(nullptr);
        d.recorder->stop(nullptr);
        EXPECT_EQ(d.recorder->lastError().value, "");
        EXPECT_EQ(left(shared), std::vector<std::string>{});
        for (const char* name : {"cursorlocation.dat", "frontmost.dat", "cursoraction.dat", "recordingregion.dat",
                                 "dirtyrect.dat", "slideTitles.dat"})
            EXPECT_TRUE(fs::exists(root.path + "out/first/" + name)) << name;
    }
    {
        // A name that cannot be claimed, in the shared and in the private
        // folder: the files claimed before it go.
        fs::create_directories(shared + "dirtyrect.dat");
        fs::create_directories(own + "dirtyrect.dat");
        DrivenRecorder d;
        d.recorder->setup(settingsFor("refused"));
        EXPECT_THROW(d.recorder->prepare(), VyrException);
        EXPECT_EQ(left(shared), (std::vector<std::string>{"dirtyrect.dat", ownName}));
        EXPECT_EQ(left(own), std::vector<std::string>{"dirtyrect.dat"});
        fs::remove_all(shared + "dirtyrect.dat");
        fs::remove_all(own);
    }
    {
        // A file that was there before is kept, never written into.
        std::ofstream(shared + "cursoraction.dat") << "older";
        DrivenRecorder d;
        d.recorder->setup(settingsFor("second"));
        ASSERT_TRUE(d.recorder->prepare()) << d.recorder->lastError().value;
        d.recorder->start(nullptr);
        d.recorder->stop(nullptr);
        EXPECT_EQ(left(shared), std::vector<std::string>{ownName});
        const std::vector<std::string> kept = left(own);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].rfind("earlier-recording-", 0), 0u) << kept[0];
        std::ifstream in(own + kept[0] + "/cursoraction.dat");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "older");
        fs::remove_all(own);
    }
    {
        // Not copied anywhere: the files stay, as the recording's only copy.
        DrivenRecorder d;
        Ostrel::RecorderSettings s = settingsFor("unbundled");
        s.bundleToZelvor = false;
        d.recorder->setup(s);
        ASSERT_TRUE(d.recorder->prepare()) << d.recorder->lastError().value;
        d.recorder->start(nullptr);
        d.recorder->stop(nullptr);
        EXPECT_EQ(left(shared).size(), 8u);
    }
    RecorderBuilder::setSharedMetaDataFolder("");
}

// A recovery folder holds one recording at a time: a second recording into
// it is refused at prepare, naming the folder and the recording that holds
// it, and the first goes on untouched. Once it is over the folder is free.
TEST_F(MacRecorderTest, RecoveryFolderHoldsOneRecordingAtATime)
{
    const std::string recovery = root.path + "recovery";
    fs::create_directory(recovery);
    auto settingsFor = [&](const std::string& name) {
        Ostrel::RecorderSettings s = settings(name);
        s.bundleToZelvor = true;
        s.setRecoveryDirectoryPath(recovery);
        s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                                   false, false, false, true));
        return s;
    };
    DrivenRecorder first;
    first.recorder->setup(settingsFor("first"));
    ASSERT_TRUE(first.recorder->prepare()) << first.recorder->lastError().value;
    first.recorder->start(nullptr);
    {
        DrivenRecorder second;
        second.recorder->setup(settingsFor("second"));
        EXPECT_FALSE(second.recorder->prepare());
        expectFailedPrepare(*second.recorder, "Unable to Record",
                            "The recovery folder " + recovery + " is in use by the recording " + root.path +
                                "out/first (process " + std::to_string(getpid()) +
                                "); a recovery folder holds one recording at a time");
        EXPECT_FALSE(fs::exists(root.path + "out/second"));
        second.recorder->stop(nullptr);
    }
    EXPECT_EQ(first.recorder->asynchState(), Ostrel::Recorder::Running);
    first.recorder->stop(nullptr);
    EXPECT_EQ(first.recorder->lastError().value, "");
    EXPECT_TRUE(fs::exists(root.path + "out/first/project.xml"));
    EXPECT_TRUE(fs::exists(recovery + "/screen.bif"));
    EXPECT_FALSE(fs::exists(recovery + "/recording.lock"));

    DrivenRecorder third;
    third.recorder->setup(settingsFor("third"));
    EXPECT_TRUE(third.recorder->prepare()) << third.recorder->lastError().value;
    third.recorder->abort();
}

// A disk that is low already, the output's or the recovery folder's, is
// refused at prepare with the free space in the message; nothing is made.
TEST_F(MacRecorderTest, LowSpaceAtPrepareIsRefused)
{
    for (const bool recoveryLow : {false, true}) {
        SCOPED_TRACE(recoveryLow);
        OstrelTest::SmallDisk disk(1024 * 1024);
        if (!disk.mounted())
            GTEST_SKIP() << disk.why();
        const std::string low = disk.path() + "/";
        fs::create_directory(root.path + "recovery");
        DrivenRecorder d;
        Ostrel::RecorderSettings s = settings("rec");
        if (!recoveryLow)
            s.setOutputPath(low);
        s.setRecoveryDirectoryPath(recoveryLow ? low : root.path + "recovery");
        s.bundleToZelvor = true;
        s.minimumFreeMiB = 300.0;
        s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                                   false, false, false, true));
        d.recorder->setup(s);
        EXPECT_FALSE(d.recorder->prepare());
        expectFailedPrepare(*d.recorder, "Unable to Record",
                            "You do not have enough free disk space to record. Delete some files or choose a new "
                            "default location to save the recordings in the Preferences dialog. The disk that holds " +
                                low + " has 1.0 MiB free; a recording needs 300 MiB.");
        std::string reason;
        auto file = PlatformFoundation::readPropertyListFile(root.path + "tmp/recorderError.txt", &reason);
        ASSERT_TRUE(file) << reason;
        ASSERT_NE(file->find("errorCode"), nullptr);
        EXPECT_EQ(file->find("errorCode")->asInteger(), 1);
        EXPECT_EQ(fs::directory_iterator(low), fs::directory_iterator()) << "something was made";
        EXPECT_EQ(fs::directory_iterator(root.path + "out"), fs::directory_iterator()) << "something was made";
    }
}

// A screen movie whose header cannot be written at the end (here the file
// may not grow any more) is named in the last error with its recovery file
// and the command that rebuilds it.
TEST_F(MacRecorderTest, UnfinishedMovieNamesItsRecoveryFileAndTheRebuild)
{
    const std::string recovery = root.path + "recovery";
    fs::create_directory(recovery);
    DrivenRecorder d;
    Ostrel::RecorderSettings s = settings("rec");
    s.setRecoveryDirectoryPath(recovery);
    s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                               false, false, false, true));
    d.recorder->setup(s);
    ASSERT_TRUE(d.recorder->prepare()) << d.recorder->lastError().value;
    d.recorder->start(nullptr);
    const std::string movie = root.path + "out/rec/screen.mov";
    {
        // No file of the process may grow past the movie's present size.
        void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit limited = old;
        limited.rlim_cur = static_cast<rlim_t>(fs::file_size(movie));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        try {
            d.recorder->stop(nullptr);
        } catch (const std::exception&) {
            // The writer's own failure; the last error says what it means.
        }
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
    const std::string error = d.recorder->lastError().value;
    // The command names absolute paths, each one shell word, and an output
    // of its own beside the movie.
    const std::string recoveryFile = fs::absolute(recovery + "/screen.bif").lexically_normal().string();
    const std::string absoluteMovie = fs::absolute(movie).lexically_normal().string();
    const std::string absoluteFolder = absoluteMovie.substr(0, absoluteMovie.rfind('/'));
    // The command ends the text, on a line of its own, to be pasted as
    // printed.
    const std::string command =
        "movie-recover '" + recoveryFile + "' '" + absoluteMovie + "' '" + absoluteFolder + "/screen-rebuilt.mov'";
    EXPECT_NE(error.find("The screen movie " + movie +
                         " could not be finished. What was recorded is in its "
                         "recovery file " +
                         recoveryFile + "; rebuild the movie with:\n" + command),
              std::string::npos)
        << error;
    EXPECT_EQ(error.substr(error.rfind('\n') + 1), command) << error;

    // The next recording into the folder keeps that recovery file whole, in
    // a folder named after the recording, says so with the command that
    // rebuilds the movie from there (the last of its lines), and records as
    // usual.
    std::ifstream in(recovery + "/screen.bif", std::ios::binary);
    const std::string recoveryBytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    DrivenRecorder next;
    s.setZelvorFileName("next");
    next.recorder->setup(s);
    OstrelTest::SystemLogCapture log;
    EXPECT_TRUE(next.recorder->prepare()) << next.recorder->lastError().value;
    const std::string keptFile = fs::absolute(recovery + "/rec.recovery/screen.bif").lexically_normal().string();
    const std::string handOver =
        "movie-recover '" + keptFile + "' '" + absoluteMovie + "' '" + absoluteFolder + "/screen-rebuilt.mov'";
    EXPECT_EQ(log.count("\n" + handOver), 1u);
    EXPECT_EQ(log.count(" Rebuild its screen movie with:\n" + handOver), 1u);
    for (const std::string& line : log.lines()) {
        if (line.find(handOver) != std::string::npos) {
            EXPECT_EQ(line.substr(line.rfind('\n') + 1), handOver) << line;
        }
    }
    std::ifstream kept(recovery + "/rec.recovery/screen.bif", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), recoveryBytes);
    next.recorder->abort();
}

// The output disk is full when the recording stops: the screen movie is
// finished (its header had room kept for it), then the disk has room for
// `pages` pages at most. "project.xml" takes the first page; every metadata
// stream that did not fit is named, in the last error and on standard error,
// with where its data still is (the recovery folder).
TEST_F(MacRecorderTest, FullOutputDiskKeepsTheProjectAndNamesEveryFileLeftOut)
{
    // Fills the disk at the engine's stop, after the movie was finished and
    // before the recording folder is completed.
    struct DiskFiller : VyrCapture::Observer {
        DiskFiller(VyrCapture::Recorder* engine, std::string file, long pages)
            : engine(engine), file(std::move(file)), pages(pages)
        {
        }
        void observerUpdate() override
        {
            if (engine->state() != VyrCapture::kStateStopped || filled)
                return;
            filled = true;
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const long page = sysconf(_SC_PAGESIZE);
            const std::vector<char> block(size_t(page), 'f');
            off_t size = 0;
            for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;)
                size += n;
            // Whole pages given back: tmpfs counts its room in pages.
            const off_t used = (size + page - 1) / page;
            ASSERT_GE(used, pages);
            ASSERT_EQ(::ftruncate(fd, (used - pages) * page), 0);
            ::close(fd);
        }
        VyrCapture::Recorder* engine;
        std::string file;
        long pages;
        bool filled = false;
    };
    const std::string recovery = root.path + "recovery/";
    fs::create_directory(recovery);
    for (const long pages : {0L, 1L, 3L}) {
        SCOPED_TRACE(pages);
        OstrelTest::SmallDisk disk(4 * 1024 * 1024);
        if (!disk.mounted())
            GTEST_SKIP() << disk.why();
        DrivenRecorder d;
        Ostrel::RecorderSettings s = settings("rec");
        s.setOutputPath(disk.path());
        s.setRecoveryDirectoryPath(recovery);
        s.bundleToZelvor = true;
        s.setScreenSettings(Ostrel::ScreenSettings(0, 0, 320, 200, 30, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                                   false, false, false, true));
        d.recorder->setup(s);
        ASSERT_TRUE(d.recorder->prepare()) << d.recorder->lastError().value;
        d.recorder->start(nullptr);
        DiskFiller filler(d.engine, disk.file("filler"), pages);
        d.engine->attachObserver(&filler);
        OstrelTest::SystemLogCapture log;
        d.recorder->stop(nullptr);
        d.engine->detachObserver(&filler);
        ASSERT_TRUE(filler.filled);

        const std::string folder = disk.path() + "/rec/";
        const std::string error = d.recorder->lastError().value;
        EXPECT_EQ(fs::exists(folder + "project.xml"), pages > 0) << error;
        if (!fs::exists(folder + "project.xml")) {
            EXPECT_NE(error.find(folder + "project.xml"), std::string::npos) << error;
            EXPECT_TRUE(log.contains(folder + "project.xml"));
        }
        int streams = 0;
        int missing = 0;
        for (const auto& entry : fs::directory_iterator(recovery)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".dat")
                continue;
            ++streams;
            if (fs::exists(folder + name)) {
                EXPECT_EQ(fs::file_size(folder + name), fs::file_size(entry.path())) << name;
                continue;
            }
            ++missing;
            // Named with where its data still is.
            EXPECT_NE(error.find(folder + name), std::string::npos) << error;
            EXPECT_NE(error.find(recovery + name), std::string::npos) << error;
            EXPECT_EQ(log.count(recovery + name), 1u) << name;
        }
        EXPECT_EQ(streams, 8);
        // Each page holds the project or one small stream.
        EXPECT_EQ(missing, pages == 0 ? 8 : 9 - pages) << error;
    }
}

// A recording that was prepared but never started holds nothing: stop ends
// it as abort does, without a movie or a project.
TEST_F(MacRecorderTest, StopWithoutStartLeavesNothing)
{
    for (const bool startPaused : {false, true}) {
        SCOPED_TRACE(startPaused);
        DrivenRecorder d;
        FakeInput* input = new FakeInput;
        input->retain();
        d.engine->addInput(input);
        Ostrel::RecorderSettings s = settings("rec");
        s.bundleToZelvor = true;
        s.startPaused = startPaused;
        d.recorder->setup(s);
        ASSERT_TRUE(d.recorder->prepare());
        if (startPaused)
            d.recorder->start(nullptr);
        d.recorder->stop(nullptr);
        EXPECT_EQ(d.recorder->asynchState(), Ostrel::Recorder::Aborted);
        EXPECT_FALSE(fs::exists(root.path + "out/rec"));
        input->release();
    }
}

TEST_F(MacRecorderTest, SettingsBecomeCaptureOptions)
{
    DrivenRecorder d;
    Ostrel::RecorderSettings s = settings("rec");
    fs::create_directory(root.path + "recovery");
    s.setRecoveryDirectoryPath(root.path + "recovery");
    s.setScreenSettings(Ostrel::ScreenSettings(5, 6, 320, 200, 15, Ostrel::kVydrCodec, 0, 30, 1000, 0, false, false,
                                               false, false, false, true));
    s.addAudioSettings(Ostrel::AudioSettings("systemAudio", 0, 1.0, 0, 0, 0, 0, {}));
    s.addAudioSettings(Ostrel::AudioSettings("mic", 0, 1.0, 22050, 16, 1, 0, {}));
    Ostrel::CameraSettings camera("cam", 30, 0);
    camera.setWidth(0);
    s.addCameraSettings(camera);
    d.recorder->setup(s);
    // The camera does not exist: refused before any input is built.
    EXPECT_THROW(d.recorder->prepare(), VyrException);
    const RecorderBuilder::CaptureOptions& o = d.recorder->captureOptions();
    EXPECT_EQ(o.screenCaptureMethod, 2);
    EXPECT_EQ(o.outputFormat, 2);
    EXPECT_EQ(o.screenThreadModel, 1);
    EXPECT_EQ(o.x, 5.0);
    EXPECT_EQ(o.width, 320u);
    EXPECT_EQ(o.fps, 15u);
    EXPECT_EQ(o.keyFrameRate, 30);
    EXPECT_EQ(o.maxBytesBetweenKeyFrames, 1000);
    EXPECT_EQ(o.soundCaptureMethod, 2);
    EXPECT_EQ(o.audioInput, "mic");
    EXPECT_EQ(o.audioSampleRate, 22050u);
    EXPECT_EQ(o.audioChannels, 1u);
    EXPECT_EQ(o.audioBitDepth, 16u);
    EXPECT_EQ(o.cameraInput, "cam");
    EXPECT_EQ(o.cameraWidth, 0u);
    EXPECT_EQ(o.cameraFile, root.path + "out/rec/camera.mov");
    EXPECT_EQ(o.outputFile, root.path + "out/rec/screen.mov");
    EXPECT_EQ(o.recoveryDirectory, root.path + "recovery/");
    Ostrel::Recorder::Rect r = d.recorder->region();
    EXPECT_EQ(r.x, 5);
    EXPECT_EQ(r.height, 200);
}

TEST(RecorderBuilder, RefusesUnknownChoicesBeforeAnyInput)
{
    struct Case {
        int screenMethod;
        int outputFormat;
        const char* message;
        uint32_t width = 640;
        uint32_t fps = 30;
    } cases[] = {
        {2, 2, "RecorderBuilder: the region size 0x480 is not valid", 0},
        {2, 2, "RecorderBuilder: the region size 4294967295x480 is not valid", uint32_t(-1)},
        {2, 2, "RecorderBuilder: the frame rate must be at least 1", 640, 0},
        {2, 2, "RecorderBuilder: the frame rate 1001 is above 1000", 640, 1001},
        {3, 2, "RecorderBuilder: unknown screen capture method 3"},
        {-1, 2, "RecorderBuilder: unknown screen capture method -1"},
        {2, 7, "RecorderBuilder: unknown output format"},
        {1, 0,
         "RecorderBuilder: ordinary QuickTime movies are recorded through the polling screen input (screen "
         "thread model 0)"},
    };
    for (const Case& c : cases) {
        RecorderBuilder::CaptureOptions o;
        o.screenCaptureMethod = c.screenMethod;
        o.outputFormat = c.outputFormat;
        o.width = c.width;
        o.fps = c.fps;
        o.outputFile = "/nonexistent/screen.mov";
        ManualClock clock;
        VyrCapture::Recorder engine(&clock, [](double) {});
        try {
            RecorderBuilder::build(&engine, o);
            ADD_FAILURE() << c.message;
        } catch (const VyrException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        engine.prepareRecording();  // no input was added: prepared at once
    }
}

TEST(RecorderBuilder, PrintsTheLabelledFields)
{
    RecorderBuilder::CaptureOptions o;
    std::ostringstream out;
    out << o;
    std::string text = out.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), "Sound Capture Method:0");
    EXPECT_NE(text.find("\nOutput Format:2\n"), std::string::npos);
    EXPECT_NE(text.find("\ncodec type:1919706400\n"), std::string::npos);
    EXPECT_NE(text.find("\nCamera File:/Users/Shared/CameraCapture.mov\n"), std::string::npos);
    EXPECT_NE(text.find("\nscreen thread model:1\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
}
