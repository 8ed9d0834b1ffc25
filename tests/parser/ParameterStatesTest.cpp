// The parameter reading machinery: handler chains, the keyframe states and
// their commands, the symbol entries of parameters and the effect parameter
// state generator.
#include "ParserTestSupport.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/parser/ParamStateGenerator.h"
#include "NqMediaLib/src/parser/ParameterHandlers.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/states/ParameterStates.h"
#include "libraries/nqmedialib/Effect.h"
#include "libraries/nqmedialib/ModelParameters.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Timeline.h"

#include <boost/lexical_cast.hpp>

#include <memory>

namespace {

using namespace NqMediaLib;
using parser::ParseParameterHandler;

// Drives the parameter reading classes directly, without an XML document: the fixture's tests
// build states, handlers and generators by hand and pass them element names and attributes. They
// then compare what reached the parameter, the project's undo history or the parser's symbol
// table. The longest path runs from a handler that matches a parameter name, through the state it
// returns, to a Keyframes state whose Keyframe elements add keyframes. Googletest builds a new
// fixture for each test, so undo counts and symbol entries do not carry over. Two tests without
// the fixture pin down text conversions and the effect catalogue.
class ParameterStates : public ::testing::Test {
protected:
    boost::shared_ptr<Project> project = Project::create(Project::EditRate(30, 1));
    Parser parser{nullptr, nullptr};

    // The parameter starts with one keyframe at time 0 holding the initial value, which the tests
    // below count among the old keyframes.
    template <class T> boost::shared_ptr<InterpolatingParam<T>> interpolating(std::string const& name, T initial)
    {
        return makeInterpolatingParam<T>(project, name, initial);
    }

    static AttributeMap parameterElement(std::string const& id, std::string const& name)
    {
        return AttributeMap{{"id", id}, {"name", name}};
    }

    // Feeds a Keyframe element with these attributes to the state.
    static void keyframe(ParserState& state, char const* time, char const* value)
    {
        // Attributes come as alternating names and values closed by a null pointer, the layout
        // startElement reads.
        char const* atts[] = {"time", time, "value", value, nullptr};
        // The caller owns the returned child state. When startElement raises an error there is no
        // child, so nothing is left to delete.
        delete state.startElement("Keyframe", atts);
    }

    template <class T> static std::vector<long long> times(Parameter<T> const& parameter)
    {
        // Copies the vector, so a result stays the same when the parameter changes later.
        return *parameter.keyframeTimes();
    }
};

// A parametric whose time runs 1.5 times slower than its parameters' time,
// truncating like the model does.
class SlowParametric : public Parametric {
public:
    explicit SlowParametric(boost::shared_ptr<Project> project) : m_project(project) {}
    // Parametric time 1 becomes 1.5 and 2 becomes 3.0; the fraction is kept here, and any
    // truncation to whole keyframe times happens in the caller.
    double toParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const override
    {
        return time * 1.5;
    }
    // Several whole parameter times can fall on one parametric time once truncated: 3 gives 2.0
    // and 4 gives 2.67, both 2. A round trip through both functions therefore loses keyframe 4.
    double fromParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const override
    {
        return time / 1.5;
    }
    std::unique_ptr<ParameterVector> parameterVector() const override
    {
        return std::unique_ptr<ParameterVector>(new ParameterVector(m_project));
    }
    void xmlIdent(XMLOptions&) const override {}

private:
    // Weak, so that the parametric does not keep the project alive.
    boost::weak_ptr<ThreadSafe const> m_project;
};

// Removing old keyframes by converting their times to parametric time and back would miss some of
// them, because the conversion is not one to one. The state has to remove them at the times the
// parameter itself reports.
TEST_F(ParameterStates, KeyframesOfANonIntegralParametricAreRemovedAtTheirOwnTimes)
{
    boost::shared_ptr<InterpolatingParam<double>> const parameter = interpolating<double>("opacity", 1.0);
    // With the initial keyframe at 0 the parameter now holds five, each of the added ones with its
    // time as its value.
    for (long long time : {1, 2, 3, 4})
        parameter->addKeyFrame(time, static_cast<double>(time));
    boost::shared_ptr<Parametric const> const parametric(new SlowParametric(project));
    // Times 0 and 1 both map to parametric time 0, 3 and 4 to 2.
    KeyframesState<Parameter<double>> state(project, parameter, parametric, &parser);
    // The constructor alone clears the parameter, before any Keyframe element arrives.
    EXPECT_TRUE(times(*parameter).empty());
    // The time attribute is taken as parameter time: the keyframe lands on 7, not on a value
    // scaled by 1.5.
    keyframe(state, "7", "0.5");
    EXPECT_EQ(std::vector<long long>{7}, times(*parameter));
    // Undoing the addition and the removals brings back exactly the old keyframes.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(project->undo());
    EXPECT_EQ((std::vector<long long>{0, 1, 2, 3, 4}), times(*parameter));
    // Undo restores the values as well as the times.
    EXPECT_EQ(3.0, parameter->valueAtTime(3));
}

// The order shows only through the undo history, which runs backwards: whatever was removed last
// comes back first.
TEST_F(ParameterStates, OldKeyframesAreRemovedInAscendingOrderBeforeTheNewOnesAreAdded)
{
    boost::shared_ptr<InterpolatingParam<float>> const parameter = interpolating<float>("fov", 45.0f);
    parameter->addKeyFrame(300, 2.0f);
    // Taken after the keyframe at 300 was added, so that the difference below counts the state's
    // own commands only.
    std::size_t const before = project->undoCount();
    {
        KeyframesState<Parameter<float>> state(project, parameter, project->timeline(), &parser);
        keyframe(state, "10", "3");
    }
    // Two removals, at 0 and 300, and one addition make three separate undo steps.
    EXPECT_EQ(before + 3, project->undoCount());
    ASSERT_TRUE(project->undo());  // the addition
    ASSERT_TRUE(project->undo());  // the last removal: the keyframe at 300
    EXPECT_EQ(std::vector<long long>{300}, times(*parameter));
    ASSERT_TRUE(project->undo());
    EXPECT_EQ((std::vector<long long>{0, 300}), times(*parameter));
}

// The state does not filter repeated times itself; the parameter's KeyFrameException passes
// through it with the offending time.
TEST_F(ParameterStates, ADuplicateTimeFailsInTheParameterAndKeepsTheFirst)
{
    boost::shared_ptr<InterpolatingParam<double>> const parameter = interpolating<double>("volume", 1.0);
    // The constructor removes the initial keyframe, so time 5 is the first one in the parameter.
    KeyframesState<Parameter<double>> state(project, parameter, project->timeline(), &parser);
    keyframe(state, "5", "1");
    try {
        keyframe(state, "5", "2");
        FAIL() << "no exception";
    } catch (KeyFrameException const& error) {
        EXPECT_EQ(5, error.time());
    }
    // The second value, 2, must not have replaced the first before the error was raised.
    EXPECT_EQ(1.0, parameter->valueAtTime(5));
}

// The conversions of texts keep boost::lexical_cast's rules.
TEST(LexicalCast, AcceptanceRulesArePinnedDown)
{
    // Blanks are not trimmed on either side, so an attribute with a stray blank is an error.
    EXPECT_THROW(boost::lexical_cast<long long>(" 5"), boost::bad_lexical_cast);
    EXPECT_THROW(boost::lexical_cast<long long>("5 "), boost::bad_lexical_cast);
    EXPECT_EQ(7, boost::lexical_cast<long long>("+7"));
    // A minus sign is accepted for unsigned types and the value wraps: 2^32 - 1 = 4294967295.
    EXPECT_EQ(4294967295u, boost::lexical_cast<unsigned int>("-1"));
    EXPECT_TRUE(std::isnan(boost::lexical_cast<double>("nan")));
    EXPECT_TRUE(std::isnan(boost::lexical_cast<float>("nan")));
    // Only digits are read as bool, so the word is refused.
    EXPECT_THROW(boost::lexical_cast<bool>("true"), boost::bad_lexical_cast);
    EXPECT_THROW(boost::lexical_cast<unsigned int>("44100.0"), boost::bad_lexical_cast);
    // A string target takes the whole text, blanks included, instead of stopping at the first
    // blank.
    EXPECT_EQ(" a b ", boost::lexical_cast<std::string>(" a b "));
}

// The first of two equal names means first in the chain, which is the one pushed last, because
// pushFront puts each link ahead of the earlier ones.
TEST_F(ParameterStates, PushedLinksAreAskedFirstAndTheFirstOfTwoEqualNamesWins)
{
    boost::shared_ptr<LeftParameter<std::string>> const first = makeLeftParam<std::string>(project, "a");
    boost::shared_ptr<LeftParameter<std::string>> const second = makeLeftParam<std::string>(project, "b");
    boost::shared_ptr<LeftParameter<std::string>> const same = makeLeftParam<std::string>(project, "b");
    GenericParametersState state(&parser, "Test Parameters");
    typedef parser::ParameterHandler<LeftParameter<std::string>> Handler;
    state.pushFront(new Handler("a", first, project->timeline(), project, &parser));
    state.pushFront(new Handler("b", same, project->timeline(), project, &parser));
    // The chain is now b (second), b (same), a (first), so a lookup of "b" ends at second and "a"
    // is found after both others pass it on.
    state.pushFront(new Handler("b", second, project->timeline(), project, &parser));
    for (char const* name : {"a", "b"}) {
        AttributeMap map = parameterElement("1", name);
        std::unique_ptr<ParserState> parameterState(state.startParameter(map));
        // The Keyframes element is given no attribute array at all; its state accepts a null
        // pointer here.
        std::unique_ptr<ParserState> keyframes(parameterState->startElement("Keyframes", nullptr));
        keyframe(*keyframes, "0", name);
    }
    EXPECT_EQ("a", first->valueAtTime(0));
    EXPECT_EQ("b", second->valueAtTime(0));
    // The shadowed link was never asked to build a state, so its parameter is still without
    // keyframes.
    EXPECT_EQ(0, same->numKeyFrames());
    // Names are compared exactly: another case, a trailing blank and an empty name all reach the
    // end of the chain, where the error quotes the name as given.
    for (char const* name : {"A", "a ", ""}) {
        AttributeMap map = parameterElement("1", name);
        try {
            delete state.startParameter(map);
            FAIL() << name;
        } catch (ParserException const& error) {
            EXPECT_EQ("Unexpected parameter \"" + std::string(name) + "\" in Test Parameters", error.what());
        }
    }
}

// A single link passes an unknown name on to its child. Without a child it raises the library's
// general exception, unlike GenericParametersState above, whose chain ends in a ParserException
// naming the parameter.
TEST_F(ParameterStates, ATypedLinkWithoutNextLinkHitsADeadEnd)
{
    parser::ParameterHandler<LeftParameter<std::string>> handler("a", makeLeftParam<std::string>(project, "a"),
                                                                 project->timeline(), project, &parser);
    AttributeMap map = parameterElement("1", "b");
    // ParserException has its own clause ahead of the general one, so that an error of the wrong
    // kind fails the test rather than merely having its text compared.
    try {
        handler.startParameter(map);
        FAIL();
    } catch (ParserException const&) {
        FAIL() << "not a parser exception";
    } catch (NqMediaLibException const& error) {
        EXPECT_STREQ("parameter handler hit a dead end", error.what());
    }
}

TEST_F(ParameterStates, OnlyInterpolatingDoubleParametersEnterTheSymbolTable)
{
    boost::shared_ptr<InterpolatingParam<double>> const opacity = interpolating<double>("opacity", 1.0);
    boost::shared_ptr<InterpolatingParam<double>> const later = interpolating<double>("opacity", 1.0);
    boost::shared_ptr<InterpolatingParam<float>> const fov = interpolating<float>("fov", 45.0f);
    AttributeMap twelve = parameterElement("12", "opacity");
    parser::addInterpolatingParamSymbolTableEntry<InterpolatingParam<double>>(twelve, opacity, &parser);
    EXPECT_EQ(opacity, parser.symbolTable()->symbolForIdent<Parameter<double>>(12));
    // A second entry under the same id replaces the first without an error.
    parser::addInterpolatingParamSymbolTableEntry<InterpolatingParam<double>>(twelve, later, &parser);
    EXPECT_EQ(later, parser.symbolTable()->symbolForIdent<Parameter<double>>(12));
    AttributeMap seven = parameterElement("7", "fov");
    parser::addInterpolatingParamSymbolTableEntry<InterpolatingParam<float>>(seven, fov, &parser);
    // The call for a float parameter returns normally but leaves id 7 free.
    EXPECT_FALSE(parser.symbolTable()->hasSymbolForIdent(7));
    // The id is converted even though the parameter pointer is null, so a malformed id raises the
    // conversion error in any case.
    AttributeMap bad = parameterElement("x", "toc");
    EXPECT_THROW((parser::addParameterSymbolTableEntry<Parameter<std::string>>(
                     bad, boost::shared_ptr<Parameter<std::string> const>(), &parser)),
                 boost::bad_lexical_cast);
}

// The handler looks up the named parameter in the effect, and the type of its values decides which
// state is returned. The table covers the readable types, a parameter that is skipped, types that
// cannot be read and a name that differs only in case.
TEST_F(ParameterStates, EffectParametersAreReadByTheStateOfTheirValueType)
{
    boost::shared_ptr<GenericEffect> const shadow(new GenericEffect("DropShadow", project));
    boost::shared_ptr<GenericEffect> const mask(new GenericEffect("Mask", project));
    boost::shared_ptr<GenericEffect> const title(new GenericEffect("Title", project));
    struct Case {
        boost::shared_ptr<GenericEffect> effect;
        char const* name;
        char const* expected;  // the state's kind, or the error
    } const cases[] = {
        {shadow, "blur", "double"},
        {shadow, "color", "Color"},
        {shadow, "offset", "Point"},
        {mask, "image", "skip"},
        {mask, "feather", "Trying to read unimplemnted parameter data type"},
        {title, "text", "Trying to read unimplemnted parameter data type"},
        {title, "Text", "Generic Effect:Title does not have a parameter:Text"},
    };
    for (Case const& c : cases) {
        parser::EffectParameterHandler handler(c.effect, project, &parser);
        AttributeMap map = parameterElement("1", c.name);
        // Stays empty if the returned state is none of the types tested below, which then fails
        // the comparison.
        std::string kind;
        try {
            std::unique_ptr<ParserState> state(handler.startParameter(map));
            if (dynamic_cast<InterpolatingParamState<double>*>(state.get()))
                kind = "double";
            else if (dynamic_cast<InterpolatingParamState<Color>*>(state.get()))
                kind = "Color";
            else if (dynamic_cast<InterpolatingParamState<Point>*>(state.get()))
                kind = "Point";
            else if (dynamic_cast<NullState*>(state.get()))
                kind = "skip";
        } catch (ParserException const& error) {
            // The error text takes the place of the kind, so one table column can hold both
            // outcomes.
            kind = error.what();
        }
        EXPECT_EQ(c.expected, kind) << c.name;
    }
}

TEST_F(ParameterStates, AGeneratorDeletesAStateNobodyTook)
{
    boost::shared_ptr<GenericEffect> const blur(new GenericEffect("Blur", project));
    {
        // Nobody calls grabParserState on this generator, so its destructor is what must free the
        // state made by the dispatch.
        ParamStateGenerator generator(project, blur, &parser);
        blur->parameterWithName("radius")->receiveDispatcher(&generator);
    }  // LeakSanitizer reports the state otherwise
    ParamStateGenerator generator(project, blur, &parser);
    // Without a dispatch there is no state to hand over, and the result is null.
    EXPECT_EQ(nullptr, generator.grabParserState());
}

// Dispatching needs a shared pointer to the parameter itself, which exists only if a shared
// pointer already owns it. A parameter on the stack raises bad_weak_ptr.
TEST_F(ParameterStates, AParameterNoSharedPointerOwnsCannotDispatch)
{
    InterpolatingParam<double> loose(project, "loose");
    ParamStateGenerator generator(project, project->timeline(), &parser);
    EXPECT_THROW(loose.receiveDispatcher(&generator), boost::bad_weak_ptr);
}

// An unknown name is no error at construction; callers have to ask isKnown().
TEST(EffectCatalogue, UnknownNamesMakeEffectsWithoutParameters)
{
    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    GenericEffect unknown("Sparkle", project);
    EXPECT_FALSE(unknown.isKnown());
    EXPECT_TRUE(unknown.parameters().empty());
    GenericEffect tint("Tint", project);
    EXPECT_TRUE(tint.isKnown());
    ASSERT_EQ(2u, tint.parameters().size());
    EXPECT_EQ("color", tint.parameters()[0]->ident());
    // Counts the whole catalogue, so adding or removing an effect means changing this number.
    EXPECT_EQ(6u, GenericEffect::knownNames().size());
}

}  // namespace
