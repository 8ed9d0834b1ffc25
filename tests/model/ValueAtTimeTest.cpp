/*
 * Pins down how a parameter computes its value at a time and answers questions about its
 * keyframes, with the weight on extremes: infinite and NaN times, spans as wide as long long, and
 * no keyframes at all. A table drives valueAtTime through CountingParam, which also reveals
 * whether an interpolator was asked for. The remaining tests look at errors, ranges, shared
 * keyframe objects and the comparison of values.
 */
#include "ModelTestSupport.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

// A linear parameter that counts how often it is asked for its interpolator.
class CountingParam : public InterpolatingParam<double> {
public:
    using InterpolatingParam<double>::InterpolatingParam;
    // Overridden to count, then passed on, so results stay those of the base. The counter is
    // mutable because this method is const.
    boost::shared_ptr<Interpolater<double>> interpolaterAtTime(double time) const override
    {
        ++asked;
        return InterpolatingParam<double>::interpolaterAtTime(time);
    }
    mutable int asked = 0;
};

struct ValueCase {
    std::vector<std::pair<long long, double>> keyframes;
    double time;
    double expected;
    // True when the time lies strictly between two keyframes; otherwise a stored value is returned
    // and no interpolator is asked for.
    bool interpolates;
};

}  // namespace

TEST_F(ModelTest, ValueAtTimeTable)
{
    // 16777217 is 2^24 + 1, one more than 24 significant bits can hold. The fraction therefore
    // passes 1, by about 3e-8.
    double const big = 16777216.5 / 16777216.0;  // the span 16777217 is taken as 2^24
    // A traced row: keyframes 0 and 10 with values 1 and 3 at time 2.5 give the fraction 0.25, so
    // 1 + 0.25 * 2 = 1.5. Times outside the keyframes, infinite ones included, take the nearest
    // end's value. In the last row the time literal rounds to 2^63, which is past the last
    // keyframe.
    ValueCase const cases[] = {
        {{{100, 7.0}}, -1.0e9, 7.0, false},
        {{{100, 7.0}}, 100.0, 7.0, false},
        {{{100, 7.0}}, 1.0e9, 7.0, false},
        {{{0, 1.0}, {10, 3.0}}, 5.0, 2.0, true},
        {{{0, 1.0}, {10, 3.0}}, 2.5, 1.5, true},
        {{{0, 1.0}, {10, 3.0}}, 0.0, 1.0, false},
        {{{0, 1.0}, {10, 3.0}}, 10.0, 3.0, false},
        {{{0, 1.0}, {10, 3.0}}, -0.5, 1.0, false},
        {{{0, 1.0}, {10, 3.0}}, 10.5, 3.0, false},
        {{{0, 1.0}, {10, 3.0}}, -std::numeric_limits<double>::infinity(), 1.0, false},
        {{{0, 1.0}, {10, 3.0}}, std::numeric_limits<double>::infinity(), 3.0, false},
        {{{-10, 0.0}, {10, 20.0}}, -2.5, 7.5, true},  // fraction 0.375
        {{{3, 1.0}, {4, 2.0}, {5, 3.0}}, 4.0, 2.0, false},
        {{{3, 1.0}, {4, 2.0}, {5, 3.0}}, 3.0, 1.0, false},
        {{{3, 1.0}, {4, 2.0}, {5, 3.0}}, 5.0, 3.0, false},
        {{{3, 1.0}, {4, 2.0}, {5, 3.0}}, 4.25, 2.25, true},
        {{{0, 0.0}, {16777217, 1.0}}, 16777216.5, big, true},
        {{{LLONG_MIN, 0.0}, {LLONG_MAX, 1.0}}, 0.0, 0.5, true},  // the full range: no overflow
        {{{0, 0.0}, {LLONG_MAX - 1, 1.0}}, 9223372036854775807.0, 1.0, false},
    };
    for (ValueCase const& c : cases) {
        boost::shared_ptr<CountingParam> p(new CountingParam(handle, "p"));
        for (auto const& keyframe : c.keyframes)
            p->addKeyFrame(keyframe.first, keyframe.second);
        EXPECT_DOUBLE_EQ(p->valueAtTime(c.time), c.expected) << "time " << c.time;
        EXPECT_EQ(p->asked > 0, c.interpolates) << "time " << c.time;
    }
}

TEST_F(ModelTest, ExactFractionOfLongSpans)
{
    // The table's comparison tolerates a few units in the last place; this one does not.
    auto p = numbers();
    p->addKeyFrame(0, 0.0);
    p->addKeyFrame(16777217, 1.0);
    // The blend is c·b exactly with the 24-bit span, slightly above 1.
    EXPECT_EQ(p->valueAtTime(16777216.5), 16777216.5 / 16777216.0);
    EXPECT_GT(p->valueAtTime(16777216.5), 1.0);
}

TEST_F(ModelTest, NoKeyframesAndNotANumber)
{
    auto p = numbers();
    try {
        p->valueAtTime(5.5);
        FAIL();
    } catch (KeyFrameException const& e) {
        // With no keyframes the error carries time 0, not the 5.5 that was asked for.
        EXPECT_EQ(e.time(), 0);
    }
    EXPECT_THROW(p->keyframeRange(), KeyFrameException);
    EXPECT_THROW(p->valuesDifferAtTimes(1, 2), KeyFrameException);
    EXPECT_EQ(p->numKeyFrames(), 0);
    EXPECT_TRUE(p->keyframeTimes()->empty());
    EXPECT_EQ(p->firstKeyFrameTime(), kEnd);
    EXPECT_EQ(p->nextKeyFrameTime(3), kEnd);
    EXPECT_EQ(p->previousKeyFrameTime(3), kBefore);
    EXPECT_FALSE(p->hasKeyFrameInRange(Range<long long>(kBefore, kEnd)));
    // The read lock must be released even when a query leaves by an exception.
    EXPECT_FALSE(project->mutex().heldByThisThread());

    p->addKeyFrame(4, 2.0);
    EXPECT_EQ(p->valueAtTime(std::nan("")), 2.0);  // one keyframe: its value at every time
    p->addKeyFrame(8, 3.0);
    // With two keyframes the time has to be placed among them, which NaN cannot be.
    EXPECT_THROW(p->valueAtTime(std::nan("")), NqMediaLibException);
    EXPECT_FALSE(project->mutex().heldByThisThread());
}

TEST_F(ModelTest, RangeQueries)
{
    auto p = numbers();
    p->addKeyFrame(5, 0.0);
    p->addKeyFrame(10, 0.0);
    // The second number is a length, not an end. Both ends count: with keyframes at 5 and 10,
    // start 0 and length 5 finds the one at 5, and start 10 and length 0 finds the one at 10. A
    // negative length finds nothing. Start 6 with length LLONG_MAX would overflow if simply added,
    // yet must still find 10.
    struct {
        long long start, length;
        bool expected;
    } const cases[] = {
        {10, 0, true},        {6, 3, false},          {0, 5, true},
        {11, -20, false},     {11, 0, false},         {LLONG_MAX - 1, LLONG_MAX, false},
        {6, LLONG_MAX, true}, {LLONG_MIN, -1, false}, {LLONG_MIN, LLONG_MAX, false},
        {0, LLONG_MAX, true}, {10, LLONG_MIN, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(p->hasKeyFrameInRange(Range<long long>(c.start, c.length)), c.expected) << c.start << " " << c.length;
    p->addKeyFrame(20, 0.0);
    p->removeKeyFrame(10);
    p->addKeyFrame(9, 0.0);
    // Start 5 and length 15, as the last keyframe is at 20.
    EXPECT_EQ(p->keyframeRange(), Range<long long>(5, 15));
    EXPECT_EQ(*p->keyframeTimes(), (std::vector<long long>{5, 9, 20}));
    EXPECT_EQ(p->previousKeyFrameTime(5), kBefore);
    EXPECT_EQ(p->nextKeyFrameTime(20), kEnd);

    auto single = numbers();
    single->addKeyFrame(100, 7.0);
    EXPECT_EQ(single->keyframeRange(), Range<long long>(100, 0));
    auto wide = numbers();
    wide->addKeyFrame(LLONG_MIN, 0.0);
    wide->addKeyFrame(1, 0.0);
    // From LLONG_MIN to 1 the length would be 2^63 + 1, too large for long long, so the range is
    // refused.
    EXPECT_THROW(wide->keyframeRange(), NqMediaLibException);
}

TEST_F(ModelTest, KeyframeAtTimeSharesTheStoredObject)
{
    auto p = numbers();
    p->addKeyFrame(3, 1.0);
    auto const seen = p->keyframeAtTime(3);
    EXPECT_EQ(p->changeKeyFrame(3, 9.0), 1.0);
    EXPECT_EQ(seen->value, 9.0);
    try {
        p->keyframeAtTime(4);
        FAIL();
    } catch (KeyFrameException const& e) {
        // Here the error names the time that was asked for.
        EXPECT_EQ(e.time(), 4);
    }
}

TEST_F(ModelTest, ValuesDiffer)
{
    auto p = numbers();
    p->addKeyFrame(0, std::nan(""));
    p->addKeyFrame(10, 1.0);
    p->addKeyFrame(20, 1.0);
    EXPECT_TRUE(p->valuesDifferAtTimes(0, 0));  // NaN differs from itself
    EXPECT_FALSE(p->valuesDifferAtTimes(10, 20));
    EXPECT_TRUE(p->valuesDifferAtTimes(10, 0));

    auto choices = step<boost::shared_ptr<Interpolater<double>>>();
    // Interpolators are compared by address: two separate objects of one kind differ, while the
    // shared linear instance equals itself.
    choices->addKeyFrame(0, boost::shared_ptr<Interpolater<double>>(new EaseInInterpolater<double>()));
    choices->addKeyFrame(10, boost::shared_ptr<Interpolater<double>>(new EaseInInterpolater<double>()));
    choices->addKeyFrame(20, LinearInterpolater<double>::getInstance());
    choices->addKeyFrame(30, LinearInterpolater<double>::getInstance());
    EXPECT_TRUE(choices->valuesDifferAtTimes(0, 10));
    EXPECT_FALSE(choices->valuesDifferAtTimes(20, 30));
}
