// The metadata stream file format: header, record payloads, the recording
// region file, the slot ring, and what happens with bad output paths.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/BinaryWriter.h"
#include "VyrCapture/Source/RecordingRegionFile.h"
#include "VyrCapture/Source/RingRWArray.h"
#include "foundation/VyrException.h"
#include "tests/metadata/MetadataTestSupport.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/Waiting.h"

using namespace VyrCapture;
using MetadataTest::readBytes;
using MetadataTest::TempDir;
using OstrelTest::SystemLogCapture;
typedef std::vector<unsigned char> Bytes;

namespace {

// No object of this type is made here. It only fills the first template parameter of BinaryWriter,
// so one tag serves the tests for every payload type.
struct Tag {};

// Fills a slot the way a poller does and hands it to the writer.
template <class T> void deliver(BinaryWriter<Tag, T>& writer, double time, const T& value)
{
    // A new Buffer counts zero references until someone retains it; the ring test below shows this
    // with b, which counts 1 once the ring alone holds it. The retain here is therefore the single
    // reference that the release at the end gives up.
    Buffer<T>* slot = new Buffer<T>();
    slot->retain();
    // Time and value are set only between the lock and the unlock, so the slot is complete before
    // the writer is handed it.
    slot->handover.lockForCapture();
    slot->time = time;
    slot->value = value;
    slot->handover.unlockFromCapture();
    // The slot must be empty again as soon as this call returns. Tests whose stream could not be
    // opened also come through here, so the writer has to give the slot back even when it has
    // nowhere to put the record.
    writer.event(nullptr, slot);
    EXPECT_FALSE(slot->handover.isFull()) << "the writer gives the slot back";
    slot->release();
}

// Runs one whole session and reads the file only after stopCapture, so records still buffered are
// included. The clock supplies just the start time in the header; each record carries the time
// given in its pair. The file is always stream.dat in the given folder, which lets a caller open
// it again by name.
template <class T> Bytes writeStream(const TempDir& dir, double start, const std::vector<std::pair<double, T>>& records)
{
    ManualClock clock(start);
    std::string path = dir.file("stream.dat");
    BinaryWriter<Tag, T> writer(path, &clock);
    writer.startCapture();
    for (const auto& record : records) {
        deliver(writer, record.first, record.second);
    }
    writer.stopCapture();
    return readBytes(path);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Header for start time 2.0 and record time 1.5, as they must appear.
const Bytes kHeaderAt2 = {0x62, 0x6E, 0x66, 0x68, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40};
// Doubles are stored low byte first: 1.5 is 0x3FF8000000000000, so F8 3F comes last. In the header
// above, the start time fills the last eight bytes in the same way, after the version at offset 8.
const Bytes kTime1_5 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F};

}  // namespace

// A session without records adds no trailer or count, so the first record, if there is one, begins
// at offset 20.
TEST(StreamFormat, EmptyStreamIsExactlyTheTwentyByteHeader)
{
    TempDir dir;
    EXPECT_EQ(writeStream<int>(dir, 2.0, {}), kHeaderAt2);
}

TEST(StreamFormat, HeaderIdentifierVersionAndStartTime)
{
    TempDir dir;
    // This value is exact as a double but needs more bits than a float holds, so the equality
    // below would fail if the start time were narrowed on its way to the file.
    double start = 787654321.125;
    Bytes bytes = writeStream<int>(dir, start, {});
    // Stops the test on a short file, because the iterators to bytes 5 to 8 below would otherwise
    // run past the end.
    ASSERT_EQ(bytes.size(), 20u);
    MetadataTest::Header header = MetadataTest::readHeader(bytes);
    EXPECT_TRUE(header.valid);
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.startTime, start);
    EXPECT_EQ(Bytes(bytes.begin() + 5, bytes.begin() + 8), Bytes(3, 0)) << "fill bytes are zeros";
}

// Each record is an 8-byte time and a 4-byte two's complement integer, so -2 (0xFFFFFFFE) becomes
// FE FF FF FF. Two records with the same time are both kept.
TEST(StreamFormat, IntPayload)
{
    TempDir dir;
    Bytes bytes = writeStream<int>(dir, 2.0, {{1.5, 16}, {1.5, -2}});
    EXPECT_EQ(bytes, concat({kHeaderAt2, kTime1_5, {0x10, 0, 0, 0}, kTime1_5, {0xFE, 0xFF, 0xFF, 0xFF}}));
}

// A point is x then y as 4-byte floats: 1.5 is 0x3FC00000 and -2.0 is 0xC0000000, which makes a
// 16-byte record with its time.
TEST(StreamFormat, PointPayload)
{
    TempDir dir;
    Bytes bytes = writeStream<CGPoint>(dir, 2.0, {{1.5, CGPointMake(1.5f, -2.0f)}});
    EXPECT_EQ(bytes, concat({kHeaderAt2, kTime1_5, {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0}}));
}

// A single rectangle is x, y, width and height as floats with no count in front, unlike the
// rectangle list further down. For example, 300 is 0x43960000 and is stored as 00 00 96 43.
TEST(StreamFormat, RectanglePayload)
{
    TempDir dir;
    Bytes bytes = writeStream<CGRect>(dir, 2.0, {{1.5, CGRectMake(10, 20, 300, 400)}});
    EXPECT_EQ(bytes, concat({kHeaderAt2,
                             kTime1_5,
                             {0x00, 0x00, 0x20, 0x41, 0x00, 0x00, 0xA0, 0x41, 0x00, 0x00, 0x96, 0x43, 0x00, 0x00, 0xC8,
                              0x43}}));
}

TEST(StreamFormat, TextPayloadsIncludingTheEmptyText)
{
    TempDir dir;
    // The length 4 must be passed explicitly, since building the string from the literal alone
    // would stop at the embedded zero. The stored length counts bytes, not characters: two for the
    // accented letter, one zero and one x. No terminator follows the text.
    Bytes bytes = writeStream<std::string>(
        dir, 2.0, {{1.5, std::string("Hi")}, {1.5, std::string()}, {1.5, std::string("\xC3\xA9\0x", 4)}});
    EXPECT_EQ(bytes, concat({kHeaderAt2,
                             kTime1_5,
                             {0x02, 0, 0, 0, 'H', 'i'},
                             kTime1_5,
                             {0, 0, 0, 0},
                             kTime1_5,
                             {0x04, 0, 0, 0, 0xC3, 0xA9, 0x00, 'x'}}));
}

// The list is a 32-bit count followed by 16 bytes for each rectangle, so two rectangles take 8 + 4
// + 32 = 44 bytes with the time. An empty list still produces a record of 12 bytes, whose count is
// zero.
TEST(StreamFormat, RectangleListPayloadsIncludingTheEmptyList)
{
    TempDir dir;
    CGRect rects[2] = {CGRectMake(10, 20, 300, 400), CGRectMake(-1, 0.5f, 0, 2)};
    Bytes bytes = writeStream<DirtyRectArray>(dir, 2.0, {{1.5, DirtyRectArray(2, rects)}, {1.5, DirtyRectArray()}});
    EXPECT_EQ(bytes,
              concat({kHeaderAt2,
                      kTime1_5,
                      {0x02, 0, 0, 0},
                      {0x00, 0x00, 0x20, 0x41, 0x00, 0x00, 0xA0, 0x41, 0x00, 0x00, 0x96, 0x43, 0x00, 0x00, 0xC8, 0x43},
                      {0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40},
                      kTime1_5,
                      {0, 0, 0, 0}}));
}

TEST(StreamFormat, DoublePayloadIsTheRawDouble)
{
    std::ostringstream out;
    binaryWrite<double>(-0.25, &out);
    // The length 8 is needed because the literal begins with a zero byte and would otherwise give
    // an empty string. The value -0.25 is 0xBFD0000000000000, written low byte first.
    EXPECT_EQ(out.str(), std::string("\x00\x00\x00\x00\x00\x00\xD0\xBF", 8));
}

TEST(StreamFormat, RestartTruncatesTheFile)
{
    TempDir dir;
    ManualClock clock(2.0);
    std::string path = dir.file("again.dat");
    BinaryWriter<Tag, int> writer(path, &clock);
    writer.startCapture();
    deliver(writer, 1.5, 7);
    writer.stopCapture();
    // The same writer starts a second session on the same path. The 12-byte record of the first
    // session must be gone, and the header is unchanged because the clock has not moved.
    writer.startCapture();
    writer.stopCapture();
    EXPECT_EQ(readBytes(path), kHeaderAt2);
}

TEST(StreamFormat, ManyRecordsPassTheBufferIntact)
{
    TempDir dir;
    std::vector<std::pair<double, int>> records;
    for (int i = 0; i < 5000; ++i) {
        // Multiples of 0.5 are exact in a double, so the times can be compared for equality after
        // the round trip.
        records.push_back({i * 0.5, i});
    }
    writeStream<int>(dir, 2.0, records);
    auto read = MetadataTest::readIntRecords(dir.file("stream.dat"));
    // Must hold before the loop, which indexes the read records up to 4999.
    ASSERT_EQ(read.size(), records.size());
    for (int i = 0; i < 5000; ++i) {
        EXPECT_EQ(read[i].time, i * 0.5);
        EXPECT_EQ(read[i].value, i);
    }
}

TEST(StreamFormat, FlushPutsRecordsOnDiskBeforeTheClose)
{
    TempDir dir;
    ManualClock clock(2.0);
    std::string path = dir.file("slideTexts.dat");
    BinaryWriter<Tag, std::string> writer(path, &clock);
    writer.startCapture();
    deliver(writer, 1.5, std::string("Hi"));
    // The clock never moves in this test, so the flush interval cannot have passed and the
    // explicit flush alone must bring the record to the file.
    writer.flush();
    EXPECT_EQ(readBytes(path), concat({kHeaderAt2, kTime1_5, {0x02, 0, 0, 0, 'H', 'i'}}));
    writer.stopCapture();
}

// A recording that is killed keeps its streams up to their last moments: the
// header is on disk from the start, and a record reaches the file once it
// waited the flush interval, also when nothing is written after it.
TEST(StreamFormat, HeaderAtOnceAndRecordsWithinTheFlushIntervalWithoutAClose)
{
    TempDir dir;
    ManualClock clock(2.0);
    std::string path = dir.file("cursorlocation.dat");
    BinaryWriter<Tag, int> writer(path, &clock);
    writer.startCapture();
    EXPECT_EQ(readBytes(path), kHeaderAt2);
    deliver(writer, 1.5, 7);
    clock.advance(StreamFileBuf::kFlushSeconds / 2);
    deliver(writer, 1.5, 8);
    EXPECT_EQ(readBytes(path), kHeaderAt2) << "records wait in the buffer for the interval";
    // The first record has now waited the whole interval and the second only half of it, yet both
    // are expected: a flush empties the buffer rather than picking out the records that are due.
    clock.advance(StreamFileBuf::kFlushSeconds / 2);
    const Bytes expected = concat({kHeaderAt2, kTime1_5, {7, 0, 0, 0}, kTime1_5, {8, 0, 0, 0}});
    // No event follows the last clock step, so the write does not come from a call made by this
    // thread. The file is polled because the moment it happens is not fixed.
    EXPECT_TRUE(OstrelTest::waitFor([&] { return readBytes(path) == expected; }, 10.0, std::chrono::milliseconds(10)))
        << "the records did not reach the file";
    writer.stopCapture();
    // The close must not write the flushed records a second time.
    EXPECT_EQ(readBytes(path), expected);
}

// The link points to an existing, writable file, so an open that followed it would succeed and
// truncate the text. Refusing the link makes it a failed open, which is logged under the link's
// own path.
TEST(StreamFormat, WriterLeavesASymbolicLinkAlone)
{
    TempDir dir;
    std::string target = dir.file("victim.txt");
    {
        std::ofstream(target) << "keep me";
    }
    std::string link = dir.file("cursorlocation.dat");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    SystemLogCapture log;
    BinaryWriter<Tag, CGPoint> writer(link);
    writer.startCapture();
    deliver(writer, 1.0, CGPointMake(1, 2));
    writer.stopCapture();
    EXPECT_EQ(readBytes(target), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_TRUE(log.contains("Could not open the metadata stream " + link));
}

// A named pipe planted under a stream's name in a shared folder must neither
// hold the recording's start until someone reads it nor receive the records:
// the open is refused and reported like any other open that fails.
TEST(StreamFormat, WriterRefusesANamedPipeWithoutWaitingForAReader)
{
    // Both cases are needed. Opening a pipe for writing without blocking fails by itself when
    // nobody reads, but succeeds once a reader is there, so the second case passes only if the
    // writer refuses the pipe for what it is.
    for (bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "a reader waits on the pipe" : "no reader");
        TempDir dir;
        std::string path = dir.file("cursorlocation.dat");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        // Opening the read end with O_NONBLOCK returns at once even though no writer exists.
        int reader = withReader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        ASSERT_EQ(withReader, reader >= 0);
        SystemLogCapture log;
        BinaryWriter<Tag, CGPoint> writer(path);
        std::promise<void> started;
        std::future<void> done = started.get_future();
        // The start runs on its own thread so that a blocking open shows up as a timeout instead
        // of hanging the whole test run.
        std::thread starter([&] {
            writer.startCapture();
            started.set_value();
        });
        const bool answered = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!answered) {
            // Release the blocked open so that the thread can be joined.
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        }
        // After the join the writer is used by this thread alone, so the calls below do not race
        // with startCapture.
        starter.join();
        EXPECT_TRUE(answered) << "the open waited for a reader";
        deliver(writer, 1.0, CGPointMake(1, 2));
        writer.stopCapture();
        if (reader >= 0) {
            char byte;
            // Zero means no writer has the pipe open and -1 means there is nothing to read; a
            // result of 1 would mean that a byte got through.
            EXPECT_LE(read(reader, &byte, 1), 0) << "nothing reaches the pipe";
            close(reader);
        }
        EXPECT_TRUE(log.contains("Could not open the metadata stream " + path));
    }
}

// The writer does not create missing parent folders. All three calls must still be harmless to the
// caller, and the log is the only sign of the failure.
TEST(StreamFormat, MissingFolderIsReportedAndNothingThrows)
{
    TempDir dir;
    std::string path = dir.file("no/such/folder/frontmost.dat");
    SystemLogCapture log;
    BinaryWriter<Tag, CGRect> writer(path);
    EXPECT_NO_THROW({
        writer.startCapture();
        deliver(writer, 1.0, CGRectMake(1, 2, 3, 4));
        writer.stopCapture();
    });
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(log.contains("Could not open the metadata stream " + path));
}

TEST(StreamFormat, FullDiskIsReportedAtClose)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    SystemLogCapture log;
    // This device accepts the open but fails writes for lack of space, so the expected message is
    // the one about writing, not the one about opening. Unlike a pipe, a character device must
    // therefore still be accepted.
    BinaryWriter<Tag, int> writer("/dev/full");
    writer.startCapture();
    deliver(writer, 1.0, 1);
    writer.stopCapture();
    EXPECT_TRUE(log.contains("Could not write the metadata stream /dev/full"));
}

// A disk that fills up during the recording: the stream ends with its last
// whole record, whatever the record's size and wherever the disk ran out.
TEST(StreamFormat, FullDiskLeavesTheStreamEndingWithAWholeRecord)
{
    for (const std::size_t payload : {std::size_t(4), std::size_t(16), std::size_t(20000)}) {
        SCOPED_TRACE(payload);
        OstrelTest::SmallDisk disk(64 * 1024);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        SystemLogCapture log;
        const std::string path = disk.file("stream.dat");
        ManualClock clock(2.0);
        BinaryWriter<Tag, std::string> writer(path, &clock);
        writer.startCapture();
        // Texts of a fixed length: a time, a 32-bit length and the bytes.
        const std::size_t record = 8 + 4 + payload;
        // Enough records for more than twice the disk's size, so space runs out at any payload.
        // With 4 bytes a record is 16 bytes and 8194 are sent; with 20000 bytes a record is 20012
        // bytes and 8 are sent, of which at most three can fit.
        const std::size_t records = 2 * 64 * 1024 / record + 2;
        for (std::size_t i = 0; i < records; ++i) {
            deliver(writer, 1.0 + static_cast<double>(i), std::string(payload, 'x'));
        }
        writer.stopCapture();
        EXPECT_TRUE(log.contains("Could not write the metadata stream " + path));
        const auto size = std::filesystem::file_size(path);
        // At least one record must have survived; a file with only the header would pass the
        // remainder check below without proving anything.
        EXPECT_GT(size, 20u);
        EXPECT_EQ((size - 20) % record, 0u) << size;
    }
}

TEST(RecordingRegionFile, TwentyFourBytesWithoutHeader)
{
    TempDir dir;
    std::string path = dir.file("recordingregion.dat");
    // The file starts with a double zero, followed by x, y, width and height as floats: 8 + 4 * 4
    // = 24 bytes. For example, 640 is 0x44200000 and is stored as 00 00 20 44.
    writeRecordingRegionFile(path, 10.5, 20.0, 640, 480);
    EXPECT_EQ(readBytes(path), Bytes({0,    0,    0,    0,    0,    0,    0,    0,    0x00, 0x00, 0x28, 0x41,
                                      0x00, 0x00, 0xA0, 0x41, 0x00, 0x00, 0x20, 0x44, 0x00, 0x00, 0xF0, 0x43}));
}

TEST(RecordingRegionFile, NarrowsToSinglePrecisionAndTruncatesAnOldFile)
{
    TempDir dir;
    std::string path = dir.file("recordingregion.dat");
    {
        // The old file is longer than the new content, so leftover bytes would show in the size
        // check. The temporary stream is closed at the end of the statement, before the region is
        // written.
        std::ofstream(path) << std::string(100, 'x');
    }
    writeRecordingRegionFile(path, 0.1, -3.0, 4294967295u, 1);
    Bytes bytes = readBytes(path);
    ASSERT_EQ(bytes.size(), kRecordingRegionFileSize);
    MetadataTest::ByteReader reader(bytes);
    EXPECT_EQ(reader.read<double>(), 0.0);
    EXPECT_EQ(reader.read<float>(), 0.1f);
    EXPECT_EQ(reader.read<float>(), -3.0f);
    // The largest 32-bit value has no exact float and rounds to 4294967296; the literal rounds the
    // same way, so the two compare equal.
    EXPECT_EQ(reader.read<float>(), 4294967295.0f);
    EXPECT_EQ(reader.read<float>(), 1.0f);
}

// Unlike the stream writers, which log and carry on, this function throws on a path it cannot
// open. The message has to contain the path, and a symbolic link is refused with its target left
// untouched.
TEST(RecordingRegionFile, BadPathsThrowAClearError)
{
    TempDir dir;
    std::string missing = dir.file("gone/recordingregion.dat");
    try {
        writeRecordingRegionFile(missing, 0, 0, 1, 1);
        FAIL() << "expected an exception";
    } catch (const VyrException& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
    }
    std::string target = dir.file("victim");
    {
        std::ofstream(target) << "v";
    }
    std::string link = dir.file("recordingregion.dat");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_THROW(writeRecordingRegionFile(link, 0, 0, 1, 1), VyrException);
    EXPECT_EQ(readBytes(target), Bytes({'v'}));
}

TEST(RingRWArray, PositionsAdvanceIndependentlyAndItemsAreRetained)
{
    RingRWArray<Buffer<int>>* ring = new RingRWArray<Buffer<int>>(2);
    ring->retain();
    Buffer<int>* a = new Buffer<int>();
    Buffer<int>* b = new Buffer<int>();
    // Only a gets a reference from the test. It therefore counts 2 once it is in the ring, while b
    // counts 1 and depends on the ring alone.
    a->retain();
    ring->setAt(0, a);
    ring->setAt(1, b);
    EXPECT_EQ(a->retainCount(), 2);
    EXPECT_EQ(b->retainCount(), 1);
    EXPECT_EQ(ring->size(), 2);
    EXPECT_EQ(ring->lastRead(), -1);

    std::vector<Buffer<int>*> reads;
    // Three reads over two slots wrap around. currentRead does not move the position, stepRead
    // does, and lastRead then names the slot just passed: -1 before the first step and 0 after the
    // third.
    for (int i = 0; i < 3; ++i) {
        reads.push_back(ring->currentRead());
        ring->stepRead();
    }
    EXPECT_EQ(reads, (std::vector<Buffer<int>*>{a, b, a}));
    EXPECT_EQ(ring->lastRead(), 0);
    // nextWrite returns the slot and advances in one call. It starts at slot 0 even after three
    // reads, because the two positions are separate.
    EXPECT_EQ(ring->nextWrite(), a);
    EXPECT_EQ(ring->nextWrite(), b);
    EXPECT_EQ(ring->nextWrite(), a);
    EXPECT_EQ(ring->at(1), b);

    // This gives up the ring's references too. The test's own reference keeps a valid for the
    // check below, while b had no other holder and must not be used from here on.
    ring->release();
    EXPECT_EQ(a->retainCount(), 1) << "the ring released its reference";
    a->release();
}

// These buffers live on the stack and are never retained or released, so no reference count
// governs their lifetime.
TEST(Buffer, StartsZeroAndEmpty)
{
    Buffer<DirtyRectArray> rects;
    EXPECT_EQ(rects.value.count(), 0u);
    EXPECT_EQ(rects.time, 0.0);
    EXPECT_FALSE(rects.handover.isFull());
    Buffer<std::string> text;
    EXPECT_TRUE(text.value.empty());
    Buffer<CGPoint> point;
    EXPECT_EQ(point.value.x, 0.0f);
    EXPECT_EQ(point.value.y, 0.0f);
}

TEST(DirtyRectArray, CopiesAndResizes)
{
    CGRect rects[3] = {CGRectMake(1, 2, 3, 4), CGRectMake(5, 6, 7, 8), CGRectMake(9, 10, 11, 12)};
    DirtyRectArray a(3, rects);
    DirtyRectArray b;
    // The copy has its own elements: shrinking b below leaves a with three.
    b = a;
    ASSERT_EQ(b.count(), 3u);
    EXPECT_EQ(b[2].size.height, 12.0f);
    b.resize(1);
    EXPECT_EQ(b.count(), 1u);
    // A negative size is treated as zero rather than turning into a huge unsigned count.
    b.resize(-4);
    EXPECT_EQ(b.count(), 0u);
    // With a null source the requested count of 5 is ignored and the list is empty.
    DirtyRectArray none(5, nullptr);
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(a.count(), 3u) << "the source is unchanged";
}
