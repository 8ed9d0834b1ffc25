// Exports of scenes built in the test, checked from outside: ffprobe for the
// streams, ffmpeg for the pixels at chosen times, sox for the sound levels.

#include "tests/library-nqrenderlib/RenderSupport.h"

#include "libraries/nqrenderlib/QTRVisualTrack.h"
#include "tests/support/SystemLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using namespace NqRenderLib;
using namespace RenderTest;

// The canvas centre falls at (80, 60), and an untranslated item of even width w covers x 80 - w/2
// to 80 + w/2 - 1. The pixel coordinates and the probe strings in the tests are worked out from
// these two numbers, so changing either means recomputing them.
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// Fixture for the export tests: a test fills a Scene, runs it through exportScene() and then
// inspects the written movie with outside tools. GoogleTest builds a new fixture for each test, so
// files, exporter and captured log are not shared between tests.
class SceneExport : public testing::Test {
protected:
    // Gives one empty visual track, so a test can push items to tracks[0] at once; tests that
    // layer pictures resize to two. At 10 frames a second frame n stands at n/10 seconds, which is
    // how the sampled times and frame counts are chosen.
    Scene canvas(double seconds = 1.0)
    {
        Scene scene;
        scene.canvasWidth = kWidth;
        scene.canvasHeight = kHeight;
        scene.defaultFrameRate = 10;
        scene.tracks.resize(1);
        (void)seconds;
        return scene;
    }

    // Start and duration are seconds on the timeline, not in the source. Speed, media start, crop,
    // opacity and transform keep their defaults, and a test sets only the one it is about.
    VisualItem picture(const std::string& path, double start, double duration)
    {
        VisualItem item;
        item.source.path = path;
        item.start = start;
        item.duration = duration;
        return item;
    }

    // Returns runExport()'s result, where zero means failure. A null settings pointer selects the
    // lossless settings, which is what lets tests compare colours with a tolerance of 0; a test of
    // the real defaults must therefore pass its own QTExporterSettings.
    int exportScene(Scene scene, const std::string& output,
                    boost::shared_ptr<ExporterSettings const> settings = nullptr, const std::string& temp = "",
                    ExporterProgressHandler* handler = nullptr)
    {
        // Kept in the member, not a local, so that lastError() and problems() can still be read
        // after the export has returned, also when it failed.
        m_exporter = Exporter::create(RenderableTimeline::create(std::move(scene)), handler);
        if (!settings)
            settings = losslessSettings(m_dir);
        return m_exporter->runExport(output, temp, settings);
    }

    // Declared first and so destroyed last: the exporter and the log capture are gone before the
    // folder object is.
    OstrelTest::TempDir m_dir{"render-scene"};
    boost::shared_ptr<Exporter> m_exporter;
    // Exists from before the test body starts, so the line counts that tests check cover
    // everything captured during the whole test.
    OstrelTest::SystemLogCapture m_log;
};

TEST_F(SceneExport, SolidColourLandsAtTheTranslatedPosition)
{
    Scene scene = canvas();
    VisualItem item = picture(colourMovie(m_dir, "red.mov", "red", 40, 30, 1), 0, 1);
    // The offset is in pixels from the canvas centre; a negative y moves the picture up.
    item.transform.translation = {30.0, -20.0, 0.0};
    scene.tracks[0].items.push_back(item);
    const std::string out = m_dir.file("out.mov");
    // ASSERT, because the checks below open the output: after a failed export they would only add
    // noise to the one message that matters.
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();

    // The probe string reads codec, width, height, frame rate; size and rate come from canvas().
    EXPECT_EQ(probeVideo(out), "qtrle,160,120,10");
    Frame frame(out, 0.5, kWidth, kHeight);
    ASSERT_TRUE(frame.complete());
    // Centred at (80 + 30, 60 - 20): x 90 to 129, y 25 to 54.
    EXPECT_TRUE(near(frame.at(110, 40), {255, 0, 0}, 0));
    // Two opposite corners just inside the rectangle, then pixels just outside its left, right and
    // lower edges. With a tolerance of 0, a shift by one pixel or a softened edge fails. The
    // canvas centre comes last: it would be red if the translation were ignored.
    EXPECT_TRUE(near(frame.at(90, 25), {255, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(129, 54), {255, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(89, 40), {0, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(130, 40), {0, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(110, 55), {0, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(80, 60), {0, 0, 0}, 0));
}

TEST_F(SceneExport, OpacityBlendsWithTheTrackBelow)
{
    Scene scene = canvas();
    scene.tracks.resize(2);
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "blue.mov", "blue", kWidth, kHeight, 1), 0, 1));
    VisualItem top = picture(colourMovie(m_dir, "white.mov", "white", kWidth, kHeight, 1), 0, 1);
    // The track with the higher index is drawn on top. Half white over blue is 0.5 * 255 = 127.5
    // in red and green and 255 in blue, so the check allows 1 for rounding either way.
    top.opacity = 0.5;
    scene.tracks[1].items.push_back(top);
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    Frame frame(out, 0.3, kWidth, kHeight);
    EXPECT_TRUE(near(frame.at(80, 60), {128, 128, 255}, 1));
}

TEST_F(SceneExport, FadeInRampsOverTheLeftEdge)
{
    Scene scene = canvas();
    // Two seconds long with a one-second fade, so that 1.5 s lies past the ramp and must show the
    // full value.
    VisualItem item = picture(colourMovie(m_dir, "white.mov", "white", kWidth, kHeight, 2), 0, 2);
    EdgeFunction fade;
    fade.kind = EdgeFunction::FadeIn;
    fade.side = EdgeFunction::Left;
    fade.length = 1.0;
    // The edge modifies the opacity's own value over time: at 0.5 s half the ramp is done, giving
    // 0.5 * 255 = 127.5 on the black canvas.
    item.opacity.edges.push_back(fade);
    scene.tracks[0].items.push_back(item);
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    // Frames at 0, 0.5 and 1.5 seconds: 0, half and full.
    EXPECT_TRUE(near(Frame(out, 0.0, kWidth, kHeight).at(80, 60), {0, 0, 0}, 0));
    EXPECT_TRUE(near(Frame(out, 0.5, kWidth, kHeight).at(80, 60), {128, 128, 128}, 1));
    EXPECT_TRUE(near(Frame(out, 1.5, kWidth, kHeight).at(80, 60), {255, 255, 255}, 0));
}

TEST_F(SceneExport, TransitionCrossFadesTheMediaItJoins)
{
    Scene scene = canvas();
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "red.mov", "red", kWidth, kHeight, 1), 0, 1));
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "blue.mov", "blue", kWidth, kHeight, 1), 1, 1));
    // A transition has no source of its own. It lies over the first second of the blue item, which
    // starts exactly where the red one ends.
    VisualItem transition;
    transition.kind = VisualItem::Transition;
    transition.start = 1.0;
    transition.duration = 1.0;
    scene.tracks[0].items.push_back(transition);
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    EXPECT_TRUE(near(Frame(out, 0.5, kWidth, kHeight).at(80, 60), {255, 0, 0}, 0));
    // Halfway through, each side gives half: (127.5, 0, 127.5). The red item ended at 1.0 s and
    // its movie is one second long, so red has to be carried on past its end for the blend to come
    // out.
    EXPECT_TRUE(near(Frame(out, 1.5, kWidth, kHeight).at(80, 60), {128, 0, 128}, 1));
}

TEST_F(SceneExport, ScaledAndCroppedPictures)
{
    Scene scene = canvas();
    // A 20x20 green square made twice as big: 40x40 around the centre.
    VisualItem scaled = picture(colourMovie(m_dir, "green.mov", "0x00FF00", 20, 20, 1), 0, 1);
    scaled.transform.scale = {2.0, 2.0, 1.0};
    scene.tracks[0].items.push_back(scaled);
    // A 40x40 white square whose source loses 30 columns on the left (10
    // wide remain) and whose placed geometry loses 20 rows at the bottom.
    VisualItem cropped = picture(colourMovie(m_dir, "white.mov", "white", 40, 40, 1), 0, 1);
    // The two crops act differently. The source crop takes 0.75 * 40 = 30 columns before the
    // picture is placed, and the 10 that remain are centred on x = 80 - 60 = 20. The geometry crop
    // hides rows in place: 40 rows around y = 60 are 40 to 79, and hiding the lower half leaves 40
    // to 59 without recentring.
    cropped.sourceCrop.sides[0] = 0.75;
    cropped.geometryCrop.sides[3] = 0.5;
    cropped.transform.translation = {-60.0, 0.0, 0.0};
    scene.tracks[0].items.push_back(cropped);
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    Frame frame(out, 0.5, kWidth, kHeight);
    // The scaled square covers x 60 to 99 and y 40 to 79. The samples stand a pixel or more away
    // from its edges, on both sides.
    EXPECT_TRUE(near(frame.at(61, 41), {0, 255, 0}, 0));
    EXPECT_TRUE(near(frame.at(98, 78), {0, 255, 0}, 0));
    EXPECT_TRUE(near(frame.at(59, 60), {0, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(101, 60), {0, 0, 0}, 0));
    // The white strip: x 15 to 24, y 40 to 59 (the lower half is hidden).
    EXPECT_TRUE(near(frame.at(20, 45), {255, 255, 255}, 0));
    // Were the remaining 20 rows recentred they would cover y 50 to 69, and this pixel would be
    // white. The next check, at x = 13, would be white if the source crop were skipped, since the
    // whole square spans x 0 to 39.
    EXPECT_TRUE(near(frame.at(20, 65), {0, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(13, 45), {0, 0, 0}, 0));
}

TEST_F(SceneExport, RotationTurnsAboutTheAnchor)
{
    Scene scene = canvas();
    // A 60x10 bar turned a quarter clockwise stands 10 wide and 60 high.
    VisualItem bar = picture(colourMovie(m_dir, "white.mov", "white", 60, 10, 1), 0, 1);
    // Degrees about the z axis. No anchor is set, and the expected pixels put the turning point at
    // the bar's centre: x 50 to 109, y 55 to 64 becomes x 75 to 84, y 30 to 89.
    bar.transform.rotation = {0.0, 0.0, 90.0};
    scene.tracks[0].items.push_back(bar);
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    Frame frame(out, 0.5, kWidth, kHeight);
    EXPECT_TRUE(near(frame.at(80, 35), {255, 255, 255}, 0));
    EXPECT_TRUE(near(frame.at(80, 85), {255, 255, 255}, 0));
    // Inside the bar as it lay before the turn, so it is black only if the rotation was applied.
    EXPECT_TRUE(near(frame.at(100, 60), {0, 0, 0}, 0));
}

TEST_F(SceneExport, SpeedAndMediaStartPickTheSourceTime)
{
    // Red for a second, then blue.
    const std::string source = m_dir.file("two.mov");
    // Stays in RGB from the generator to the qtrle file, so pure red and pure blue reach the
    // exporter unchanged and can be compared exactly.
    OstrelTest::run("ffmpeg -v error -y -f lavfi -i color=c=red:s=160x120:d=1:r=10,format=rgb24 -f lavfi -i "
                    "color=c=blue:s=160x120:d=1:r=10,format=rgb24 -filter_complex concat=n=2:v=1 -c:v qtrle " +
                    shellQuoted(source) + " 2>&1");
    Scene scene = canvas();
    VisualItem fast = picture(source, 0, 1);
    fast.speed = 2.0;  // the whole source in a second
    scene.tracks[0].items.push_back(fast);
    VisualItem late = picture(source, 1, 1);
    late.mediaStart = 1.0;  // its blue second
    scene.tracks[0].items.push_back(late);
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    // Timeline 0.2 s at double speed is source time 0.4 s, still red. The next check, 0.7 s, is
    // source time 1.4 s and blue; at normal speed it would be red.
    EXPECT_TRUE(near(Frame(out, 0.2, kWidth, kHeight).at(80, 60), {255, 0, 0}, 0));
    EXPECT_TRUE(near(Frame(out, 0.7, kWidth, kHeight).at(80, 60), {0, 0, 255}, 0));
    // 0.2 s into the second item is source time 1.0 + 0.2 = 1.2 s, blue. Without the media start
    // it would be 0.2 s and red.
    EXPECT_TRUE(near(Frame(out, 1.2, kWidth, kHeight).at(80, 60), {0, 0, 255}, 0));
}

TEST_F(SceneExport, StillImageWithTransparencyBlendsOverTheTrackBelow)
{
    // A PNG whose left half is opaque white and right half white at 50%.
    const std::string image = m_dir.file("half.png");
    // geq writes the alpha channel column by column. The inner single quotes keep ffmpeg from
    // taking the commas of the expression as separators between filters.
    OstrelTest::run("ffmpeg -v error -y -f lavfi -i color=c=white@0.5:s=40x20,format=rgba -vf "
                    "\"geq=r=255:g=255:b=255:a='if(lt(X,20),255,128)'\" -frames:v 1 " +
                    shellQuoted(image) + " 2>&1");
    Scene scene = canvas();
    scene.tracks.resize(2);
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "blue.mov", "blue", kWidth, kHeight, 1), 0, 1));
    VisualItem still = picture(image, 0, 1);
    // The PNG holds a single frame, yet it has to be on screen for the item's whole second; the
    // frame checked below is at 0.5 s.
    still.still = true;
    scene.tracks[1].items.push_back(still);
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    Frame frame(out, 0.5, kWidth, kHeight);
    // The image covers x 60 to 99, y 50 to 69.
    EXPECT_TRUE(near(frame.at(65, 60), {255, 255, 255}, 0));
    // Alpha 128 is 128/255, about 0.502: white over blue gives about 128 in red and green. The
    // tolerance of 2 covers rounding in both the alpha and the blend.
    EXPECT_TRUE(near(frame.at(90, 60), {128, 128, 255}, 2));
    EXPECT_TRUE(near(frame.at(50, 60), {0, 0, 255}, 0));
}

// Needs no export and so no fixture: EdgedValue::at() is called directly with a made-up item and
// canvas.
TEST(EdgeFunctions, EachChangesItsValueOverItsStretch)
{
    // The item runs from 10 to 14 s. With edges one second long, a left edge works from 10 to 11
    // and a right edge from 13 to 14; outside its stretch a fade leaves the value as it is.
    EdgeContext context;
    context.start = 10.0;
    context.duration = 4.0;
    context.canvasWidth = 200.0;
    context.canvasHeight = 100.0;
    struct Case {
        EdgeFunction::Kind kind;
        EdgeFunction::Side side;
        double value;
        double time;
        double expected;
    };
    // Fades multiply the value: 0.8 halfway through a fade-out is 0.4. Slides add a share of the
    // canvas: at 10.25 s three quarters of 200 are still to go, so 5 - 150, and at 13.75 s a
    // slide-out has covered 75 of 100. Rotate adds turns: half of 2 rotations is 360 degrees on
    // top of 10.
    const Case cases[] = {
        {EdgeFunction::FadeIn, EdgeFunction::Left, 1.0, 10.0, 0.0},
        {EdgeFunction::FadeIn, EdgeFunction::Left, 1.0, 10.5, 0.5},
        {EdgeFunction::FadeIn, EdgeFunction::Left, 1.0, 12.0, 1.0},
        {EdgeFunction::FadeOut, EdgeFunction::Right, 0.8, 13.5, 0.4},
        {EdgeFunction::FadeOut, EdgeFunction::Right, 0.8, 11.0, 0.8},
        {EdgeFunction::XSlideIn, EdgeFunction::Left, 5.0, 10.25, 5.0 - 150.0},
        {EdgeFunction::XSlideOut, EdgeFunction::Right, 5.0, 14.0, 205.0},
        {EdgeFunction::YSlideIn, EdgeFunction::Left, 0.0, 10.0, -100.0},
        {EdgeFunction::YSlideOut, EdgeFunction::Right, 0.0, 13.75, 75.0},
        {EdgeFunction::Rotate, EdgeFunction::Left, 10.0, 10.5, 10.0 + 360.0},
    };
    for (const Case& c : cases) {
        EdgedValue value(c.value);
        EdgeFunction edge;
        edge.kind = c.kind;
        edge.side = c.side;
        edge.length = 1.0;
        // Set for every case, though only the Rotate row expects it to count; the other rows also
        // show that it leaves fades and slides alone.
        edge.rotations = 2;
        value.edges.push_back(edge);
        // The loop shares one line among the cases, so the message names the kind and the time
        // that failed.
        EXPECT_DOUBLE_EQ(value.at(c.time, context), c.expected) << c.kind << " at " << c.time;
    }
}

struct CaptionCase {
    CaptionText::Position position;
    bool enabled;
};

// Takes canvas(), exportScene() and the members from the fixture and GetParam() from the parameter
// interface.
class CaptionPlacement : public SceneExport, public testing::WithParamInterface<CaptionCase> {};

TEST_P(CaptionPlacement, CaptionPixelsAppearWhereTheAttributesPlaceThem)
{
    Scene scene = canvas();
    scene.style.captionsEnabled = GetParam().enabled;
    scene.style.fontSize = 16;
    // Blue and yellow have no colour channel in common, so plain thresholds can tell text from
    // background below, and both count as lit against the black canvas.
    scene.style.background = Rgba{0.0, 0.0, 1.0, 1.0};
    scene.style.foreground = Rgba{1.0, 1.0, 0.0, 1.0};
    CaptionItem caption;
    caption.duration = 1.0;
    caption.content = CaptionText{"Hello", GetParam().position};
    // No visual item is added, so whatever is not black in the frame comes from the caption.
    scene.captions.push_back(caption);
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    Frame frame(out, 0.5, kWidth, kHeight);
    ASSERT_TRUE(frame.complete());
    // Split at row 60: a caption must stay wholly within its own half, since the other half is
    // required to have no lit pixel at all.
    const int top = frame.litPixels(0, kHeight / 2), bottom = frame.litPixels(kHeight / 2, kHeight);
    // With captions switched off the export must still succeed; it just draws nothing.
    if (!GetParam().enabled) {
        EXPECT_EQ(top + bottom, 0);
        return;
    }
    const bool atTop = GetParam().position == CaptionText::Top;
    EXPECT_GT(atTop ? top : bottom, 200);
    EXPECT_EQ(atTop ? bottom : top, 0);
    // The text's colour stands on the caption's background, centred.
    int yellow = 0, blue = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // The thresholds sit near the pure colours, so smoothed pixels where text meets
            // background, such as (128, 128, 128), count as neither. Each condition adds 0 or 1.
            const Rgb c = frame.at(x, y);
            yellow += c.r > 200 && c.g > 200 && c.b < 60;
            blue += c.r < 30 && c.g < 30 && c.b > 220;
        }
    EXPECT_GT(yellow, 20);
    EXPECT_GT(blue, 100);
    // Level with the caption but close to the left border: the background surrounds the text and
    // does not run across the whole width.
    EXPECT_TRUE(near(frame.at(5, atTop ? 15 : kHeight - 15), {0, 0, 0}, 0));
}

INSTANTIATE_TEST_SUITE_P(Positions, CaptionPlacement,
                         testing::Values(CaptionCase{CaptionText::Bottom, true}, CaptionCase{CaptionText::Top, true},
                                         CaptionCase{CaptionText::Bottom, false}));

TEST_F(SceneExport, TextBoxDrawsItsTextOnItsBackground)
{
    Scene scene = canvas();
    // A text box takes its colours and font size from the scene's style, the same one the captions
    // use.
    scene.style.background = Rgba{1.0, 0.0, 0.0, 1.0};
    scene.style.foreground = Rgba{1.0, 1.0, 1.0, 1.0};
    scene.style.fontSize = 14;
    VisualItem box;
    box.kind = VisualItem::TextBox;
    box.duration = 1.0;
    // With no source to take a size from, the box states its own. Centred at (80, 60 - 30) it
    // gives the rectangle noted below.
    box.boxWidth = 80;
    box.boxHeight = 40;
    box.text = std::string("Text");
    box.transform.translation = {0.0, -30.0, 0.0};
    scene.tracks[0].items.push_back(box);
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    Frame frame(out, 0.5, kWidth, kHeight);
    // The box: x 40 to 119, y 10 to 49.
    EXPECT_TRUE(near(frame.at(118, 48), {255, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(38, 30), {0, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(80, 52), {0, 0, 0}, 0));
    int white = 0;
    for (int y = 10; y < 50; ++y)
        for (int x = 40; x < 120; ++x) {
            const Rgb c = frame.at(x, y);
            // The red background is as high as the text in red, so green and blue are what tell a
            // white pixel apart.
            white += c.r > 200 && c.g > 200 && c.b > 200;
        }
    EXPECT_GT(white, 10);
}

TEST_F(SceneExport, TwoAudioMediaMixAtTheirVolumes)
{
    Scene scene = canvas();
    AudioItem a;
    a.source.path = toneFile(m_dir, "a.wav", 440, 0.8, 2);
    a.duration = 2.0;
    a.volume = 0.5;
    // Copied so that b differs from a only in what is set below.
    AudioItem b = a;
    // A frequency other than a's matters: the powers of two different tones add, sqrt(0.2828^2 +
    // 0.2828^2) = 0.4. Equal tones in phase would add their peaks instead and give an RMS of about
    // 0.57.
    b.source.path = toneFile(m_dir, "b.wav", 1000, 0.8, 2);
    b.start = 1.0;
    b.duration = 1.0;
    b.volume = 0.25;
    // Gain multiplies on top of volume, so b ends up as loud as a.
    b.gain = 2.0;
    scene.audio = {a, b};
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    EXPECT_EQ(probeAudio(out), "pcm_s16le,44100,2");
    // The visual track is empty, so the length comes from the sound alone: a ends at 2.0 s, and so
    // does b at 1.0 + 1.0.
    EXPECT_NEAR(movieDuration(out), 2.0, 0.05);
    // Alone: 0.8 * 0.5 = 0.4 peak, RMS 0.4/sqrt(2). Together with
    // 0.8 * 0.25 * 2 = 0.4 peak of another frequency: RMS 0.4.
    EXPECT_NEAR(rmsAmplitude(m_dir, out, 0.1, 0.8), 0.2828, 0.01);
    // The window starts 0.1 s after b enters and ends 0.1 s before the movie does, so the step at
    // the boundary stays out of the measurement.
    EXPECT_NEAR(rmsAmplitude(m_dir, out, 1.1, 0.8), 0.4, 0.01);
    EXPECT_NEAR(rmsAmplitude(m_dir, out, 1.1, 0.8, 2), 0.4, 0.01);
}

TEST_F(SceneExport, PanAndChannelSelection)
{
    Scene scene = canvas();
    AudioItem a;
    a.source.path = toneFile(m_dir, "a.wav", 440, 0.5, 1);
    a.duration = 1.0;
    // Panning fully to one side silences the other but does not raise the level: the right channel
    // keeps the tone's own RMS, 0.5/sqrt(2) = 0.3535.
    a.pan = 1.0;  // right only
    scene.audio = {a};
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    EXPECT_LT(rmsAmplitude(m_dir, out, 0.1, 0.8, 1), 0.001);
    EXPECT_NEAR(rmsAmplitude(m_dir, out, 0.1, 0.8, 2), 0.3535, 0.01);
}

// A source of more channels than the movie's is mixed down as a listener
// expects: the standard downmix where its channels have places (quad, 5.1,
// 7.1), else its channels shared out in turn. The same tone on every channel
// is as loud as from two channels, a centre alone is heard on both sides,
// and a sound that did not clip never clips.
TEST_F(SceneExport, ManyChannelsMixDownWithoutClipping)
{
    struct Case {
        int channels;
        bool positioned;    // sox names the places of more than two channels
        const char* remix;  // which channels hold the tone (sox's remix)
        double rms;         // on each side
    };
    // A tone of peak 0.7 has an RMS of 0.7/sqrt(2); a 5.1 centre goes to
    // each side at -3 dB of 1 + 2 x -3 dB.
    const Case cases[] = {
        {2, true, "", 0.495},
        {3, false, "", 0.495},
        {4, false, "", 0.495},
        {4, true, "", 0.495},
        {6, true, "", 0.495},
        {8, true, "", 0.495},
        {6, true, "remix 0 0 1 0 0 0", 0.495 * M_SQRT1_2 / (1 + 2 * M_SQRT1_2)},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The loop runs the same assertions for each case; the trace tells which layout a failure
        // belongs to.
        SCOPED_TRACE(std::to_string(c.channels) + (c.positioned ? " placed" : " unplaced") + " channels " + c.remix);
        const std::string source = m_dir.file("tone" + std::to_string(n) + ".wav");
        // For more than two channels sox writes a WAV header that names the speaker places; the
        // wavpcm type forces the plain header without them. In the remix, 0 makes a silent output
        // channel, so "0 0 1 0 0 0" leaves the tone on the third, the centre of 5.1.
        OstrelTest::run("sox -n -r 44100 -b 16 -c " + std::to_string(c.channels) +
                        (c.positioned ? " " : " -t wavpcm ") + shellQuoted(source) + " synth 1 sine 440 vol 0.7 " +
                        c.remix + " 2>&1");
        Scene scene = canvas();
        AudioItem a;
        a.source.path = source;
        a.duration = 1.0;
        scene.audio = {a};
        // The counter moves on only here, after both names of this case have been formed, so
        // source and movie share a number and cases do not overwrite each other.
        const std::string out = m_dir.file("tone" + std::to_string(n++) + ".mov");
        ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
        EXPECT_EQ(probeAudio(out), "pcm_s16le,44100,2");
        for (int channel : {1, 2}) {
            EXPECT_NEAR(rmsAmplitude(m_dir, out, 0.1, 0.8, channel), c.rms, 0.01) << "channel " << channel;
            // Just above the source's peak of 0.7. Channels summed without scaling would go past
            // it; two at full weight would already reach 1.4 and clip.
            EXPECT_LT(soundLevel(m_dir, out, 0.1, 0.8, channel, "Maximum amplitude"), 0.71) << "channel " << channel;
        }
    }
}

TEST_F(SceneExport, DefaultSettingsGiveH264AndAac)
{
    Scene scene = canvas();
    scene.defaultFrameRate = 1000;  // not a video rate: 30 frames a second
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "red.mov", "red", kWidth, kHeight, 1), 0, 1));
    AudioItem tone;
    tone.source.path = toneFile(m_dir, "a.wav", 440, 0.5, 1);
    tone.duration = 1.0;
    scene.audio = {tone};
    const std::string out = m_dir.file("out.mov");
    // Passed explicitly, because a null pointer would make exportScene() use the lossless
    // settings.
    auto defaults = boost::shared_ptr<QTExporterSettings>(new QTExporterSettings);
    ASSERT_NE(exportScene(scene, out, defaults), 0) << m_exporter->lastError();
    EXPECT_EQ(probeVideo(out), "h264,160,120,30");
    EXPECT_EQ(probeAudio(out), "aac,44100,2");
    // The wide tolerance is for H.264: the colour goes through YUV and lossy coding and does not
    // come back exactly.
    EXPECT_TRUE(near(Frame(out, 0.5, kWidth, kHeight).at(80, 60), {255, 0, 0}, 12));
}

// A coloured terminal as RGB rows: small glyphs (5 x 8 pixel patterns in
// cells of 6 x 10) on navy, each line in one colour (a yellow prompt, a
// listing in blue, green, cyan, red, magenta and grey). Sharp coloured edges
// on a coloured ground are where a poor 4:2:0 conversion loses most.
std::string terminalPicture(int width, int height)
{
    const Rgb navy{0, 0, 128};
    const Rgb colours[] = {{255, 255, 0}, {92, 92, 255}, {0, 205, 0},     {0, 205, 205},
                           {205, 0, 0},   {205, 0, 205}, {229, 229, 229}, {255, 255, 0}};
    // A fixed local seed makes the picture the same on every call and every run. The colour
    // comparison relies on it, since it calls this function once per frame and needs identical
    // frames. The unsigned multiplication wraps by definition.
    uint32_t seed = 12345;
    auto random = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits, 0 to 32767, because the low bits of a generator of this kind repeat
        // after very short periods.
        return (seed >> 16) & 0x7fff;
    };
    // Whole cells only: 160 x 120 gives 26 columns and 12 rows, and the last 4 pixel columns stay
    // navy. The width must be at least 6, since the line length below is taken modulo the number
    // of columns.
    const int columns = width / 6, rows = height / 10;
    // Per text line and column: the glyph's 8 rows of 5 bits, or none.
    std::vector<std::vector<std::vector<uint32_t>>> lines(static_cast<size_t>(rows));
    for (auto& line : lines) {
        // From 0 to columns - 1, so lines end raggedly and the last column stays blank.
        const uint32_t length = random() % uint32_t(columns);
        for (uint32_t k = 0; k < uint32_t(columns); ++k) {
            // Stays empty for a blank: one cell in about six within the line, and those after its
            // end. It is pushed all the same, so that the drawing loop can index by column.
            std::vector<uint32_t> glyph;
            if (k < length && random() % 6 != 0)
                for (int r = 0; r < 8; ++r)
                    glyph.push_back(random() & 0x1f);
            line.push_back(glyph);
        }
    }
    std::string rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The - 1 leaves a blank pixel row above the glyph, and gy = 8 one below it; gx = 5 is
            // the gap between letters. Pixel (13, 24) is row 2, column 2, gx 1, gy 3.
            const int row = y / 10, gy = y % 10 - 1, column = x / 6, gx = x % 6;
            Rgb c = navy;
            if (row < rows && column < columns && gy >= 0 && gy < 8 && gx < 5) {
                const auto& glyph = lines[size_t(row)][size_t(column)];
                // The lowest bit is the leftmost pixel. The shift binds tighter than the &, and
                // the empty() test must come first, as a blank cell has no rows to index.
                if (!glyph.empty() && (glyph[size_t(gy)] >> gx & 1))
                    c = colours[size_t(row) % std::size(colours)];
            }
            // Three bytes per pixel, rows from the top and no padding: the layout ffmpeg's
            // rawvideo reader expects for rgb24. The cast keeps the byte also where char is
            // signed.
            rgb += char(c.r);
            rgb += char(c.g);
            rgb += char(c.b);
        }
    return rgb;
}

// In decibels, higher meaning closer to the source.
struct ChromaPsnr {
    double u = 0, v = 0;
};

// The chroma PSNR of a movie against the source's frames, both in 4:2:0 as
// ffmpeg's psnr filter measures them.
ChromaPsnr chromaPsnr(const std::string& movie, const std::string& source)
{
    // The filter reports its result in ffmpeg's log, so the log level must not be lowered here as
    // in the other commands, and stderr has to be merged into the captured output.
    const std::string out =
        OstrelTest::run("ffmpeg -nostats -i " + shellQuoted(movie) + " -i " + shellQuoted(source) +
                        " -lavfi \"[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr\" -f null - 2>&1");
    ChromaPsnr psnr;
    // Both keys are three characters long with their leading space, hence the + 3 below. stod()
    // stops at the blank after the number, and it also reads "inf", the value for identical
    // planes.
    const size_t u = out.find(" u:"), v = out.find(" v:");
    if (u == std::string::npos || v == std::string::npos) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // zeros are returned.
        ADD_FAILURE() << "no PSNR in:\n" << out;
        return psnr;
    }
    psnr.u = std::stod(out.substr(u + 3));
    psnr.v = std::stod(out.substr(v + 3));
    return psnr;
}

TEST_F(SceneExport, ColourIsAsFaithfulAsAPlainEncode)
{
    // A still terminal, so that the comparison is frame for frame whichever
    // source frame a movie frame takes.
    const int frames = 5;
    std::string rgb;
    for (int f = 0; f < frames; ++f)
        rgb += terminalPicture(kWidth, kHeight);
    // Raw frames carry no header; the command below has to state pixel format, size and rate
    // itself.
    OstrelTest::writeFile(m_dir.file("terminal.rgb"), rgb);
    const std::string source = m_dir.file("terminal.mov");
    OstrelTest::run("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(kWidth) + "x" +
                    std::to_string(kHeight) + " -r 10 -i " + shellQuoted(m_dir.file("terminal.rgb")) + " -c:v qtrle " +
                    shellQuoted(source) + " 2>&1");
    Scene scene = canvas();
    // Five frames at 10 a second: the item lasts 0.5 s, the whole source.
    scene.tracks[0].items.push_back(picture(source, 0, frames / 10.0));
    const std::string out = m_dir.file("out.mov");
    auto defaults = boost::shared_ptr<QTExporterSettings>(new QTExporterSettings);  // H.264, CRF 22
    ASSERT_NE(exportScene(scene, out, defaults), 0) << m_exporter->lastError();
    const std::string plain = m_dir.file("plain.mov");
    // The same codec and CRF as the export, from the same RGB source, so that what differs is how
    // the frames were converted to 4:2:0.
    OstrelTest::run("ffmpeg -v error -y -i " + shellQuoted(source) +
                    " -c:v libx264 -preset fast -crf 22 -pix_fmt yuv420p " + shellQuoted(plain) + " 2>&1");

    // The frames are converted as ffmpeg converts them by default, so the
    // chroma is as close to the source's as in ffmpeg's own encode; the
    // margin is for the encoder's rounding only (a different filter, or
    // accurate rounding, costs some tenths to over a decibel).
    const ChromaPsnr ours = chromaPsnr(out, source), theirs = chromaPsnr(plain, source);
    EXPECT_GE(ours.u, theirs.u - 0.05) << "ours " << ours.u << " dB, a plain encode " << theirs.u << " dB";
    EXPECT_GE(ours.v, theirs.v - 0.05) << "ours " << ours.v << " dB, a plain encode " << theirs.v << " dB";
    // The stream names the matrix and range it was converted with.
    EXPECT_EQ(OstrelTest::run("ffprobe -v error -select_streams v:0 -show_entries stream=color_range,color_space "
                              "-of csv=p=0 " +
                              shellQuoted(out) + " 2>&1"),
              "tv,smpte170m\n");
}

TEST_F(SceneExport, SettingsFileChoosesContainerRateAndSize)
{
    // Values that differ from what the default export gives (mov, 30 frames, 44100 Hz), so a
    // setting that was not taken over shows up in the probes.
    auto values = PlatformFoundation::PlistValue::dictionary();
    values.set("container", PlatformFoundation::PlistValue::string("mp4"));
    values.set("frameRate", PlatformFoundation::PlistValue::real(25));
    values.set("quality", PlatformFoundation::PlistValue::real(0.9));
    values.set("audioSampleRate", PlatformFoundation::PlistValue::integer(48000));
    auto settings = settingsFrom(m_dir, values);
    // Set after loading, on top of what the file gave. The odd width is rounded down, not up, and
    // the movie is scaled to this size from the 160 x 120 canvas.
    settings->setWidth(81);  // H.264 takes an even size: 80
    settings->setHeight(60);
    EXPECT_EQ(settings->container(), "mp4");

    Scene scene = canvas();
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "red.mov", "red", kWidth, kHeight, 1), 0, 1));
    AudioItem tone;
    tone.source.path = toneFile(m_dir, "a.wav", 440, 0.5, 1);
    tone.duration = 1.0;
    scene.audio = {tone};
    const std::string out = m_dir.file("out.mp4");
    ASSERT_NE(exportScene(scene, out, settings), 0) << m_exporter->lastError();
    EXPECT_EQ(probeVideo(out), "h264,80,60,25");
    EXPECT_EQ(probeAudio(out), "aac,48000,2");
    // ffprobe prints a comma-separated list of format names, so the name is searched for instead
    // of compared.
    EXPECT_NE(OstrelTest::run("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + shellQuoted(out))
                  .find("mp4"),
              std::string::npos);
}

TEST_F(SceneExport, UnreadableSettingsGiveTheDefaultsAndAMessage)
{
    // A file that is not there makes the load return false, leaves the defaults in place and logs
    // one line naming the file.
    QTExporterSettings missing;
    EXPECT_FALSE(missing.loadSettingsFile(m_dir.file("none.plist")));
    EXPECT_EQ(missing.container(), "mov");
    EXPECT_EQ(missing.videoCodec(), QTExporterSettings::H264);
    // ASSERT guards the index in the next line.
    ASSERT_EQ(m_log.lines().size(), 1u);
    EXPECT_NE(m_log.lines()[0].find("none.plist"), std::string::npos);

    // The file itself can be read, but its three values are not accepted. Each falls back to its
    // own default and logs a line: with the one from above that makes 4.
    auto values = PlatformFoundation::PlistValue::dictionary();
    values.set("container", PlatformFoundation::PlistValue::string("avi"));
    values.set("videoCodec", PlatformFoundation::PlistValue::integer(3));
    values.set("quality", PlatformFoundation::PlistValue::real(7));
    auto bad = settingsFrom(m_dir, values);
    EXPECT_EQ(bad->container(), "mov");
    EXPECT_EQ(bad->videoCodec(), QTExporterSettings::H264);
    EXPECT_DOUBLE_EQ(bad->quality(), 0.7);
    EXPECT_EQ(m_log.lines().size(), 4u);
}

// Keeps the reports in order of arrival, so tests can check their number, their order and the last
// message.
class CountingHandler : public ExporterProgressHandler {
public:
    void exporterProgressUpdate(bool finished, double fraction, const std::string& message) override
    {
        reports.push_back({finished, fraction, message});
    }
    struct Report {
        bool finished;
        double fraction;
        std::string message;
    };
    std::vector<Report> reports;
};

TEST_F(SceneExport, ProgressOncePerFrameThenTheFinalReport)
{
    Scene scene = canvas();
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "red.mov", "red", kWidth, kHeight, 1), 0, 1));
    // A local is enough: the exporter gets a plain pointer, and the reports are made while
    // exportScene() runs.
    CountingHandler handler;
    ASSERT_NE(exportScene(scene, m_dir.file("out.mov"), nullptr, "", &handler), 0);
    // Ten frames for one second, plus the final report. ASSERT, because the loop indexes the first
    // ten.
    ASSERT_EQ(handler.reports.size(), 11u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_FALSE(handler.reports[i].finished);
        // Counts frames already done: 0.1 after the first, 1.0 after the tenth. A fraction of 1.0
        // is thus reported twice, and only the finished flag tells that the export is over.
        EXPECT_DOUBLE_EQ(handler.reports[i].fraction, (i + 1) / 10.0);
    }
    EXPECT_TRUE(handler.reports.back().finished);
    EXPECT_DOUBLE_EQ(handler.reports.back().fraction, 1.0);
}

TEST_F(SceneExport, MissingSourceIsBlackAndSilenceOfItsSizeAndLength)
{
    Scene scene = canvas();
    scene.tracks.resize(2);
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "white.mov", "white", kWidth, kHeight, 1), 0, 1));
    VisualItem missing = picture("", 0, 1);
    missing.source.kind = MediaSource::Null;
    // With no file to measure, the item has to carry the size of the picture it stands for.
    missing.source.width = 40;
    missing.source.height = 40;
    scene.tracks[1].items.push_back(missing);
    AudioItem silent;
    silent.source.kind = MediaSource::Null;
    silent.duration = 1.0;
    scene.audio = {silent};
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    Frame frame(out, 0.5, kWidth, kHeight);
    // Inside the 40 x 40 placeholder, x 60 to 99: it is opaque black and hides the white track.
    // The next check is the pixel just left of it.
    EXPECT_TRUE(near(frame.at(80, 60), {0, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(59, 60), {255, 255, 255}, 0));
    EXPECT_LT(rmsAmplitude(m_dir, out, 0.0, 1.0), 0.0001);
}

TEST_F(SceneExport, DamagedSourceFinishesWithWhatDecodesAndSaysSo)
{
    const std::string good = colourMovie(m_dir, "red.mov", "red", kWidth, kHeight, 2);
    const std::string cut = m_dir.file("cut.mov");
    {
        // The first half of the file only.
        const std::string bytes = OstrelTest::readFile(good);
        // The stream is a temporary that dies at the end of the statement, which flushes and
        // closes the file before the exporter opens it. The garbage file below is written the same
        // way.
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    const std::string garbage = m_dir.file("garbage.mov");
    std::ofstream(garbage, std::ios::binary) << std::string(5000, 'x');
    Scene scene = canvas();
    scene.tracks.resize(2);
    scene.tracks[0].items.push_back(picture(cut, 0, 2));
    VisualItem noise = picture(garbage, 0, 1);
    noise.source.width = 20;
    noise.source.height = 20;
    scene.tracks[1].items.push_back(noise);
    AudioItem notSound;
    notSound.source.path = garbage;
    notSound.duration = 1.0;
    scene.audio = {notSound};
    const std::string out = m_dir.file("out.mov");
    ASSERT_NE(exportScene(scene, out), 0) << m_exporter->lastError();
    // Damaged media does not fail the export: the result stays non-zero, and the trouble is told
    // through problems() and the log.
    EXPECT_FALSE(m_exporter->problems().empty());
    // The movie keeps the timeline's two seconds although the source breaks off; the margin is one
    // frame of 0.1 s and a little.
    EXPECT_NEAR(movieDuration(out), 2.0, 0.11);
    Frame frame(out, 0.1, kWidth, kHeight);
    EXPECT_TRUE(near(frame.at(10, 10), {255, 0, 0}, 0));
    EXPECT_TRUE(near(frame.at(80, 60), {0, 0, 0}, 0));
    bool named = false;
    for (const std::string& line : m_log.lines())
        named = named || line.find("garbage.mov") != std::string::npos;
    EXPECT_TRUE(named);
}

TEST_F(SceneExport, OutputFolderGetsTheProjectsName)
{
    Scene scene = canvas();
    scene.name = "my-recording";
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "red.mov", "red", kWidth, kHeight, 1), 0, 1));
    // The folder has to exist beforehand: an output path that is a folder gets the scene's name
    // plus the container's extension as file name.
    fs::create_directory(m_dir.file("movies"));
    ASSERT_NE(exportScene(scene, m_dir.file("movies")), 0) << m_exporter->lastError();
    EXPECT_TRUE(fs::is_regular_file(m_dir.file("movies/my-recording.mov")));
    // Exactly one entry, so no working file stays beside the movie.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.file("movies")), fs::directory_iterator()), 1);
}

TEST_F(SceneExport, TemporaryFileBecomesTheOutput)
{
    Scene scene = canvas();
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "red.mov", "red", kWidth, kHeight, 1), 0, 1));
    const std::string temp = m_dir.file("work.tmp");
    ASSERT_NE(exportScene(scene, m_dir.file("out.mov"), nullptr, temp), 0) << m_exporter->lastError();
    // After a success the working file is gone from its own path, and the complete movie stands at
    // the output path.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(probeVideo(m_dir.file("out.mov")), "qtrle,160,120,10");
}

// The output path is a function because parameters are created before any fixture, when there is
// no test folder yet. The function may also prepare the folder, as FolderIsAFile does.
struct FailureCase {
    const char* name;
    std::function<std::string(const OstrelTest::TempDir&)> output;  // made in the test folder
    bool emptyTimeline;
};

class FailedExport : public SceneExport, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailedExport, LeavesNoFileAtTheOutputPath)
{
    Scene scene = canvas();
    if (!GetParam().emptyTimeline)
        scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "red.mov", "red", kWidth, kHeight, 1), 0, 1));
    // Path and settings come before the count: both may put files into the folder, and these must
    // not look like something the export left behind. Passing the settings in also keeps
    // exportScene() from making them later.
    const std::string out = GetParam().output(m_dir);
    auto settings = losslessSettings(m_dir);
    // The empty braces become a default-constructed iterator, which is the end of the walk.
    const auto before = std::distance(fs::recursive_directory_iterator(m_dir.path()), {});
    CountingHandler handler;
    EXPECT_EQ(exportScene(scene, out, settings, "", &handler), 0);
    EXPECT_FALSE(m_exporter->lastError().empty());
    EXPECT_FALSE(fs::exists(out) && fs::is_regular_file(out));
    // Nothing is left behind: no temporary file either.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(m_dir.path()), {}), before);
    ASSERT_FALSE(handler.reports.empty());
    // Finished means that the export is over, not that it worked: a failure also ends with a
    // finished report, with the error as its message.
    EXPECT_TRUE(handler.reports.back().finished);
    EXPECT_EQ(handler.reports.back().message, m_exporter->lastError());
}

// The last argument turns the case's name into part of the test's name, so names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedExport,
    testing::Values(FailureCase{"MissingFolder",
                                [](const OstrelTest::TempDir& d) { return d.file("no/such/folder/out.mov"); }, false},
                    FailureCase{"FolderIsAFile",
                                [](const OstrelTest::TempDir& d) {
                                    OstrelTest::writeFile(d.file("plain"), "x");
                                    return d.file("plain/out.mov");
                                },
                                false},
                    FailureCase{"EmptyTimeline", [](const OstrelTest::TempDir& d) { return d.file("out.mov"); }, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(SceneExport, FullDiskLeavesNoPartialMovie)
{
    Scene scene = canvas();
    const std::string busy = m_dir.file("busy.mov");
    // A moving pattern, because run-length coding could shrink a plain colour below the limit set
    // later. It is made before the limit, which child processes would inherit.
    OstrelTest::run("ffmpeg -v error -y -f lavfi -i testsrc=s=160x120:d=5:r=10 -c:v qtrle " + shellQuoted(busy) +
                    " 2>&1");
    scene.tracks[0].items.push_back(picture(busy, 0, 5));
    const std::string out = m_dir.file("out.mov");
    // Called for what it puts into the folder, so that this is already in the count when
    // exportScene() asks for the same settings again.
    losslessSettings(m_dir);
    const auto before = std::distance(fs::directory_iterator(m_dir.path()), {});
    // A file-size limit stands for a full disk: writes past it fail.
    std::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process; with the signal ignored, a write past the limit returns
    // an error that the exporter can handle.
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    rlimit limit = previous;
    limit.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Stored, not checked on the spot, so that limit and signal are restored first. Both apply to
    // the whole process and would hit whatever it writes next.
    const int result = exportScene(scene, out);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(result, 0);
    EXPECT_NE(m_exporter->lastError().find("cannot be written"), std::string::npos) << m_exporter->lastError();
    EXPECT_FALSE(fs::exists(out));
    // The same count as before: neither a partial movie nor a temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), {}), before);
}

TEST_F(SceneExport, ShadersAreAcceptedAndTheExportGoesOnWithoutThem)
{
    // Static setters, so the shaders hold for the whole process and not just for this exporter.
    QTRVisualTrack::setFragmentShader("frag.glsl", "main", "tex");
    QTRVisualTrack::setVertexShader("vert.glsl", "main", "mvp");
    Scene scene = canvas();
    scene.tracks[0].items.push_back(picture(colourMovie(m_dir, "red.mov", "red", kWidth, kHeight, 1), 0, 1));
    const int result = exportScene(scene, m_dir.file("out.mov"));
    // Cleared before the first check, so that later tests in the same process export without
    // shaders.
    QTRVisualTrack::setFragmentShader("", "", "");
    QTRVisualTrack::setVertexShader("", "", "");
    EXPECT_NE(result, 0);
    int lines = 0;
    for (const std::string& line : m_log.lines())
        lines += line.find("shader") != std::string::npos;
    // One line for both shaders together, and clearing them must not log another, since the
    // capture is still running at that point.
    EXPECT_EQ(lines, 1);
}

}  // namespace
