// Parsing a generated 10 MB project (many sources, each with its tracks and
// metadata) against raw expat reading the same bytes with empty handlers. The
// counter "ratio" is the parse time over the expat time measured in the same run.
#include "NqMediaLib/src/parser/Parser.h"
#include "platform/nqmedialib/Project.h"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

namespace {

std::string const& projectText()
{
    static std::string const text = [] {
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<Project editRate=\"30000/1001\" version=\"2.0\" id=\"1\">\n  <Author>bench</Author>\n"
                          "  <SourceBin>\n    <MetaData><entry key=\"bin\" val=\"sources\"/></MetaData>\n";
        for (int i = 0; out.size() < 10u * 1024 * 1024; ++i) {
            std::string const id = std::to_string(i);
            out += "    <Source id=\"" + id + "\" src=\"recordings/take" + id + "/screen.mov\" lastMod=\"20260101T120000\" "
                   "rect=\"(0,0,1920,1080)\">\n"
                   "      <SourceTrack range=\"(0,54000)\" type=\"0\" editRate=\"30000/1001\" trackRect=\"(0,0,1920,1080)\" "
                   "sampleRate=\"0/1\" bitDepth=\"0\" numChannels=\"0\" filename=\"screen.mov\" "
                   "metaData=\"dirtyrect.dat;cursoraction.dat;frontmost.dat;cursorlocation.dat;recordingregion.dat\"/>\n"
                   "      <SourceTrack range=\"(0,79380000)\" type=\"2\" editRate=\"44100/1\" trackRect=\"(0,0,0,0)\" "
                   "sampleRate=\"44100/1\" bitDepth=\"16\" numChannels=\"2\" filename=\"audiotrack0.wav\"/>\n"
                   "      <MetaData>\n"
                   "        <entry key=\"screenCursorLocation\" val=\"recordings/take" + id + "/cursorlocation.dat\"/>\n"
                   "        <entry key=\"screenCursorAction\" val=\"recordings/take" + id + "/cursoraction.dat\"/>\n"
                   "        <entry key=\"screenDirtyRects\" val=\"recordings/take" + id + "/dirtyrect.dat\"/>\n"
                   "        <entry key=\"screenTopmostWindowCoordinates\" val=\"recordings/take" + id + "/frontmost.dat\"/>\n"
                   "        <entry key=\"screenRecordingRegion\" val=\"recordings/take" + id + "/recordingregion.dat\"/>\n"
                   "        <entry key=\"title\" val=\"Take " + id + "\"/>\n"
                   "      </MetaData>\n"
                   "    </Source>\n";
        }
        return out + "  </SourceBin>\n  <Timeline/>\n</Project>\n";
    }();
    return text;
}

void noStart(void*, char const*, char const**) {}
void noEnd(void*, char const*) {}

// Raw expat over the same bytes, fed the same way (1024-byte reads into its buffer).
void rawExpat(std::string const& text)
{
    std::istringstream in(text);
    XML_Parser const parser = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(parser, noStart, noEnd);
    for (;;) {
        void* const buffer = XML_GetBuffer(parser, 1024);
        in.read(static_cast<char*>(buffer), 1024);
        bool const last = in.eof();
        if (XML_ParseBuffer(parser, static_cast<int>(in.gcount()), last) != XML_STATUS_OK || last)
            break;
    }
    XML_ParserFree(parser);
}

class NoFiles : public NqMediaLib::MissingFileHandler {
public:
    std::string handleMissingFile(std::string const&) override { return std::string(); }
};

void parse(std::string const& text)
{
    NoFiles noFiles;
    NqMediaLib::Parser parser(&noFiles, nullptr);
    std::istringstream in(text);
    boost::shared_ptr<NqMediaLib::Project> const project = parser.parseProject(in);
    benchmark::DoNotOptimize(project.get());
}

double bestSeconds(void (*work)(std::string const&), int runs)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto const start = std::chrono::steady_clock::now();
        work(projectText());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void BM_RawExpat(benchmark::State& state)
{
    std::string const& text = projectText();
    for (auto _ : state)
        rawExpat(text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawExpat)->Unit(benchmark::kMillisecond);

void BM_ParseProject(benchmark::State& state)
{
    std::string const& text = projectText();
    double const expat = bestSeconds(rawExpat, 3);
    double total = 0;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        parse(text);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["ratio"] = total / static_cast<double>(state.iterations()) / expat;
    state.counters["megabytes"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseProject)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
