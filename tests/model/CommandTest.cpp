/*
 * Runs the add and remove keyframe commands through execute, undo and redo for a list of parameter
 * types, then with time mappings that do not come back to the same whole number. Kind supplies
 * each type's factory, values and expected XML text; the typed fixture builds a parameter from it,
 * attaches a counter as observer and submits commands to the project inherited from ModelTest. The
 * checks compare keyframes by address, since undo and redo must bring back the same object and not
 * an equal one. Later tests use string step parameters, with LinearParametric converting between
 * parametric and parameter time.
 */
#include "ModelTestSupport.h"

#include "NqMediaLib/src/model/AddParameterKeyFrameCmd.h"
#include "NqMediaLib/src/model/RemoveParameterKeyFrameCmd.h"

#include <boost/lexical_cast.hpp>
#include <gmock/gmock.h>

#include <memory>
#include <set>
#include <sstream>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

using boost::const_pointer_cast;

// For each parameter type of the keyframe commands: how to make one, two
// distinct values, and the XML text of the first (a regular expression).
template <class P> struct Kind;

// Base for the kinds whose values can be blended. make() returns the InterpolatingParam as its
// base Parameter<T>, so the commands are instantiated with the base type and must reach the
// concrete parameter through it.
template <class T> struct InterpolatingKind {
    static boost::shared_ptr<Parameter<T>> make(boost::weak_ptr<ThreadSafe const> h)
    {
        return boost::shared_ptr<Parameter<T>>(new InterpolatingParam<T>(h, "p"));
    }
};

template <> struct Kind<Parameter<double>> : InterpolatingKind<double> {
    static double first() { return 1.5; }
    static double second() { return -2.0; }
    static std::string text() { return "1\\.5"; }
};
template <> struct Kind<Parameter<float>> : InterpolatingKind<float> {
    static float first() { return 0.1f; }
    static float second() { return 2.0f; }
    static std::string text() { return "0\\.1"; }  // widened to double; the default precision 6 rounds it
};
template <> struct Kind<Parameter<Color>> : InterpolatingKind<Color> {
    static Color first() { return Color(1, 0, 0.5, 1); }
    static Color second() { return Color(); }
    // Parentheses and dots are escaped because the text becomes part of a regular expression.
    // Components are separated by commas without blanks.
    static std::string text() { return "\\(1,0,0\\.5,1\\)"; }
};
template <> struct Kind<Parameter<Point>> : InterpolatingKind<Point> {
    static Point first() { return Point(1, 2, 3); }
    static Point second() { return Point(); }
    static std::string text() { return "\\(1,2,3\\)"; }
};
template <> struct Kind<Parameter<AudioPosition>> : InterpolatingKind<AudioPosition> {
    static AudioPosition first() { return AudioPosition(-1, 0, 0.25); }
    static AudioPosition second() { return AudioPosition(); }
    static std::string text() { return "\\(-1,0,0\\.25\\)"; }
};
// A string cannot be weighted and summed, so the object behind the base type is a LeftParameter
// here. The next specialization keeps the LeftParameter type itself, which gives a separate
// instantiation of both commands.
template <> struct Kind<Parameter<std::string>> {
    static boost::shared_ptr<Parameter<std::string>> make(boost::weak_ptr<ThreadSafe const> h)
    {
        return boost::shared_ptr<Parameter<std::string>>(new LeftParameter<std::string>(h, "p"));
    }
    static std::string first() { return "say \"hi\" & <go>"; }
    static std::string second() { return "b"; }
    static std::string text() { return "say \"hi\" & <go>"; }
};
template <> struct Kind<LeftParameter<std::string>> {
    static boost::shared_ptr<LeftParameter<std::string>> make(boost::weak_ptr<ThreadSafe const> h)
    {
        return boost::shared_ptr<LeftParameter<std::string>>(new LeftParameter<std::string>(h, "p"));
    }
    static std::string first() { return "a"; }
    static std::string second() { return "b"; }
    static std::string text() { return "a"; }
};
template <> struct Kind<LeftParameter<CaptionData>> {
    static boost::shared_ptr<LeftParameter<CaptionData>> make(boost::weak_ptr<ThreadSafe const> h)
    {
        return boost::shared_ptr<LeftParameter<CaptionData>>(new LeftParameter<CaptionData>(h, "p"));
    }
    static CaptionData first() { return CaptionData("Hi there", CaptionData::Top); }
    static CaptionData second() { return CaptionData(); }
    // The position is written as its number, 1 for Top, then a colon and the caption text.
    static std::string text() { return "1:Hi there"; }
};
// The "interpolater" sub-parameter of an interpolating parameter (which has
// its own keyframe at 0).
template <class X> struct Kind<Parameter<boost::shared_ptr<Interpolater<X>>>> {
    typedef Parameter<boost::shared_ptr<Interpolater<X>>> P;
    static boost::shared_ptr<P> make(boost::weak_ptr<ThreadSafe const> h)
    {
        boost::shared_ptr<InterpolatingParam<X>> owner(new InterpolatingParam<X>(h, "owner"));
        // The local reference to the owner ends on return, so the sub-parameter has to stay usable
        // through the returned pointer alone. The const cast gives the write access that the
        // commands need.
        return const_pointer_cast<P>(owner->interpolaterParam());
    }
    static boost::shared_ptr<Interpolater<X>> first()
    {
        // Kept static so that each call returns the same object. Reading "esIn" makes a new
        // interpolater every time, and the tests compare value == first(), which for shared
        // pointers compares addresses.
        static boost::shared_ptr<Interpolater<X>> const easeIn =
            boost::lexical_cast<boost::shared_ptr<Interpolater<X>>>("esIn");
        return easeIn;
    }
    static boost::shared_ptr<Interpolater<X>> second() { return LeftInterpolater<X>::getInstance(); }
    static std::string text() { return "0x[0-9a-f]+"; }  // the address, not the code
};

// Maps times one to one.
class IdentityParametric : public Parametric {
public:
    // The time conversions are not overridden, so the one-to-one mapping comes from the defaults
    // of Parametric. If those changed, the tests that expect the requested time back unchanged,
    // such as 45, would fail.
    std::unique_ptr<ParameterVector> parameterVector() const override { return nullptr; }
    void xmlIdent(XMLOptions&) const override {}
};

// Googletest builds a new fixture for every test, so the parameter starts fresh each time. It is
// not always empty: the interpolater kinds begin with a keyframe at 0, which is why the typed
// tests work at 5, 30, 45, 60 and -7 and do not check the total number of keyframes.
template <class P> struct KeyFrameCommandTest : ModelTest {
    typedef typename P::type T;
    boost::shared_ptr<P> parameter = Kind<P>::make(handle);
    Counter counter;
    boost::shared_ptr<Parametric const> parametric{new IdentityParametric};

    // Attached after make() has finished, so notifications raised while the parameter is built are
    // not counted.
    void SetUp() override { parameter->attach(&counter); }
    // Takes ownership of the raw pointer at once, so the command is freed even when submitCommand
    // throws. For commands that are looked at later, the tests keep a shared pointer of their own.
    void submit(Command* command) { project->submitCommand(boost::shared_ptr<Command>(command)); }
    // Every call starts with a new stream and new options; the expected texts have id 1 for both
    // commands.
    std::string xml(Command const& command)
    {
        std::ostringstream out;
        XMLOptions options(out);
        command.toXML(options, 0, "");
        return out.str();
    }
};

// A type added here needs a Kind specialization as well. The primary template is only declared, so
// the fixture does not compile without one.
typedef ::testing::Types<
    Parameter<double>, Parameter<float>, Parameter<std::string>, LeftParameter<std::string>, Parameter<Color>,
    Parameter<Point>, Parameter<AudioPosition>, LeftParameter<CaptionData>,
    Parameter<boost::shared_ptr<Interpolater<double>>>, Parameter<boost::shared_ptr<Interpolater<float>>>,
    Parameter<boost::shared_ptr<Interpolater<Color>>>, Parameter<boost::shared_ptr<Interpolater<Point>>>,
    Parameter<boost::shared_ptr<Interpolater<AudioPosition>>>>
    ParameterTypes;
TYPED_TEST_SUITE(KeyFrameCommandTest, ParameterTypes);

// Three states of removedKeyFrame() are checked: empty after the first execute, the keyframe taken
// out after undo, and still that same object after redo. Execute, undo and redo each raise exactly
// one notification, so the counter runs 1, 2, 3.
TYPED_TEST(KeyFrameCommandTest, AddUndoRedoRestoresTheIdenticalKeyframe)
{
    typedef TypeParam P;
    typedef typename P::type T;
    auto* add = new AddParameterKeyFrameCmd<P>(this->parameter, 5, Kind<P>::first());
    // The raw pointer gives access to removedKeyFrame(), which is read through the concrete type;
    // this shared pointer keeps it valid until the end of the test.
    boost::shared_ptr<Command> const held(add);
    this->project->submitCommand(held);
    EXPECT_EQ(this->counter.count, 1);
    auto const added = this->parameter->keyframeAtTime(5);
    EXPECT_TRUE(added->value == Kind<P>::first());
    EXPECT_FALSE(add->removedKeyFrame());

    ASSERT_TRUE(this->project->undo());
    EXPECT_EQ(this->counter.count, 2);
    EXPECT_FALSE(this->parameter->hasKeyFrameAtTime(5));
    EXPECT_EQ(add->removedKeyFrame(), added);

    ASSERT_TRUE(this->project->redo());
    EXPECT_EQ(this->counter.count, 3);
    // Compares pointers: redo puts back the object that undo took out and does not build a new one
    // from the command's value.
    EXPECT_EQ(this->parameter->keyframeAtTime(5), added);
    EXPECT_EQ(add->removedKeyFrame(), added);

    // A failing execute changes nothing and is not kept.
    std::size_t const kept = this->project->undoCount();
    // Time 5 is occupied again after the redo, so a second add there must throw. The counter stays
    // at 3, the keyframe keeps its object and value, and the undo count does not grow.
    try {
        this->submit(new AddParameterKeyFrameCmd<P>(this->parameter, 5, Kind<P>::second()));
        ADD_FAILURE();
    } catch (KeyFrameException const& e) {
        EXPECT_EQ(e.time(), 5);
    }
    EXPECT_EQ(this->counter.count, 3);
    EXPECT_EQ(this->parameter->keyframeAtTime(5), added);
    EXPECT_TRUE(added->value == Kind<P>::first());
    EXPECT_EQ(this->project->undoCount(), kept);
    (void)sizeof(T);
}

TYPED_TEST(KeyFrameCommandTest, RemoveUndoRedoRestoresTheIdenticalKeyframe)
{
    typedef TypeParam P;
    // The keyframe at 60 is a bystander: removing, restoring and removing the one at 30 must leave
    // it in place.
    this->parameter->addKeyFrame(30, Kind<P>::first());
    this->parameter->addKeyFrame(60, Kind<P>::second());
    auto const target = this->parameter->keyframeAtTime(30);
    // The two adds above have already notified, so later counts are taken relative to this one.
    int const before = this->counter.count;
    auto* remove = new RemoveParameterKeyFrameCmd<P>(this->parametric, this->parameter, 30);
    boost::shared_ptr<Command> const held(remove);
    this->project->submitCommand(held);
    EXPECT_EQ(this->counter.count, before + 1);
    EXPECT_FALSE(this->parameter->hasKeyFrameAtTime(30));
    EXPECT_TRUE(this->parameter->hasKeyFrameAtTime(60));
    // Despite its name, removedValue() returns the whole keyframe object, not only the value in
    // it. It is kept after undo and redo too.
    EXPECT_EQ(remove->removedValue(), target);

    ASSERT_TRUE(this->project->undo());
    EXPECT_EQ(this->counter.count, before + 2);
    EXPECT_EQ(this->parameter->keyframeAtTime(30), target);
    EXPECT_TRUE(target->value == Kind<P>::first());

    ASSERT_TRUE(this->project->redo());
    EXPECT_EQ(this->counter.count, before + 3);
    EXPECT_FALSE(this->parameter->hasKeyFrameAtTime(30));
    EXPECT_EQ(remove->removedValue(), target);

    try {
        // No keyframe stands at 45. With the identity mapping the parameter time in the exception
        // equals the requested time, and the failed command sends no notification.
        this->submit(new RemoveParameterKeyFrameCmd<P>(this->parametric, this->parameter, 45));
        ADD_FAILURE();
    } catch (KeyFrameException const& e) {
        EXPECT_EQ(e.time(), 45);
    }
    EXPECT_EQ(this->counter.count, before + 3);
    EXPECT_TRUE(this->parameter->hasKeyFrameAtTime(60));
}

// The two commands are never submitted, so this shows their XML before execution. The add command
// has parametric 0, as it is built without one, and the remove command has removedValue 0, as
// nothing has been taken out yet.
TYPED_TEST(KeyFrameCommandTest, XmlFormsAndClones)
{
    typedef TypeParam P;
    AddParameterKeyFrameCmd<P> add(this->parameter, 5, Kind<P>::first());
    EXPECT_EQ(add.description(), "");
    // MatchesRegex must match the whole string, including the final line break. Addresses differ
    // from run to run, so they are matched by pattern.
    EXPECT_THAT(this->xml(add), ::testing::MatchesRegex("<AddParameterKeyFrameCmd id=\"1\" parametric=\"0\" "
                                                        "parameter=\"0x[0-9a-f]+\" time=\"5\" value=\"" +
                                                        Kind<P>::text() + "\"/>\n"));
    // There is no keyframe at -7. Constructing the command and writing it out do not look for one;
    // only executing it would.
    RemoveParameterKeyFrameCmd<P> remove(this->parametric, this->parameter, -7);
    EXPECT_EQ(remove.description(), "");
    EXPECT_THAT(this->xml(remove),
                ::testing::MatchesRegex("<RemoveParameterKeyFrameCmd id=\"1\" parametric=\"0x[0-9a-f]+\" "
                                        "parameter=\"0x[0-9a-f]+\" time=\"-7\" removedValue=\"0\"/>\n"));

    // clone() hands over a raw pointer that the caller owns. The copy comes without its parameter,
    // and for the remove command also without its parametric, so executing it throws instead of
    // editing the original's parameter.
    std::unique_ptr<AddParameterKeyFrameCmd<P>> addCopy(add.clone());
    EXPECT_FALSE(addCopy->parameter());
    EXPECT_FALSE(addCopy->removedKeyFrame());
    EXPECT_THROW(addCopy->execute(this->project.get()), NqMediaLibException);
    std::unique_ptr<RemoveParameterKeyFrameCmd<P>> removeCopy(remove.clone());
    EXPECT_FALSE(removeCopy->parameter());
    EXPECT_FALSE(removeCopy->parametric());
    EXPECT_THROW(removeCopy->execute(this->project.get()), NqMediaLibException);
    // Writing XML, cloning and the two refused executes leave the observed parameter without a
    // single notification.
    EXPECT_EQ(this->counter.count, 0);
}

// --- keyframe time through a parametric that is not the identity

// Parametric time = parameter time · scale + shift.
class LinearParametric : public Parametric {
public:
    // The scale must not be zero, because toParameterTime divides by it.
    LinearParametric(double scale, double shift) : m_scale(scale), m_shift(shift) {}
    // Inverse of fromParameterTime apart from rounding: with scale 2 and shift -1, time 13 gives
    // (13 + 1) / 2 = 7, and 7 gives 13 again. Larger differences arise only where a result is cut
    // to a whole number.
    double toParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const override
    {
        return (time - m_shift) / m_scale;
    }
    double fromParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const override
    {
        return time * m_scale + m_shift;
    }
    std::unique_ptr<ParameterVector> parameterVector() const override { return nullptr; }
    void xmlIdent(XMLOptions&) const override {}

private:
    double m_scale, m_shift;
};

struct ParametricRemoveTest : ModelTest {
    boost::shared_ptr<LeftParameter<std::string>> parameter = step<std::string>();

    // What the project parser does before reading a parameter's keyframes:
    // one removal per keyframe, at the keyframe's parametric time.
    std::vector<boost::shared_ptr<RemoveParameterKeyFrameCmd<LeftParameter<std::string>>>>
    removeAll(boost::shared_ptr<Parametric const> parametric)
    {
        std::vector<boost::shared_ptr<RemoveParameterKeyFrameCmd<LeftParameter<std::string>>>> commands;
        // The list is fetched once, before the first removal, because the loop takes away the very
        // keyframes it was made from.
        boost::shared_ptr<std::vector<long long>> const times = parameter->keyframeTimes();
        for (long long const t : *times) {
            // The cast drops the fraction, so the command gets a time that may no longer lead back
            // to t. With scale 0.5, keyframe 3 gives 1.5, cut to 1, which converts back to 2.
            long long const time = static_cast<long long>(parametric->fromParameterTime(parameter, double(t)));
            commands.emplace_back(
                new RemoveParameterKeyFrameCmd<LeftParameter<std::string>>(parametric, parameter, time));
            project->submitCommand(commands.back());
        }
        return commands;
    }
};

TEST_F(ParametricRemoveTest, EachRemovalTakesTheKeyframeItWasMadeFor)
{
    struct Case {
        double scale, shift;
        std::vector<long long> times;
    };
    // In the second row with scale 0.5, both removals are made for time 1 and both convert back to
    // 2, yet together they have to take 2 and 3. The last row is exact: -4, -1 and 7 become -9, -3
    // and 13 and return unchanged.
    Case const cases[] = {
        {1.0, 0.0, {0, 30, 60}},  {1.0, 0.1, {29, 30}},  // 30 maps to 30.1 → 30, back to 29.9 → 29 (another keyframe)
        {0.5, 0.0, {0, 3, 5}},                           // 3 maps to 1, back to 2 (no keyframe)
        {0.5, 0.0, {2, 3}},                              // both map to 1
        {2.0, -1.0, {-4, -1, 7}},
    };
    for (Case const& c : cases) {
        // Undo refills the parameter at the end of each case, so the next case needs a new one to
        // start empty.
        parameter = step<std::string>();
        std::vector<boost::shared_ptr<KeyFrame<std::string> const>> keyframes;
        for (long long t : c.times) {
            parameter->addKeyFrame(t, std::to_string(t));
            keyframes.push_back(parameter->keyframeAtTime(t));
        }
        boost::shared_ptr<Parametric const> const parametric(new LinearParametric(c.scale, c.shift));
        auto const commands = removeAll(parametric);
        EXPECT_EQ(parameter->numKeyFrames(), 0) << c.scale << " " << c.shift;
        // Collected as a set of addresses: every original keyframe must have been taken by some
        // command, without checking which command took which.
        std::set<KeyFrame<std::string> const*> removed;
        for (auto const& command : commands)
            removed.insert(command->removedValue().get());
        for (auto const& keyframe : keyframes)
            EXPECT_EQ(removed.count(keyframe.get()), 1u);
        // Undo puts every keyframe back, identical, at its own time.
        for (std::size_t i = 0; i < commands.size(); ++i)
            ASSERT_TRUE(project->undo());
        // The undo loop above ran once per removal, so all keyframes are back and can be compared
        // by address at their original times.
        for (std::size_t i = 0; i < keyframes.size(); ++i)
            EXPECT_EQ(parameter->keyframeAtTime(c.times[i]), keyframes[i]);
    }
}

TEST_F(ParametricRemoveTest, TruncatesTowardZero)
{
    parameter->addKeyFrame(0, "zero");
    parameter->addKeyFrame(29, "a");
    boost::shared_ptr<Parametric const> const down(new LinearParametric(1.0, 0.5));  // 0 ↔ 0.5, 29 ↔ 29.5
    project->submitCommand(boost::shared_ptr<Command>(
        new RemoveParameterKeyFrameCmd<LeftParameter<std::string>>(down, parameter, 0)));  // back: -0.5 → 0
    EXPECT_FALSE(parameter->hasKeyFrameAtTime(0));
    project->submitCommand(boost::shared_ptr<Command>(
        new RemoveParameterKeyFrameCmd<LeftParameter<std::string>>(down, parameter, 29)));  // back: 28.5 → 28, then 29
    EXPECT_EQ(parameter->numKeyFrames(), 0);
    // Both keyframes are gone by now. Time 10 converts back to 9.5, which is cut to 9, and the
    // exception carries that parameter time, not the 10 the command was given.
    try {
        project->submitCommand(boost::shared_ptr<Command>(
            new RemoveParameterKeyFrameCmd<LeftParameter<std::string>>(down, parameter, 10)));
        FAIL();
    } catch (KeyFrameException const& e) {
        EXPECT_EQ(e.time(), 9);
    }
}

TEST_F(ParametricRemoveTest, UndoOntoAnOccupiedTimeFailsAndKeepsTheOther)
{
    parameter->addKeyFrame(30, "old");
    boost::shared_ptr<Parametric const> const identity(new IdentityParametric);
    boost::shared_ptr<RemoveParameterKeyFrameCmd<LeftParameter<std::string>>> const remove(
        new RemoveParameterKeyFrameCmd<LeftParameter<std::string>>(identity, parameter, 30));
    project->submitCommand(remove);
    // Added directly on the parameter, not by a command, so undoing the removal finds time 30
    // occupied.
    parameter->addKeyFrame(30, "new");
    EXPECT_THROW(project->undo(), KeyFrameException);
    EXPECT_EQ(parameter->valueAtTime(30), "new");
    // The failed undo does not lose the keyframe it could not put back: the command still holds
    // it.
    EXPECT_EQ(remove->removedValue()->value, "old");
}

}  // namespace

// Undo of an add takes out whatever keyframe stands at the command's time and remembers that one,
// even if it is not the object the command created. Redo then puts the remembered keyframe back
// and does not use the constructor's value again.
TEST_F(ModelTest, AddCommandUndoesWhatStandsAtItsTime)
{
    auto p = step<std::string>();
    typedef AddParameterKeyFrameCmd<LeftParameter<std::string>> Add;
    boost::shared_ptr<Add> const add(new Add(p, 4, "first"));
    project->submitCommand(add);
    // A value changed in place survives undo and redo: the same object returns.
    p->changeKeyFrame(4, "changed");
    ASSERT_TRUE(project->undo());
    ASSERT_TRUE(project->redo());
    EXPECT_EQ(p->valueAtTime(4), "changed");
    // Another object put at the time meanwhile is the one taken out.
    boost::shared_ptr<KeyFrame<std::string>> const other(new KeyFrame<std::string>(4, "other"));
    // Swaps the keyframe object at time 4, whereas the call with a plain value above leaves the
    // object in place.
    p->changeKeyFrame(4, other);
    ASSERT_TRUE(project->undo());
    EXPECT_EQ(add->removedKeyFrame(), other);
    // Undo with nothing at the time raises and keeps what it had.
    add->reexecute(project.get());
    p->removeKeyFrame(4);
    EXPECT_THROW(add->unexecute(project.get()), KeyFrameException);
    EXPECT_EQ(add->removedKeyFrame(), other);
    // Redo before any undo has nothing to put back.
    Add fresh(p, 9, "x");
    EXPECT_THROW(fresh.reexecute(project.get()), NqMediaLibException);
    EXPECT_FALSE(p->hasKeyFrameAtTime(9));
}
