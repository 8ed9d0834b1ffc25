// The progress record: its bytes after reports, a stale record under the same
// name, its removal, and names that cannot name a record.
#include "Talvish/TalvishProgressHandler.h"
#include "tests/talvish/ProgressRecordReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A name no other test run uses.
std::string uniqueName(const std::string& what)
{
    return "talvish-test-" + what + "-" + std::to_string(::getpid());
}

std::vector<uint8_t> readRecord(const std::string& name)
{
    return TalvishTest::readProgressRecord(name).value_or(std::vector<uint8_t>());
}

bool recordExists(const std::string& name)
{
    return TalvishTest::readProgressRecord(name).has_value();
}

// Leaves a record of the name with the given bytes, as an earlier run might.
void writeRecord(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(ProgressRecord, ReportsLeaveTheFlagAndTheLittleEndianValue)
{
    const std::string name = uniqueName("bytes");
    {
        TalvishProgressHandler handler(name);
        EXPECT_EQ(readRecord(name), std::vector<uint8_t>(12, 0));

        handler.exporterProgressUpdate(true, 0.5, "a message that is not kept");
        EXPECT_EQ(readRecord(name), (std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f}));

        handler.exporterProgressUpdate(false, 1.0, std::string());
        EXPECT_EQ(readRecord(name), (std::vector<uint8_t>{0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));

        handler.exporterProgressUpdate(false, -0.0, "x");
        EXPECT_EQ(readRecord(name), (std::vector<uint8_t>{0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80}));
    }
    EXPECT_FALSE(recordExists(name));
}

TEST(ProgressRecord, AStaleRecordIsReplacedByAZeroFilledOne)
{
    const std::string name = uniqueName("stale");
    writeRecord(name, std::vector<uint8_t>(40, 0xaa));
    {
        TalvishProgressHandler handler(name);
        EXPECT_EQ(readRecord(name), std::vector<uint8_t>(12, 0));
    }
    EXPECT_FALSE(recordExists(name));
}

TEST(ProgressRecord, NamesThatAreNotPlainAreRefusedAndTouchNothing)
{
    const std::string victim = uniqueName("victim");
    const std::vector<uint8_t> kept(12, 0x55);
    writeRecord(victim, kept);
    for (const std::string& name :
         {std::string(), std::string("."), std::string(".."), "/" + victim, "sub/" + victim, "../" + victim}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(TalvishProgressHandler handler(name), std::invalid_argument);
        EXPECT_EQ(readRecord(victim), kept);
    }
    ::shm_unlink(("/" + victim).c_str());
}

// A record's name is a file name: 255 bytes make a record, one more is
// refused with the record's name and the limit, and touches nothing.
TEST(ProgressRecord, ANameLongerThanAFileNameIsRefusedWithTheLimit)
{
    const std::string longest = uniqueName("long") + std::string(255 - uniqueName("long").size(), 'x');
    {
        TalvishProgressHandler handler(longest);
        EXPECT_EQ(readRecord(longest), std::vector<uint8_t>(12, 0));
    }
    EXPECT_FALSE(recordExists(longest));

    const std::string tooLong = longest + "y";
    try {
        TalvishProgressHandler handler(tooLong);
        ADD_FAILURE() << "a record of a 256-byte name";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "cannot create the progress record \"" + tooLong + "\" (/dev/shm/" + tooLong +
                                             "): the name is too long: 256 bytes, where at most 255 are allowed");
    }
    EXPECT_FALSE(recordExists(tooLong));
}

}  // namespace
