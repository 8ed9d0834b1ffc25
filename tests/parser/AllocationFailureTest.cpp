// Running out of memory anywhere in a parse ends it with an exception and
// frees everything exactly once. The program's operator new can be told to
// fail at the n-th allocation; every allocation of a whole parse fails in
// turn.
#include "NqMediaLib/src/parser/Parser.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/Project.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace NqMediaLib;

// Runs one parse of a large project text repeatedly, making a different memory allocation fail
// each time. A first run with no planned failure must yield a project and tells how many
// allocations a whole parse makes; the loop then uses that number as its limit, failing allocation
// 1, 2, 3 and so on to the last. Both the planned failure and the count are kept for the current
// thread by the OstrelTest helpers, so arming, parsing, reading the count and disarming must stay
// in that order. The handler class here gives the parser fixed answers, which keeps the runs
// alike.
class NullSources : public MissingFileHandler, public ChangedFileHandler {
public:
    // The empty string offers no replacement path. The run without a failure must still yield a
    // project with this answer.
    std::string handleMissingFile(std::string const&) override { return std::string(); }
    // Neither stats pointer is looked at, so the answer is the same whatever the parser passes.
    bool handleChangedFile(std::string const&, MediaFileStats const*, MediaFileStats const*) override { return true; }
};

// The text holds many element kinds because only code that this text reaches has its allocations
// failed. A new kind of element is covered by adding it here, and the loop grows by itself since
// its limit is measured. The text must stay valid, or the first run yields no project and the test
// stops. References need their targets: src="2" names the Source with id 2, and the EdgeMod's
// parameter="5" names the opacity parameter of the same VMFile.
char const project[] =
    "<Project editRate=\"30/1\" version=\"2.0\" id=\"1\">\n"
    "  <SourceBin>\n"
    "    <MetaData><entry key=\"bin\" val=\"b\"/></MetaData>\n"
    "    <Source id=\"2\" src=\"missing/screen.mov\" lastMod=\"20260101T120000\" rect=\"(0,0,1024,768)\">\n"
    "      <SourceTrack range=\"(0,9000)\" type=\"0\" editRate=\"30/1\" trackRect=\"(0,0,1024,768)\" "
    "sampleRate=\"0/1\" bitDepth=\"0\" numChannels=\"0\" metaData=\"a.dat;b.dat\"/>\n"
    "      <MetaData>\n"
    "        <entry key=\"screenCursorLocation\" val=\"/rec/cursorlocation.dat\"/>\n"
    "        <entry key=\"other\" val=\"1\"/>\n"
    "      </MetaData>\n"
    "    </Source>\n"
    "  </SourceBin>\n"
    "  <Timeline><Attributes><Attribute id=\"1\" name=\"width\" value=\"800\"/></Attributes><VisualMixer "
    "id=\"1\"><Attributes><Attribute id=\"1\" name=\"width\" value=\"640\"/></Attributes><Tracks><VisualTrack "
    "id=\"3\"><Attributes><Attribute id=\"1\" name=\"ident\" value=\"Screen\"/></Attributes><MetaData><entry key=\"k\" "
    "val=\"v\"/></MetaData><Medias><VMFile id=\"4\" start=\"0\" duration=\"9000\" scalar=\"1\" mediaStart=\"0\" "
    "mediaDuration=\"9000\" trackNumber=\"0\" src=\"2\"><Attributes><Attribute id=\"1\" name=\"ident\" "
    "value=\"v\"/></Attributes><Parameters><InterpolatingParam id=\"5\" name=\"opacity\"><Keyframes><Keyframe "
    "time=\"0\" value=\"0.5\"/></Keyframes></InterpolatingParam></Parameters><LinkedMedia><MediaLink "
    "link=\"4\"/></LinkedMedia><LeftEdgeMods length=\"5\" groupName=\"in\"><EdgeMod "
    "parameter=\"5\"><FadeInFunc/><Rotate id=\"1\" "
    "numRotations=\"2\"/></EdgeMod></LeftEdgeMods><Effects><GenericEffect id=\"30\" "
    "name=\"Tint\"><Parameters><InterpolatingParam id=\"1\" name=\"color\"><Keyframes><Keyframe time=\"0\" "
    "value=\"(1,0,0,1)\"/></Keyframes></InterpolatingParam></Parameters></GenericEffect></"
    "Effects><Transformer><VectorParam id=\"1\" name=\"scale\"><InterpolatingParam "
    "id=\"31\"/></VectorParam></Transformer><ScreenMetaData id=\"6\"><ParameterFile filename=\"c.dat\" "
    "paramName=\"cursorLocation\"/></ScreenMetaData></VMFile><Callout id=\"7\" start=\"5\" duration=\"30\" "
    "scalar=\"1\" mediaStart=\"2.9\" mediaDuration=\"30\"><Attributes><Attribute id=\"1\" "
    "name=\"vectorNode\"><VectorNode id=\"1\" kind=\"g\"><StringParameters><Parameter id=\"2\" "
    "name=\"s\"/></StringParameters><Children><VectorNode id=\"3\" "
    "kind=\"r\"/></Children></VectorNode></Attribute></Attributes></Callout><IMFile id=\"8\" start=\"60\" "
    "duration=\"90\" scalar=\"1\" mediaStart=\"15\" mediaDuration=\"1\" trackNumber=\"0\" src=\"2\" "
    "trimStartSum=\"5\"/><TextBox id=\"9\" start=\"0\" duration=\"60\" width=\"320\" height=\"40\" "
    "trimStartSum=\"0\"><Parameters><Parameter id=\"1\" name=\"text\"><Keyframes><Keyframe time=\"0\" "
    "value=\"T\"/></Keyframes></Parameter></Parameters></TextBox><ImageTransition id=\"10\" start=\"0\" "
    "duration=\"15\"><Attributes><Attribute id=\"1\" name=\"ident\" "
    "value=\"f\"/></Attributes></ImageTransition></Medias></VisualTrack></Tracks></VisualMixer><AudioMixer "
    "id=\"2\"><Attributes><Attribute id=\"1\" name=\"sampleRate\" value=\"44100\"/></Attributes><Tracks><AudioTrack "
    "id=\"11\"><Parameters><InterpolatingParam id=\"12\" name=\"position\"><Keyframes><Keyframe time=\"0\" "
    "value=\"(1,0,0)\"/></Keyframes></InterpolatingParam></Parameters><Medias><AMFile id=\"13\" start=\"0\" "
    "duration=\"9000\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"9000\" trackNumber=\"0\" src=\"2\" "
    "channelNumber=\"0 1\"><Attributes><Attribute id=\"1\" name=\"gain\" "
    "value=\"2\"/></Attributes><Parameters><Parameter id=\"1\" name=\"captions\"><Keyframes><Keyframe time=\"0\" "
    "value=\"0:Hi\"/></Keyframes></Parameter></Parameters></AMFile></Medias></AudioTrack></Tracks></"
    "AudioMixer><GenericMixer id=\"3\" name=\"g\"><Tracks><GenericTrack><MetaData><entry key=\"a\" "
    "val=\"b\"/></MetaData><Medias><Caption id=\"20\" start=\"0\" duration=\"20\" scalar=\"1\" mediaStart=\"2.9\" "
    "mediaDuration=\"1\" maxMediaDuration=\"100\"><Parameters><Parameter id=\"1\" "
    "name=\"captionData\"><Keyframes><Keyframe time=\"0\" "
    "value=\"1:Hi\"/></Keyframes></Parameter></Parameters><LinkedMedia><MediaLink "
    "link=\"4\"/></LinkedMedia></Caption><UnifiedMedia id=\"21\"><AMFile id=\"22\" start=\"0\" duration=\"90\" "
    "scalar=\"1\" mediaStart=\"0\" mediaDuration=\"90\" trackNumber=\"0\" src=\"2\" channelNumber=\"0\"/><VMFile "
    "id=\"23\" start=\"0\" duration=\"90\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"90\" trackNumber=\"0\" "
    "src=\"2\"/></UnifiedMedia><Group id=\"24\" start=\"5\" duration=\"10\" scalar=\"1\" mediaStart=\"0\" "
    "mediaDuration=\"10\"><GenericMixer><Tracks><GenericTrack/></Tracks></GenericMixer></Group></Medias></"
    "GenericTrack></Tracks></GenericMixer><MetaData><entry key=\"t\" "
    "val=\"v\"/></MetaData><CaptionAttributes><Attribute id=\"1\" name=\"lang\" "
    "value=\"de\"/></CaptionAttributes><Parameters><VectorParam id=\"1\" name=\"eyePosition\"><InterpolatingParam "
    "id=\"5\"><Keyframes><Keyframe time=\"0\" "
    "value=\"1\"/></Keyframes></InterpolatingParam></VectorParam><InterpolatingParam id=\"2\" "
    "name=\"fov\"><Parameters><Parameter id=\"0\" name=\"interpolater\"><Keyframes><Keyframe time=\"0\" "
    "value=\"esIn\"/></Keyframes></Parameter></Parameters><Keyframes><Keyframe time=\"0\" value=\"30\"/><Keyframe "
    "time=\"30\" value=\"60\"/></Keyframes></InterpolatingParam><Parameter id=\"3\" name=\"toc\"><Keyframes><Keyframe "
    "time=\"0\" value=\"a\"/></Keyframes></Parameter></Parameters></Timeline>\n"
    "  <Comment>text</Comment>\n"
    "</Project>\n";

// Parses the project with the n-th allocation failing (0: none) and returns
// the number of allocations made; any exception ends the parse.
long parseFailingAt(long n, bool& parsed)
{
    // Handlers, parser and stream are made before the failure is armed. Their own allocations are
    // therefore not among the counted ones, and allocation 1 is the first one made after arming.
    NullSources answers;
    Parser parser(&answers, &answers);
    std::istringstream in(project);
    // The caller passes the same variable for each run. When the parse throws, the assignment
    // below is skipped, so without this reset a failed run would keep the result of the run
    // before.
    parsed = false;
    // Armed as the last step before the parse, so that nothing else can use up the planned
    // failure.
    OstrelTest::failAllocationOnThisThread(n);
    try {
        // Only whether a project came back is kept; the returned pointer itself is dropped at the
        // end of this statement. A std::bad_alloc is a std::exception and ends in the handler
        // below, while an exception of an unrelated type would leave this function and fail the
        // test.
        parsed = parser.parseProject(in) != nullptr;
    } catch (std::exception const&) {
    }
    // Read before the helper is called again, since that call changes the same per-thread state.
    long const allocations = OstrelTest::allocationsOnThisThread();
    // Disarmed before the parser is destroyed on return and before the test framework allocates
    // again, so that a failure not yet used up cannot strike there.
    OstrelTest::failAllocationOnThisThread(0);
    return allocations;
}

// Beyond the checks written here, each run also has to unwind without crashing: a double free or
// an exception escaping from a destructor would end the whole program.
TEST(ParserAllocationFailure, EveryFailedAllocationEndsTheParseCleanly)
{
    bool parsed = false;
    // Zero plans no failure, so this run measures a complete parse.
    long const allocations = parseFailingAt(0, parsed);
    ASSERT_TRUE(parsed);
    // Guards against a counter that does not count: with a result of 0 the loop below would not
    // run at all.
    ASSERT_GT(allocations, 20);
    int failures = 0;
    // The limit is included so that the last allocation gets its turn too. With 500 allocations,
    // for example, the project is parsed 501 times in all, counting the measuring run.
    for (long n = 1; n <= allocations; ++n) {
        // The returned count is ignored, because a run that fails stops early and its count says
        // nothing about a whole parse.
        parseFailingAt(n, parsed);
        // A run that still yields a project is not counted as a failure and is not an error here.
        // The check after the loop asks only that some planned failure did end a parse.
        failures += parsed ? 0 : 1;
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
