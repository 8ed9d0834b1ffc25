// Projects read by the project parser export as their timelines say: media placed by
// their transforms, opacity and fades, captions with the caption attributes,
// sound mixed at the media's volumes, missing sources as black and silence.

#include "tests/library-nqrenderlib/RenderSupport.h"

#include "NqMediaLib/src/parser/Parser.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/Timeline.h"
#include "libraries/nqrenderlib/TimelineScene.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace NqRenderLib;
using namespace RenderTest;
namespace Nq = NqMediaLib;

// These must agree with the width and height written out in visualMixer, since Frame uses them to
// find a pixel in the exported rows.
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// Missing files become null sources; changed files are taken as they are now.
class AcceptFiles : public Nq::MissingFileHandler, public Nq::ChangedFileHandler {
public:
    std::string handleMissingFile(std::string const&) override { return std::string(); }
    bool handleChangedFile(std::string const&, Nq::MediaFileStats const*, Nq::MediaFileStats const*) override
    {
        return true;
    }
};

// A source entry with a 40 x 30 picture track and a mono sound track, each 20 long at 10 per
// second, so 2 seconds. The same record is used for movies and for plain sound files, so it need
// not agree with the file on disk; AcceptFiles lets such differences pass.
std::string source(int id, const std::string& file)
{
    return "<Source id=\"" + std::to_string(id) + "\" src=\"" + file +
           "\" lastMod=\"20260101T120000\" rect=\"(0,0,40,30)\"><SourceTrack range=\"(0,20)\" type=\"0\" "
           "editRate=\"10/1\" trackRect=\"(0,0,40,30)\" sampleRate=\"0/1\" bitDepth=\"0\" numChannels=\"0\"/>"
           "<SourceTrack range=\"(0,20)\" type=\"2\" editRate=\"10/1\" trackRect=\"(0,0,0,0)\" "
           "sampleRate=\"44100/1\" bitDepth=\"16\" numChannels=\"1\"/></Source>";
}

// Start and duration count ticks of the project's edit rate, 10 a second, so a duration of 20 is 2
// seconds. The media duration equals the duration and the scalar is 1, so the media plays at its
// own speed. The content goes in as child elements, such as parameters or a transformer.
std::string vmfile(int id, int src, int start, int duration, const std::string& content = "")
{
    return "<VMFile id=\"" + std::to_string(id) + "\" start=\"" + std::to_string(start) + "\" duration=\"" +
           std::to_string(duration) + "\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"" + std::to_string(duration) +
           "\" trackNumber=\"0\" src=\"" + std::to_string(src) + "\">" + content + "</VMFile>";
}

// Gain is a fixed attribute, while volume is a parameter with a single keyframe at 0 and so stays
// constant. The parameter's id is the media's id plus 1000, for example 1030 for media 30, which
// keeps it apart from the small ids used elsewhere in these projects.
std::string amfile(int id, int src, int duration, double volume, double gain)
{
    std::ostringstream out;
    out << "<AMFile id=\"" << id << "\" start=\"0\" duration=\"" << duration << "\" scalar=\"1\" mediaStart=\"0\" "
        << "mediaDuration=\"" << duration << "\" trackNumber=\"0\" src=\"" << src << "\" channelNumber=\"0\">"
        << "<Attributes><Attribute id=\"1\" name=\"gain\" value=\"" << gain << "\"/></Attributes>"
        << "<Parameters><InterpolatingParam id=\"" << id + 1000 << "\" name=\"volume\"><Keyframes>"
        << "<Keyframe time=\"0\" value=\"" << volume << "\"/></Keyframes></InterpolatingParam></Parameters></AMFile>";
    return out.str();
}

std::string visualMixer(const std::string& tracks)
{
    return "<VisualMixer id=\"1\"><Attributes><Attribute id=\"1\" name=\"width\" value=\"160\"/>"
           "<Attribute id=\"2\" name=\"height\" value=\"120\"/></Attributes><Tracks>" +
           tracks + "</Tracks></VisualMixer>";
}

// Each test writes its source files into m_dir, builds a project text from the helpers above, and
// passes it through parse and then exportProject. The directory is declared first and so is
// destroyed last, after the exporter.
class ProjectExport : public testing::Test {
protected:
    boost::shared_ptr<Nq::Project> parse(const std::string& sources, const std::string& timeline)
    {
        // The edit rate of 10/1 makes one tick 0.1 seconds, which the times in all these tests
        // rely on.
        const std::string text = "<Project editRate=\"10/1\" version=\"2.0\" id=\"1\"><SourceBin>" + sources +
                                 "</SourceBin><Timeline>" + timeline + "</Timeline></Project>";
        Nq::Parser parser(&m_files, &m_files);
        // The sources name their files relative to the temporary directory, so the prefix has to
        // be set before the project is parsed.
        parser.setPathPrefix(m_dir.path());
        std::istringstream in(text);
        return parser.parseProject(in);
    }

    int exportProject(boost::shared_ptr<Nq::Project> project, const std::string& out)
    {
        // The exporter is kept in the fixture so that a test can still ask for its last error and
        // its problems after the run. Those may be read only once this method has been called, as
        // m_exporter is null before.
        m_exporter = Exporter::create(RenderableTimeline::create(project, -1), nullptr);
        return m_exporter->runExport(out, "", losslessSettings(m_dir));
    }

    OstrelTest::TempDir m_dir{"render-project"};
    AcceptFiles m_files;
    boost::shared_ptr<Exporter> m_exporter;
};

TEST_F(ProjectExport, MediaArePlacedByTheirTransformAndOpacity)
{
    colourMovie(m_dir, "blue.mov", "blue", kWidth, kHeight, 2);
    // The size matches the rect that source() records, so the picture is placed without any
    // scaling.
    colourMovie(m_dir, "red.mov", "red", 40, 30, 2);
    // Half opaque, moving right by 30 and up by 20 over the first two ticks.
    const std::string red =
        "<Parameters><InterpolatingParam id=\"12\" name=\"opacity\"><Keyframes><Keyframe time=\"0\" value=\"0.5\"/>"
        "</Keyframes></InterpolatingParam></Parameters><Transformer><VectorParam id=\"40\" name=\"translation\">"
        "<InterpolatingParam id=\"41\"><Keyframes><Keyframe time=\"0\" value=\"0\"/><Keyframe time=\"2\" "
        "value=\"30\"/></Keyframes>"
        "</InterpolatingParam><InterpolatingParam id=\"42\"><Keyframes><Keyframe time=\"0\" value=\"0\"/>"
        "<Keyframe time=\"2\" value=\"-20\"/>"
        "</Keyframes></InterpolatingParam></VectorParam></Transformer>";
    // The later track is drawn over the earlier one: red on track 11 covers blue on track 10.
    auto project = parse(source(1, "blue.mov") + source(2, "red.mov"),
                         visualMixer("<VisualTrack id=\"10\"><Medias>" + vmfile(100, 1, 0, 10) +
                                     "</Medias></VisualTrack><VisualTrack id=\"11\"><Medias>" +
                                     vmfile(101, 2, 0, 10, red) + "</Medias></VisualTrack>"));
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportProject(project, out), 0) << m_exporter->lastError();
    // Ten ticks at 10 frames a second give the 10 frames counted here.
    EXPECT_EQ(probeVideo(out), "qtrle,160,120,10");
    // 0.5 seconds is tick 5, past the last keyframe at tick 2, so the final values 30 and -20
    // hold. From the middle of the canvas, (80, 60), that leads to (110, 40).
    Frame frame(out, 0.5, kWidth, kHeight);
    // Centred at (110, 40): x 90 to 129, y 25 to 54; half red over blue.
    EXPECT_TRUE(near(frame.at(110, 40), {128, 0, 128}, 1));
    EXPECT_TRUE(near(frame.at(90, 25), {128, 0, 128}, 1));
    // One pixel left of the edge, and below it one row under the last, must be pure blue. The
    // tolerance of 0 means that no red may bleed over the border.
    EXPECT_TRUE(near(frame.at(89, 40), {0, 0, 255}, 0));
    EXPECT_TRUE(near(frame.at(110, 55), {0, 0, 255}, 0));
    // Half-way to the keyframe (0.1 s): moved by 15 and -10.
    EXPECT_TRUE(near(Frame(out, 0.1, kWidth, kHeight).at(80 + 15 - 19, 60 - 10), {128, 0, 128}, 1));
}

TEST_F(ProjectExport, FadeInEdgeModificationRampsTheOpacity)
{
    colourMovie(m_dir, "white.mov", "white", kWidth, kHeight, 2);
    // The edge modification names the opacity parameter by its id, 12, and lasts 10 of the media's
    // 20 ticks. The opacity thus climbs from 0 to its keyframed 1 within the first second.
    auto project = parse(source(1, "white.mov"),
                         visualMixer("<VisualTrack id=\"10\"><Medias>" +
                                     vmfile(100, 1, 0, 20,
                                            "<Parameters><InterpolatingParam id=\"12\" name=\"opacity\"><Keyframes>"
                                            "<Keyframe time=\"0\" value=\"1\"/></Keyframes></InterpolatingParam>"
                                            "</Parameters><LeftEdgeMods length=\"10\"><EdgeMod parameter=\"12\">"
                                            "<FadeInFunc/></EdgeMod></LeftEdgeMods>") +
                                     "</Medias></VisualTrack>"));
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportProject(project, out), 0) << m_exporter->lastError();
    EXPECT_TRUE(near(Frame(out, 0.0, kWidth, kHeight).at(80, 60), {0, 0, 0}, 0));
    // Tick 5 of 10 is half-way up the ramp: 255 * 0.5 is 127.5 over black, hence 128 with a
    // tolerance of 1. The check at 1.5 seconds lies beyond the ramp and wants full white.
    EXPECT_TRUE(near(Frame(out, 0.5, kWidth, kHeight).at(80, 60), {128, 128, 128}, 1));
    EXPECT_TRUE(near(Frame(out, 1.5, kWidth, kHeight).at(80, 60), {255, 255, 255}, 0));
}

TEST_F(ProjectExport, CaptionsUseTheCaptionAttributes)
{
    // The sound matters little here; the file gives the audio media something to refer to, because
    // one of the captions hangs on that media.
    toneFile(m_dir, "tone.wav", 440, 0.1, 1);
    // Captions arrive in two ways: as a "captions" parameter of an audio media, shown in ticks 0
    // to 10, and as a caption media on a generic track, shown in ticks 10 to 20. They do not
    // overlap, so the frames at 0.5 and 1.5 seconds hold one each. The number before the colon is
    // the position, 1 for the top and 0 for the bottom.
    auto project = parse(
        source(1, "tone.wav"),
        visualMixer("") +
            "<CaptionAttributes><Attribute id=\"1\" name=\"captionsEnabled\" value=\"1\"/>"
            "<Attribute id=\"2\" name=\"captionsFontSize\" value=\"16\"/>"
            "<Attribute id=\"3\" name=\"captionsBackgroundColor\" value=\"(0,0,1,1)\"/>"
            "<Attribute id=\"4\" name=\"captionsForegroundColor\" value=\"(1,1,0,1)\"/></CaptionAttributes>"
            "<AudioMixer id=\"2\"><Tracks><AudioTrack id=\"20\"><Medias><AMFile id=\"30\" start=\"0\" duration=\"10\" "
            "scalar=\"1\" mediaStart=\"0\" mediaDuration=\"10\" trackNumber=\"0\" src=\"1\" channelNumber=\"\">"
            "<Parameters><Parameter id=\"1\" name=\"captions\"><Keyframes><Keyframe time=\"0\" value=\"1:Hello\"/>"
            "</Keyframes></Parameter></Parameters></AMFile></Medias></AudioTrack></Tracks></AudioMixer>"
            "<GenericMixer id=\"3\" name=\"captions\"><Tracks><GenericTrack id=\"40\"><Medias><Caption id=\"41\" "
            "start=\"10\" duration=\"10\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"10\" "
            "maxMediaDuration=\"10\"><Parameters><Parameter id=\"42\" name=\"captionData\"><Keyframes>"
            "<Keyframe time=\"0\" value=\"0:Below\"/></Keyframes></Parameter></Parameters></Caption></Medias>"
            "</GenericTrack></Tracks></GenericMixer>");
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportProject(project, out), 0) << m_exporter->lastError();
    // The caption media of the generic track, at the bottom, in the second second.
    Frame later(out, 1.5, kWidth, kHeight);
    // The blue background counts as lit too, as litPixels adds up the three channels. The other
    // half of the canvas must be wholly black, which shows that the caption is at the right end.
    EXPECT_GT(later.litPixels(kHeight / 2, kHeight), 200);
    EXPECT_EQ(later.litPixels(0, kHeight / 2), 0);
    Frame frame(out, 0.5, kWidth, kHeight);
    // Position 1 stands at the top.
    EXPECT_GT(frame.litPixels(0, kHeight / 2), 200);
    EXPECT_EQ(frame.litPixels(kHeight / 2, kHeight), 0);
    // The lit pixels could be background alone, so the yellow of the foreground colour is counted
    // separately to show that letters were drawn.
    int yellow = 0;
    for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const Rgb c = frame.at(x, y);
            yellow += c.r > 200 && c.g > 200 && c.b < 60;
        }
    EXPECT_GT(yellow, 20);
}

TEST_F(ProjectExport, AudioMediaMixAtTheirVolumesAndGains)
{
    // Both tones end at the same level by different routes: 0.8 * 0.5 * 1.0 and 0.8 * 0.25 * 2.0
    // are each 0.4. Leaving out either the volume or the gain would upset the sum. The frequencies
    // differ so that the powers add: each tone has a mean square of 0.4 * 0.4 / 2 = 0.08, together
    // 0.16, whose root is 0.4.
    toneFile(m_dir, "a.wav", 440, 0.8, 2);
    toneFile(m_dir, "b.wav", 1000, 0.8, 2);
    auto project = parse(source(1, "a.wav") + source(2, "b.wav"),
                         "<AudioMixer id=\"2\"><Attributes><Attribute id=\"1\" name=\"sampleRate\" value=\"48000\"/>"
                         "<Attribute id=\"2\" name=\"numChannels\" value=\"1\"/></Attributes><Tracks>"
                         "<AudioTrack id=\"20\"><Medias>" +
                             amfile(30, 1, 20, 0.5, 1.0) + "</Medias></AudioTrack><AudioTrack id=\"21\"><Medias>" +
                             amfile(31, 2, 20, 0.25, 2.0) + "</Medias></AudioTrack></Tracks></AudioMixer>");
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportProject(project, out), 0) << m_exporter->lastError();
    // The rate and channel count come from the mixer's attributes; the tone files themselves are
    // at 44100, so the sound has been resampled.
    EXPECT_EQ(probeAudio(out), "pcm_s16le,48000,1");
    EXPECT_NEAR(movieDuration(out), 2.0, 0.05);
    // Two tones of 0.4 peak each: RMS 0.4.
    EXPECT_NEAR(rmsAmplitude(m_dir, out, 0.1, 1.8), 0.4, 0.01);
}

TEST_F(ProjectExport, MissingSourcesAreBlackAndSilenceOfTheirRecordedSizeAndLength)
{
    colourMovie(m_dir, "white.mov", "white", kWidth, kHeight, 2);
    // Source 2 names a file that was not made. Both the upper video media and the audio media
    // refer to it, so its picture must cover part of the white and its sound must be silence.
    auto project = parse(source(1, "white.mov") + source(2, "gone/screen.mov"),
                         visualMixer("<VisualTrack id=\"10\"><Medias>" + vmfile(100, 1, 0, 20) +
                                     "</Medias></VisualTrack><VisualTrack id=\"11\"><Medias>" + vmfile(101, 2, 0, 20) +
                                     "</Medias></VisualTrack>") +
                             "<AudioMixer id=\"2\"><Tracks><AudioTrack id=\"20\"><Medias>" +
                             amfile(30, 2, 20, 1.0, 1.0) + "</Medias></AudioTrack></Tracks></AudioMixer>");
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportProject(project, out), 0) << m_exporter->lastError();
    EXPECT_NEAR(movieDuration(out), 2.0, 0.05);
    Frame frame(out, 1.0, kWidth, kHeight);
    // The missing screen: 40 x 30 of black in the middle of the white.
    EXPECT_TRUE(near(frame.at(80, 60), {0, 0, 0}, 0));
    // The recorded 40 x 30 centred on (80, 60) covers x 60 to 99 and y 45 to 74. This point is
    // just inside the top left corner, and x 58 in the next check is just outside.
    EXPECT_TRUE(near(frame.at(61, 46), {0, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(58, 60), {255, 255, 255}, 0));
    EXPECT_LT(rmsAmplitude(m_dir, out, 0.0, 2.0), 0.0001);
    // The export succeeds in spite of the missing file, so the problem list is where a user learns
    // of it. The path has to appear there as the project writes it.
    bool told = false;
    for (const std::string& problem : m_exporter->problems())
        told = told || problem.find("gone/screen.mov") != std::string::npos;
    EXPECT_TRUE(told);
}

// Captions are off unless the caption attributes turn them on: a project
// with captions that are off says so once, naming the setting, and one whose
// captions are on or that has none says nothing.
TEST_F(ProjectExport, CaptionsThatAreOffAreToldOnce)
{
    // Takes two ids, the given one for the caption and the next for its parameter, so callers must
    // step by two.
    const auto caption = [](int id) {
        return "<Caption id=\"" + std::to_string(id) +
               "\" start=\"0\" duration=\"10\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"10\" "
               "maxMediaDuration=\"10\"><Parameters><Parameter id=\"" +
               std::to_string(id + 1) +
               "\" name=\"captionData\"><Keyframes><Keyframe time=\"0\" value=\"0:Hello caption\"/></Keyframes>"
               "</Parameter></Parameters></Caption>";
    };
    const auto enabled = [](const char* value) {
        return std::string("<CaptionAttributes><Attribute id=\"1\" name=\"captionsEnabled\" value=\"") + value +
               "\"/></CaptionAttributes>";
    };
    // The common end of the note; the cases put the count and the verb in front, "1 caption is" or
    // "2 captions are".
    const std::string off = " not drawn: the timeline's captions are off (the entry \"captionsEnabled\" with the "
                            "value \"1\" in its CaptionAttributes turns them on)";
    // The notes are compared as whole lists, so two captions must still give a single note, and an
    // empty list means that nothing at all may be said.
    const struct {
        const char* what;
        std::string attributes;
        int captions;
        std::vector<std::string> notes;
    } cases[] = {
        {"no setting", "", 1, {"1 caption is" + off}},
        {"turned off", enabled("0"), 2, {"2 captions are" + off}},
        {"turned on", enabled("1"), 2, {}},
        {"no captions", "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string medias;
        // Ids 50 and 52, with 51 and 53 left for the parameters.
        for (int i = 0; i < c.captions; ++i)
            medias += caption(50 + 2 * i);
        auto project = parse("", visualMixer("") + c.attributes +
                                     "<GenericMixer id=\"3\" name=\"captions\"><Tracks><GenericTrack id=\"40\">"
                                     "<Medias>" +
                                     medias + "</Medias></GenericTrack></Tracks></GenericMixer>");
        // Building the scene is enough to get the notes, so nothing is exported and no source is
        // needed.
        EXPECT_EQ(sceneFromProject(project).notes, c.notes);
    }
}

TEST_F(ProjectExport, SceneTakesTheProjectsSizeRateAndName)
{
    // The file is not created, since only the scene is looked at. Its folder matters: "rec-2026"
    // in the source's path becomes the scene's name.
    auto project = parse(source(1, "rec-2026/screen.mov"),
                         visualMixer("") + "<AudioMixer id=\"2\"><Attributes><Attribute id=\"1\" name=\"sampleRate\" "
                                           "value=\"22050\"/></Attributes></AudioMixer>");
    const Scene scene = sceneFromProject(project);
    EXPECT_EQ(scene.canvasWidth, 160);
    EXPECT_EQ(scene.canvasHeight, 120);
    // The project's edit rate of 10/1 serves as the frame rate when no other is given, whereas the
    // canvas size and the sample rate come from the two mixers.
    EXPECT_DOUBLE_EQ(scene.defaultFrameRate, 10.0);
    EXPECT_EQ(scene.audioSampleRate, 22050);
    EXPECT_EQ(scene.name, "rec-2026");
}

}  // namespace
