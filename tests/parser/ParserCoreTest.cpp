// The parser core: attribute rules, element chains, the small reusable states,
// the version scan, progress, error positions and the state stack.
#include "ParserTestSupport.h"

#include "NqMediaLib/src/parser/ParseParameterHandler.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/ParserState.h"
#include "NqMediaLib/src/parser/states/StartState.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/ProgressHandler.h"
#include "libraries/nqmedialib/Project.h"

#include <boost/function.hpp>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

using namespace NqMediaLib;

// Tests the parser from its smallest parts up to whole documents: attribute rules and element
// chains first, then version scan and progress, and last the state stack under errors and deep
// nesting. This helper turns a ParserException into its text and hands out the position if asked;
// other exceptions pass through. Line and column are written only when such an error occurs, so a
// start value of -1 shows that none did. The stack tests replace the start state with logging
// states, whose shared Log must outlive the parser because their destructors write to it.
std::string parserError(std::function<void()> const& action, int* line = nullptr, int* column = nullptr)
{
    try {
        action();
    } catch (ParserException const& error) {
        if (line)
            *line = error.line();
        if (column)
            *column = error.column();
        return error.what();
    }
    return "(no error)";
}

// Adds the null pointer that ends an attribute array. The vector holds only pointers, so the texts
// must live as long as the result is used.
std::vector<char const*> atts(std::vector<char const*> list)
{
    list.push_back(nullptr);
    return list;
}

// A run of separators counts as one, and separators at the ends give no empty names.
TEST(ParseAttrs, SplitsAtBlanksAndPunctuation)
{
    EXPECT_EQ((std::vector<std::string>{"editRate", "version", "id"}),
              ParserState::parseAttrs("  editRate\tversion   id "));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), ParserState::parseAttrs("a,b"));
    EXPECT_TRUE(ParserState::parseAttrs("").empty());
}

// genMap checks the attributes against both name lists and fills the map. Each row is one rule
// with the attributes offered to it.
TEST(GenMap, AttributeRules)
{
    struct Case {
        char const* required;
        char const* optional;
        std::vector<char const*> attributes;
        std::string expected;  // the error, or the map as name=value pairs
    };
    // The third row breaks two rules at once and shows that an unexpected name is reported ahead
    // of a missing one. A name may stand in both lists, and an attribute with an empty value
    // counts as present. The last row gives name, value, id and gets id, name, value back, since
    // the map is ordered by name.
    std::vector<Case> const cases = {
        {"id name", "", {"id", "1", "name", "n", "foo", "x"}, "Unexpected Parameter attribute \"foo\"."},
        {"id name", "", {"id", "1"}, "Parameter missing attributes."},
        {"id name", "", {"foo", "x"}, "Unexpected Parameter attribute \"foo\"."},
        {"", "", {}, ""},
        {"", "a", {}, ""},
        {"", "a b", {"b", "2"}, "b=2 "},
        {"id", "id", {"id", "7"}, "id=7 "},
        {"id name", "value", {"name", "n", "value", "", "id", "1"}, "id=1 name=n value= "},
    };
    for (Case const& c : cases) {
        std::vector<char const*> list = atts(c.attributes);
        AttributeMap map;
        std::string result =
            parserError([&] { ParserState::genMap("Parameter", c.required, c.optional, list.data(), map); });
        // The map is looked at only after success; after an error the message is the result.
        if (result == "(no error)") {
            result.clear();
            for (auto const& entry : map)
                result += entry.first + "=" + entry.second + " ";
        }
        EXPECT_EQ(c.expected, result) << "required \"" << c.required << "\" optional \"" << c.optional << "\"";
    }
}

// Every byte splits a rule's name list for the attribute check exactly as
// parseAttrs splits it (blanks and punctuation of the C library).
TEST(GenMap, NameListsSplitAsParseAttrsSplitsThem)
{
    // Byte 0 is left out because it would end the C string passed to genMap. For a comma the list
    // "a,b" gives two names, for the letter x the list "axb" gives one.
    for (int c = 1; c < 256; ++c) {
        std::string const list = std::string("a") + static_cast<char>(c) + "b";
        std::vector<std::string> const names = ParserState::parseAttrs(list);
        std::vector<char const*> given;
        for (std::string const& name : names) {
            // These pointers reach into names, which must stay unchanged until genMap has run.
            given.push_back(name.c_str());
            given.push_back("v");
        }
        std::vector<char const*> all = atts(given);
        AttributeMap map;
        EXPECT_EQ("(no error)", parserError([&] { ParserState::genMap("Rule", list.c_str(), "", all.data(), map); }))
            << "byte " << c;
        // Each name found by parseAttrs was offered once, so a different count would mean that
        // genMap had split the list elsewhere.
        EXPECT_EQ(names.size(), map.size()) << "byte " << c;
        std::vector<char const*> onlyA = atts({"a", "v"});
        AttributeMap optional;
        // Checks the optional list from the other side: "a" is a listed name only if the byte
        // split the list. For "axb" the sole name is "axb", and "a" is refused.
        bool const aListed = names.size() == 2;
        EXPECT_EQ(aListed ? "(no error)" : "Unexpected Rule attribute \"a\".",
                  parserError([&] { ParserState::genMap("Rule", "", list.c_str(), onlyA.data(), optional); }))
            << "byte " << c;
    }
}

// The caller names only a type; the element name and both attribute lists come from the rule that
// belongs to it.
TEST(GenMap, TemplateUsesTheTypesRule)
{
    std::vector<char const*> list = atts({"id", "1", "name", "x"});
    AttributeMap const map = ParserState::genMap<ParametersState::Parameter>(list.data());
    EXPECT_EQ("1", map.at("id"));
    EXPECT_EQ("x", map.at("name"));
}

// Carries a tag that tells which factory built the state, since the chain itself reports nothing
// about the link that matched.
class MarkerState : public NullState {
public:
    MarkerState(std::string tag) : NullState(nullptr), tag(std::move(tag)) {}
    std::string tag;
};

TEST(ElementChain, FirstMatchingLinkWinsAndUnknownNamesGiveNull)
{
    std::unique_ptr<ElementChain> chain(
        new ElementChain("A", [](char const**) -> ParserState* { return new MarkerState("a"); }));
    chain->setChild(new ElementChain("B", [](char const**) -> ParserState* { return new MarkerState("b"); }));
    // A new head takes precedence over a later link of the same name.
    ElementChain* head = new ElementChain("B", [](char const**) -> ParserState* { return new MarkerState("head b"); });
    // release() gives the older links to the new head, so owned is the only pointer the test still
    // has to free. The order is now B, A, B.
    head->setChild(chain.release());
    std::unique_ptr<ElementChain> owned(head);

    std::vector<char const*> none = atts({});
    std::unique_ptr<ParserState> b(owned->startElement("B", none.data()));
    ASSERT_TRUE(b);
    // The cast needs no check because the factories in this chain build nothing but MarkerState.
    EXPECT_EQ("head b", static_cast<MarkerState*>(b.get())->tag);
    std::unique_ptr<ParserState> a(owned->startElement("A", none.data()));
    ASSERT_TRUE(a);
    EXPECT_EQ("a", static_cast<MarkerState*>(a.get())->tag);
    EXPECT_EQ(nullptr, owned->startElement("C", none.data()));
    // Names are case sensitive, so "b" matches neither B link.
    EXPECT_EQ(nullptr, owned->startElement("b", none.data()));
}

// An empty factory is noticed only when its link matches. Another name passes it by and gives
// null.
TEST(ElementChain, EmptyFactoryRaisesBadFunctionCall)
{
    ElementChain chain("A", ElementChain::Factory());
    std::vector<char const*> none = atts({});
    EXPECT_THROW(chain.startElement("A", none.data()), boost::bad_function_call);
    EXPECT_EQ(nullptr, chain.startElement("B", none.data()));
}

class TestAttributes : public AttributesState {
public:
    TestAttributes() : AttributesState(nullptr) {}
    ParserState* startAttribute(char const*, char const**) override { return new NullState(nullptr); }
};

// Stands for a chain of one link: it accepts every name and records id and name in the order of
// the calls.
class TestHandler : public parser::ParseParameterHandler {
public:
    ParserState* startParameter(AttributeMap& map) override
    {
        seen.push_back(map["id"] + ":" + map["name"]);
        return new NullState(nullptr);
    }
    parser::ParseParameterHandler* child() override { return nullptr; }
    parser::ParseParameterHandler* setChild(parser::ParseParameterHandler*) override { return this; }
    std::vector<std::string> seen;
};

class TestParameters : public ParametersState {
public:
    TestParameters() : ParametersState(nullptr) {}
    // Hands out the address of a member, so the handler lives exactly as long as the state and
    // must not be deleted by the caller.
    parser::ParseParameterHandler* parameterHandler() override { return &handler; }
    TestHandler handler;
};

TEST(SmallStates, AttributesAndParametersAcceptOnlyTheirChildren)
{
    TestAttributes attributes;
    std::vector<char const*> none = atts({});
    // The temporary pointer frees the child state at the end of the statement.
    std::unique_ptr<ParserState>(attributes.startElement("Attribute", none.data()));
    EXPECT_EQ("Unexpected name \"Attr\" in Attributes",
              parserError([&] { attributes.startElement("Attr", none.data()); }));

    TestParameters parameters;
    std::vector<char const*> good = atts({"id", "3", "name", "opacity"});
    // The three element names are equal in effect; each reaches the handler with the same
    // attributes.
    for (char const* name : {"Parameter", "InterpolatingParam", "VectorParam"})
        std::unique_ptr<ParserState>(parameters.startElement(name, good.data()));
    EXPECT_EQ((std::vector<std::string>{"3:opacity", "3:opacity", "3:opacity"}), parameters.handler.seen);
    std::vector<char const*> extra = atts({"id", "3", "name", "x", "kind", "y"});
    // The message says Parameter although the element is InterpolatingParam, because the three
    // names share one attribute rule.
    EXPECT_EQ("Unexpected Parameter attribute \"kind\".",
              parserError([&] { parameters.startElement("InterpolatingParam", extra.data()); }));
    EXPECT_EQ("Unexpected name \"Param\" in Parameters",
              parserError([&] { parameters.startElement("Param", good.data()); }));
}

TEST(SmallStates, NullStateAcceptsAnything)
{
    NullState state(nullptr);
    std::vector<char const*> some = atts({"x", "1"});
    std::unique_ptr<ParserState> child(state.startElement("Whatever", some.data()));
    // The child is a NullState again, which is how a whole subtree gets skipped at any depth.
    ASSERT_TRUE(dynamic_cast<NullState*>(child.get()));
}

// The scan works on raw text, before any XML parsing, and must leave the stream where it found it.
TEST(VersionNumber, FindsTheProjectStartTagsVersionAndRewinds)
{
    struct Case {
        std::string text;
        std::string version;
    };
    // The XML declaration's own version is passed over. A version on a later line than the tag's
    // start, or in single quotes, is not found and gives an empty string. When the line holds
    // version=" twice, the last one counts, hence 3.1.
    std::vector<Case> const cases = {
        {"<Project editRate=\"30/1\" version=\"2.0\" id=\"7\">", "2.0"},
        {"<?xml version=\"1.0\"?>\r\n<Project editRate=\"30/1\" version=\"1.9\" id=\"7\">\r\n", "1.9"},
        {"<Project editRate=\"30/1\"\n version=\"2.0\">", ""},
        {"<Project version='2.0'>", ""},
        {"", ""},
        {"<Project id=\"1\" version=\"2.0\" x=\"version=\"3.1\"", "3.1"},
    };
    for (Case const& c : cases) {
        // Two extra bytes in front make the start position 2, so rewinding to the beginning of the
        // stream instead of to the start position would be caught.
        std::istringstream in("xx" + c.text);
        in.seekg(2);
        EXPECT_EQ(c.version, Parser::versionNumber(in)) << c.text;
        EXPECT_EQ(2, in.tellg());
        // Even a scan that reached the end must clear the stream's state, or the parse that
        // follows could not read.
        EXPECT_TRUE(in.good());
    }
}

class RecordingProgress : public ProgressHandler {
public:
    void updateProgress(double progress) override { values.push_back(progress); }
    std::vector<double> values;
};

// Builds a valid project of exactly this many bytes by padding a comment element. The fixed text
// takes 55 + 20 = 75 bytes, so 1024 needs 949 letters. A size below 75 would make the unsigned
// subtraction wrap.
std::string projectOfSize(std::size_t size)
{
    std::string text = "<Project editRate=\"30/1\" version=\"2.0\" id=\"1\"><Comment>";
    std::string const end = "</Comment></Project>";
    text += std::string(size - text.size() - end.size(), 'x');
    return text + end;
}

// A chunk is 1024 bytes. A full chunk does not yet show that the input has ended, so an empty last
// call follows and reports 1.0 once more.
TEST(Progress, ExactlyOneChunkIsParsedInTwoCallsBothReportingOne)
{
    std::istringstream in(projectOfSize(1024));
    RecordingProgress progress;
    Parser parser(nullptr, nullptr);
    parser.setProgressHandler(&progress);
    EXPECT_TRUE(parser.parseProject(in));
    EXPECT_EQ((std::vector<double>{1.0, 1.0}), progress.values);
}

// Position and total are both counted from byte 8: the first chunk is 1024 / 4096 = 0.25. Counted
// from the stream's beginning, it would be 1032 / 4104.
TEST(Progress, FractionsOfTheBytesAfterTheStartPosition)
{
    std::istringstream in("ignored!" + projectOfSize(4096));
    in.seekg(8);
    RecordingProgress progress;
    Parser parser(nullptr, nullptr);
    parser.setProgressHandler(&progress);
    EXPECT_TRUE(parser.parseProject(in));
    EXPECT_EQ((std::vector<double>{0.25, 0.5, 0.75, 1.0, 1.0}), progress.values);
}

TEST(Parser, SuccessfulParseLeavesOnlyTheStartState)
{
    std::istringstream in("<Project editRate=\"60/2\" version=\"2.0\" id=\"1\"><SourceBin/></Project>");
    Parser parser(nullptr, nullptr);
    boost::shared_ptr<Project> const project = parser.parseProject(in);
    ASSERT_TRUE(project);
    // The rate 60/2 compares equal to 30/1, so rates are compared by value and not by how they
    // were written.
    EXPECT_EQ(Project::EditRate(30, 1), project->editRate());
    // The states of Project and SourceBin were popped at their end tags.
    EXPECT_EQ(1u, parser.stateDepth());
}

// With null handlers both callbacks raise an error instead of answering.
TEST(Parser, HandlersAreNeededForMissingAndChangedFiles)
{
    Parser parser(nullptr, nullptr);
    int line = -1;
    int column = -1;
    EXPECT_EQ("Missing File:/a b", parserError([&] { parser.handleMissingFile("/a b"); }, &line, &column));
    // Outside a parse there is no position to report; the change from -1 to 0 shows that the error
    // itself carried zeros.
    EXPECT_EQ(0, line);
    EXPECT_EQ(0, column);
    EXPECT_EQ("Changed File:x", parserError([&] { parser.handleChangedFile("x", nullptr, nullptr); }));
}

// A stream buffer that hands out its text but cannot seek.
class UnseekableBuffer : public std::streambuf {
public:
    explicit UnseekableBuffer(std::string text) : m_text(std::move(text))
    {
        // The buffer points into the member, so it can be set only after the text has moved there.
        // Seeking is not overridden, and the default of std::streambuf reports failure.
        setg(m_text.data(), m_text.data(), m_text.data() + m_text.size());
    }

private:
    std::string m_text;
};

// A failed position query must end as an IOException; treated as a position or a size, it could
// keep the read loop going.
TEST(Parser, StreamThatCannotSeekIsAReadErrorNotAHang)
{
    UnseekableBuffer buffer("<Project editRate=\"30/1\" version=\"2.0\" id=\"1\"/>");
    std::istream in(&buffer);
    Parser parser(nullptr, nullptr);
    try {
        parser.parseProject(in);
        FAIL() << "parsed";
    } catch (IOException const& error) {
        EXPECT_STREQ("IOException: bad read from parsing file.", error.what());
    }
}

// The missing version is refused as unreadable before any element has been seen, which is why the
// line is 0.
TEST(Parser, EmptyStreamHasAnUnreadableVersion)
{
    std::istringstream in("");
    Parser parser(nullptr, nullptr);
    try {
        parser.parseProject(in);
        FAIL() << "parsed";
    } catch (ParserException const& error) {
        EXPECT_STREQ("Unreadable version \"\" in Project", error.what());
        EXPECT_EQ(0, error.line());
    }
}

// A start state of recording states: each element gets a state that logs its
// destruction; "Fail" raises a ParserException, "Other" a runtime_error,
// "BadEnd" raises at its end tag.
struct Log {
    std::vector<std::string> destroyed;
};

// Children are LoggingStates too, so a whole document can be followed through the order of
// destruction. The Log is held by reference.
class LoggingState : public ParserState {
public:
    LoggingState(std::string name, Log& log) : ParserState(nullptr), m_name(std::move(name)), m_log(log) {}
    ~LoggingState() override { m_log.destroyed.push_back(m_name); }
    ParserState* startElement(char const* name, char const**) override
    {
        if (std::strcmp(name, "Fail") == 0)
            throw ParserException("failed here", 0, 0);
        if (std::strcmp(name, "Other") == 0)
            throw std::runtime_error("other failure");
        return new LoggingState(name, m_log);
    }
    void endElement(char const*) override
    {
        // Compares the state's own name, so the error comes at the end tag of BadEnd itself and
        // not at that of a child.
        if (m_name == "BadEnd")
            throw ParserException("bad end", 0, 0);
    }

private:
    std::string m_name;
    Log& m_log;
};

// Takes any root element and gives it a LoggingState as well, so the root appears in the log. It
// has no project to offer, so a successful parse returns a null pointer here.
class LoggingStart : public StartState {
public:
    explicit LoggingStart(Log& log) : StartState(nullptr), m_log(log) {}
    ParserState* startElement(char const* name, char const**) override { return new LoggingState(name, m_log); }
    void endElement(char const*) override {}
    boost::shared_ptr<Project> project() override { return boost::shared_ptr<Project>(); }

private:
    Log& m_log;
};

TEST(Parser, StateErrorsCarryTheElementsPositionAndOpenStatesDieInnermostFirst)
{
    Log log;
    int line = -1;
    int column = -1;
    {
        // The inner scope destroys the parser before the last check, while the Log declared
        // outside is still alive.
        Parser parser(nullptr, nullptr);
        parser.setStartState(boost::shared_ptr<StartState>(new LoggingStart(log)));
        std::istringstream in("<Project version=\"2.0\">\n <Outer>\n  <Done/>\n  <Inner>\n      <Fail/>\n  </Inner>\n "
                              "</Outer>\n</Project>\n");
        EXPECT_EQ("failed here", parserError([&] { parser.parseProject(in); }, &line, &column));
        // Done was closed before the error. The elements still open keep their states after the
        // exception.
        EXPECT_EQ((std::vector<std::string>{"Done"}), log.destroyed);
        // The start state, Project, Outer and Inner; Fail raised before it had a state of its own.
        EXPECT_EQ(4u, parser.stateDepth());
    }
    EXPECT_EQ(5, line);
    // Columns count from 0 and lines from 1: six blanks stand before the tag on the fifth line.
    EXPECT_EQ(6, column);
    EXPECT_EQ((std::vector<std::string>{"Done", "Inner", "Outer", "Project"}), log.destroyed);
}

// Only a ParserException is given a position. Other types reach the caller of parseProject as they
// were thrown.
TEST(Parser, OtherExceptionsPassWithoutPosition)
{
    Log log;
    Parser parser(nullptr, nullptr);
    parser.setStartState(boost::shared_ptr<StartState>(new LoggingStart(log)));
    std::istringstream in("<Project version=\"2.0\">\n<Other/></Project>");
    EXPECT_THROW(parser.parseProject(in), std::runtime_error);
}

// A state is popped only after its endElement has returned, so one that raises there is still on
// the stack.
TEST(Parser, StateRaisingAtItsEndStaysOnTheStack)
{
    Log log;
    Parser parser(nullptr, nullptr);
    parser.setStartState(boost::shared_ptr<StartState>(new LoggingStart(log)));
    std::istringstream in("<Project version=\"2.0\">\n<BadEnd>\n</BadEnd>\n</Project>");
    int line = -1;
    EXPECT_EQ("bad end", parserError([&] { parser.parseProject(in); }, &line));
    EXPECT_EQ(3, line);
    // The start state, Project and BadEnd.
    EXPECT_EQ(3u, parser.stateDepth());
    EXPECT_TRUE(log.destroyed.empty());
}

TEST(Parser, ElementsNestedDeeperThanTheLimitEndTheParseAtTheirLine)
{
    // One element per line, the root on line 1: element n is on line n.
    auto const nested = [](std::size_t depth) {
        std::string text = "<Project version=\"2.0\">\n";
        for (std::size_t n = 2; n <= depth; ++n)
            text += "<E>\n";
        for (std::size_t n = 2; n <= depth; ++n)
            text += "</E>\n";
        return text + "</Project>\n";
    };
    // The root counts as an element, so the text holds limit - 1 E elements at the deepest nesting
    // taken.
    std::size_t const limit = Parser::kMaxElementDepth;
    Log log;
    Parser parser(nullptr, nullptr);
    parser.setStartState(boost::shared_ptr<StartState>(new LoggingStart(log)));
    std::istringstream deepest(nested(limit));
    EXPECT_EQ("(no error)", parserError([&] { parser.parseProject(deepest); }));
    // One state was destroyed per element, the root included.
    EXPECT_EQ(limit, log.destroyed.size());
    std::istringstream deeper(nested(limit + 1));
    int line = -1;
    int column = -1;
    EXPECT_EQ("Element \"E\" is nested deeper than " + std::to_string(limit) + " elements",
              parserError([&] { parser.parseProject(deeper); }, &line, &column));
    // The refused element is the first one past the limit, alone at the start of its line, hence
    // column 0.
    EXPECT_EQ(static_cast<int>(limit) + 1, line);
    EXPECT_EQ(0, column);
}

// Groups nested in groups, each group one line below the one holding it; the
// project frees them and the dump walks them. Group k is at depth 2 + 5k
// (the project 1, the timeline 2), on line 2 + k.
std::string nestedGroups(int groups)
{
    std::string text = "<Project editRate=\"30/1\" version=\"2.0\" id=\"0\">\n<Timeline><GenericMixer id=\"1\" "
                       "name=\"g\"><Tracks><GenericTrack><Medias>\n";
    // The innermost group opens no Medias. With 199 groups, group 199 is at depth 997, and its
    // mixer, tracks and generic track take 998 to 1000; one more Medias would pass the limit. The
    // group ids start at 11, clear of those of the project and the mixers.
    for (int k = 1; k <= groups; ++k)
        text += "<Group id=\"" + std::to_string(10 + k) +
                "\" start=\"0\" duration=\"30\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"30\"><GenericMixer "
                "id=\"2\" name=\"g\"><Tracks><GenericTrack>" +
                (k < groups ? "<Medias>\n" : "\n");
    // Closes from the innermost group outwards, leaving out the Medias end tag exactly where the
    // start tag was left out.
    for (int k = groups; k >= 1; --k)
        text += std::string(k < groups ? "</Medias>" : "") + "</GenericTrack></Tracks></GenericMixer></Group>\n";
    return text + "</Medias></GenericTrack></Tracks></GenericMixer></Timeline></Project>\n";
}

TEST(Parser, GroupsNestedInGroupsAreRefusedPastTheLimitAndNeverOverflowTheStack)
{
    ParserTest::TempDir dir("parser-nested");
    // Group 199's generic track is at depth 1000: the deepest nesting taken.
    ParserTest::writeFile(dir.file("deepest.xml"), nestedGroups(199));
    std::string const dump = ParserTest::runDump({dir.file("deepest.xml")});
    // The nesting at the limit must survive the whole way: parsing, dumping and freeing the
    // project.
    EXPECT_EQ(std::string::npos, dump.find("error")) << dump.substr(0, 1000);
    EXPECT_NE(std::string::npos, dump.find("Group")) << dump.substr(0, 1000);
    // Group 200 is at depth 1002, and group 199's media list at 1001, on
    // line 201. 60,000 groups are about 12 MB.
    for (int groups : {200, 60000}) {
        // Both sizes must fail at the same element. The large one shows that the depth check, and
        // not the stack, ends the parse however much input follows.
        SCOPED_TRACE(groups);
        ParserTest::writeFile(dir.file("deeper.xml"), nestedGroups(groups));
        // Stops before the column number, so only the message and the line are compared with the
        // start of the dump's output.
        std::string const refused = "error: Element \"Medias\" is nested deeper than 1000 elements (line 201, column ";
        EXPECT_EQ(refused, ParserTest::runDump({dir.file("deeper.xml")}).substr(0, refused.size()));
        std::ifstream in(dir.file("deeper.xml"));
        // Repeats the check on the parser itself, where the position is separate from the message.
        Parser parser(nullptr, nullptr);
        int line = -1;
        EXPECT_EQ("Element \"Medias\" is nested deeper than 1000 elements",
                  parserError([&] { parser.parseProject(in); }, &line));
        EXPECT_EQ(201, line);
    }
}

// The failed parse leaves its open states behind, as the stack tests show, so parseProject has to
// start afresh. The second project's different rate proves that the result comes from the second
// text.
TEST(Parser, ParsesAgainAfterAFailure)
{
    Parser parser(nullptr, nullptr);
    std::istringstream bad("<Project editRate=\"30/1\" version=\"2.0\" id=\"1\"><SourceBin><X/></SourceBin></Project>");
    EXPECT_THROW(parser.parseProject(bad), ParserException);
    std::istringstream good("<Project editRate=\"25/1\" version=\"2.0\" id=\"1\"/>");
    boost::shared_ptr<Project> const project = parser.parseProject(good);
    ASSERT_TRUE(project);
    EXPECT_EQ(Project::EditRate(25, 1), project->editRate());
}

// A source id may be given once in a project; a parser that reads a second
// project takes the ids its sources share with the first.
TEST(Parser, EachProjectHasItsOwnSourceIds)
{
    // Answers for the missing file so that the parse can go on; a parser without this handler
    // raises an error instead.
    struct NoFiles : MissingFileHandler {
        std::string handleMissingFile(std::string const&) override { return std::string(); }
    } noFiles;
    Parser parser(&noFiles, nullptr);
    // Both rounds use one parser and the same source id 1, so an id remembered from the first
    // round would make the second fail as a duplicate.
    for (int i = 0; i < 2; ++i) {
        std::istringstream in("<Project editRate=\"30/1\" version=\"2.0\" id=\"1\"><SourceBin><Source id=\"1\" "
                              "src=\"missing.mov\" lastMod=\"20260101T120000\" rect=\"(0,0,8,8)\"/></SourceBin>"
                              "</Project>");
        EXPECT_TRUE(parser.parseProject(in));
    }
}

}  // namespace
