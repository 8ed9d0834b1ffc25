// Whole recordings under a private Xvfb while the stand-in presentation
// program shows slides: the recorder program writes the slide streams, and
// the exporter's stream reader finds each slide's texts at the time it came on
// screen.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/AbsoluteTime.h"
#include "tests/presentation/SlideTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbServer.h"

namespace fs = std::filesystem;
using OstrelTest::ChildProcess;

namespace {

using SlideTest::TextRecord;

class StandInRecording : public testing::Test {
protected:
    void SetUp() override
    {
        if (!OstrelTest::XvfbServer::available()) {
            GTEST_SKIP() << "no Xvfb";
        }
        m_server = std::make_unique<OstrelTest::XvfbServer>(640, 480);
        m_dir = std::make_unique<OstrelTest::TempDir>("standin-recording");
        ::chmod(m_dir->path().c_str(), 0700);
        fs::create_directories(m_dir->file("out"));
        fs::create_directories(m_dir->file("recovery"));
        fs::create_directories(m_dir->file("bin"));
        // The recorder knows the applications by their executables' names.
        for (const char* name : {"Keynote", "Microsoft PowerPoint"}) {
            fs::copy_file(OstrelTest::builtProgram("presentation-standin"), m_dir->file(std::string("bin/") + name));
            fs::permissions(m_dir->file(std::string("bin/") + name), fs::perms::owner_all);
        }
        OstrelTest::writeFile(m_dir->file("deck.txt"),
                              "title: Opening\ntext: Why we are here\nnotes: Smile\n---\n"
                              "title: Middle\ntext: The plan\ntext: The cost\nnotes: Slow down\n---\n"
                              "title: Closing\ntable: Questions | Answers\nnotes: Thank them\n");
    }

    std::vector<std::string> env() const
    {
        return {"DISPLAY=" + m_server->displayName(), "TMPDIR=" + m_dir->path(), "XDG_RUNTIME_DIR=" + m_dir->path()};
    }

    std::unique_ptr<ChildProcess> application(const std::string& name, std::vector<std::string> extra,
                                              const std::string& deck = "deck.txt")
    {
        std::vector<std::string> args{m_dir->file("bin/" + name), "--deck", m_dir->file(deck), "--playing"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto child = std::make_unique<ChildProcess>(args, env());
        EXPECT_TRUE(child->waitForLine("ready")) << child->output();
        return child;
    }

    std::unique_ptr<SlideTest::Recording> startRecording()
    {
        return std::make_unique<SlideTest::Recording>(m_dir->file("out"), m_dir->file("recovery"), env());
    }

    std::vector<TextRecord> titles() const { return SlideTest::readTexts(m_dir->file("recovery/slideTitles.dat")); }
    std::vector<TextRecord> texts() const { return SlideTest::readTexts(m_dir->file("recovery/slideTexts.dat")); }
    std::vector<TextRecord> notes() const { return SlideTest::readTexts(m_dir->file("recovery/slideNotes.dat")); }

    // Waits until the titles file holds n records (each is on disk as soon
    // as it is written).
    bool waitForTitles(std::size_t n)
    {
        return OstrelTest::waitFor([&] { return titles().size() >= n; }, 30.0, std::chrono::milliseconds(20));
    }

    std::unique_ptr<OstrelTest::XvfbServer> m_server;
    std::unique_ptr<OstrelTest::TempDir> m_dir;
};

}  // namespace

TEST_F(StandInRecording, ThreeSlidesAreRecordedWithTheirTextsWhenTheyCome)
{
    auto powerpoint = application("Microsoft PowerPoint", {});
    const double start = CFAbsoluteTimeGetCurrent();
    auto recorder = startRecording();
    // Each slide's record lies between the moment the slide was asked for and
    // the moment its records were seen.
    auto waitForSlides = [&](std::size_t n) {
        return OstrelTest::waitFor([&] { return recorder->holdsSlides(n); }, 30.0, std::chrono::milliseconds(20));
    };
    std::vector<std::pair<double, double>> windows;
    ASSERT_TRUE(waitForSlides(1));
    windows.push_back({start, CFAbsoluteTimeGetCurrent()});
    for (int slide = 2; slide <= 3; ++slide) {
        const double before = CFAbsoluteTimeGetCurrent();
        ASSERT_TRUE(powerpoint->send("next\n"));
        ASSERT_TRUE(powerpoint->waitForLine("slide " + std::to_string(slide)));
        ASSERT_TRUE(waitForSlides(static_cast<std::size_t>(slide)));
        windows.push_back({before, CFAbsoluteTimeGetCurrent()});
    }
    recorder->stop();

    const auto t = titles();
    const auto b = texts();
    const auto n = notes();
    ASSERT_EQ(t.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    ASSERT_EQ(n.size(), 3u);
    const char* expectedTitles[] = {"Opening", "Middle", "Closing"};
    const char* expectedTexts[] = {"Why we are here\n", "The plan\nThe cost\n", "Questions\nAnswers\n"};
    const char* expectedNotes[] = {"Smile\n", "Slow down\n", "Thank them\n"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t[i].text, expectedTitles[i]);
        EXPECT_EQ(b[i].text, expectedTexts[i]);
        EXPECT_EQ(n[i].text, expectedNotes[i]);
        EXPECT_GE(t[i].time, windows[i].first) << i;
        EXPECT_LE(t[i].time, windows[i].second) << i;
        EXPECT_EQ(b[i].time, t[i].time);
        EXPECT_EQ(n[i].time, t[i].time);
    }
}

TEST_F(StandInRecording, TheFrontApplicationIsFollowedAndOneThatQuitsIsLeftBehind)
{
    OstrelTest::writeFile(m_dir->file("keynote.txt"), "title: K1\nnotes: k one\n---\ntitle: K2\nnotes: k two\n");
    OstrelTest::writeFile(m_dir->file("powerpoint.txt"), "title: P1\n---\ntitle: P2\n");
    // A Keynote without a window is never the one recorded.
    auto hidden = application("Keynote", {"--style", "keynote", "--no-window"}, "keynote.txt");
    auto powerpoint = application("Microsoft PowerPoint", {}, "powerpoint.txt");
    auto recorder = startRecording();
    ASSERT_TRUE(waitForTitles(1));
    hidden.reset();  // killed by its process id

    // A Keynote whose window comes in front is followed at once.
    auto keynote = application("Keynote", {"--style", "keynote", "--position", "200,150"}, "keynote.txt");
    ASSERT_TRUE(waitForTitles(2));

    // Back in front, PowerPoint's slide is the one it gave already; its next
    // one is recorded.
    ASSERT_TRUE(powerpoint->send("raise\n"));
    ASSERT_TRUE(powerpoint->waitForLine("raised"));
    ASSERT_TRUE(powerpoint->send("next\n"));
    ASSERT_TRUE(powerpoint->waitForLine("slide 2"));
    ASSERT_TRUE(waitForTitles(3));

    // PowerPoint quits mid-recording: Keynote, in front again, goes on.
    ::kill(powerpoint->pid(), SIGKILL);
    powerpoint->wait(10.0);
    ASSERT_TRUE(keynote->send("next\n"));
    ASSERT_TRUE(keynote->waitForLine("slide 2"));
    ASSERT_TRUE(waitForTitles(4));
    recorder->stop();

    std::vector<std::string> got;
    for (const TextRecord& r : titles()) {
        got.push_back(r.text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"P1", "K1", "P2", "K2"}));
    got.clear();
    for (const TextRecord& r : notes()) {
        got.push_back(r.text);
    }
    // Keynote gives its notes as one text, without a closing line feed.
    EXPECT_EQ(got, (std::vector<std::string>{"k one", "k two"}));
}
