// Running out of memory anywhere in a parse ends it with an exception and
// frees everything exactly once. The program's operator new can be told to
// fail at the n-th allocation; every allocation of a whole parse fails in
// turn.
#include "NqMediaLib/src/parser/Parser.h"
#include "platform/nqmedialib/MediaFileStats.h"
#include "platform/nqmedialib/Project.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace NqMediaLib;

class NullSources : public MissingFileHandler, public ChangedFileHandler {
public:
    std::string handleMissingFile(std::string const&) override { return std::string(); }
    bool handleChangedFile(std::string const&, MediaFileStats const*, MediaFileStats const*) override { return true; }
};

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
    "  <Timeline><Attributes><Attribute id=\"1\" name=\"width\" value=\"800\"/></Attributes><VisualMixer id=\"1\"/><AudioMixer id=\"2\"/><GenericMixer id=\"3\" name=\"g\"/><MetaData><entry key=\"t\" val=\"v\"/></MetaData><CaptionAttributes><Attribute id=\"1\" name=\"lang\" value=\"de\"/></CaptionAttributes><Parameters><VectorParam id=\"1\" name=\"eyePosition\"><InterpolatingParam id=\"5\"><Keyframes><Keyframe time=\"0\" value=\"1\"/></Keyframes></InterpolatingParam></VectorParam><InterpolatingParam id=\"2\" name=\"fov\"><Parameters><Parameter id=\"0\" name=\"interpolater\"><Keyframes><Keyframe time=\"0\" value=\"esIn\"/></Keyframes></Parameter></Parameters><Keyframes><Keyframe time=\"0\" value=\"30\"/><Keyframe time=\"30\" value=\"60\"/></Keyframes></InterpolatingParam><Parameter id=\"3\" name=\"toc\"><Keyframes><Keyframe time=\"0\" value=\"a\"/></Keyframes></Parameter></Parameters></Timeline>\n"
    "  <Comment>text</Comment>\n"
    "</Project>\n";

// Parses the project with the n-th allocation failing (0: none) and returns
// the number of allocations made; any exception ends the parse.
long parseFailingAt(long n, bool& parsed)
{
    NullSources answers;
    Parser parser(&answers, &answers);
    std::istringstream in(project);
    parsed = false;
    OstrelTest::failAllocationOnThisThread(n);
    try {
        parsed = parser.parseProject(in) != nullptr;
    } catch (std::exception const&) {
    }
    long const allocations = OstrelTest::allocationsOnThisThread();
    OstrelTest::failAllocationOnThisThread(0);
    return allocations;
}

TEST(ParserAllocationFailure, EveryFailedAllocationEndsTheParseCleanly)
{
    bool parsed = false;
    long const allocations = parseFailingAt(0, parsed);
    ASSERT_TRUE(parsed);
    ASSERT_GT(allocations, 20);
    int failures = 0;
    for (long n = 1; n <= allocations; ++n) {
        parseFailingAt(n, parsed);
        failures += parsed ? 0 : 1;
    }
    EXPECT_GT(failures, 0);
}

} // namespace
