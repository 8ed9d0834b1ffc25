// The abstract recorder, the error file and status lines, the device lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "Ostrel/src/mac/DeviceList.h"
#include "Ostrel/src/mac/Recorder.h"
#include "Ostrel/src/mac/RecorderErrorFile.h"
#include "VyrCapture/Source/StatusLine.h"
#include "platform/camera/DeviceCatalog.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StandardOutput.h"
#include "tests/support/Files.h"
#include "tests/support/StandardOutputCapture.h"
#include "tests/support/TempDir.h"

namespace {

// The abstract operations answer fixed values; the base's own behaviour is
// what is tested.
class BareRecorder : public Ostrel::Recorder {
public:
    bool setRecordAudio(bool) override { return false; }
    bool prepare() override { return true; }
    bool stop(Ostrel::IProgress*) override { return true; }
    bool pause() override { return true; }
    bool resume() override { return true; }
    bool abort() override { return true; }
    State asynchState() const override { return Idle; }
    double frameRate() const override { return 0.0; }
    Ostrel::string lastError() const override { return Ostrel::string(); }
    int droppedFrames() const override { return 0; }
    // Returns the public field so a test can set the clock that addMarker() without arguments
    // reads.
    uint32_t durationMS() const override { return duration; }
    int frameCount() const override { return 0; }
    uint32_t mediaLength() const override { return 0; }
    Rect region() const override { return Rect(); }
    // The base joins this bare name to the folders given in setup(), so "/out" and "rec1" give
    // "/out/rec1/screen.mov".
    Ostrel::string screenRecordingFilename() const override { return "screen.mov"; }
    Ostrel::string cameraRecordingFilename() const override { return "camera.mov"; }
    void deleteFiles() override {}
    void deleteEmptyOutputDir() override {}
    bool plugInEffectOptions(Ostrel::EffectsSettings*, Ostrel::string*) override { return true; }
    bool moveScreenCapture(int, int) override { return true; }
    bool setRegion(const Rect&) override { return true; }
    void fileCompleted(Ostrel::string) override {}
    // The result comes from a field because recoverRecording() bases its own answer on it when its
    // second argument is false.
    bool recoverScreenRecording(bool, Ostrel::IProgress*) override { return screenRecovered; }

    uint32_t duration = 0;
    bool screenRecovered = false;
};

// A mock rather than a counter, so that the sender and the integer form of the new state are both
// matched on each call.
class SynchListener : public Ostrel::ISynchStateChangeListener {
public:
    MOCK_METHOD(void, synchStateChanged, (Ostrel::Recorder*, int), (override));
};

}  // namespace

// Times(1) spans the whole test, so a repeated notification for an unchanged state, or a call
// after the listener was removed, fails it.
TEST(AbstractRecorder, SynchStateNotifiesOnChangeOnly)
{
    BareRecorder r;
    SynchListener listener;
    r.addSynchStateChangeListener(&listener);
    EXPECT_EQ(r.synchState(), Ostrel::Recorder::Stopped);
    EXPECT_TRUE(r.isStopped());
    // The expectation has to stand before the first setSynchState() call, because gmock matches
    // calls only against expectations already set. 100 is the integer the listener gets for
    // Recording.
    EXPECT_CALL(listener, synchStateChanged(&r, 100)).Times(1);
    r.setSynchState(Ostrel::Recorder::Recording);
    r.setSynchState(Ostrel::Recorder::Recording);  // same value: nobody told
    EXPECT_TRUE(r.isRecording());
    // The listener is taken out before the last change. The state still moves to Paused, but a
    // notification now would be a second call and break Times(1).
    r.removeSynchStateChangeListener(&listener);
    r.setSynchState(Ostrel::Recorder::Paused);
    EXPECT_TRUE(r.isPaused());
}

TEST(AbstractRecorder, StateMapping)
{
    using R = Ostrel::Recorder;
    EXPECT_EQ(R::toSynchState(R::StartedPaused), R::Paused);
    EXPECT_EQ(R::toSynchState(R::PausedState), R::Paused);
    EXPECT_EQ(R::toSynchState(R::Running), R::Recording);
    // These states have no running or paused counterpart and fall back to Stopped. State(5) is
    // cast from a raw number, and the streamed value tells which state failed.
    for (R::State s : {R::Idle, R::Prepared, R::Aborted, R::State(5)}) {
        EXPECT_EQ(R::toSynchState(s), R::Stopped) << s;
    }
}

TEST(AbstractRecorder, PathsMarkersAndRecovery)
{
    BareRecorder r;
    // Before setup() there are no settings: the path is then an empty string, not the bare file
    // name, and settings() is null.
    EXPECT_EQ(r.screenRecordingPath().value, "");
    EXPECT_EQ(r.settings(), nullptr);
    Ostrel::RecorderSettings s;
    s.setOutputPath("/out");
    s.setZelvorFileName("rec1");
    r.setup(s);
    s.setOutputPath("/elsewhere");  // the recorder keeps its own clone
    EXPECT_EQ(r.screenRecordingPath().value, "/out/rec1/screen.mov");
    EXPECT_EQ(r.cameraRecordingPath().value, "/out/rec1/camera.mov");

    // A marker added without an argument takes durationMS() at that moment, so it must read 1234
    // below, while the explicit marker keeps its own 5.
    r.duration = 1234;
    r.addMarker();
    r.addMarker(Ostrel::Recorder::Marker{5});
    // The vector starts with a marker of 9 to show that getMarkers() replaces the contents:
    // appending would give three entries instead of two.
    std::vector<Ostrel::Recorder::Marker> markers{{9}};
    r.getMarkers(markers);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].ms, 1234);
    EXPECT_EQ(markers[1].ms, 5);
    // Starting drops the markers of the previous recording, and getMarkers() then empties the
    // caller's vector too. A null progress object is accepted here.
    EXPECT_TRUE(r.start(nullptr));
    r.getMarkers(markers);
    EXPECT_TRUE(markers.empty());

    // With true as second argument the call succeeds although screenRecovered is still false. With
    // false the result follows recoverScreenRecording(). The caller's list is emptied in both
    // outcomes, which is why it is filled again before the second call.
    std::vector<Ostrel::string> files{"x"};
    EXPECT_TRUE(r.recoverRecording(files, true, nullptr));
    EXPECT_TRUE(files.empty());
    files.push_back("x");
    EXPECT_FALSE(r.recoverRecording(files, false, nullptr));
    EXPECT_TRUE(files.empty());
    r.screenRecovered = true;
    // The list is already empty here, so success depends on the screen recovery alone and not on
    // there being files to handle.
    EXPECT_TRUE(r.recoverRecording(files, false, nullptr));
}

namespace {

}  // namespace

// The first error carries a code and the second does not. Reading the file after both writes
// therefore shows two things at once: an unset field is left out, and nothing of the earlier file
// remains.
TEST(RecorderErrorFile, WritesTheGivenKeysAndReplacesEarlierFiles)
{
    OstrelTest::TempDir folder("ostrel-api");
    std::string file = folder.path() + "/recorderError.txt";
    Ostrel::RecorderError first;
    first.errorCode = 1203;
    first.localizedError = "Recording stopped";
    first.localizedRecovery = "Try again";
    ASSERT_TRUE(Ostrel::writeRecorderErrorFile(file, first));

    Ostrel::RecorderError second;
    second.localizedError = "Unable to Create Folder";
    // The characters <, & and > have a meaning in XML text, so they must come back unchanged after
    // being written and read as a property list.
    second.localizedRecovery = "Check permissions <&>";
    ASSERT_TRUE(Ostrel::writeRecorderErrorFile(file, second));

    std::optional<PlatformFoundation::PlistValue> read = PlatformFoundation::readPropertyListFile(file);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->isDictionary());
    // The vectors are compared whole, so a leftover errorCode key from the first write would fail
    // here, as would another key order.
    EXPECT_EQ(read->keys(), (std::vector<std::string>{"localizedError", "localizedRecovery"}));
    EXPECT_EQ(read->find("localizedRecovery")->asString(), "Check permissions <&>");
}

TEST(RecorderErrorFile, RefusesASymbolicLinkAndFollowsTmpdir)
{
    OstrelTest::TempDir folder("ostrel-api");
    std::string target = folder.path() + "/target";
    std::string link = folder.path() + "/recorderError.txt";
    // The link dangles on purpose, since its target is not created. If the writer followed it, the
    // target would come into being, and the exists() check below would notice.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string reason;
    EXPECT_FALSE(Ostrel::writeRecorderErrorFile(link, Ostrel::RecorderError{}, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(std::filesystem::exists(target));

    const char* old = getenv("TMPDIR");
    // The value is copied because setenv() may invalidate the pointer that getenv() returned.
    std::string saved = old ? old : "";
    // TMPDIR is given with a trailing slash, and the expected path has a single one, so the
    // separator must not be doubled.
    setenv("TMPDIR", (folder.path() + "/").c_str(), 1);
    EXPECT_EQ(Ostrel::recorderErrorFilePath(), folder.path() + "/recorderError.txt");
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was unset is removed again, because setting it to an empty string would be a
    // different state.
    if (old) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

// The engine's status lines and the program's lines share the one writer of
// standard output: lines written at once from several threads arrive whole.
TEST(StatusLine, EngineAndProgramLinesArriveWholeThroughOneWriter)
{
    constexpr int kLines = 200;
    // The capture must exist before the first thread writes, or early lines would be missing from
    // the counts.
    OstrelTest::StandardOutputCapture output;
    std::vector<std::thread> threads;
    // Each thread takes its own copy of the pointer, since the loop variable changes while earlier
    // threads are still running. kLines needs no capture because it is a compile-time constant.
    for (const char* word : {"wavLimit", "deviceRemoved", "deviceChanged"})
        threads.emplace_back([word] {
            for (int i = 0; i < kLines; ++i)
                VyrCapture::printStatusLine(word);
        });
    threads.emplace_back([] {
        for (int i = 0; i < kLines; ++i)
            PlatformFoundation::writeStandardOutputLine("Error occurred in Recorder");
    });
    // All writers have to be finished before the output is read. Destroying a thread that is still
    // joinable would also end the program.
    for (std::thread& t : threads)
        t.join();
    std::map<std::string, int> counts;
    for (const std::string& line : output.lines())
        ++counts[line];
    // Comparing the whole map catches torn lines as well as lost ones, because a fragment or two
    // merged lines would appear as an extra key. Four threads write 200 lines each, 800 in total.
    // Status words arrive with a leading %, while the program's line has none.
    EXPECT_EQ(counts, (std::map<std::string, int>{{"%wavLimit", kLines},
                                                  {"%deviceRemoved", kLines},
                                                  {"%deviceChanged", kLines},
                                                  {"Error occurred in Recorder", kLines}}));
}

namespace {

// The global catalog is pointed at a member of the fixture, so TearDown() has to reset it before
// that member is destroyed; otherwise later tests would reach a dead object.
class FakeCatalog : public ::testing::Test {
protected:
    void SetUp() override { PlatformCamera::setDeviceCatalog(&catalog); }
    void TearDown() override { PlatformCamera::setDeviceCatalog(nullptr); }
    PlatformCamera::MemoryDeviceCatalog catalog;
};

}  // namespace

// Three sound devices less Soundflower, plus the muxed one, give three audio entries: mic1, usb
// and dv. The muxed device also follows the webcam in the video list, which makes two there.
TEST_F(FakeCatalog, ListsLeaveOutTheLoopBackAndAddMuxedDevices)
{
    catalog.sound = {{"mic1", "Built-in Microphone", {"Internal"}},
                     {"sf", "Soundflower (2ch)", {}},
                     {"usb", "USB Mic", {"Line", "Mic"}}};
    catalog.video = {{"/dev/video0", "Webcam", {}}};
    catalog.muxed = {{"dv", "DV Camera", {}}};
    catalog.defaultSound = PlatformCamera::CaptureDevice{"mic1", "Built-in Microphone", {}};

    // The stale entry must vanish, which shows that the list is replaced and not extended.
    std::vector<Ostrel::AudioDevice> audio{Ostrel::AudioDevice("old", "old")};
    Ostrel::getAudioDeviceList(audio);
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0].uniqueId.value, "mic1");
    EXPECT_EQ(audio[0].displayName.value, "Built-in Microphone");
    EXPECT_EQ(audio[1].uniqueId.value, "usb");
    EXPECT_EQ(audio[2].uniqueId.value, "dv");

    std::vector<Ostrel::VideoDevice> video;
    Ostrel::getVideoDeviceList(video);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[1].displayName.value, "DV Camera");

    // The default audio device carries its display name as its id too, so it is not "mic1" as in
    // the list above. Code that matches the default against the list has to compare names.
    Ostrel::AudioDevice def = Ostrel::getDefaultAudioDevice();
    EXPECT_EQ(def.uniqueId.value, "Built-in Microphone");
    EXPECT_EQ(def.displayName.value, "Built-in Microphone");
    // No default video device was set in the catalog, and the answer is a device with an empty id.
    EXPECT_EQ(Ostrel::getDefaultVideoDevice().uniqueId.value, "");

    // Sources are looked up by display name, not by id. An unknown name such as "nobody" still
    // gets the microphone's "Internal", and "USB Mic", which has two sources, yields a single
    // entry with an empty name.
    struct Case {
        const char* name;
        const char* source;
    } cases[] = {{"Built-in Microphone", "Internal"}, {"nobody", "Internal"}, {"USB Mic", ""}};
    for (const Case& c : cases) {
        std::vector<Ostrel::AudioSource> sources;
        Ostrel::getAudioSourceList(c.name, sources);
        // A fatal check, because the lines below index the first element.
        ASSERT_EQ(sources.size(), 1u) << c.name;
        EXPECT_EQ(sources[0].index, 0);
        EXPECT_EQ(sources[0].displayName.value, c.source) << c.name;
    }
}

TEST_F(FakeCatalog, NoDevicesGiveEmptyLists)
{
    std::vector<Ostrel::AudioDevice> audio;
    Ostrel::getAudioDeviceList(audio);
    EXPECT_TRUE(audio.empty());
    std::vector<Ostrel::AudioSource> sources;
    // With an empty catalog there is nothing to fall back on, so an unknown name gives no source
    // at all, unlike "nobody" in the test above.
    Ostrel::getAudioSourceList("x", sources);
    EXPECT_TRUE(sources.empty());
}

TEST(V4L2Devices, AFolderWithoutCaptureNodesGivesNone)
{
    OstrelTest::TempDir folder("ostrel-api");
    // A plain file named like a device node is not a capture device.
    OstrelTest::writeFile(folder.file("video0"), "");
    EXPECT_TRUE(PlatformCamera::v4l2VideoDevices(folder.path()).empty());
    // A folder that does not exist counts as one without devices.
    EXPECT_TRUE(PlatformCamera::v4l2VideoDevices(folder.path() + "/missing").empty());
}

TEST(SystemCatalog, ListsWhatTheMachineHasWithoutFailing)
{
    // PortAudio and V4L2 of this machine: possibly nothing at all.
    std::vector<Ostrel::AudioDevice> audio;
    Ostrel::getAudioDeviceList(audio);
    for (const Ostrel::AudioDevice& device : audio) {
        EXPECT_FALSE(device.uniqueId.empty());
        EXPECT_EQ(device.displayName.value.find("Soundflower"), std::string::npos);
    }
    // The V4L2 cameras, then the test-pattern camera.
    std::vector<Ostrel::VideoDevice> video;
    Ostrel::getVideoDeviceList(video);
    // This has to be fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.back().uniqueId.value, "test-pattern");
    // The bound i + 1 < size() leaves out the last entry, the test pattern, and does not wrap
    // around for small sizes. rfind() with position 0 tests only for a prefix.
    for (size_t i = 0; i + 1 < video.size(); ++i) {
        EXPECT_EQ(video[i].uniqueId.value.rfind("/dev/video", 0), 0u);
    }
    Ostrel::AudioDevice def = Ostrel::getDefaultAudioDevice();
    EXPECT_EQ(def.uniqueId.value, def.displayName.value);
}
