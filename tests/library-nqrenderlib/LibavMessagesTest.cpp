// libav's messages reach the system log from warning level up, each distinct
// line once, however libav writes it in pieces; the rest is dropped.
#include "libraries/nqrenderlib/Libav.h"
#include "tests/support/SystemLogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LibavMessages, WarningsAndWorseReachTheSystemLogOnce)
{
    OstrelTest::SystemLogCapture log;
    NqRenderLib::routeLibavMessages();
    NqRenderLib::routeLibavMessages();  // a second call changes nothing
    av_log(nullptr, AV_LOG_INFO, "an encoder's banner\n");
    av_log(nullptr, AV_LOG_VERBOSE, "a detail\n");
    av_log(nullptr, AV_LOG_WARNING, "a warning in ");
    av_log(nullptr, AV_LOG_WARNING, "two pieces\n");
    av_log(nullptr, AV_LOG_ERROR, "an error for every frame\n");
    av_log(nullptr, AV_LOG_ERROR, "an error for every frame\n");
    av_log(nullptr, AV_LOG_FATAL, "a fatal error\n");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"a warning in two pieces", "an error for every frame", "a fatal error"}));
}

}  // namespace
