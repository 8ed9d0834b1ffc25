// Media read from a project file, and the model pieces they are made with.
#include "ParserTestSupport.h"

#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/MixerCommands.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Timeline.h"
#include "libraries/nqmedialib/VMFile.h"

#include <sstream>

namespace {

using namespace NqMediaLib;

// Checks how media behave when a parse fails, when their channel list is written and read back,
// and when they are edited with and without a track. The first test puts this source bin in front
// of a timeline, so a media there can name source 1; the others build a project directly and
// change it through commands.
std::string const sourceBin =
    "<SourceBin><Source id=\"1\" src=\"missing/screen.mov\" lastMod=\"20260101T120000\" rect=\"(0,0,640,480)\">"
    "<SourceTrack range=\"(0,300)\" type=\"0\" editRate=\"30/1\" trackRect=\"(0,0,640,480)\" sampleRate=\"0/1\" "
    "bitDepth=\"0\" numChannels=\"0\"/></Source></SourceBin>";

class NullSources : public MissingFileHandler {
public:
    std::string handleMissingFile(std::string const&) override { return std::string(); }
};

TEST(MediaStates, AMediaThatDoesNotScaleToItsDurationStaysRegisteredButOffTheTrack)
{
    NullSources nullSources;
    // No handler for changed files is given; the source's file is a missing one.
    Parser parser(&nullSources, nullptr);
    std::istringstream in("<Project editRate=\"30/1\" version=\"2.0\" id=\"1\">" + sourceBin +
                          "<Timeline><VisualMixer id=\"1\"><Tracks><VisualTrack id=\"2\"><Medias>"
                          "<VMFile id=\"7\" start=\"0\" duration=\"299\" scalar=\"1\" mediaStart=\"0\" "
                          "mediaDuration=\"300\" trackNumber=\"0\" src=\"1\"/></Medias></VisualTrack></Tracks>"
                          "</VisualMixer></Timeline></Project>");
    // With scalar 1, a media duration of 300 should give a duration of 300, but the text says 299.
    // That difference of one is enough to refuse the project.
    EXPECT_THROW(parser.parseProject(in), ParserException);
    // The symbol table outlives the failed parse, so it shows how far the media got.
    boost::shared_ptr<Media const> const media = parser.symbolTable()->symbolForIdent<Media>(7);
    ASSERT_TRUE(media);
    EXPECT_FALSE(media->parent().lock());
    boost::shared_ptr<Track const> const track = parser.symbolTable()->symbolForIdent<Track>(2);
    EXPECT_EQ(0, track->numMedias());
}

TEST(AMFileChannels, TheTextFormRoundTripsThroughTheXmlForm)
{
    struct Case {
        char const* text;
        std::set<unsigned int> channels;
    } const cases[] = {{"0 1", {0, 1}}, {"", {}}, {" 5  2 ", {2, 5}}, {"4294967295", {4294967295u}}};
    // "5  2" with spaces around it shows that extra blanks and order do not matter, and 4294967295
    // is the largest 32-bit unsigned value.
    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    for (Case const& c : cases) {
        std::istringstream in(c.text);
        std::set<unsigned int> const read = AMFile::readChannels(in);
        EXPECT_EQ(c.channels, read) << c.text;
        AMFile file(Range<long long>(0, 10), project, boost::shared_ptr<Source const>(), 0, read);
        std::ostringstream xml;
        XMLOptions options(xml);
        file.toXML(options, 0, std::string());
        std::string const text = xml.str();
        // 15 is the length of channelNumber=" with its opening quote, so the value starts here and
        // runs to the next quote.
        std::string::size_type const at = text.find("channelNumber=\"") + 15;
        std::istringstream back(text.substr(at, text.find('"', at) - at));
        EXPECT_EQ(c.channels, AMFile::readChannels(back)) << text;
    }
    // A comma, a sign, a trailing letter, a lone letter, and one more than the largest value.
    for (char const* bad : {"0,1", "-1", "1a", "x", "4294967296"}) {
        std::istringstream in(bad);
        EXPECT_THROW(AMFile::readChannels(in), ValueException<std::string>) << bad;
    }
}

TEST(ParentlessMedia, AMediaOnATrackIsRefused)
{
    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    // The mixer comes first, since the track command needs one to add to.
    project->submitCommand(boost::shared_ptr<Command>(new NewVisualMixerCmd(640, 480)));
    boost::shared_ptr<NewVisualTrackCmd> const newTrack(new NewVisualTrackCmd(-1));
    project->submitCommand(newTrack);
    boost::shared_ptr<Callout> const callout = Callout::create(Range<long long>(0, 30), project);
    ParentlessMedia(callout).trimLeft(5);
    // A range is start and length: trimming 5 from (0, 30) leaves (5, 25).
    EXPECT_EQ(Range<long long>(5, 25), callout->mediaRange());
    project->submitCommand(AddMediaCmd::create(newTrack->track(), callout, 90));
    EXPECT_EQ(Range<long long>(90, 25), callout->range());
    try {
        // Braces are needed: with parentheses this would declare a new variable named callout.
        ParentlessMedia{callout};
        FAIL();
    } catch (ValueException<boost::shared_ptr<Media>> const& error) {
        EXPECT_STREQ("trying to edit parented media like a parentless media", error.what());
        EXPECT_EQ(callout, error.value());
    }
    // Undo takes the callout off the track, so it may be edited alone again, but its start stays
    // at 90.
    ASSERT_TRUE(project->undo());
    EXPECT_EQ(0, newTrack->track()->numMedias());
    ParentlessMedia(callout).setScalar(5);
    // A media length of 25 at scalar 5 lasts 25 / 5 = 5.
    EXPECT_EQ(Range<long long>(90, 5), callout->range());
    EXPECT_THROW(callout->trimRight(26), ValueException<long long>);
    EXPECT_THROW(callout->setScalar(-1), ValueException<double>);
}

}  // namespace
