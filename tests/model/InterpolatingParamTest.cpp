/*
 * Checks parameters that blend between keyframes with the help of a sub-parameter, whose own
 * keyframes say which interpolater applies from which time. Evaluating a time thus involves two
 * parameters: the value keyframes around it and the interpolater in force there. The tests cover
 * switching or removing interpolaters, cloning, the lock held while sub-parameters are listed, and
 * a project that has expired.
 */
#include "ModelTestSupport.h"

#include <memory>
#include <sstream>

#include <boost/lexical_cast.hpp>

using namespace NqMediaLib;
using namespace modeltest;

TEST_F(ModelTest, NewInterpolatingParameter)
{
    auto p = numbers("opacity");
    EXPECT_EQ(p->numKeyFrames(), 0);
    EXPECT_EQ(p->numParameters(), 1);
    EXPECT_EQ(p->ident(), "opacity");
    auto const sub = p->paramInterpolater();
    EXPECT_EQ(sub, p->interpolaterParam());
    EXPECT_EQ(sub->ident(), "interpolater");
    EXPECT_EQ(*sub->keyframeTimes(), std::vector<long long>{0});
    EXPECT_EQ(sub->keyframeAtTime(0)->value.get(), LinearInterpolater<double>::getInstance().get());
    // Before the sub-parameter's first keyframe, at 0, that first interpolater applies already.
    EXPECT_EQ(p->interpolaterAtTime(-4).get(), LinearInterpolater<double>::getInstance().get());
    EXPECT_EQ(p->toParameterTime(sub, 7.25), 7.25);
    EXPECT_EQ(p->fromParameterTime(sub, 7.25), 7.25);
    EXPECT_EQ(p->fromGlobalToParametricTime(-5), -5);
}

TEST_F(ModelTest, InterpolatorSwitchesInsideASpan)
{
    auto p = numbers();
    p->addKeyFrame(0, 0.0);
    p->addKeyFrame(10, 10.0);
    EXPECT_DOUBLE_EQ(p->valueAtTime(2.5), 2.5);
    // paramInterpolater() hands out a pointer to const; the cast is what lets the test edit the
    // sub-parameter.
    auto sub = boost::const_pointer_cast<InterpolatingParam<double>::InterpolaterParameter>(p->paramInterpolater());
    sub->addKeyFrame(5, boost::lexical_cast<boost::shared_ptr<Interpolater<double>>>("esIn"));
    EXPECT_DOUBLE_EQ(p->valueAtTime(2), 2.0);
    // Time 6 lies after the switch at 5, but the fraction is still taken over the whole span from
    // 0 to 10: 10 · 0.6² = 3.6. The switch does not start a new span.
    EXPECT_NEAR(p->valueAtTime(6), 3.6, 1e-12);
    EXPECT_EQ(p->valueAtTime(10), 10.0);
}

TEST_F(ModelTest, WithoutInterpolatorOnlyKeyframeTimesHaveValues)
{
    auto p = numbers();
    p->addKeyFrame(0, 1.0);
    p->addKeyFrame(10, 2.0);
    auto sub = boost::const_pointer_cast<InterpolatingParam<double>::InterpolaterParameter>(p->paramInterpolater());
    // Removes the only interpolater. Times between keyframes then have no value, and the exception
    // carries 0, not the 5 that was asked for. At a keyframe, or before the first one, no
    // interpolater is needed.
    sub->removeKeyFrame(0);
    try {
        p->valueAtTime(5);
        FAIL();
    } catch (KeyFrameException const& e) {
        EXPECT_EQ(e.time(), 0);
    }
    EXPECT_EQ(p->valueAtTime(10), 2.0);
    EXPECT_EQ(p->valueAtTime(-1), 1.0);
    EXPECT_FALSE(project->mutex().heldByThisThread());
}

TEST_F(ModelTest, InterpolatingCopyIsDeep)
{
    auto p = numbers();
    p->addKeyFrame(0, 1.0);
    std::unique_ptr<InterpolatingParam<double>> copy(p->clone());
    auto const sub = p->paramInterpolater();
    auto const copySub = copy->paramInterpolater();
    EXPECT_NE(copySub, sub);
    EXPECT_NE(copy->keyframeAtTime(0), p->keyframeAtTime(0));
    EXPECT_EQ(copySub->keyframeAtTime(0)->value, sub->keyframeAtTime(0)->value);  // same interpolator object
    // Adding to the copy's sub-parameter must not show in the original, which still has one
    // keyframe. Only the interpolater objects used as values are shared.
    boost::const_pointer_cast<InterpolatingParam<double>::InterpolaterParameter>(copySub)->addKeyFrame(
        3, LeftInterpolater<double>::getInstance());
    EXPECT_EQ(sub->numKeyFrames(), 1);
    EXPECT_EQ(copySub->ident(), "interpolater");
}

TEST_F(ModelTest, ParameterVectorHoldsTheReadLock)
{
    auto p = numbers();
    {
        // The returned object holds the project lock for as long as it lives; the inner block ends
        // its life, so that the check after it can see the lock released.
        auto parameters = p->parameterVector();
        ASSERT_EQ(parameters->items.size(), 1u);
        EXPECT_EQ(parameters->items[0], p->interpolaterParam());
        EXPECT_TRUE(project->mutex().heldByThisThread());
    }
    EXPECT_FALSE(project->mutex().heldByThisThread());
}

TEST_F(ModelTest, InterpolatingTypesOfTheLibrary)
{
    boost::shared_ptr<InterpolatingParam<Point>> p(new InterpolatingParam<Point>(handle, "position"));
    p->addKeyFrame(0, Point(0, 0, 0));
    p->addKeyFrame(4, Point(4, 8, 12));
    // A quarter of the way, each component is blended on its own: 4, 8 and 12 give 1, 2 and 3.
    EXPECT_EQ(p->valueAtTime(1), Point(1, 2, 3));
    boost::shared_ptr<InterpolatingParam<float>> f(new InterpolatingParam<float>(handle, "fov"));
    f->addKeyFrame(0, 0.1f);
    f->addKeyFrame(2, 0.2f);
    EXPECT_EQ(f->valueAtTime(1), static_cast<float>(0.5 * double(0.1f) + 0.5 * double(0.2f)));
}

TEST_F(ModelTest, DescriptionListsKeyframes)
{
    auto p = numbers();
    EXPECT_EQ(p->description(), "");
    p->addKeyFrame(30, 1.0);
    p->addKeyFrame(0, 2.0);
    std::ostringstream expected;
    // Lines come in time order although 30 was added first. Each has the time and the keyframe's
    // address, so the expected text is built from the live objects.
    expected << "0, " << static_cast<void const*>(p->keyframeAtTime(0).get()) << "\n"
             << "30, " << static_cast<void const*>(p->keyframeAtTime(30).get()) << "\n";
    EXPECT_EQ(p->description(), expected.str());
}

TEST_F(ModelTest, ExpiredProjectIsRefusedBeforeLocking)
{
    auto p = numbers();
    // The parameter outlives the project here. Both calls must notice that and throw before they
    // touch a mutex that no longer exists.
    project.reset();
    EXPECT_THROW(p->parameterVector(), NqMediaLibException);
    EXPECT_THROW(p->valueAtTime(0), NqMediaLibException);
}
