// Padding, clipping, merging and coalescing of reported screen rectangles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "VyrCapture/Source/DirtyRectCollector.h"
#include "VyrCapture/Source/DirtyRectProvider.h"
#include "foundation/VyrException.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/support/SystemLogCapture.h"

using namespace VyrCapture;
using PlatformDisplay::MemoryDisplay;

namespace {

// A provider whose reports the test sends.
class ScriptedProvider : public DirtyRectProvider {
public:
    // Keeps the function and its info pointer together, since report has to hand the same info
    // back for the call to reach the right collector.
    void setDirtyRectReceiver(Receiver r, void* i) override
    {
        receiver = r;
        info = i;
    }
    void report(const std::vector<CGRect>& rects)
    {
        // A collector must have registered first. A failed ASSERT leaves just this helper, not the
        // calling test, but it does prevent a call through a null pointer.
        ASSERT_NE(receiver, nullptr);
        receiver(static_cast<unsigned>(rects.size()), rects.data(), info);
    }
    Receiver receiver = nullptr;
    void* info = nullptr;
};

// Empties the collector and returns what it held. getDirtyRects hands over a malloc-style array,
// so the rectangles are copied into the vector before the array is freed.
std::vector<CGRect> take(DirtyRectCollector& collector)
{
    CGRect* rects = nullptr;
    unsigned count = 0;
    collector.getDirtyRects(&rects, &count, false);
    std::vector<CGRect> result(rects, rects + count);
    std::free(rects);
    return result;
}

// Compares x, then y, width and height. The order has no geometric meaning; it just gives equal
// sets the same sequence.
bool before(const CGRect& a, const CGRect& b)
{
    return std::tie(a.origin.x, a.origin.y, a.size.width, a.size.height) <
           std::tie(b.origin.x, b.origin.y, b.size.width, b.size.height);
}

std::vector<CGRect> sorted(std::vector<CGRect> rects)
{
    std::sort(rects.begin(), rects.end(), before);
    return rects;
}

// Compares two lists regardless of order, because merging does not promise one. The sizes must
// match first, so that the loop cannot run past the shorter list, and the coordinates must be
// exactly equal.
MATCHER_P(RectsAre, expected, "")
{
    const auto a = sorted(arg);
    const auto b = sorted(expected);
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!CGRectEqualToRect(a[i], b[i]))
            return false;
    return true;
}

std::string describe(const std::vector<CGRect>& rects)
{
    std::string s;
    for (const auto& r : rects)
        s += "(" + std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + "," + std::to_string(r.size.width) +
             "," + std::to_string(r.size.height) + ") ";
    return s;
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No display is captured unless a test says so.
        display = std::make_shared<MemoryDisplay>();
        display->addDisplay(1, 0, 0, 1440, 900);
        PlatformDisplay::setBackend(display);
        provider = new ScriptedProvider();
        provider->retain();
        // The collector gets the address of area, not a copy: CapturedDisplayGivesTheWholeArea
        // changes area later and expects the new values. area therefore has to outlive the
        // collector.
        collector = new DirtyRegionCollector(&area, provider);
        collector->retain();
    }
    void TearDown() override
    {
        // The fixture gives up its own references first and swaps the backend last, so the
        // collector is released while its display is still installed.
        collector->release();
        provider->release();
        PlatformDisplay::setBackend(std::make_shared<MemoryDisplay>());
    }

    std::shared_ptr<MemoryDisplay> display;
    tagVyrRect area{0, 0, 640, 480};
    ScriptedProvider* provider = nullptr;
    DirtyRegionCollector* collector = nullptr;
};

// Each inner list of reports is sent as one receiver call, in order; held is what must remain
// after the last call.
struct CollectCase {
    const char* name;
    std::vector<std::vector<CGRect>> reports;
    std::vector<CGRect> held;
};

TEST_F(CollectorTest, PadsClipsAndMerges)
{
    // A side grows by 4 minus the remainder of its whole part divided by 4: 10 becomes 12, 8
    // becomes 12 and 10.5 becomes 12.5. Clipping follows, so 100 at x = 600 grows to 104 and is
    // cut to 40 at the area edge of 640. Merging looks at the padded sides: the first rectangle
    // ends at 12, so one starting at 12 joins it and one starting at 14 does not. The bridge
    // covers 5 to 109 and touches both held rectangles, which gives 0 to 112.
    const std::vector<CollectCase> cases = {
        {"one rectangle grows to a multiple of 4", {{CGRectMake(10, 10, 10, 10)}}, {CGRectMake(10, 10, 12, 12)}},
        {"a multiple of 4 still grows by 4", {{CGRectMake(0, 0, 8, 8)}}, {CGRectMake(0, 0, 12, 12)}},
        {"a fractional size keeps its fraction", {{CGRectMake(0, 0, 10.5f, 10)}}, {CGRectMake(0, 0, 12.5f, 12)}},
        {"padded, then clipped to the area", {{CGRectMake(600, 400, 100, 100)}}, {CGRectMake(600, 400, 40, 80)}},
        {"outside the area is dropped", {{CGRectMake(700, 10, 5, 5)}}, {}},
        {"a negative size is standardised", {{CGRectMake(20, 20, -10, -10)}}, {CGRectMake(10, 10, 12, 12)}},
        {"rectangles one pixel apart merge",
         {{CGRectMake(0, 0, 10, 10), CGRectMake(12, 0, 10, 10)}},
         {CGRectMake(0, 0, 24, 12)}},
        {"rectangles two pixels apart stay apart",
         {{CGRectMake(0, 0, 10, 10), CGRectMake(14, 0, 10, 10)}},
         {CGRectMake(0, 0, 12, 12), CGRectMake(14, 0, 12, 12)}},
        {"a bridge joins two held rectangles",
         {{CGRectMake(0, 0, 10, 10), CGRectMake(100, 0, 10, 10)}, {CGRectMake(5, 0, 100, 5)}},
         {CGRectMake(0, 0, 112, 12)}},
        {"an empty report changes nothing", {{}}, {}},
    };
    for (const auto& c : cases) {
        // The cases share one collector, so each starts by dropping whatever is still held.
        collector->clearDirtyRects();
        for (const auto& report : c.reports)
            provider->report(report);
        const auto held = take(*collector);
        EXPECT_THAT(held, RectsAre(c.held)) << c.name << ": got " << describe(held);
    }
}

TEST_F(CollectorTest, ClipsAgainstTheCurrentAreaOrigin)
{
    collector->setAreaOrigin(100, 50);
    provider->report({CGRectMake(90, 40, 30, 20)});
    // The report grows to 32 x 24 and spans 90 to 122 and 40 to 64. Cutting at the new origin
    // (100, 50) leaves 22 x 14.
    EXPECT_THAT(take(*collector), RectsAre(std::vector<CGRect>{CGRectMake(100, 50, 22, 14)}));
}

TEST_F(CollectorTest, ArrayGrowsToTheReportPlusFive)
{
    std::vector<CGRect> report;
    // The 4 x 4 rectangles grow to 8 x 8 but stand 30 apart, and the last ends at 578, 278, inside
    // the area. None merge and none are clipped, so all 200 are held.
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 20; ++i)
            report.push_back(CGRectMake(30.0f * i, 30.0f * j, 4, 4));
    EXPECT_EQ(collector->heldCapacity(), 100u);
    provider->report(report);
    EXPECT_EQ(collector->heldCount(), 200u);
    // 200 rectangles do not fit the starting 100 places, so the array grows to 200 + 5. Taking the
    // rectangles brings it back to 100.
    EXPECT_EQ(collector->heldCapacity(), 205u);
    EXPECT_EQ(take(*collector).size(), 200u);
    EXPECT_EQ(collector->heldCapacity(), 100u);
}

TEST_F(CollectorTest, AnAbsurdCountIsDroppedAndLogged)
{
    {
        OstrelTest::SystemLogCapture log;
        // An ordinary report comes first, to show at the end that the refused one leaves held
        // rectangles alone.
        provider->report({CGRectMake(10, 10, 10, 10)});
        const CGRect one = CGRectMake(0, 0, 1, 1);
        // The count claims far more rectangles than exist: nothing is read.
        provider->receiver(0xFFFFFFFFu, &one, provider->info);
        EXPECT_EQ(log.lines().size(), 1u);
    }
    EXPECT_THAT(take(*collector), RectsAre(std::vector<CGRect>{CGRectMake(10, 10, 12, 12)}));
}

// Both ways of emptying are covered: a take hands the rectangles over and a clear discards them,
// and in either case the next take finds nothing.
TEST_F(CollectorTest, EveryTakeStartsAfresh)
{
    provider->report({CGRectMake(10, 10, 10, 10)});
    EXPECT_EQ(take(*collector).size(), 1u);
    EXPECT_TRUE(take(*collector).empty());
    provider->report({CGRectMake(10, 10, 10, 10)});
    collector->clearDirtyRects();
    EXPECT_TRUE(take(*collector).empty());
}

TEST_F(CollectorTest, CapturedDisplayGivesTheWholeArea)
{
    area = tagVyrRect{100, 50, 640, 480};
    display->setCaptured(1, true);
    // No report has been sent: a captured display alone is enough to give the whole area.
    EXPECT_THAT(take(*collector), RectsAre(std::vector<CGRect>{CGRectMake(100, 50, 640, 480)}));
    provider->report({CGRectMake(110, 60, 4, 4), CGRectMake(300, 300, 4, 4)});
    // Two small separate reports must not add to the result, which stays one rectangle of the full
    // area.
    EXPECT_THAT(take(*collector), RectsAre(std::vector<CGRect>{CGRectMake(100, 50, 640, 480)}));
}

TEST(CollectorLifetime, RegistersWhenBuiltAndUnregistersWhenDestroyed)
{
    auto display = std::make_shared<MemoryDisplay>();
    display->addDisplay(1, 0, 0, 800, 600);
    PlatformDisplay::setBackend(display);
    tagVyrRect area{0, 0, 640, 480};
    auto* provider = new CGScreenRefreshDirtyRectProvider();
    provider->retain();
    auto* collector = new DirtyRegionCollector(&area, provider);
    collector->retain();
    provider->release();  // the collector holds it now
    EXPECT_EQ(display->receiverCount(), 1u);
    // The first report covered the whole screen, clipped to the area.
    CGRect* rects = nullptr;
    unsigned count = 0;
    // Taking the first report also empties the collector, so the count of 1 checked further down
    // belongs to the 1 x 1 refresh alone.
    collector->getDirtyRects(&rects, &count, false);
    ASSERT_EQ(count, 1u);
    EXPECT_TRUE(CGRectEqualToRect(rects[0], CGRectMake(0, 0, 640, 480)));
    std::free(rects);
    display->reportRefresh({CGRectMake(1, 1, 1, 1)});
    EXPECT_EQ(collector->heldCount(), 1u);
    collector->release();
    // Releasing the last reference destroys the collector and, with it, the provider it held,
    // which must remove the receiver from the display.
    EXPECT_EQ(display->receiverCount(), 0u);
    PlatformDisplay::setBackend(std::make_shared<MemoryDisplay>());
}

TEST(CollectorLifetime, RefusedRegistrationThrows)
{
    auto display = std::make_shared<MemoryDisplay>();
    display->addDisplay(1, 0, 0, 800, 600);
    display->failRegistrations(true);
    PlatformDisplay::setBackend(display);
    tagVyrRect area{0, 0, 640, 480};
    auto* provider = new CGScreenRefreshDirtyRectProvider();
    provider->retain();
    try {
        // The collector is a local object because its constructor is expected to throw, which
        // leaves no object to release.
        DirtyRegionCollector collector(&area, provider);
        FAIL() << "no exception";
    } catch (const VyrException& e) {
        EXPECT_STREQ(e.what(), "Error registering screen refresh callback");
    }
    // Only the test's own reference is left, so the failed constructor has given back the one it
    // took on the provider.
    EXPECT_EQ(provider->retainCount(), 1);
    provider->release();
    PlatformDisplay::setBackend(std::make_shared<MemoryDisplay>());
}

}  // namespace
