// Parsing generated projects against raw expat reading the same bytes with
// empty handlers: a 10 MB project of many sources (each with its tracks and
// metadata), and a project of 100,000 keyframes spread over the timeline's
// parameters. The counter "ratio" is the parse time (until the parser hands
// the project over) over the expat time, both in processor time of the thread
// and measured in pairs in the same run (see timeParses), also for a generated
// 10 MB project that uses every element kind; "destroyRatio" is the time the
// project then takes to destroy, against the same expat times;
// "undoBytesPerKeyframe" is the memory the project's undo history holds per
// keyframe read (the parsed project against the same keyframes added straight
// to the parameters).
#include "NqMediaLib/src/parser/Parser.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/SmallObjectPool.h"
#include "libraries/nqmedialib/Timeline.h"

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string const& projectText()
{
    static std::string const text = [] {
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<Project editRate=\"30000/1001\" version=\"2.0\" id=\"1\">\n  <Author>bench</Author>\n"
                          "  <SourceBin>\n    <MetaData><entry key=\"bin\" val=\"sources\"/></MetaData>\n";
        for (int i = 0; out.size() < 10u * 1024 * 1024; ++i) {
            std::string const id = std::to_string(i);
            out +=
                "    <Source id=\"" + id + "\" src=\"recordings/take" + id +
                "/screen.mov\" lastMod=\"20260101T120000\" "
                "rect=\"(0,0,1920,1080)\">\n"
                "      <SourceTrack range=\"(0,54000)\" type=\"0\" editRate=\"30000/1001\" "
                "trackRect=\"(0,0,1920,1080)\" "
                "sampleRate=\"0/1\" bitDepth=\"0\" numChannels=\"0\" filename=\"screen.mov\" "
                "metaData=\"dirtyrect.dat;cursoraction.dat;frontmost.dat;cursorlocation.dat;recordingregion.dat\"/>\n"
                "      <SourceTrack range=\"(0,79380000)\" type=\"2\" editRate=\"44100/1\" trackRect=\"(0,0,0,0)\" "
                "sampleRate=\"44100/1\" bitDepth=\"16\" numChannels=\"2\" filename=\"audiotrack0.wav\"/>\n"
                "      <MetaData>\n"
                "        <entry key=\"screenCursorLocation\" val=\"recordings/take" +
                id +
                "/cursorlocation.dat\"/>\n"
                "        <entry key=\"screenCursorAction\" val=\"recordings/take" +
                id +
                "/cursoraction.dat\"/>\n"
                "        <entry key=\"screenDirtyRects\" val=\"recordings/take" +
                id +
                "/dirtyrect.dat\"/>\n"
                "        <entry key=\"screenTopmostWindowCoordinates\" val=\"recordings/take" +
                id +
                "/frontmost.dat\"/>\n"
                "        <entry key=\"screenRecordingRegion\" val=\"recordings/take" +
                id +
                "/recordingregion.dat\"/>\n"
                "        <entry key=\"title\" val=\"Take " +
                id +
                "\"/>\n"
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
int const parameterCount = 3 * 3 + 3 + 1;  // nine vector dimensions, three floats, the table of contents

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
        out += "<Keyframe time=\"" + std::to_string(keyTime(k)) + "\" value=\"" +
               (p == parameterCount - 1 ? "chapter " + std::to_string(k) : std::to_string(keyValue(p, k))) + "\"/>\n";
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
                out += "<InterpolatingParam id=\"" + std::to_string(100 + p) + "\">" + keyframes(p, keyframesOf(p)) +
                       "</InterpolatingParam>\n";
            out += "</VectorParam>\n";
        }
        for (char const* name : cameraFloats) {
            out += std::string("<InterpolatingParam id=\"1\" name=\"") + name + "\">" + keyframes(p, keyframesOf(p)) +
                   "</InterpolatingParam>\n";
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
    for (auto const& vector :
         {timeline->eyePositionParam(), timeline->eyeLookAtPositionParam(), timeline->eyeUpVectorParam()}) {
        for (int d = 0; d < 3; ++d, ++p) {
            InterpolatingParam<double>& dimension = const_cast<InterpolatingParam<double>&>(*vector->at(d));
            dimension.removeKeyFrame(0);
            for (int k = 0; k < keyframesOf(p); ++k)
                dimension.addKeyFrame(keyTime(k), keyValue(p, k));
        }
    }
    for (auto const& parameter :
         {timeline->fovParam(), timeline->nearClipDistanceParam(), timeline->farClipDistanceParam()}) {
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

// malloc's heap and the model's small-object pool.
std::size_t heapInUse()
{
    return mallinfo2().uordblks + static_cast<std::size_t>(NqMediaLib::SmallObjectPool::bytesTakenByThisThread());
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

// The processor time of the calling thread (user and system, page faults
// included): the ratios hold however busy the other processors are.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double secondsOf(void (*work)(std::string const&), std::string const& text)
{
    double const start = threadSeconds();
    work(text);
    return threadSeconds() - start;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Times the parses of the benchmark's loop and reports them against raw expat.
// Each parse is paired with a raw expat run just before it, so that both see
// the machine in the same state; "ratio" is the median of the pairs' ratios,
// "firstRatio" the ratio of the benchmark's first parse (a single pair, so it
// varies more; the memory it takes was not taken by a parse of the same file
// before, as it is for the later ones). A parse ends when the parser hands
// over the project; the exporter lets the project go only after its export,
// so the project's destruction is timed on its own ("destroyRatio", against
// the same expat runs).
void timeParses(benchmark::State& state, std::string const& text)
{
    std::vector<double> ratios;
    std::vector<double> destroyRatios;
    for (auto _ : state) {
        double const expat = secondsOf(rawExpat, text);
        double const start = threadSeconds();
        boost::shared_ptr<NqMediaLib::Project> project = parsed(text);
        double const parsedAt = threadSeconds();
        benchmark::DoNotOptimize(project.get());
        project.reset();
        double const destroyedAt = threadSeconds();
        ratios.push_back((parsedAt - start) / expat);
        destroyRatios.push_back((destroyedAt - parsedAt) / expat);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["ratio"] = median(ratios);
    state.counters["firstRatio"] = ratios.front();
    state.counters["destroyRatio"] = median(destroyRatios);
    state.counters["megabytes"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    // The heap the parsed project holds per byte of its file: on a machine
    // where first touches of memory are dear, the parse time follows it.
    std::size_t const before = heapInUse();
    boost::shared_ptr<NqMediaLib::Project> const held = parsed(text);
    state.counters["heldBytesPerFileByte"] =
        static_cast<double>(heapInUse() - before) / static_cast<double>(text.size());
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
BENCHMARK(BM_ParseProject)->Unit(benchmark::kMillisecond)->Iterations(5);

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
BENCHMARK(BM_ParseKeyframes)->Unit(benchmark::kMillisecond)->Iterations(5);

// One generic track's worth of every element kind of the project file format.
std::string everyElementKind(int n)
{
    std::string const i = std::to_string(n);
    auto id = [&i](int k) { return std::to_string(1000000 + std::stoi(i) * 100 + k); };
    return "<GenericTrack><MetaData><entry key=\"track\" val=\"" + i +
           "\"/></MetaData><Medias>\n"
           "<VMFile id=\"" +
           id(1) +
           "\" start=\"0\" duration=\"900\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"900\" "
           "trackNumber=\"0\" src=\"0\"><Attributes><Attribute id=\"1\" name=\"ident\" value=\"Screen\"/></Attributes>"
           "<Parameters><InterpolatingParam id=\"" +
           id(2) +
           "\" name=\"opacity\"><Parameters><Parameter id=\"0\" "
           "name=\"interpolater\"><Keyframes><Keyframe time=\"0\" value=\"eios\"/></Keyframes></Parameter></Parameters>"
           "<Keyframes><Keyframe time=\"0\" value=\"0\"/><Keyframe time=\"30\" "
           "value=\"1\"/></Keyframes></InterpolatingParam>"
           "<VectorParam id=\"3\" name=\"sourceCrop\"><InterpolatingParam id=\"" +
           id(3) +
           "\"/></VectorParam></Parameters>"
           "<Transformer><VectorParam id=\"4\" name=\"translation\"><InterpolatingParam id=\"" +
           id(4) +
           "\"><Keyframes>"
           "<Keyframe time=\"0\" value=\"0\"/><Keyframe time=\"60\" value=\"100\"/></Keyframes></InterpolatingParam>"
           "</VectorParam></Transformer>"
           "<LeftEdgeMods length=\"15\" groupName=\"in\"><EdgeMod parameter=\"" +
           id(2) +
           "\"><FadeInFunc/>"
           "<MixerYSlideIn id=\"1\" angle=\"30\"/></EdgeMod></LeftEdgeMods>"
           "<RightEdgeMods length=\"15\"><EdgeMod parameter=\"" +
           id(4) +
           "\"><Rotate id=\"1\" numRotations=\"2\"/>"
           "</EdgeMod></RightEdgeMods>"
           "<Effects><GenericEffect id=\"" +
           id(5) +
           "\" name=\"DropShadow\"><Parameters><InterpolatingParam id=\"1\" "
           "name=\"color\"><Keyframes><Keyframe time=\"0\" value=\"(0,0,0,1)\"/></Keyframes></InterpolatingParam>"
           "</Parameters></GenericEffect></Effects>"
           "<ScreenMetaData id=\"" +
           id(6) +
           "\"><ParameterFile filename=\"c.dat\" paramName=\"cursorLocation\"/>"
           "</ScreenMetaData><MetaData><entry key=\"k\" val=\"v\"/></MetaData></VMFile>\n"
           "<AMFile id=\"" +
           id(7) +
           "\" start=\"0\" duration=\"900\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"900\" "
           "trackNumber=\"1\" src=\"0\" channelNumber=\"0 1\"><LinkedMedia><MediaLink link=\"" +
           id(1) +
           "\"/></LinkedMedia>"
           "<Parameters><InterpolatingParam id=\"" +
           id(8) +
           "\" name=\"volume\"/></Parameters></AMFile>\n"
           "<Callout id=\"9\" start=\"30\" duration=\"60\" scalar=\"1\" mediaStart=\"0\" "
           "mediaDuration=\"60\"><Attributes>"
           "<Attribute id=\"1\" name=\"vectorNode\"><VectorNode id=\"1\" kind=\"group\"><StringParameters><Parameter "
           "id=\"2\" "
           "name=\"label\"><Keyframes><Keyframe time=\"0\" value=\"Note\"/></Keyframes></Parameter></StringParameters>"
           "<DoubleParameters><InterpolatingParam id=\"3\" name=\"width\"/></DoubleParameters><Children><VectorNode "
           "id=\"4\" "
           "kind=\"rect\"/></Children></VectorNode></Attribute></Attributes></Callout>\n"
           "<IMFile id=\"" +
           id(10) +
           "\" start=\"90\" duration=\"30\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"1\" "
           "trackNumber=\"0\" src=\"0\" trimStartSum=\"0\"/>\n"
           "<TextBox id=\"" +
           id(11) +
           "\" start=\"120\" duration=\"60\" width=\"320\" height=\"40\" trimStartSum=\"0\">"
           "<Parameters><Parameter id=\"1\" name=\"text\"><Keyframes><Keyframe time=\"0\" value=\"Title " +
           i +
           "\"/>"
           "</Keyframes></Parameter></Parameters></TextBox>\n"
           "<Caption id=\"" +
           id(12) +
           "\" start=\"180\" duration=\"30\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"30\" "
           "maxMediaDuration=\"30\"><Parameters><Parameter id=\"1\" name=\"captionData\"><Keyframes><Keyframe "
           "time=\"0\" "
           "value=\"0:Caption " +
           i +
           "\"/></Keyframes></Parameter></Parameters></Caption>\n"
           "<UnifiedMedia id=\"" +
           id(13) + "\"><AMFile id=\"" + id(14) +
           "\" start=\"210\" duration=\"300\" scalar=\"1\" "
           "mediaStart=\"0\" mediaDuration=\"300\" trackNumber=\"1\" src=\"0\" channelNumber=\"0\"/><VMFile id=\"" +
           id(15) +
           "\" start=\"210\" duration=\"300\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"300\" trackNumber=\"0\" "
           "src=\"0\"/></UnifiedMedia>\n"
           "<Group id=\"16\" start=\"600\" duration=\"100\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"100\">"
           "<GenericMixer><Tracks><GenericTrack/></Tracks></GenericMixer></Group>\n"
           "</Medias></GenericTrack>\n";
}

std::string const& everyElementProjectText()
{
    static std::string const text = [] {
        std::string out =
            "<Project editRate=\"30/1\" version=\"2.0\" id=\"1\">\n<SourceBin><Source id=\"0\" "
            "src=\"recordings/take/screen.mov\" lastMod=\"20260101T120000\" rect=\"(0,0,1920,1080)\">"
            "<SourceTrack range=\"(0,54000)\" type=\"0\" editRate=\"30/1\" trackRect=\"(0,0,1920,1080)\" "
            "sampleRate=\"0/1\" bitDepth=\"0\" numChannels=\"0\"/><SourceTrack range=\"(0,54000)\" type=\"2\" "
            "editRate=\"30/1\" trackRect=\"(0,0,0,0)\" sampleRate=\"44100/1\" bitDepth=\"16\" numChannels=\"2\"/>"
            "</Source></SourceBin>\n<Timeline><CaptionAttributes><Attribute id=\"1\" name=\"captionsEnabled\" "
            "value=\"1\"/></CaptionAttributes>\n<VisualMixer id=\"1\"><Tracks><VisualTrack id=\"1\"><Medias>"
            "<ImageTransition id=\"2\" start=\"0\" duration=\"15\"><Attributes><Attribute id=\"1\" name=\"ident\" "
            "value=\"Fade\"/></Attributes></ImageTransition></Medias></VisualTrack></Tracks></VisualMixer>\n"
            "<AudioMixer id=\"2\"><Tracks><AudioTrack id=\"3\"/></Tracks></AudioMixer>\n"
            "<GenericMixer id=\"3\" name=\"all\"><Tracks>\n";
        for (int n = 0; out.size() < 10u * 1024 * 1024; ++n)
            out += everyElementKind(n);
        return out + "</Tracks></GenericMixer>\n</Timeline>\n</Project>\n";
    }();
    return text;
}

void BM_ParseEveryElementKind(benchmark::State& state)
{
    timeParses(state, everyElementProjectText());
}
BENCHMARK(BM_ParseEveryElementKind)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
