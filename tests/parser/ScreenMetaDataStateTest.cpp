// Screen metadata of screen videos. The video element's own state comes with
// the media states; here a small stand-in root reads <Video source="N"> as a
// screen video of source N's first track, whose ScreenMetaData child goes to
// the real screen-metadata state.
#include "ParserTestSupport.h"

#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/states/ScreenMetaDataState.h"
#include "NqMediaLib/src/parser/states/StartState.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/VMFile.h"

#include <boost/lexical_cast.hpp>

#include <cstring>

namespace {

using namespace NqMediaLib;

// The videos in document order. The test owns the list and the parser states fill it through a
// reference, so it must outlive them.
typedef std::vector<boost::shared_ptr<VMFile>> Videos;

// The state inside a Video element. It accepts a ScreenMetaData child alone and hands it the
// project and the video that the metadata belongs to.
class VideoState : public ParserState {
public:
    VideoState(boost::shared_ptr<Project> project, boost::shared_ptr<VMFile const> file, Parser* parser)
        : ParserState(parser), m_project(project), m_file(file)
    {
    }
    ParserState* startElement(char const* name, char const** atts) override
    {
        if (std::strcmp(name, "ScreenMetaData") != 0)
            throwUnexpectedName(name, "VMFile State");
        AttributeMap map;
        genMap("ScreenMetaData State", "id", "", atts, map);
        // The id must be a whole number: lexical_cast throws bad_lexical_cast for other text. The
        // new state also gets the video, so that it can attach the metadata to it.
        return new ScreenMetaDataState(boost::lexical_cast<unsigned int>(map["id"]), m_project, m_file, m_parser);
    }
    void endElement(char const*) override {}

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<VMFile const> m_file;
};

// The state inside the Project element. It handles Video itself and leaves every other child to
// the real ProjectState, so the source bin is read by the real states and its sources are in the
// symbol table when a Video names one.
class TestProjectState : public ProjectState {
public:
    TestProjectState(boost::shared_ptr<Project> project, Parser* parser, Videos& videos)
        : ProjectState(project, parser), m_project(project), m_videos(videos)
    {
    }
    ParserState* startElement(char const* name, char const** atts) override
    {
        if (std::strcmp(name, "Video") != 0)
            return ProjectState::startElement(name, atts);
        AttributeMap map;
        genMap("Video", "source", "", atts, map);
        // The source is looked up by id at once, so the SourceBin has to come before the Video in
        // the document.
        boost::shared_ptr<Source const> const source =
            m_parser->symbolTable()->symbolForIdent<Source>(boost::lexical_cast<unsigned int>(map["source"]));
        boost::shared_ptr<VMFile> const file = VMFile::create(Range<long long>(0, 10), m_project, source, 0);
        // The video is listed before its children are read, so a test can still inspect it when
        // one of them raises an error.
        m_videos.push_back(file);
        return new VideoState(m_project, file, m_parser);
    }

private:
    boost::shared_ptr<Project> m_project;
    Videos& m_videos;
};

// Takes the root element whatever its name or attributes are and creates a 30/1 project for it.
// The real start state's handling of the root is bypassed, so the editRate and version in the test
// documents have no effect here.
class TestStart : public StartState {
public:
    TestStart(Parser* parser, Videos& videos) : StartState(parser), m_videos(videos) {}
    ParserState* startElement(char const*, char const**) override
    {
        m_project = Project::create(Project::EditRate(30, 1));
        return new TestProjectState(m_project, m_parser, m_videos);
    }
    void endElement(char const*) override {}
    boost::shared_ptr<Project> project() override { return m_project; }

private:
    Videos& m_videos;
    boost::shared_ptr<Project> m_project;
};

// Connects the parser, the start state and the list of videos. A test calls parse() with the
// elements that follow the source bin, then looks at the videos through attached() and at the
// registered objects through the parser's symbol table.
class ScreenMetaDataStateTest : public ::testing::Test {
protected:
    ScreenMetaDataStateTest() : parser(&noFiles, nullptr)
    {
        // The start state keeps a pointer to the parser and a reference to the list, so it is
        // installed here, once both members exist.
        parser.setStartState(boost::shared_ptr<StartState>(new TestStart(&parser, videos)));
    }

    struct NoFiles : MissingFileHandler {
        // The empty answer offers no replacement for missing.mov. The tests need a source object
        // to build videos on, not a readable file.
        std::string handleMissingFile(std::string const&) override { return std::string(); }
    };

    boost::shared_ptr<Project> parse(std::string const& body)
    {
        std::istringstream in("<Project editRate=\"30/1\" version=\"2.0\" id=\"1\">\n<SourceBin>"
                              "<Source id=\"1\" src=\"missing.mov\" lastMod=\"20260101T120000\" rect=\"(0,0,8,8)\"/>"
                              "</SourceBin>\n" +
                              body + "</Project>\n");
        return parser.parseProject(in);
    }

    // Gives the metadata of the video at this index, or an empty pointer when none is attached. An
    // index past the end throws std::out_of_range.
    boost::shared_ptr<ScreenMetaData const> attached(std::size_t video)
    {
        return videos.at(video)->screenMetaDataAttribute()->value();
    }

    // The declaration order matters: the handler and the list are constructed before the parser
    // that uses them and destroyed after it.
    NoFiles noFiles;
    Videos videos;
    Parser parser;
};

// Gives every accepted parameter name its own file, so that a name stored under the wrong kind
// shows up. Two further rules are covered: a child inside ParameterFile is tolerated, and of two
// entries with the same name the later one wins, so slideComments ends as n.dat and not old.dat.
TEST_F(ScreenMetaDataStateTest, NamedFilesAreSetAndTheObjectIsRegistered)
{
    boost::shared_ptr<Project> const project =
        parse("<Video source=\"1\"><ScreenMetaData id=\"7\">\n"
              "<ParameterFile filename=\"c.dat\" paramName=\"cursorLocation\"/>\n"
              "<ParameterFile filename=\"a.dat\" paramName=\"cursorAction\"><Anything/></ParameterFile>\n"
              "<ParameterFile filename=\"f.dat\" paramName=\"topmostWindowCoordinates\"/>\n"
              "<ParameterFile filename=\"d.dat\" paramName=\"dirtyRects\"/>\n"
              "<ParameterFile filename=\"r.dat\" paramName=\"recordingRegion\"/>\n"
              "<ParameterFile filename=\"t.dat\" paramName=\"slideTitles\"/>\n"
              "<ParameterFile filename=\"x.dat\" paramName=\"slideTexts\"/>\n"
              "<ParameterFile filename=\"old.dat\" paramName=\"slideComments\"/>\n"
              "<ParameterFile filename=\"n.dat\" paramName=\"slideComments\"/>\n"
              "</ScreenMetaData></Video>\n");
    ASSERT_TRUE(project);
    boost::shared_ptr<ScreenMetaData const> const metaData = attached(0);
    ASSERT_TRUE(metaData);
    // The object attached to the video and the one registered under id 7 must be the same, not two
    // equal copies.
    EXPECT_EQ(metaData, parser.symbolTable()->symbolForIdent<ScreenMetaData>(7));
    EXPECT_EQ("c.dat", metaData->file(ScreenMetaData::CursorLocation));
    EXPECT_EQ("a.dat", metaData->file(ScreenMetaData::CursorAction));
    EXPECT_EQ("f.dat", metaData->file(ScreenMetaData::TopmostWindowCoordinates));
    EXPECT_EQ("d.dat", metaData->file(ScreenMetaData::DirtyRects));
    EXPECT_EQ("r.dat", metaData->file(ScreenMetaData::RecordingRegion));
    EXPECT_EQ("t.dat", metaData->file(ScreenMetaData::SlideTitles));
    EXPECT_EQ("x.dat", metaData->file(ScreenMetaData::SlideTexts));
    EXPECT_EQ("n.dat", metaData->file(ScreenMetaData::SlideComments));
    // No element named a caret file, so this kind must stay unset.
    EXPECT_FALSE(metaData->hasFile(ScreenMetaData::CaretLocation));
    // The metadata refers back to its video through a weak pointer, which has to be locked before
    // the comparison.
    EXPECT_EQ(videos[0], metaData->fileRepresentation().lock());
    // Attached through an undoable command.
    EXPECT_TRUE(project->undo());
    // A single undo step must detach the metadata again. The pointer held above keeps the object
    // itself alive.
    EXPECT_FALSE(attached(0));
}

// The second element with id 7 attaches the object made by the first, and its own ParameterFile is
// not applied: cursorLocation stays one.dat and does not become two.dat.
TEST_F(ScreenMetaDataStateTest, ASecondVideoWithTheSameIdReusesTheFirstObject)
{
    parse("<Video source=\"1\"><ScreenMetaData id=\"7\"><ParameterFile filename=\"one.dat\" "
          "paramName=\"cursorLocation\"/>"
          "</ScreenMetaData></Video>\n"
          "<Video source=\"1\"><ScreenMetaData id=\"7\"><ParameterFile filename=\"two.dat\" "
          "paramName=\"cursorLocation\"/>"
          "</ScreenMetaData></Video>\n"
          "<Video source=\"1\"><ScreenMetaData id=\"8\"/></Video>\n");
    ASSERT_EQ(3u, videos.size());
    EXPECT_EQ(attached(0), attached(1));
    EXPECT_EQ("one.dat", attached(1)->file(ScreenMetaData::CursorLocation));
    // An element without files still attaches a new, empty object.
    ASSERT_TRUE(attached(2));
    EXPECT_NE(attached(0), attached(2));
    EXPECT_EQ(attached(2), parser.symbolTable()->symbolForIdent<ScreenMetaData>(8));
}

// Ids are separate for each kind. The lookup for an existing object must ask for screen metadata
// with id 1, not for just any symbol with that id, or the source would get in the way.
TEST_F(ScreenMetaDataStateTest, AnIdUsedByAnotherKindIsNotReused)
{
    // Source 1 is registered under id 1; screen metadata 1 is a new object.
    parse(
        "<Video source=\"1\"><ScreenMetaData id=\"1\"><ParameterFile filename=\"c.dat\" paramName=\"cursorLocation\"/>"
        "</ScreenMetaData></Video>\n");
    ASSERT_TRUE(attached(0));
    EXPECT_EQ("c.dat", attached(0)->file(ScreenMetaData::CursorLocation));
    EXPECT_EQ(attached(0), parser.symbolTable()->symbolForIdent<ScreenMetaData>(1));
}

// Each body stops at a child that must be refused, and the expected text joins the message with
// the position of that child's tag. Names are compared with case, so CursorLocation is refused
// although cursorLocation is accepted.
TEST_F(ScreenMetaDataStateTest, RefusedChildrenAndNames)
{
    struct Case {
        std::string body;
        std::string expected;
    };
    // Columns count from 0. The Video tag has 18 characters and the ScreenMetaData tag 23, so a
    // child right after them is at 3:41. In the first case a newline and two spaces come before
    // the child, which gives 4:2.
    std::vector<Case> const cases = {
        {"<Video source=\"1\"><ScreenMetaData id=\"7\">\n  <ParameterFile filename=\"x\" paramName=\"slideNotes\"/>",
         "unrecognized screen meta data parameter:slideNotes @4:2"},
        {"<Video source=\"1\"><ScreenMetaData id=\"7\"><ParameterFile filename=\"x\" paramName=\"caretLocation\"/>",
         "unrecognized screen meta data parameter:caretLocation @3:41"},
        {"<Video source=\"1\"><ScreenMetaData id=\"7\"><ParameterFile filename=\"x\" paramName=\"CursorLocation\"/>",
         "unrecognized screen meta data parameter:CursorLocation @3:41"},
        {"<Video source=\"1\"><ScreenMetaData id=\"7\"><File/>",
         "Unexpected name \"File\" in ScreenMetaData State @3:41"},
        {"<Video source=\"1\"><ScreenMetaData id=\"7\"><ParameterFile filename=\"x\"/>",
         "ParameterFile State missing attributes. @3:41"},
        {"<Video source=\"1\"><ScreenMetaData id=\"7\"><ParameterFile filename=\"x\" paramName=\"dirtyRects\" "
         "kind=\"y\"/>",
         "Unexpected ParameterFile State attribute \"kind\". @3:41"},
    };
    for (Case const& c : cases) {
        // Without this, attached(0) below would look at the video of the first case.
        videos.clear();
        // A new parser for each case keeps whatever an aborted parse left behind out of the next
        // one.
        Parser fresh(&noFiles, nullptr);
        fresh.setStartState(boost::shared_ptr<StartState>(new TestStart(&fresh, videos)));
        // This text stays when nothing is raised, so a child that is wrongly accepted fails the
        // comparison and says why.
        std::string result = "(no error)";
        try {
            std::istringstream in(
                "<Project editRate=\"30/1\" version=\"2.0\" id=\"1\">\n<SourceBin>"
                "<Source id=\"1\" src=\"missing.mov\" lastMod=\"20260101T120000\" rect=\"(0,0,8,8)\"/>"
                "</SourceBin>\n" +
                c.body + "</ScreenMetaData></Video></Project>\n");
            fresh.parseProject(in);
        } catch (ParserException const& error) {
            result =
                std::string(error.what()) + " @" + std::to_string(error.line()) + ":" + std::to_string(error.column());
        }
        EXPECT_EQ(c.expected, result) << c.body;
        // The video must exist, as the error comes from inside it. This also guards the index used
        // in the next check.
        ASSERT_FALSE(videos.empty());
        // A refused child must leave the video without metadata, even though the ScreenMetaData
        // element had already been opened.
        EXPECT_FALSE(attached(0)) << c.body;
    }
}

}  // namespace
