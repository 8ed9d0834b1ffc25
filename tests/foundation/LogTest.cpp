/*
 * Drives log files and their manager against real temporary folders and reads back what lands on
 * disk. The fixture's tests use a manager of their own and cover folder creation, rotation by
 * size, removal of old numbered files, continuing a folder that already holds logs, types sharing
 * one file and concurrent writers. The last tests go through the free logging functions, whose
 * lines land in the default log under the private home, so that file is state shared by the whole
 * program.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "LogTestSupport.h"
#include "foundation/Log.h"
#include "foundation/LogManager.h"
#include "tests/support/PrivateHome.h"
#include "tests/support/SystemLogCapture.h"

namespace {

// The process's $HOME points at a fresh folder for the whole program, so the
// default log folder ("~/Library/Logs/Morvane") is private to it.
auto* const s_home =
    static_cast<OstrelTest::PrivateHome*>(::testing::AddGlobalTestEnvironment(new OstrelTest::PrivateHome));

using OstrelTest::SystemLogCapture;

// The declaration order matters: folder is initialised from dir, and the manager, declared last,
// is destroyed before the temporary folder. A LogFile made in a test is a local, so it goes before
// the manager whose address it was given.
class LogFileTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return folder + "/" + name; }
    const OstrelTest::TempDir dir{"ostrel-logs"};
    const std::string folder = dir.path();
    LogManager manager;
};

TEST_F(LogFileTest, MakesTheFoldersAndCreatesTheCurrentFileOnTheFirstWrite)
{
    const std::string nested = folder + "/a/b/c";
    LogFile file(std::string("Trace"), nested, &manager);
    struct stat st {};
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(listFolder(nested).empty());
    EXPECT_EQ(file.currentOrdinal(), 0);
    file.logOutToFile("hello\n");
    EXPECT_EQ(readFile(nested + "/Trace.log"), "hello\n");
}

TEST_F(LogFileTest, RotatesOnlyWhenAWriteWouldPassTheSizeLimit)
{
    LogFile file(std::nullopt, folder, &manager);
    // Four chunks of 25000 fill the file to the default limit exactly, which is still allowed. One
    // byte more rotates first: the full file takes the current ordinal, 0, the byte starts a new
    // file and the ordinal becomes 1.
    const std::string chunk(25000, 'a');
    for (int i = 0; i < 4; ++i)
        file.logOutToFile(chunk);  // ends exactly at 100000
    EXPECT_EQ(listFolder(folder), (std::vector<std::string>{"LogFile.log"}));
    EXPECT_EQ(fileSize(path("LogFile.log")), 100000);

    file.logOutToFile("b");  // would make 100001
    EXPECT_EQ(listFolder(folder), (std::vector<std::string>{"LogFile-0.log", "LogFile.log"}));
    EXPECT_EQ(fileSize(path("LogFile-0.log")), 100000);
    EXPECT_EQ(readFile(path("LogFile.log")), "b");
    EXPECT_EQ(file.currentOrdinal(), 1);
}

TEST_F(LogFileTest, KeepsAtMostTenFiles)
{
    LogFile file(std::nullopt, folder, &manager);
    // With a limit of 10, a second write of 8 bytes would make 16, so each write after the first
    // rotates: ten writes leave nine numbered files and the current one.
    file.setSizeLimit(10, false);
    for (int i = 0; i < 10; ++i)
        file.logOutToFile(std::string(8, static_cast<char>('0' + i)));
    // Nine rotations so far: LogFile-0 .. LogFile-8 and the current file.
    EXPECT_EQ(listFolder(folder).size(), 10u);
    file.logOutToFile("xxxxxxxx");  // the tenth rotation
    std::vector<std::string> expected;
    for (int n = 1; n <= 9; ++n)
        expected.push_back("LogFile-" + std::to_string(n) + ".log");
    expected.push_back("LogFile.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listFolder(folder), expected);
    // The tenth write, of nines, was the current file until the last rotation numbered it 9;
    // LogFile-0 went to keep the count at ten.
    EXPECT_EQ(readFile(path("LogFile-9.log")), "99999999");
    EXPECT_EQ(readFile(path("LogFile.log")), "xxxxxxxx");
    for (int i = 0; i < 5; ++i)
        file.logOutToFile("yyyyyyyy");
    EXPECT_EQ(listFolder(folder).size(), 10u);
}

TEST_F(LogFileTest, ContinuesAnExistingFolder)
{
    writeFile(path("LogFile.log"), "current\n");
    for (int n = 3; n <= 7; ++n)
        writeFile(path("LogFile-" + std::to_string(n) + ".log"), "old\n");
    // Names without a number after the dash do not affect the ordinal, which is the highest number
    // plus one: 7 gives 8. They stay in the folder, so the listing has 1 + 5 + 2 = 8 names.
    writeFile(path("LogFile-x.log"), "ignored\n");
    writeFile(path("LogFile-.log"), "ignored\n");
    LogFile file(std::nullopt, folder, &manager);
    EXPECT_EQ(file.currentOrdinal(), 8);
    EXPECT_EQ(file.currentLength(), 8);
    EXPECT_EQ(listFolder(folder).size(), 8u);  // nothing deleted
    file.logOutToFile("more\n");
    EXPECT_EQ(readFile(path("LogFile.log")), "current\nmore\n");
    // The file already holds 13 bytes, more than the new limit, so the next write moves it to
    // LogFile-8, the ordinal found on opening.
    file.setSizeLimit(10, false);
    file.logOutToFile("rotate\n");
    EXPECT_EQ(readFile(path("LogFile-8.log")), "current\nmore\n");
    EXPECT_EQ(readFile(path("LogFile.log")), "rotate\n");
}

TEST_F(LogFileTest, DeletesFilesBeyondTheCountLimitWhenOpening)
{
    writeFile(path("LogFile.log"), "current\n");
    // Twelve numbered files and the current one make 13; removing 0 to 2 leaves 3 to 11 and the
    // current file, ten in all.
    for (int n = 0; n <= 11; ++n)
        writeFile(path("LogFile-" + std::to_string(n) + ".log"), "old\n");
    LogFile file(std::nullopt, folder, &manager);
    EXPECT_EQ(file.currentOrdinal(), 12);
    const auto names = listFolder(folder);
    EXPECT_EQ(names.size(), 10u);
    for (int n = 0; n <= 2; ++n)
        EXPECT_EQ(std::count(names.begin(), names.end(), "LogFile-" + std::to_string(n) + ".log"), 0);
}

// A file numbered far beyond the others (a log the user renamed with a date)
// makes the range of numbers to clear huge: only the files that exist are
// visited, so opening the folder stays immediate.
TEST_F(LogFileTest, AFarNumberedFileDoesNotMakeOpeningWalkEveryNumber)
{
    writeFile(path("LogFile.log"), "current\n");
    for (int n = 0; n <= 2; ++n)
        writeFile(path("LogFile-" + std::to_string(n) + ".log"), "old\n");
    writeFile(path("LogFile-999999998.log"), "renamed\n");
    LogFile file(std::nullopt, folder, &manager);
    EXPECT_EQ(file.currentOrdinal(), 999999999);
    // The limit goes by number, not by how many files exist: with the ordinal at 999999999 only
    // the nine numbers below it are kept, so 0 to 2 are deleted although the folder held just five
    // files.
    EXPECT_EQ(listFolder(folder), (std::vector<std::string>{"LogFile-999999998.log", "LogFile.log"}));
    file.logOutToFile("more\n");
    EXPECT_EQ(readFile(path("LogFile.log")), "current\nmore\n");
}

TEST_F(LogFileTest, NumberedFilesWithoutACurrentFileContinueAfterTheNewest)
{
    writeFile(path("LogFile-4.log"), "old\n");
    LogFile file(std::nullopt, folder, &manager);
    EXPECT_EQ(file.currentOrdinal(), 5);
    // The current file is there before any write, unlike in a folder that starts empty.
    EXPECT_EQ(listFolder(folder), (std::vector<std::string>{"LogFile-4.log", "LogFile.log"}));
}

TEST_F(LogFileTest, AFileInPlaceOfTheFolderIsReportedAndLinesAreDropped)
{
    writeFile(path("blocker"), "");
    // Capturing starts before the file is opened, so a report made while opening is caught as
    // well.
    SystemLogCapture capture;
    LogFile file(std::nullopt, folder + "/blocker/logs", &manager);
    file.logOutToFile("lost\n");
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_NE(capture.lines()[0].find("File exists in place of log folder"), std::string::npos);
}

TEST_F(LogFileTest, ManagerWritesToEveryTypeOfTheMask)
{
    SystemLogCapture capture;
    ASSERT_NE(manager.setupLogType(1u << 3, "capture", 'c', std::string("Shared"), folder), nullptr);
    ASSERT_NE(manager.setupLogType(1u << 4, "rate", 'r', std::string("Shared"), folder), nullptr);
    ASSERT_NE(manager.setupLogType(1u << 5, "other", 'o', std::string("Shared"), folder), nullptr);
    // Same name and folder give the same LogFile object, so the three types append to one file
    // instead of rotating it separately.
    EXPECT_EQ(manager.logFileFor(std::string("Shared"), folder), manager.getLogTypeFor(1u << 4)->logFile());
    EXPECT_EQ(manager.getLogTypeForID("rate"), manager.getLogTypeFor(1u << 4));
    EXPECT_EQ(manager.getLogTypeForID("none"), nullptr);

    manager.logString(0, VYLOG_DATED_LINE_FORMAT, "nothing", "D");
    EXPECT_EQ(readFile(path("Shared.log")), "");
    // One call writes a line for each type in the mask, from the lowest bit up, each with its own
    // tag letter.
    manager.logString((1u << 3) | (1u << 4) | (1u << 5), VYLOG_DATED_LINE_FORMAT, "msg", "D");
    EXPECT_EQ(readFile(path("Shared.log")), "D c msg\nD r msg\nD o msg\n");
    // A null format writes the message as it is, without date, tag or newline.
    manager.logString(1u << 3, nullptr, "raw", "");
    EXPECT_EQ(readFile(path("Shared.log")), "D c msg\nD r msg\nD o msg\nraw");

    // Bad set-ups answer null and are reported.
    EXPECT_EQ(manager.setupLogType(0, "zero", 'z', std::nullopt, folder), nullptr);
    EXPECT_EQ(manager.setupLogType(1u << 3, "again", 'a', std::nullopt, folder), nullptr);
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0], "invalid log mask:0");
    EXPECT_EQ(capture.lines()[1], "Log type already set up:8");
}

TEST_F(LogFileTest, ConcurrentWritersNeverMixLines)
{
    ASSERT_NE(manager.setupLogType(1u, "t", 't', std::string("Threads"), folder), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                manager.logString(1u, VYLOG_DATED_LINE_FORMAT, std::string(40, static_cast<char>('a' + t)), "D");
        });
    for (auto& th : threads)
        th.join();
    std::istringstream lines(readFile(path("Threads.log")));
    std::string line;
    int count = 0;
    // Each alternative wants forty copies of a single letter, so a line pieced together from two
    // threads fails the match, and a lost or split line shows in the count of 4 * 500.
    const std::regex whole("D t (a{40}|b{40}|c{40}|d{40})");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    EXPECT_EQ(count, 2000);
}

TEST(VyLogTest, UnsetTypeWritesTaggedDatedLineToTheDefaultLog)
{
    SystemLogCapture capture;
    VyLogWithPrefix(1 << 7, "frames missed: %d", 3);
    const std::string logPath = s_home->path() + "/Library/Logs/Morvane/LogFile.log";
    const std::string text = readFile(logPath);
    const std::regex dated(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d x frames missed: 3\n)");
    // The match spans the whole file, so this must be the first write to the default log in the
    // program. The tag x stands in for a type that was never set up.
    EXPECT_TRUE(std::regex_match(text, dated)) << text;
    ASSERT_EQ(capture.lines().size(), 1u);
    // The mask is reported in hexadecimal: 1 << 7 is 128, or 80.
    EXPECT_EQ(capture.lines()[0], "logging invalid log type:80");

    VyLogLine(1 << 7, "plain %s", "text");
    EXPECT_EQ(readFile(logPath).substr(text.size()), "plain text");
    VyLogWithPrefix(0, "never written");
    // Only the 10 characters of "plain text" were added: VyLogLine puts no newline after them, and
    // a mask of 0 writes nothing.
    EXPECT_EQ(readFile(logPath).size(), text.size() + 10);
}

TEST(VyLogTest, DateStringHasMilliseconds)
{
    EXPECT_TRUE(std::regex_match(VyLogDateString(), std::regex(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)")));
}

}  // namespace
