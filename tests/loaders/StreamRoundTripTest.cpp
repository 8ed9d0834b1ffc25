// The capture engine's stream writers write every stream type; the reader
// reads them back value for value, and the loader turns one into keyframes.

#include <gtest/gtest.h>

#include <limits>

#include <boost/make_shared.hpp>

#include "NqMediaLib/src/model/LeftParameter.h"
#include "ScreenMetaDataLoader/src/MacScreenMetaDataLoader.h"
#include "VyrCapture/Source/BinaryWriter.h"
#include "VyrCapture/Source/RecordingRegionFile.h"
#include "foundation/Clock.h"
#include "libraries/nqmedialib/Project.h"
#include "tests/loaders/LoaderTestSupport.h"

using namespace LoaderTest;
using namespace VyrCapture;

namespace {

// An empty type whose only job is to fill the writer's first template parameter.
struct Tag {};

// Writes records through the engine's writer, filling each slot as a poller does.
template <class T>
std::string writeStream(const TempDir& dir, const std::string& name, double start,
                        const std::vector<std::pair<double, T>>& records)
{
    // Nothing moves this clock while the records are written, so the start time read back must
    // equal the value passed in, whatever times the records carry.
    ManualClock clock(start);
    std::string path = dir.file(name);
    BinaryWriter<Tag, T> writer(path, &clock);
    writer.startCapture();
    for (const auto& record : records) {
        Buffer<T>* slot = new Buffer<T>();
        // This hold pairs with the release at the end of the loop body, so the slot stays usable
        // here until after the writer's event call.
        slot->retain();
        // Time and value are set between the lock and the unlock, and the slot goes to the writer
        // only once it is unlocked.
        slot->handover.lockForCapture();
        slot->time = record.first;
        slot->value = record.second;
        slot->handover.unlockFromCapture();
        writer.event(nullptr, slot);
        slot->release();
    }
    // The caller parses the file as soon as it has the path, so the capture must be ended before
    // returning.
    writer.stopCapture();
    return path;
}

// Writes the records to a fresh folder, parses the file with a separate reader and compares start
// time, count, times and values in written order. The comparisons are exact, with no tolerance;
// fields() puts the expected value into the form the observer stores.
template <class T> void expectRoundTrip(const std::string& name, const std::vector<std::pair<double, T>>& records)
{
    SCOPED_TRACE(name);
    TempDir dir;
    // The fraction is a power of two, so a double holds this number exactly and the equality check
    // on the start is fair.
    const double start = 787654321.125;
    std::string path = writeStream<T>(dir, name, start, records);
    RecordingObserver<T> seen;
    BinaryReader<T> reader;
    reader.parseFile(seen, path);
    EXPECT_EQ(seen.starts, std::vector<double>{start});
    // The loop below indexes the read records by the written count, so a short result has to stop
    // the test here.
    ASSERT_EQ(seen.records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(seen.records[i].first, records[i].first) << "record " << i;
        EXPECT_EQ(seen.records[i].second, fields(records[i].second)) << "record " << i;
    }
}

// Equal to the start time inside expectRoundTrip, so offsets from it are offsets from the start of
// the stream.
const double kT0 = 787654321.125;

TEST(StreamRoundTrip, Integers)
{
    // Both ends of the 32-bit range are covered. Two records share one time and the last lies
    // three seconds before the start, so the reader must neither sort, merge nor drop records.
    expectRoundTrip<int>("cursoraction.dat", {{kT0, 16},
                                              {kT0 + 0.0166, 1},
                                              {kT0 + 0.5, -2},
                                              {kT0 + 1, std::numeric_limits<int32_t>::max()},
                                              {kT0 + 1, std::numeric_limits<int32_t>::min()},
                                              {kT0 - 3, 0}});
}

TEST(StreamRoundTrip, Points)
{
    // 1e-40f is below the smallest normal float and 3.4e38f is close to the largest, so flushing
    // to zero or a detour through a narrower format would show.
    expectRoundTrip<CGPoint>("cursorlocation.dat", {{kT0, CGPointMake(0, 0)},
                                                    {kT0 + 0.01, CGPointMake(1919.5f, -1079.25f)},
                                                    {kT0 + 0.02, CGPointMake(1e-40f, 3.4e38f)}});
}

TEST(StreamRoundTrip, Rectangles)
{
    expectRoundTrip<CGRect>("frontmost.dat", {{kT0, CGRectMake(10, 20, 300, 400)},
                                              {kT0 + 2.5, CGRectMake(-1, 0.5f, 0, 2)},
                                              {kT0 + 2.5, CGRectMake(0, 0, 0, 0)}});
}

TEST(StreamRoundTrip, Texts)
{
    // The explicit length 5 keeps the zero byte and what follows it; without it the string would
    // end after two bytes. The empty and the 5000-character texts check that length is carried
    // with the text.
    expectRoundTrip<std::string>("slideTitles.dat", {{kT0, std::string("Quarterly review")},
                                                     {kT0 + 1, std::string()},
                                                     {kT0 + 2, std::string("\xC3\xA9\0x\n", 5)},
                                                     {kT0 + 3, std::string(5000, 'n')}});
}

TEST(StreamRoundTrip, RectangleLists)
{
    std::vector<CGRect> many;
    for (int i = 0; i < 300; ++i) {
        // Quarters are exact in a float: the last entry, i = 299, is (299, 598, 16, 74.75).
        many.push_back(CGRectMake(static_cast<float>(i), static_cast<float>(2 * i), 16, 0.25f * static_cast<float>(i)));
    }
    CGRect one = CGRectMake(1, 2, 3, 4);
    // The list lengths run 1, 0, 300, 0. An empty list after a filled one would expose rectangles
    // left over from the record before.
    expectRoundTrip<DirtyRectArray>("dirtyrect.dat", {{kT0, DirtyRectArray(1, &one)},
                                                      {kT0 + 0.1, DirtyRectArray()},
                                                      {kT0 + 0.2, DirtyRectArray(300, many.data())},
                                                      {kT0 + 0.3, DirtyRectArray()}});
}

TEST(StreamRoundTrip, RecordingRegionFileWithoutHeader)
{
    TempDir dir;
    std::string path = dir.file("recordingregion.dat");
    writeRecordingRegionFile(path, 10.5, 20.0, 640, 480);
    RecordingObserver<CGRect> seen;
    BinaryReader<CGRect> reader;
    reader.parseFile(seen, path);
    // With no start time in the file the reader still reports one start, 0.0, and the single
    // rectangle comes back at time 0.0.
    EXPECT_EQ(seen.starts, std::vector<double>{0.0});
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0], std::make_pair(0.0, std::vector<float>{10.5f, 20.0f, 640.0f, 480.0f}));
}

class FixedEditRate : public NqMediaLib::ProjectEditRate {
public:
    // The same rate as the project below, so ticks mean the same to both.
    EditRate editRate() const override { return EditRate(30, 1); }
};

TEST(StreamRoundTrip, WrittenCursorLocationsBecomeKeyframes)
{
    TempDir dir;
    std::vector<std::pair<double, CGPoint>> records;
    // Offsets of 0.1 and 0.3 of a tick lie far from the tick edges. Doubles of this size are about
    // 0.0000001 s apart, so rounding cannot push a sample into a neighbouring tick.
    for (int tick = 0; tick < 45; ++tick) {
        // Two samples on every tick, well inside it: the first of them wins.
        records.emplace_back(kT0 + (tick + 0.1) / 30.0, CGPointMake(static_cast<float>(2 * tick), 0.5f));
        // The second sample has an odd x, so a wrong winner is visible: tick 3 must give 6, not 7.
        records.emplace_back(kT0 + (tick + 0.3) / 30.0, CGPointMake(static_cast<float>(2 * tick + 1), 0.5f));
    }
    std::string path = writeStream<CGPoint>(dir, "cursorlocation.dat", kT0, records);
    auto project = NqMediaLib::Project::create(NqMediaLib::Project::EditRate(30, 1));
    auto editRate = boost::make_shared<FixedEditRate>();
    ScreenMetaDataLoader_NS::MacScreenMetaDataLoader loader;
    auto parameter = loader.loadPoints(path, "cursorLocation", project, editRate);
    auto times = parameter->keyframeTimes();
    // 90 samples collapse to 45 keyframes, one per tick.
    ASSERT_EQ(times->size(), 45u);
    for (long long tick = 0; tick < 45; ++tick) {
        // Keyframe times count ticks from the start of the stream, so the first is 0. This is an
        // ASSERT because the next line dereferences the keyframe at that tick.
        ASSERT_EQ((*times)[static_cast<std::size_t>(tick)], tick);
        EXPECT_EQ(parameter->keyframeAtTime(tick)->value, NqMediaLib::Point(static_cast<double>(2 * tick), 0.5, 0.0));
    }
}

}  // namespace
