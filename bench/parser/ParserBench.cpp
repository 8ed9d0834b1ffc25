// Parsing generated projects against raw expat reading the same bytes with
// empty handlers: a 10 MB project of many sources (each with its tracks and
// metadata), and a project of 100,000 keyframes spread over the timeline's
// parameters. The counter "ratio" is the parse time over the expat time
// measured in the same run; "undoBytesPerKeyframe" is the memory the project's
// undo history holds per keyframe read (the parsed project against the same
// keyframes added straight to the parameters).
#include "NqMediaLib/src/parser/Parser.h"
#include "platform/nqmedialib/Project.h"
#include "platform/nqmedialib/Timeline.h"

#include <malloc.h>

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

int const keyframeCount = 100000;
char const* const cameraVectors[] = {"eyePosition", "eyeLookAtPosition", "eyeUpVector"};
char const* const cameraFloats[] = {"fov", "nearClipDistance", "farClipDistance"};
int const parameterCount = 3 * 3 + 3 + 1; // nine vector dimensions, three floats, the table of contents

// Time and value of keyframe k of parameter p.
long long keyTime(int k)
{
    return 3LL * k;
}

double keyValue(int p, int k)
{
    return p + 0.25 * k;
}

std::string keyframes(int p, int count)
{
    std::string out = "<Keyframes>";
    for (int k = 0; k < count; ++k)
        out += "<Keyframe time=\"" + std::to_string(keyTime(k)) + "\" value=\""
            + (p == parameterCount - 1 ? "chapter " + std::to_string(k) : std::to_string(keyValue(p, k))) + "\"/>\n";
    return out + "</Keyframes>";
}

int keyframesOf(int p)
{
    return keyframeCount / parameterCount + (p < keyframeCount % parameterCount ? 1 : 0);
}

std::string const& keyframeProjectText()
{
    static std::string const text = [] {
        std::string out = "<Project editRate=\"30/1\" version=\"2.0\" id=\"1\">\n<Timeline>\n<Parameters>\n";
        int p = 0;
        for (char const* vector : cameraVectors) {
            out += std::string("<VectorParam id=\"0\" name=\"") + vector + "\">\n";
            for (int d = 0; d < 3; ++d, ++p)
                out += "<InterpolatingParam id=\"" + std::to_string(100 + p) + "\">" + keyframes(p, keyframesOf(p))
                    + "</InterpolatingParam>\n";
            out += "</VectorParam>\n";
        }
        for (char const* name : cameraFloats) {
            out += std::string("<InterpolatingParam id=\"1\" name=\"") + name + "\">" + keyframes(p, keyframesOf(p))
                + "</InterpolatingParam>\n";
            ++p;
        }
        out += "<Parameter id=\"2\" name=\"toc\">" + keyframes(p, keyframesOf(p)) + "</Parameter>\n";
        return out + "</Parameters>\n</Timeline>\n</Project>\n";
    }();
    return text;
}

// The same keyframes added straight to a new project's timeline parameters.
boost::shared_ptr<NqMediaLib::Project> keyframesWithoutCommands()
{
    using namespace NqMediaLib;
    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    boost::shared_ptr<Timeline const> const timeline = project->timeline();
    int p = 0;
    for (auto const& vector : {timeline->eyePositionParam(), timeline->eyeLookAtPositionParam(), timeline->eyeUpVectorParam()}) {
        for (int d = 0; d < 3; ++d, ++p) {
            InterpolatingParam<double>& dimension = const_cast<InterpolatingParam<double>&>(*vector->at(d));
            dimension.removeKeyFrame(0);
            for (int k = 0; k < keyframesOf(p); ++k)
                dimension.addKeyFrame(keyTime(k), keyValue(p, k));
        }
    }
    for (auto const& parameter : {timeline->fovParam(), timeline->nearClipDistanceParam(), timeline->farClipDistanceParam()}) {
        InterpolatingParam<float>& editable = const_cast<InterpolatingParam<float>&>(*parameter);
        editable.removeKeyFrame(0);
        for (int k = 0; k < keyframesOf(p); ++k)
            editable.addKeyFrame(keyTime(k), static_cast<float>(keyValue(p, k)));
        ++p;
    }
    Parameter<std::string>& toc = const_cast<Parameter<std::string>&>(*timeline->tocParam());
    for (int k = 0; k < keyframesOf(p); ++k)
        toc.addKeyFrame(keyTime(k), "chapter " + std::to_string(k));
    return project;
}

std::size_t heapInUse()
{
    return mallinfo2().uordblks;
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

boost::shared_ptr<NqMediaLib::Project> parsed(std::string const& text)
{
    NoFiles noFiles;
    NqMediaLib::Parser parser(&noFiles, nullptr);
    std::istringstream in(text);
    return parser.parseProject(in);
}

void parse(std::string const& text)
{
    boost::shared_ptr<NqMediaLib::Project> const project = parsed(text);
    benchmark::DoNotOptimize(project.get());
}

double bestSeconds(void (*work)(std::string const&), int runs, std::string const& text)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto const start = std::chrono::steady_clock::now();
        work(text);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Times the parses of the benchmark's loop and reports them against raw expat.
void timeParses(benchmark::State& state, std::string const& text)
{
    double const expat = bestSeconds(rawExpat, 3, text);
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
    timeParses(state, projectText());
}
BENCHMARK(BM_ParseProject)->Unit(benchmark::kMillisecond);

void BM_ParseKeyframes(benchmark::State& state)
{
    std::string const& text = keyframeProjectText();
    timeParses(state, text);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * keyframeCount);

    std::size_t const before = heapInUse();
    boost::shared_ptr<NqMediaLib::Project> withHistory = parsed(text);
    std::size_t const parsedBytes = heapInUse() - before;
    std::size_t const between = heapInUse();
    boost::shared_ptr<NqMediaLib::Project> withoutHistory = keyframesWithoutCommands();
    std::size_t const directBytes = heapInUse() - between;
    state.counters["undoCommands"] = static_cast<double>(withHistory->undoCount());
    state.counters["undoBytesPerKeyframe"] =
        (static_cast<double>(parsedBytes) - static_cast<double>(directBytes)) / keyframeCount;
}
BENCHMARK(BM_ParseKeyframes)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
