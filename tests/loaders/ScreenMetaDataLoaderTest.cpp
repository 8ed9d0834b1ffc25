// The screen-metadata loader: stream files into keyframed parameters, the
// names made without a file, the time conversion and its edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "ScreenMetaDataLoader/src/MacScreenMetaDataLoader.h"
#include "ScreenMetaDataLoader/src/ParamSetter.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "tests/loaders/LoaderTestSupport.h"

using namespace LoaderTest;
using namespace ScreenMetaDataLoader_NS;
using NqMediaLib::Parameter;
using NqMediaLib::Point;
using NqMediaLib::Rect;

namespace {

// Supplies an edit rate of the test's choice. The loader receives the rate apart from the model
// handle, so the rate can vary while the project stays the same.
class FixedEditRate : public NqMediaLib::ProjectEditRate {
public:
    explicit FixedEditRate(EditRate rate) : m_rate(rate) {}
    EditRate editRate() const override { return m_rate; }

private:
    EditRate m_rate;
};

// Every keyframe of a parameter, in time order.
template <class T> std::vector<std::pair<long long, T>> keyframes(const Parameter<T>& parameter)
{
    std::vector<std::pair<long long, T>> all;
    // The shared pointer is kept in a variable for the whole loop. Dereferencing the returned
    // temporary in the for statement could destroy the vector before the first step.
    const boost::shared_ptr<std::vector<long long>> keyTimes = parameter.keyframeTimes();
    for (long long time : *keyTimes) {
        all.emplace_back(time, parameter.keyframeAtTime(time)->value);
    }
    return all;
}

// Needs only the untyped interface, so it serves every payload type. It returns a copy, which does
// not depend on the temporary shared pointer.
std::vector<long long> times(const NqMediaLib::ParameterInterface& parameter)
{
    return *parameter.keyframeTimes();
}

class LoaderTest : public ::testing::Test {
protected:
    // Must be called before a load, since the load is given the rate object that is current at
    // that moment.
    void useRate(EditRate rate) { editRate = boost::make_shared<FixedEditRate>(rate); }
    // Uses one file name throughout, so a second call in a test replaces the first stream.
    std::string write(const Bytes& bytes) { return dir.write("stream.dat", bytes); }

    TempDir dir;
    boost::shared_ptr<NqMediaLib::Project> project = NqMediaLib::Project::create(EditRate(30, 1));
    // The fixture owns the project and the rate for the length of a test. The loader can be handed
    // weak pointers, and a load with an expired one raises an exception. Unless a test says
    // otherwise, 30 ticks make a second.
    boost::shared_ptr<FixedEditRate> editRate = boost::make_shared<FixedEditRate>(EditRate(30, 1));
    MacScreenMetaDataLoader loader;
};

TEST(ConvertToNqTime, NearestTickHalvesUpAndNegativeSpansTruncateTowardZero)
{
    // The expected ticks follow from adding 0.5 to seconds times rate and cutting the fraction:
    // 29.97 becomes 30.47 and gives 30, while -1.6 becomes -1.1 and gives -1. The last case goes
    // beyond 32 bits.
    struct Case {
        double seconds;
        EditRate rate;
        long long ticks;
    } cases[] = {
        {0.0, EditRate(30, 1), 0},
        {100.0166 - 100.0, EditRate(30, 1), 0},  // 0.498 ticks
        {100.017 - 100.0, EditRate(30, 1), 1},   // 0.51 ticks
        {0.5 / 30.0, EditRate(30, 1), 1},        // exactly half a tick
        {1.0, EditRate(30000, 1001), 30},        // 29.97 ticks
        {-0.3 / 30.0, EditRate(30, 1), 0},
        {-1.6 / 30.0, EditRate(30, 1), -1},
        {3600.0, EditRate(600, 1), 2160000},
        {1e9, EditRate(90000, 1), 90000000000000LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(convertToNqTime(c.seconds, c.rate), c.ticks);
    }
}

TEST(ConvertToNqTime, TimesWithoutATickAreRefused)
{
    // The last span comes to 9.3e18 ticks, just above the largest 64-bit value of about 9.22e18.
    // Converting such numbers, or NaN and infinity, to an integer is undefined, so they have to be
    // refused first.
    const double spans[] = {
        std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1e300, -1e300,
        9.3e18 / 30.0};
    for (double seconds : spans) {
        SCOPED_TRACE(seconds);
        // The two functions refuse the same spans: one returns an empty optional, the other
        // throws. A caller that wants to skip a bad time uses the first.
        EXPECT_FALSE(tryConvertToNqTime(seconds, EditRate(30, 1)).has_value());
        EXPECT_THROW(convertToNqTime(seconds, EditRate(30, 1)), NqMediaLib::ValueException<double>);
    }
    // 9.2e18 ticks still fit, so the limit is not drawn too low.
    EXPECT_TRUE(tryConvertToNqTime(9.2e18 / 30.0, EditRate(30, 1)).has_value());
}

TEST_F(LoaderTest, FirstRecordOnATickWinsAt30PerSecond)
{
    std::string path = write(StreamBytes()
                                 .header(100.0)
                                 .point(100.0, 1, 1)
                                 .point(100.01, 2, 2)
                                 .point(100.0166, 3, 3)
                                 .point(100.017, 4, 4)
                                 .bytes);
    // Relative to the start the records lie at 0, 0.3, 0.498 and 0.51 ticks. The first three land
    // on tick 0, where the first is kept, and the fourth rounds up to tick 1.
    auto parameter = loader.loadPoints(path, "cursorLocation", project, editRate);
    ASSERT_TRUE(parameter);
    EXPECT_EQ(keyframes(*parameter),
              (std::vector<std::pair<long long, Point>>{{0, Point(1, 1, 0)}, {1, Point(4, 4, 0)}}));
    EXPECT_EQ(parameter->identAttribute()->value(), "cursorLocation");
    // The loader returns the parameter as its base type, so a cast is needed to see which kind it
    // made.
    EXPECT_TRUE(boost::dynamic_pointer_cast<NqMediaLib::LeftParameter<Point>>(parameter));
}

TEST_F(LoaderTest, NtscRateAndHeaderlessRecordingRegion)
{
    useRate(EditRate(30000, 1001));
    // With no header, the first record's time of 5000.0 is the start and becomes tick 0. One
    // second later is 29.97 ticks at this rate, which rounds to 30.
    std::string path = write(StreamBytes().rect(5000.0, 10, 20, 640, 480).rect(5001.0, 0, 0, 1, 1).bytes);
    auto parameter = loader.loadRects(path, "recordingRegion", project, editRate);
    EXPECT_EQ(keyframes(*parameter), (std::vector<std::pair<long long, Rect<float>>>{{0, Rect<float>(10, 20, 640, 480)},
                                                                                     {30, Rect<float>(0, 0, 1, 1)}}));
}

TEST_F(LoaderTest, CursorActionBaselineIsDropped)
{
    // The value 16 is the baseline and makes no keyframe, so ticks 0 and 2 stay empty while the
    // actions at 1 and 3 are kept.
    std::string path = write(
        StreamBytes().header(0).integer(0.0, 16).integer(1 / 30.0, 1).integer(2 / 30.0, 16).integer(3 / 30.0, 2).bytes);
    auto parameter = loader.loadInts(path, "cursorAction", project, editRate);
    EXPECT_EQ(keyframes(*parameter), (std::vector<std::pair<long long, int>>{{1, 1}, {3, 2}}));
}

TEST_F(LoaderTest, BaselineOnATickDoesNotBlockALaterAction)
{
    // 16 at tick 0 is dropped, so the next record on tick 0 becomes its keyframe.
    std::string path = write(StreamBytes().header(0).integer(0.0, 16).integer(0.001, 4).bytes);
    // The second record, at 0.03 ticks, also falls on tick 0. The baseline must be dropped before
    // its tick counts as taken, or the action would be lost.
    auto parameter = loader.loadInts(path, "cursorAction", project, editRate);
    EXPECT_EQ(keyframes(*parameter), (std::vector<std::pair<long long, int>>{{0, 4}}));
}

TEST_F(LoaderTest, RectangleListsIncludingTheEmptyList)
{
    // The empty list one second in becomes a keyframe of its own. If it were skipped, the two
    // rectangles from tick 0 would remain the latest entry.
    std::string path = write(StreamBytes().header(0).rectList(0.0, 2).rectList(1.0, 0).bytes);
    auto parameter = loader.loadRectCollection(path, "dirtyRects", project, editRate);
    typedef std::list<Rect<float>> RectList;
    EXPECT_EQ(keyframes(*parameter),
              (std::vector<std::pair<long long, RectList>>{
                  {0, RectList{Rect<float>(0, 1, 2, 3), Rect<float>(1, 2, 3, 4)}}, {30, RectList{}}}));
}

TEST_F(LoaderTest, TextsIncludingTheEmptyText)
{
    // The record at 11.01 is 30.3 ticks after the start and falls on tick 30, which the empty text
    // already holds. An empty value takes its tick like any other.
    std::string path = write(StreamBytes().header(10).text(10.0, "Title").text(11.0, "").text(11.01, "late").bytes);
    auto parameter = loader.loadStrings(path, "slideTitles", project, editRate);
    EXPECT_EQ(keyframes(*parameter), (std::vector<std::pair<long long, std::string>>{{0, "Title"}, {30, ""}}));
}

TEST_F(LoaderTest, DecreasingTimesStillBecomeKeyframes)
{
    std::string path = write(StreamBytes().header(0).rect(2.0, 2, 2, 2, 2).rect(1.0, 1, 1, 1, 1).bytes);
    auto parameter = loader.loadRects(path, "topmostWindowCoordinates", project, editRate);
    // The file has tick 60 before tick 30, but the parameter lists its keyframes in time order.
    EXPECT_EQ(times(*parameter), (std::vector<long long>{30, 60}));
    EXPECT_EQ(parameter->keyframeAtTime(30)->value, Rect<float>(1, 1, 1, 1));
}

TEST_F(LoaderTest, FirstRecordOnATickWinsAlsoAfterTimesGoBack)
{
    // Ticks 60, 30, 60, 30, 90, 60: the later records on 30 and 60 lose,
    // whether they come after a higher tick or after a lower one.
    std::string path = write(StreamBytes()
                                 .header(0)
                                 .point(2.0, 1, 1)
                                 .point(1.0, 2, 2)
                                 .point(2.001, 3, 3)
                                 .point(1.001, 4, 4)
                                 .point(3.0, 5, 5)
                                 .point(2.002, 6, 6)
                                 .bytes);
    // Comparing a record only with the one before it would not do: the third record has tick 60
    // and its predecessor 30, yet 60 is already taken by the first.
    auto parameter = loader.loadPoints(path, "cursorLocation", project, editRate);
    EXPECT_EQ(keyframes(*parameter), (std::vector<std::pair<long long, Point>>{
                                         {30, Point(2, 2, 0)}, {60, Point(1, 1, 0)}, {90, Point(5, 5, 0)}}));
}

TEST_F(LoaderTest, RecordsBeforeTheStartGetNegativeTicks)
{
    std::string path = write(StreamBytes().header(10).point(9.0, 1, 2).bytes);
    auto parameter = loader.loadPoints(path, "cursorLocation", project, editRate);
    EXPECT_EQ(times(*parameter), (std::vector<long long>{-29}));  // -30 + 0.5 truncated toward zero
}

TEST_F(LoaderTest, RecordsWithoutATickAreSkipped)
{
    // Times that convert to no tick cost only their own record; the load goes on and the good one
    // at 1.0 arrives as tick 30.
    std::string path = write(StreamBytes()
                                 .header(0)
                                 .integer(std::nan(""), 1)
                                 .integer(std::numeric_limits<double>::infinity(), 2)
                                 .integer(1e300, 3)
                                 .integer(1.0, 4)
                                 .bytes);
    auto parameter = loader.loadInts(path, "cursorAction", project, editRate);
    EXPECT_EQ(keyframes(*parameter), (std::vector<std::pair<long long, int>>{{30, 4}}));
}

TEST_F(LoaderTest, TruncatedFileKeepsItsWholeRecords)
{
    Bytes bytes = StreamBytes().header(0).point(0.0, 1, 1).point(1.0, 2, 2).bytes;
    // Cuts three bytes from the last point's 16, so its second coordinate is incomplete and the
    // reader drops the record.
    bytes.resize(bytes.size() - 3);
    auto parameter = loader.loadPoints(write(bytes), "cursorLocation", project, editRate);
    EXPECT_EQ(times(*parameter), (std::vector<long long>{0}));
}

TEST_F(LoaderTest, EmptyAndHeaderOnlyFilesGiveEmptyParameters)
{
    // A file that exists but holds no record gives a parameter without keyframes, neither a null
    // pointer nor an exception.
    EXPECT_TRUE(times(*loader.loadPoints(write({}), "cursorLocation", project, editRate)).empty());
    EXPECT_TRUE(
        times(*loader.loadPoints(write(StreamBytes().header(3).bytes), "cursorLocation", project, editRate)).empty());
}

TEST_F(LoaderTest, NamesMadeWithoutAFile)
{
    // This path does not exist, so the three names below get their parameters without a stream
    // being read: one empty rectangle at tick 0, no keyframes at all, and a single value of 1.0 at
    // tick 0.
    std::string missing = dir.file("missing.dat");
    auto caret = loader.loadRects(missing, "caretLocation", project, editRate);
    EXPECT_EQ(keyframes(*caret), (std::vector<std::pair<long long, Rect<float>>>{{0, Rect<float>(0, 0, 0, 0)}}));
    EXPECT_EQ(caret->identAttribute()->value(), "caretLocation");

    auto keyboard = loader.loadInts(missing, "keyboardAction", project, editRate);
    EXPECT_TRUE(times(*keyboard).empty());
    EXPECT_EQ(keyboard->identAttribute()->value(), "keyboardAction");

    auto opacity = loader.loadDoubles(missing, "cursorOpacity", project, editRate);
    // The opacity is of the interpolating kind, whereas the cursor location is a LeftParameter.
    ASSERT_TRUE(boost::dynamic_pointer_cast<NqMediaLib::InterpolatingParam<double>>(opacity));
    EXPECT_EQ(keyframes(*opacity), (std::vector<std::pair<long long, double>>{{0, 1.0}}));
    EXPECT_EQ(opacity->identAttribute()->value(), "cursorOpacity");
}

TEST_F(LoaderTest, DoublesOtherThanCursorOpacityAreRefused)
{
    // The file is there and readable, so the refusal comes from the name and not from a failed
    // open. The second name differs only in its first letter, which shows that case counts.
    std::string path = write(StreamBytes().header(0).bytes);
    for (const char* name : {"cursorLocation", "CursorOpacity", ""}) {
        SCOPED_TRACE(name);
        try {
            loader.loadDoubles(path, name, project, editRate);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "MacScreenMetaDataLoader::loadDoubles() not implemented");
        }
    }
}

TEST_F(LoaderTest, MissingStreamFileRaisesTheReadersError)
{
    std::string missing = dir.file("cursorlocation.dat");
    try {
        // For names that do need a stream, the reader's exception passes through the loader
        // unchanged, with the path in its text.
        loader.loadPoints(missing, "cursorLocation", project, editRate);
        ADD_FAILURE() << "no exception";
    } catch (const VyrException& e) {
        EXPECT_EQ(std::string(e.what()), "BinaryReader unable to open file:" + missing);
    }
    EXPECT_THROW(loader.loadRects(missing, "frontmost", project, editRate), VyrException);
}

TEST_F(LoaderTest, ProjectThatNoLongerExistsRaises)
{
    std::string path = write(StreamBytes().header(0).point(0, 1, 1).bytes);
    // A stream without records, to show that the edit rate is required even when there is no time
    // to convert.
    std::string empty = dir.write("empty.dat", StreamBytes().header(0).bytes);
    boost::weak_ptr<NqMediaLib::ProjectEditRate const> gone;
    {
        // The block holds the only owner of this rate, so the weak pointer has expired once the
        // block ends.
        auto rate = boost::make_shared<FixedEditRate>(EditRate(30, 1));
        gone = rate;
    }
    EXPECT_THROW(loader.loadPoints(path, "cursorLocation", project, gone), NqMediaLib::NqMediaLibException);
    EXPECT_THROW(loader.loadPoints(empty, "cursorLocation", project, gone), NqMediaLib::NqMediaLibException);

    // The model's handle gone: the keyframe test cannot take the lock.
    boost::weak_ptr<NqMediaLib::ThreadSafe const> goneHandle;
    {
        auto other = NqMediaLib::Project::create(EditRate(30, 1));
        // Here the edit rate is valid and only the model's handle expires, so the exception has to
        // come from that handle.
        goneHandle = other;
    }
    EXPECT_THROW(loader.loadPoints(path, "cursorLocation", goneHandle, editRate), NqMediaLib::NqMediaLibException);
}

TEST_F(LoaderTest, FileExists)
{
    EXPECT_FALSE(loader.fileExists(""));
    EXPECT_FALSE(loader.fileExists(dir.file("missing.dat")));
    EXPECT_TRUE(loader.fileExists(write({})));
    // A directory also counts as existing. The function says nothing about whether the path can be
    // read as a stream; the reader refuses directories on its own.
    EXPECT_TRUE(loader.fileExists(dir.path()));
}

}  // namespace

namespace {

// The model's screen metadata calls the installed loader on first use.
class InstalledLoader {
public:
    explicit InstalledLoader(NqMediaLib::ScreenMetaDataLoader* loader)
    {
        // Registers the loader for the whole process through a static function; the pointer is
        // kept as it is and not owned here, so the loader must live longer than this object.
        NqMediaLib::ScreenMetaData::setLazyLoader(loader);
    }
    // Runs at the end of the test, also when an ASSERT leaves it early, and so before the
    // fixture's loader is destroyed. Otherwise a later test could reach a loader that is gone.
    ~InstalledLoader() { NqMediaLib::ScreenMetaData::setLazyLoader(nullptr); }
};

TEST_F(LoaderTest, ScreenMetaDataLoadsItsStreamsThroughTheInstalledLoader)
{
    // Has to be in place before the first getter below, because the getters are what trigger a
    // load.
    InstalledLoader installed(&loader);
    auto metadata = NqMediaLib::ScreenMetaData::create(project, boost::weak_ptr<NqMediaLib::FileRepresentation const>(),
                                                       project, boost::weak_ptr<NqMediaLib::Parametric const>());
    // The setters only name the files. The point lies one second after the start at 50, which is
    // tick 30 at the project's rate of 30 per second.
    metadata->setCursorLocationFile(dir.write("cursorlocation.dat", StreamBytes().header(50).point(51, 7, 8).bytes));
    metadata->setSlideTitlesFile(dir.write("slideTitles.dat", StreamBytes().header(50).text(50, "Intro").bytes));
    metadata->setDirtyRectsFile(dir.file("missing.dat"));

    auto cursor = metadata->cursorLocation();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(keyframes(*cursor), (std::vector<std::pair<long long, Point>>{{30, Point(7, 8, 0)}}));
    // Compares the pointers: the second call must return the same object and not an equal one
    // loaded anew.
    EXPECT_EQ(metadata->cursorLocation(), cursor) << "loaded once, then kept";
    EXPECT_EQ(keyframes(*metadata->slideTitles()), (std::vector<std::pair<long long, std::string>>{{0, "Intro"}}));
    // No file was set for the caret or the opacity, yet both come back with the values the loader
    // makes without a stream.
    EXPECT_EQ(times(*metadata->caretLocation()), (std::vector<long long>{0}));
    EXPECT_EQ(keyframes(*metadata->cursorOpacity()), (std::vector<std::pair<long long, double>>{{0, 1.0}}));
    // A direct load of a missing stream throws; through the metadata the result is a null pointer,
    // which callers have to test for.
    EXPECT_FALSE(metadata->dirtyRects()) << "a stream whose file is missing is not loaded";
}

}  // namespace
