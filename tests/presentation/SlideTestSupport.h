// Helpers of the slide tracking tests: the slide streams read back through
// the exporter's stream reader, and a recording made by the recorder program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VyrCapture/Source/BinaryReader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"

namespace SlideTest {

struct TextRecord {
    double time;
    std::string text;
};

// The records of a text stream file; none when the file is missing.
inline std::vector<TextRecord> readTexts(const std::string& path)
{
    struct Collect : VyrCapture::BinaryReader<std::string>::ParseObserver {
        void startTimeRead(double) override {}
        void dataRead(double time, const std::string& value) override { records.push_back({time, value}); }
        std::vector<TextRecord> records;
    } collect;
    if (!std::filesystem::exists(path)) {
        return {};
    }
    VyrCapture::BinaryReader<std::string> reader;
    reader.parseFile(collect, path);
    return collect.records;
}

inline std::vector<std::string> textsOf(const std::vector<TextRecord>& records)
{
    std::vector<std::string> texts;
    for (const TextRecord& r : records) {
        texts.push_back(r.text);
    }
    return texts;
}

// The recorder program driven over its standard input: a 320x240 screen
// recording at 10 frames per second whose metadata go to `recovery`.
class Recording {
public:
    Recording(const std::string& output, const std::string& recovery, const std::vector<std::string>& env)
        : m_recovery(recovery)
    {
        const std::string quorbin = OstrelTest::builtProgram("quorbin");
        m_process = std::make_unique<OstrelTest::ChildProcess>(
            std::vector<std::string>{quorbin, "--screen", "-w", "320", "-h", "240", "-F", "10", "-f", output, "-n",
                                     "rec", "-b", "--recoveryDirectoryPath", recovery},
            env);
        EXPECT_TRUE(m_process->send("prepare\n"));
        EXPECT_TRUE(m_process->waitForLine("%prepared")) << m_process->output();
        EXPECT_TRUE(m_process->send("start\n"));
        EXPECT_TRUE(m_process->waitForLine("%running")) << m_process->output();
    }

    void stop()
    {
        ASSERT_TRUE(m_process->send("stop\n"));
        EXPECT_TRUE(m_process->waitForLine("%stopped")) << m_process->output();
        EXPECT_EQ(m_process->wait(), 0) << m_process->output();
    }

    pid_t pid() const { return m_process->pid(); }
    std::vector<TextRecord> titles() const { return readTexts(m_recovery + "/slideTitles.dat"); }
    std::vector<TextRecord> texts() const { return readTexts(m_recovery + "/slideTexts.dat"); }
    std::vector<TextRecord> notes() const { return readTexts(m_recovery + "/slideNotes.dat"); }
    // Whether n slides have their title, text and notes written (each record
    // is on disk as soon as it is written).
    bool holdsSlides(std::size_t n) const { return titles().size() >= n && texts().size() >= n && notes().size() >= n; }

private:
    std::string m_recovery;
    std::unique_ptr<OstrelTest::ChildProcess> m_process;
};

}  // namespace SlideTest
