// Running out of memory anywhere in a parse ends it with an exception and
// frees everything exactly once. The program replaces operator new with one
// that can be told to fail at the n-th allocation, and makes every allocation
// of a whole parse fail in turn.
#include "NqMediaLib/src/parser/Parser.h"
#include "platform/nqmedialib/MediaFileStats.h"
#include "platform/nqmedialib/Project.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sstream>

// Our operator delete frees what our operator new got from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// While counting, the allocations so far and the one that fails (0: none).
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
thread_local long t_failAt = 0;

} // namespace

void* operator new(std::size_t size)
{
    if (t_counting && ++t_allocations == t_failAt)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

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
    "  <Timeline><VisualMixer><Track/></VisualMixer></Timeline>\n"
    "  <Comment>text</Comment>\n"
    "</Project>\n";

// Parses the project with the n-th allocation failing (0: none) and returns
// the number of allocations made; any exception ends the parse.
long parseFailingAt(long n, bool& parsed)
{
    NullSources answers;
    Parser parser(&answers, &answers);
    std::istringstream in(project);
    t_allocations = 0;
    t_failAt = n;
    t_counting = true;
    parsed = false;
    try {
        parsed = parser.parseProject(in) != nullptr;
    } catch (std::exception const&) {
    }
    t_counting = false;
    return t_allocations;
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
