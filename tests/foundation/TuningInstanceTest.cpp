/*
 * Checks the shared settings instance and the thread priorities taken from it. Since the instance
 * is made only once, a global test environment writes the tuning file and sets the resources
 * variable before the first test runs. The tests then compare the pointers that eight threads
 * receive and the priorities that result from the one value in the file.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "VyrCapture/Source/Settings.h"
#include "foundation/Thread.h"
#include "platform/foundation/Bundle.h"

namespace {

using VyrCapture::Settings;
using VyrCapture::ThreadPriorities;

// Points the resources folder at a private folder holding a tuning file before
// the single instance is first made.
class ResourcesEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir = std::make_unique<OstrelTest::TempDir>("ostrel-resources");
        folder = dir->path();
        writeFile(folder + "/vyrcapture.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                  "<key>screenCapturePriority</key><integer>40</integer>\n"
                  "</dict>\n</plist>\n");
        setenv(PlatformFoundation::kResourcesEnvironmentVariable, folder.c_str(), 1);
    }
    void TearDown() override { dir.reset(); }
    std::unique_ptr<OstrelTest::TempDir> dir;
    std::string folder;
};
// Registered during static initialisation, before the tests start. GoogleTest owns the environment
// and deletes it.
[[maybe_unused]] auto* const s_resources = ::testing::AddGlobalTestEnvironment(new ResourcesEnvironment);

TEST(TuningInstanceTest, OneInstanceMadeSafelyFromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<Settings*> seen(8, nullptr);
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Spinning on the flag brings the threads to their first call at nearly the same time,
            // when a second instance could most easily arise.
            while (!go) {
            }
            seen[i] = Settings::instance();
        });
    go = true;
    for (auto& t : threads)
        t.join();
    for (Settings* s : seen)
        EXPECT_EQ(s, seen[0]);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_TRUE(seen[0]->hasTuningFile());
}

TEST(TuningInstanceTest, ScreenPriorityRaisesTheScreenPipelineOnly)
{
    EXPECT_EQ(ThreadPriorities::screenCaptureThread(), 40);
    EXPECT_EQ(ThreadPriorities::screenRLEThread(), 40);
    EXPECT_EQ(ThreadPriorities::screenZlibThread(), 40);
    const int highest = sched_get_priority_max(Thread::getCurrentPthreadPolicy());
    EXPECT_EQ(ThreadPriorities::systemAudioWrite(), highest);
    // Under the ordinary policy on Linux the highest priority is 0, so this expects -1.
    EXPECT_EQ(ThreadPriorities::qtAudioCallback(), highest - 1);
    EXPECT_EQ(ThreadPriorities::qtCameraCallback(), 31);
}

}  // namespace
