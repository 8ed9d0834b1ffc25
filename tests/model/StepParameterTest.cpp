/*
 * Covers parameters that hold each value until the next keyframe, and the double dispatch that
 * hands any parameter to the overload for its value type. RecordingDispatcher stands in for a real
 * receiver: it notes the name and address it was given, and expectDispatch compares them for the
 * mutable and the const route. Dispatch needs a parameter owned by a shared_ptr, which the last
 * test shows by leaving that owner out.
 */
#include "ModelTestSupport.h"

#include "NqMediaLib/src/model/ParameterDispatcher.h"

#include <memory>
#include <typeinfo>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

// Remembers which overload was reached and with what.
class RecordingDispatcher : public ParameterDispatcher, public ConstParameterDispatcher {
public:
    std::string reached;
    // Kept only to be compared; it does not keep the parameter alive.
    void const* with = nullptr;

// Writes the mutable and the const overload for one value type. NAME has to be a string literal,
// since the const form joins it to "const " at compile time. With override, a type that the
// dispatcher bases do not declare fails to compile.
#define NQ_RECEIVE(X, NAME)                                                                                            \
    void receive(boost::shared_ptr<Parameter<X>> p) override                                                           \
    {                                                                                                                  \
        note(NAME, p.get());                                                                                           \
    }                                                                                                                  \
    void receive(boost::shared_ptr<Parameter<X> const> p) override                                                     \
    {                                                                                                                  \
        note("const " NAME, p.get());                                                                                  \
    }
    NQ_RECEIVE(boost::shared_ptr<Interpolater<AudioPosition>>, "interpolater AudioPosition")
    NQ_RECEIVE(boost::shared_ptr<Interpolater<Color>>, "interpolater Color")
    NQ_RECEIVE(boost::shared_ptr<Interpolater<Point>>, "interpolater Point")
    NQ_RECEIVE(boost::shared_ptr<Interpolater<Rect<float>>>, "interpolater Rect")
    NQ_RECEIVE(boost::shared_ptr<Interpolater<double>>, "interpolater double")
    NQ_RECEIVE(boost::shared_ptr<Interpolater<float>>, "interpolater float")
    NQ_RECEIVE(boost::shared_ptr<Interpolater<int>>, "interpolater int")
    NQ_RECEIVE(boost::shared_ptr<Interpolater<TransformMatrix>>, "interpolater TransformMatrix")
    NQ_RECEIVE(AudioPosition, "AudioPosition")
    NQ_RECEIVE(Color, "Color")
    NQ_RECEIVE(Point, "Point")
    NQ_RECEIVE(Rect<float>, "Rect")
    NQ_RECEIVE(TransformMatrix, "TransformMatrix")
    NQ_RECEIVE(double, "double")
    NQ_RECEIVE(float, "float")
    NQ_RECEIVE(int, "int")
    NQ_RECEIVE(boost::shared_ptr<IMFile>, "IMFile")
    NQ_RECEIVE(std::string, "string")
    NQ_RECEIVE(std::list<Rect<float>>, "Rect list")
    NQ_RECEIVE(CaptionData, "CaptionData")
#undef NQ_RECEIVE

private:
    void note(std::string const& name, void const* p)
    {
        reached = name;
        with = p;
    }
};

// Sends one parameter down both routes. The recorder derives from both dispatcher bases, so each
// cast says which one is meant.
template <class P> void expectDispatch(boost::shared_ptr<P> const& p, std::string const& name)
{
    RecordingDispatcher d;
    p->receiveDispatcher(static_cast<ParameterDispatcher*>(&d));
    EXPECT_EQ(d.reached, name);
    // The overload receives a pointer to the Parameter base, whose address may differ from that of
    // the whole object, so the same conversion is made before comparing.
    EXPECT_EQ(d.with, static_cast<Parameter<typename P::type> const*>(p.get()));
    // Seen through a pointer to const, the parameter must reach the const overload.
    boost::shared_ptr<P const> const constant = p;
    constant->receiveDispatcher(static_cast<ConstParameterDispatcher*>(&d));
    EXPECT_EQ(d.reached, "const " + name);
}

}  // namespace

TEST_F(ModelTest, StepTextHoldsTheEarlierValue)
{
    auto p = step<std::string>("caption");
    p->addKeyFrame(0, "A");
    p->addKeyFrame(10, "B");
    // A time before the first keyframe gets the first value, so -3 gives "A". The change comes
    // exactly at 10: 9.5 still gives "A".
    for (double t : {-3.0, 0.0, 5.0, 9.5})
        EXPECT_EQ(p->valueAtTime(t), "A") << t;
    for (double t : {10.0, 20.0})
        EXPECT_EQ(p->valueAtTime(t), "B") << t;
    auto n = step<int>();
    n->addKeyFrame(0, 4);
    n->addKeyFrame(10, 9);
    // Numbers are held too, not blended: a linear blend at 9.0 would be 8.5. Nor is the time
    // rounded, as 9.999 still gives 4.
    for (double t : {0.0, 3.0, 9.0, 9.999})
        EXPECT_EQ(n->valueAtTime(t), 4) << t;
    EXPECT_EQ(n->valueAtTime(10.0), 9);
}

TEST_F(ModelTest, NewStepParameter)
{
    auto p = step<Rect<float>>("region");
    EXPECT_EQ(p->ident(), "region");
    EXPECT_FALSE(p->interpolaterParam());
    EXPECT_THROW(p->valueAtTime(0), KeyFrameException);
    // Compared by address: one interpolator serves all times, and the next line shows that it also
    // serves another parameter of the same type.
    EXPECT_EQ(p->interpolaterAtTime(-5).get(), p->interpolaterAtTime(1e9).get());
    EXPECT_EQ(p->interpolaterAtTime(0).get(), step<Rect<float>>()->interpolaterAtTime(3).get());
    EXPECT_EQ(p->interpolaterAtTime(0)->code(), "left");
    p->identAttribute()->setValue("renamed");
    EXPECT_EQ(p->ident(), "renamed");
    EXPECT_EQ(p->description(), "");
}

TEST_F(ModelTest, StepCloneIsDeep)
{
    auto p = step<Point>();
    p->addKeyFrame(0, Point(1, 2, 3));
    p->addKeyFrame(5, Point(4, 5, 6));
    // Cloned through the base interface, so the cast below checks that the copy is still a step
    // parameter. The keyframe added to the copy at 9 must not show up in p.
    std::unique_ptr<ParameterInterface> generic(static_cast<ParameterInterface const&>(*p).clone());
    auto* copy = dynamic_cast<LeftParameter<Point>*>(generic.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->numKeyFrames(), 2);
    EXPECT_EQ(copy->valueAtTime(5), Point(4, 5, 6));
    copy->addKeyFrame(9, Point());
    EXPECT_EQ(p->numKeyFrames(), 2);
}

TEST_F(ModelTest, DispatchReachesTheOverloadOfTheValueType)
{
    expectDispatch(step<std::string>(), "string");
    expectDispatch(step<int>(), "int");
    expectDispatch(step<Point>(), "Point");
    expectDispatch(step<Rect<float>>(), "Rect");
    expectDispatch(step<std::list<Rect<float>>>(), "Rect list");
    expectDispatch(step<CaptionData>(), "CaptionData");
    expectDispatch(step<boost::shared_ptr<Interpolater<double>>>(), "interpolater double");
    // Blending parameters go by their value type as well, and reach the same overloads as step
    // parameters would.
    expectDispatch(numbers(), "double");
    expectDispatch(boost::shared_ptr<InterpolatingParam<Color>>(new InterpolatingParam<Color>(handle, "c")), "Color");
    expectDispatch(boost::shared_ptr<InterpolatingParam<float>>(new InterpolatingParam<float>(handle, "f")), "float");
    expectDispatch(
        boost::shared_ptr<InterpolatingParam<AudioPosition>>(new InterpolatingParam<AudioPosition>(handle, "a")),
        "AudioPosition");
}

TEST_F(ModelTest, DispatchWithoutSharedOwnerRaises)
{
    RecordingDispatcher d;
    // On the stack there is no shared owner, so the parameter cannot hand out a shared_ptr to
    // itself and boost throws. The name in the recorder stays as it began, so no overload was
    // reached.
    LeftParameter<int> plain(handle, "plain");
    EXPECT_THROW(plain.receiveDispatcher(static_cast<ParameterDispatcher*>(&d)), boost::bad_weak_ptr);
    EXPECT_EQ(d.reached, "");
    // The source had a shared owner, but a clone does not inherit it: held by a unique_ptr, it
    // fails in the same way.
    std::unique_ptr<InterpolatingParam<double>> copy(numbers()->clone());
    EXPECT_THROW(copy->receiveDispatcher(static_cast<ConstParameterDispatcher*>(&d)), boost::bad_weak_ptr);
    EXPECT_EQ(d.reached, "");
}
