// The metadata stream reader over byte fixtures: the header and its absence,
// the start time, every payload type, cut and damaged files, files that cannot
// be opened.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/loaders/LoaderTestSupport.h"

using namespace LoaderTest;
using VyrCapture::BinaryReader;
using VyrCapture::DirtyRectArray;

namespace {

// The form in which fields() returns a point {x, y} or a rectangle {x, y, width, height}.
typedef std::vector<float> F;

TEST(BinaryReader, HeaderOnlyGivesStartTimeAndNoRecord)
{
    // A header takes 20 bytes: the identifier (4), zero bytes (4), the version (4) and the start
    // time (8). Here the data ends right after it.
    RecordingObserver<CGPoint> seen = parse<CGPoint>(StreamBytes().header(100.0).bytes);
    EXPECT_EQ(seen.starts, std::vector<double>{100.0});
    EXPECT_TRUE(seen.records.empty());
}

TEST(BinaryReader, HeaderThenOnePointRecord)
{
    RecordingObserver<CGPoint> seen = parse<CGPoint>(StreamBytes().header(100.0).point(101.5, 3, 4).bytes);
    EXPECT_EQ(seen.starts, std::vector<double>{100.0});
    ASSERT_EQ(seen.records.size(), 1u);
    // The reader hands over the time as stored, 101.5, and does not subtract the start of 100.0;
    // that is left to its caller.
    EXPECT_EQ(seen.records[0].first, 101.5);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(seen.records[0].second, (F{3, 4}));
}

// Without a header the first eight bytes serve twice: as the start time and as the time of the
// first record, which must not be lost by the look ahead.
TEST(BinaryReader, HeaderlessFileStartsAtItsFirstRecordAndDeliversIt)
{
    RecordingObserver<CGRect> seen = parse<CGRect>(StreamBytes().rect(7.25, 1, 2, 3, 4).rect(8.0, 5, 6, 7, 8).bytes);
    EXPECT_EQ(seen.starts, std::vector<double>{7.25});
    ASSERT_EQ(seen.records.size(), 2u);
    EXPECT_EQ(seen.records[0], std::make_pair(7.25, F{1, 2, 3, 4}));
    EXPECT_EQ(seen.records[1], std::make_pair(8.0, F{5, 6, 7, 8}));
}

TEST(BinaryReader, HeaderNeedsTheZeroByteAfterItsIdentifier)
{
    // "bnfh!" and 15 more bytes: read as a headerless file of records of 4-byte ints.
    StreamBytes bytes;
    // Twelve bytes in all, one integer record: eight for the time and four for the value 9. The
    // fifth byte is '!' where a header has zero, so the identifier alone must not count as a
    // header.
    bytes.raw("bnfh!", 5).u8(0).u8(0).u8(0).i32(9);
    double firstTime;
    // The expected time is made from the same eight bytes. Their highest bytes are zero, which
    // makes a tiny finite number, so the exact comparison works; a NaN would not equal itself.
    std::memcpy(&firstTime, bytes.bytes.data(), sizeof(firstTime));
    RecordingObserver<int> seen = parse<int>(bytes.bytes);
    EXPECT_EQ(seen.starts, std::vector<double>{firstTime});
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0].second, 9);
}

TEST(BinaryReader, VersionIsIgnored)
{
    // Version 77 in place of the usual 1 must change neither the start time nor the layout of the
    // records.
    RecordingObserver<int> seen = parse<int>(StreamBytes().header(5.0, 77).integer(6.0, -3).bytes);
    EXPECT_EQ(seen.starts, std::vector<double>{5.0});
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0], std::make_pair(6.0, -3));
}

// Short files: start time 0.0 and no records.
TEST(BinaryReader, ShortFilesGiveStartZeroAndNoRecords)
{
    // The cuts below fall inside the 20 header bytes, at 5, 12 and 19. The 12-byte cut is as long
    // as a whole integer record, so it also shows that a damaged header is not reread as
    // headerless data.
    const Bytes header = StreamBytes().header(42.0).bytes;
    const Bytes headerless = StreamBytes().integer(3.5, 1).bytes;
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {1, 2, 3}},
        {"identifier only", Bytes(header.begin(), header.begin() + 5)},
        {"header cut before the start time", Bytes(header.begin(), header.begin() + 12)},
        {"header cut inside the start time", Bytes(header.begin(), header.begin() + 19)},
        {"headerless, seven bytes", Bytes(headerless.begin(), headerless.begin() + 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingObserver<int> seen = parse<int>(c.bytes);
        // The start time is still reported once, as 0.0, so an observer can rely on that call even
        // for an empty file.
        EXPECT_EQ(seen.starts, std::vector<double>{0.0});
        EXPECT_TRUE(seen.records.empty());
    }
}

TEST(BinaryReader, HeaderlessRecordCutShortGivesItsTimeAsStartButNoRecord)
{
    // A point record has 16 bytes. With the last one gone, the time is complete but the second
    // coordinate is not.
    const Bytes full = StreamBytes().point(2.5, 1, 2).bytes;
    RecordingObserver<CGPoint> seen = parse<CGPoint>(Bytes(full.begin(), full.end() - 1));
    EXPECT_EQ(seen.starts, std::vector<double>{2.5});
    EXPECT_TRUE(seen.records.empty());
}

// A cut last record (a recording killed mid-write) is dropped at every cut
// position; the records before it are all delivered.
template <class T> void expectCutLastRecordDropped(const StreamBytes& complete, std::size_t lastRecordSize)
{
    const Bytes& bytes = complete.bytes;
    const std::size_t size = bytes.size();
    // The uncut file sets the expected count, and at least two records are needed so that one
    // remains in front of the cut.
    const std::size_t all = parse<T>(bytes).records.size();
    ASSERT_GE(all, 2u);
    // The size passed in must be the exact size of the last record. If it were too large, the
    // longest cuts would reach into the record before it and the count would drop by two.
    for (std::size_t cut = 1; cut < lastRecordSize; ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " bytes off");
        RecordingObserver<T> seen = parse<T>(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(size - cut)));
        EXPECT_EQ(seen.records.size(), all - 1);
    }
}

TEST(BinaryReader, CutLastRecordIsDroppedForEveryPayload)
{
    // The sizes are the time (8) plus the payload: 4 for an integer, 8 for a point, 16 for a
    // rectangle, 4 + 5 for "hello" with its count, and 4 + 2 * 16 for a list of two rectangles.
    expectCutLastRecordDropped<int>(StreamBytes().header(1).integer(1, 1).integer(2, 2), 12);
    expectCutLastRecordDropped<CGPoint>(StreamBytes().header(1).point(1, 1, 1).point(2, 2, 2), 16);
    expectCutLastRecordDropped<CGRect>(StreamBytes().header(1).rect(1, 1, 1, 1, 1).rect(2, 2, 2, 2, 2), 24);
    expectCutLastRecordDropped<std::string>(StreamBytes().header(1).text(1, "a").text(2, "hello"), 17);
    expectCutLastRecordDropped<DirtyRectArray>(StreamBytes().header(1).rectList(1, 1).rectList(2, 2), 44);
}

TEST(BinaryReader, EmptyTextsAndEmptyLists)
{
    // An empty text is a whole record of 12 bytes, time and count. The next record must be found
    // directly behind it.
    RecordingObserver<std::string> texts = parse<std::string>(StreamBytes().header(1).text(2, "").text(3, "x").bytes);
    ASSERT_EQ(texts.records.size(), 2u);
    EXPECT_EQ(texts.records[0], std::make_pair(2.0, std::string()));
    EXPECT_EQ(texts.records[1], std::make_pair(3.0, std::string("x")));

    RecordingObserver<DirtyRectArray> lists =
        parse<DirtyRectArray>(StreamBytes().header(1).rectList(2, 3).rectList(3, 0).bytes);
    ASSERT_EQ(lists.records.size(), 2u);
    EXPECT_EQ(lists.records[0].second, (std::vector<F>{{0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 5}}));
    EXPECT_TRUE(lists.records[1].second.empty()) << "a list after a longer one starts empty";
}

TEST(BinaryReader, TextsKeepEveryByte)
{
    // The length is given explicitly because the text contains a zero byte, where construction
    // from a bare literal would stop. The last byte, 0xFF, is not valid UTF-8 and must come
    // through unchanged.
    const std::string text("\xC3\xA9t\xC3\xA9\0\n\xFF", 8);
    RecordingObserver<std::string> seen = parse<std::string>(StreamBytes().header(1).text(2, text).bytes);
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0].second, text);
}

TEST(BinaryReader, RecordsComeInFileOrderEvenWhenTimesDecrease)
{
    // Sorting is not the reader's job: times that go back, or lie before the start, are delivered
    // as they stand.
    RecordingObserver<int> seen =
        parse<int>(StreamBytes().header(10).integer(12, 1).integer(11, 2).integer(-5, 3).integer(12, 4).bytes);
    std::vector<std::pair<double, int>> expected = {{12, 1}, {11, 2}, {-5, 3}, {12, 4}};
    EXPECT_EQ(seen.records, expected);
}

// Impossible counts end the stream at their record; the records before it
// are delivered and nothing is read past the data.
TEST(BinaryReader, ImpossibleCountsEndTheStream)
{
    struct Case {
        const char* name;
        StreamBytes tail;
    };
    Case textCases[] = {
        {"text longer than the rest", StreamBytes().f64(3).u32(100).raw("abc", 3)},
        {"text count near 2^32", StreamBytes().f64(3).u32(0xFFFFFFFFu).raw("abc", 3)},
    };
    for (const Case& c : textCases) {
        SCOPED_TRACE(c.name);
        // A good record, then the broken one, then another good one. The last must not appear,
        // because after a bad count the reader cannot know where the next record begins.
        StreamBytes bytes = StreamBytes().header(1).text(2, "ok");
        bytes.raw(c.tail.bytes.data(), c.tail.bytes.size()).text(4, "never");
        RecordingObserver<std::string> seen = parse<std::string>(bytes.bytes);
        ASSERT_EQ(seen.records.size(), 1u);
        EXPECT_EQ(seen.records[0], std::make_pair(2.0, std::string("ok")));
    }
    // A rectangle takes 16 bytes, so a count of 4 needs 64 where only 28 follow. In 32-bit
    // arithmetic INT32_MIN * 16 wraps to 0 and would look like an empty list; INT32_MAX * 16 does
    // not fit either. The size check has to hold for both.
    Case listCases[] = {
        {"negative count", StreamBytes().f64(3).i32(-1)},
        {"most negative count", StreamBytes().f64(3).i32(INT32_MIN)},
        {"count past the end", StreamBytes().f64(3).i32(4).f32(1).f32(2).f32(3).f32(4)},
        {"count too large to hold", StreamBytes().f64(3).i32(INT32_MAX)},
    };
    for (const Case& c : listCases) {
        SCOPED_TRACE(c.name);
        StreamBytes bytes = StreamBytes().header(1).rectList(2, 1);
        bytes.raw(c.tail.bytes.data(), c.tail.bytes.size()).rectList(4, 0);
        RecordingObserver<DirtyRectArray> seen = parse<DirtyRectArray>(bytes.bytes);
        ASSERT_EQ(seen.records.size(), 1u);
        EXPECT_EQ(seen.records[0].first, 2.0);
    }
}

TEST(BinaryReader, FilesThatCannotBeOpened)
{
    TempDir dir;
    // A missing file, a directory and an empty path must all give the same error with the path at
    // its end, before the observer is called.
    std::vector<std::string> paths = {dir.file("missing.dat"), dir.path(), ""};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        RecordingObserver<int> observer;
        BinaryReader<int> reader;
        try {
            reader.parseFile(observer, path);
            ADD_FAILURE() << "no exception";
        } catch (const VyrException& e) {
            EXPECT_EQ(std::string(e.what()), "BinaryReader unable to open file:" + path);
        }
        EXPECT_TRUE(observer.starts.empty());
        EXPECT_TRUE(observer.records.empty());
    }
}

// A named pipe planted under a stream's name is refused at once like any other
// file that is not a regular file; the open must not wait for a writer.
TEST(BinaryReader, NamedPipeIsRefusedWithoutWaitingForAWriter)
{
    TempDir dir;
    const std::string path = dir.file("cursorlocation.dat");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The promise carries the result out of the thread, so that the test can wait for it with a
    // time limit, which a plain join does not offer.
    std::promise<std::string> outcome;
    std::future<std::string> result = outcome.get_future();
    std::thread reader([&] {
        RecordingObserver<int> observer;
        try {
            BinaryReader<int>().parseFile(observer, path);
            outcome.set_value("no exception");
        } catch (const VyrException& e) {
            outcome.set_value(e.what());
        }
    });
    // Read once and kept, because after the release below the future becomes ready as well and
    // would hide that the open had blocked.
    const bool answered = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!answered) {
        // Release the blocked open so that the thread can be joined.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening the write end with O_NONBLOCK fails at once when no reader is waiting, so this
        // step cannot hang; in that case there is nothing to close.
        if (fd >= 0)
            ::close(fd);
    }
    // The thread uses the path and the promise by reference, so it must end before they go out of
    // scope.
    reader.join();
    EXPECT_TRUE(answered) << "the open waited for a writer";
    if (answered) {
        EXPECT_EQ(result.get(), "BinaryReader unable to open file:" + path);
    }
}

// Fails on the value 2, in the middle of a stream, to show what the reader does with an exception
// from its observer.
class ThrowingObserver : public BinaryReader<int>::ParseObserver {
public:
    void startTimeRead(double) override {}
    void dataRead(double, const int& value) override
    {
        // Counted before the throw, so the failing call is included.
        ++calls;
        if (value == 2)
            throw std::runtime_error("observer failed");
    }
    int calls = 0;
};

TEST(BinaryReader, ObserverErrorsPropagate)
{
    TempDir dir;
    std::string path = dir.write("s.dat", StreamBytes().header(0).integer(1, 1).integer(2, 2).integer(3, 3).bytes);
    ThrowingObserver observer;
    BinaryReader<int> reader;
    EXPECT_THROW(reader.parseFile(observer, path), std::runtime_error);
    // Two calls: the exception leaves the parse at the second record and the third is not
    // delivered.
    EXPECT_EQ(observer.calls, 2);
}

TEST(BinaryReader, ReaderKeepsTheStartTimeOfItsParse)
{
    TempDir dir;
    std::string path = dir.write("s.dat", StreamBytes().header(123.5).bytes);
    RecordingObserver<int> observer;
    BinaryReader<int> reader;
    // Before a parse the start time reads 0.0, the same value a file too short for a start time
    // gives.
    EXPECT_EQ(reader.startTime(), 0.0);
    reader.parseFile(observer, path);
    EXPECT_EQ(reader.startTime(), 123.5);
}

// Random and mutated bytes never read outside the data (checked by the
// sanitizer build) and only ever deliver whole records.
template <class T> void fuzz(std::mt19937& random, const Bytes& seed)
{
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        // Each round starts from the intact seed, so changes do not pile up over the 300 rounds.
        Bytes bytes = seed;
        int changes = std::uniform_int_distribution<int>(0, 6)(random);
        // Zero changes is a possible draw, which leaves rounds that only cut. The test for
        // emptiness protects size() - 1 below from wrapping.
        for (int i = 0; i < changes && !bytes.empty(); ++i) {
            std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random);
            bytes[at] = static_cast<unsigned char>(byte(random));
        }
        // The new length lies between 0 and the full size, so both the empty stream and the uncut
        // one can occur.
        bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size())(random));
        RecordingObserver<T> observer;
        BinaryReader<T> reader;
        // Parsing from memory skips the file and hands the reader the exact length it has to stay
        // within.
        reader.parseBytes(observer, bytes.data(), bytes.size());
        // Whatever the bytes are, the start time is reported exactly once.
        EXPECT_EQ(observer.starts.size(), 1u);
    }
}

TEST(BinaryReader, MutatedAndCutFilesAreReadSafely)
{
    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 random(20261214);
    fuzz<int>(random, StreamBytes().header(1).integer(2, 3).integer(4, 16).bytes);
    // This seed has no header, so the headerless path gets mutated input too.
    fuzz<CGPoint>(random, StreamBytes().point(1, 2, 3).point(2, 3, 4).bytes);
    fuzz<CGRect>(random, StreamBytes().header(1).rect(2, 3, 4, 5, 6).bytes);
    fuzz<std::string>(random, StreamBytes().header(1).text(2, "abcdef").text(3, "").text(4, "xy").bytes);
    fuzz<DirtyRectArray>(random, StreamBytes().header(1).rectList(2, 2).rectList(3, 0).rectList(4, 1).bytes);
}

}  // namespace
