/*
 * Checks three small pieces of the model: the neighbour searches of KeyFrameMapUtil, the copying
 * of a single KeyFrame, and the answers a parameter gives through its Parametric base. The
 * searches run on maps built by hand and need no project, while the last test takes a parameter
 * from the fixture.
 */
#include "ModelTestSupport.h"

#include "NqMediaLib/src/model/KeyFrameMapUtil.h"

#include <memory>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

typedef KeyFrameMapUtil<int>::Map IntMap;

// Every value is 0, since the searches look at times only.
IntMap mapOf(std::initializer_list<long long> times)
{
    IntMap map;
    for (long long t : times)
        map[t] = boost::shared_ptr<KeyFrame<int>>(new KeyFrame<int>(t, 0));
    return map;
}

struct SentinelCase {
    std::initializer_list<long long> keys;
    long long time;
    long long next;
    long long previous;
};

}  // namespace

TEST(KeyFrameMapUtil, Sentinels)
{
    std::unique_ptr<KeyFrameMapUtil<int>> util(KeyFrameMapUtil<int>::create());
    // Both searches leave out the asked time itself: with keys 10 and 20, time 10 gives 20 as next
    // and nothing before it. The last row stores keyframes at the two extreme times, where the
    // answer is the same as when there is no neighbour.
    SentinelCase const cases[] = {
        {{}, 0, kEnd, kBefore},     {{}, kBefore, kEnd, kBefore}, {{10, 20}, 10, 20, kBefore},
        {{10, 20}, 9, 10, kBefore}, {{10, 20}, 20, kEnd, 10},     {{10, 20}, 21, kEnd, 20},
        {{10, 20}, 15, 20, 10},     {{-5, 3}, -5, 3, kBefore},    {{kBefore, kEnd}, 0, kEnd, kBefore},
    };
    for (SentinelCase const& c : cases) {
        IntMap const map = mapOf(c.keys);
        EXPECT_EQ(util->nextKeyFrameTime(map, c.time), c.next) << c.time;
        EXPECT_EQ(util->previousKeyFrameTime(map, c.time), c.previous) << c.time;
    }
    EXPECT_EQ(util->firstKeyFrameTime(mapOf({})), kEnd);
    EXPECT_EQ(util->firstKeyFrameTime(mapOf({-5, 3})), -5);
}

TEST(KeyFrame, CloneIsIndependentButSharesPointees)
{
    KeyFrame<std::string> const text(7, "a");
    std::unique_ptr<KeyFrame<std::string>> copy(text.clone());
    EXPECT_EQ(copy->time, 7);
    copy->value = "b";
    EXPECT_EQ(text.value, "a");
    boost::shared_ptr<Interpolater<double>> linear = LinearInterpolater<double>::getInstance();
    KeyFrame<boost::shared_ptr<Interpolater<double>>> const held(0, linear);
    // Cloning through the base must still give the full type, which the cast below proves. The
    // value is a shared pointer, so the copy points to the same interpolator.
    std::unique_ptr<Cloneable> generic(static_cast<Cloneable const&>(held).clone());
    auto* again = dynamic_cast<KeyFrame<boost::shared_ptr<Interpolater<double>>>*>(generic.get());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->value.get(), linear.get());
}

TEST_F(ModelTest, ParametricDefaults)
{
    auto p = numbers();
    Parametric const& parametric = *p;
    EXPECT_EQ(parametric.doubleParametricTransform(p, 2.5, 7.0), 2.5);
    EXPECT_EQ(parametric.fromParametricToGlobalTime(-9), -9);
    EXPECT_EQ(parametric.paramWithName("interpolater"), p->interpolaterParam());
    EXPECT_FALSE(parametric.paramWithName("nothing"));
}
