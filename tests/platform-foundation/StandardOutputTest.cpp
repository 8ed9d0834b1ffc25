#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/StandardOutput.h"
#include "tests/support/StandardOutputCapture.h"

namespace {

using namespace PlatformFoundation;

// Points descriptor 1 at a pipe for one scope and collects all that arrives
// there; a thread drains the pipe so that writers never block on a full one.
class StandardOutputPipe {
public:
    StandardOutputPipe()
    {
        std::fflush(stdout);
        EXPECT_EQ(::pipe(m_pipe), 0);
        m_saved = ::dup(1);
        ::dup2(m_pipe[1], 1);
        ::close(m_pipe[1]);
        m_reader = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(m_pipe[0], buffer, sizeof buffer)) > 0)
                m_text.append(buffer, size_t(n));
        });
    }
    // Puts standard output back and gives everything written meanwhile.
    std::string finish()
    {
        std::fflush(stdout);
        ::dup2(m_saved, 1);  // closes the pipe's last write end: the reader sees its end
        ::close(m_saved);
        m_reader.join();
        ::close(m_pipe[0]);
        return m_text;
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
    std::thread m_reader;
    std::string m_text;
};

// Lines written by several threads at once, each longer than one write of the
// C library's buffer, arrive whole and in each thread's order.
TEST(StandardOutputTest, LinesFromSeveralThreadsNeverInterleave)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 40;
    constexpr size_t kLength = 3 * BUFSIZ + 17;
    StandardOutputPipe pipe;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string body(kLength, char('a' + t));
                // Half of the lines come as a text with its line end, half as a line.
                if (i % 2 == 0)
                    writeStandardOutputLine(body + std::to_string(i));
                else
                    writeStandardOutput(body + std::to_string(i) + "\n");
            }
        });
    }
    for (std::thread& w : writers)
        w.join();
    const std::string text = pipe.finish();

    std::map<char, int> next;
    size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lines;
        ASSERT_GT(line.size(), kLength);
        const char who = line[0];
        ASSERT_EQ(line.find_first_not_of(who), kLength) << "a line mixed with another";
        EXPECT_EQ(line.substr(kLength), std::to_string(next[who]++));
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST(StandardOutputTest, ACaptureReceivesEachWriteWholeAndPutsTheSinkBack)
{
    std::vector<std::string> outer;
    const StandardOutputSink before =
        setStandardOutputSink([&outer](const std::string& text) { outer.push_back(text); });
    {
        OstrelTest::StandardOutputCapture capture;
        writeStandardOutputLine("%prepared");
        writeStandardOutput("symbolFinder throw Ident = -1");
        EXPECT_EQ(capture.text(), "%prepared\nsymbolFinder throw Ident = -1");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"%prepared"});
    }
    writeStandardOutputLine("after");
    setStandardOutputSink(before);
    EXPECT_EQ(outer, std::vector<std::string>{"after\n"});
}

}  // namespace
