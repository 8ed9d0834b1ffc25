// Media statistics by probing: paths that are no regular file are refused at
// once with IOException instead of being handed to the prober.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/ParserException.h"
#include "tests/loaders/LoaderTestSupport.h"

using NqMediaLib::IOException;
using NqMediaLib::MediaFileStats;

namespace {

// A named pipe in a source's place (a damaged or hostile project folder) must
// not block the load until some process writes to it.
TEST(MediaFileStats, NamedPipeIsRefusedWithoutWaitingForAWriter)
{
    LoaderTest::TempDir dir;
    const std::string path = dir.file("screen.mov");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::promise<std::string> outcome;
    std::future<std::string> result = outcome.get_future();
    std::thread loader([&] {
        try {
            MediaFileStats::create(path);
            outcome.set_value("no exception");
        } catch (const IOException& e) {
            outcome.set_value(e.what());
        } catch (const std::exception& e) {
            outcome.set_value(std::string("other exception: ") + e.what());
        }
    });
    const bool answered = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!answered) {
        // Release the blocked open so that the thread can be joined.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    loader.join();
    EXPECT_TRUE(answered) << "the probe waited for a writer";
    if (answered) {
        EXPECT_EQ(result.get(), "IOException: unable to read media statistics of \"" + path + "\".");
    }
}

}  // namespace
