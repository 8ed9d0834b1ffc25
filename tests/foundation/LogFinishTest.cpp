/*
 * Checks that finishing the logging is final for the process-wide manager: a line logged before it
 * reaches the default log file, while later writes and set-ups have no effect.
 */
#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "foundation/Log.h"
#include "foundation/LogManager.h"

namespace {

TEST(FinishLoggingTest, NothingIsWrittenAfterwards)
{
    const OstrelTest::TempDir dir("ostrel-home");
    const std::string home = dir.path();
    // HOME is set before the manager is first used, because the default log is expected under this
    // folder.
    setenv("HOME", home.c_str(), 1);
    LogManager* manager = LogManager::sharedManager();
    ASSERT_NE(manager->setupLogType(1, "main", 'm', std::nullopt, std::nullopt), nullptr);

    VyLogWithPrefix(1, "before");
    const std::string logPath = home + "/Library/Logs/Morvane/LogFile.log";
    const std::string before = readFile(logPath);
    EXPECT_NE(before.find(" m before\n"), std::string::npos);

    FinishLogging();
    EXPECT_TRUE(manager->loggingFinished());
    VyLogWithPrefix(1, "after");
    VyLogLine(1 | 2, "after");
    VyLogString(1, nullptr, "after", nullptr);
    EXPECT_EQ(readFile(logPath), before);
    EXPECT_EQ(manager->setupLogType(4, "late", 'l', std::nullopt, std::nullopt), nullptr);
    // Type 1 was set up above, so null shows that finished logging no longer gives out registered
    // types.
    EXPECT_EQ(manager->getLogTypeFor(1), nullptr);
}

}  // namespace
