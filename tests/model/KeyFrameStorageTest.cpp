// Keyframes kept as values with objects made on demand: objects asked for
// stay the same and show every edit; moves keep the order; a parameter of
// many keyframes (whose array is mapped on its own) reads and copies right.
#include "ModelTestSupport.h"

#include <vector>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

struct MoveCase {
    long long from;
    long long to;
    std::vector<long long> times;  // after the move
};

}  // namespace

TEST_F(ModelTest, MovedKeyframeTakesItsPlaceWithItsValueAndObject)
{
    MoveCase const cases[] = {
        {10, 45, {0, 20, 30, 40, 45}}, {10, 5, {0, 5, 20, 30, 40}},   {40, -1, {-1, 0, 10, 20, 30}},
        {0, 41, {10, 20, 30, 40, 41}}, {20, 25, {0, 10, 25, 30, 40}}, {30, 11, {0, 10, 11, 20, 40}},
    };
    for (MoveCase const& c : cases) {
        auto p = step<int>();
        for (long long t : {0, 10, 20, 30, 40})
            p->addKeyFrame(t, static_cast<int>(t) + 1);
        auto const object = p->keyframeAtTime(c.from);
        p->moveKeyFrame(c.from, c.to);
        EXPECT_EQ(*p->keyframeTimes(), c.times) << c.from << " -> " << c.to;
        EXPECT_EQ(p->keyframeAtTime(c.to), object);
        EXPECT_EQ(object->time, c.to);
        for (long long t : c.times)
            EXPECT_EQ(p->keyframeAtTime(t)->value, (t == c.to ? c.from : t) + 1) << t;
    }
}

TEST_F(ModelTest, KeyframeObjectShowsValueEditsAndLeavesWithTheKeyframe)
{
    auto p = numbers();
    p->addKeyFrame(0, 1.0);
    p->addKeyFrame(10, 2.0);
    auto const asked = p->keyframeAtTime(10);
    EXPECT_EQ(p->keyframeAtTime(10), asked);
    EXPECT_EQ(p->changeKeyFrame(10, 5.0), 2.0);
    EXPECT_EQ(asked->value, 5.0);
    EXPECT_EQ(p->valueAtTime(5), 3.0);
    auto const removed = p->removeKeyFrame(10);
    EXPECT_EQ(removed, asked);
    EXPECT_EQ(removed->value, 5.0);
    // A keyframe never asked for gets its object, with its value, on removal.
    auto const first = p->removeKeyFrame(0);
    EXPECT_EQ(first->time, 0);
    EXPECT_EQ(first->value, 1.0);
    EXPECT_EQ(p->numKeyFrames(), 0);
}

TEST_F(ModelTest, ManyKeyframesReadCopyAndShift)
{
    int const count = 300000;  // an array of megabytes
    auto p = numbers();
    for (int k = 0; k < count; ++k)
        p->addKeyFrame(2LL * k, 0.5 * k);
    EXPECT_EQ(p->numKeyFrames(), count);
    EXPECT_EQ(p->valueAtTime(2.0 * 1234 + 1), 0.5 * 1234 + 0.25);
    EXPECT_EQ(p->nextKeyFrameTime(2LL * (count - 1)), kEnd);
    std::unique_ptr<InterpolatingParam<double>> const copy(p->clone());
    p->moveKeyframes(1);
    EXPECT_EQ(copy->valueAtTime(2.0 * (count - 1)), 0.5 * (count - 1));
    EXPECT_EQ(p->valueAtTime(2.0 * (count - 1) + 1), 0.5 * (count - 1));
    EXPECT_FALSE(p->hasKeyFrameAtTime(0));
    EXPECT_TRUE(copy->hasKeyFrameAtTime(0));
}
