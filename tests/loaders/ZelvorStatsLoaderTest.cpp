// The statistics loader of recording folders: which paths it opens, the
// statistics it fills from a folder's project, the metadata paths of screen
// videos, its errors, and folders that name themselves as sources.
#include "NqMediaLib/src/clipbin/ZelvorStatsLoader.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "ScreenMetaDataLoader/src/MacScreenMetaDataLoader.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/VMFile.h"
#include "tests/loaders/ZelvorTestSupport.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace NqMediaLib;
using LoaderTest::zelvorLoadError;
namespace fs = std::filesystem;

// Small media files made once: a movie and a stereo sound file.
class MediaFiles {
public:
    // Runs two ffmpeg commands joined by &&, so the sound is made only if the movie succeeded. The
    // movie is half a second of 64x48 test picture at 10 frames a second, the sound half a second
    // of a stereo tone.
    MediaFiles() : m_dir("zelvor-media")
    {
        OstrelTest::run("ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 0.5 -c:v mpeg4 -y " +
                        m_dir.file("movie.mov") +
                        " && ffmpeg -loglevel error -f lavfi -i sine=frequency=440:sample_rate=44100 -t 0.5 -ac 2 "
                        "-c:a pcm_s16le -y " +
                        m_dir.file("sound.wav"));
    }
    std::string movie() const { return m_dir.file("movie.mov"); }
    std::string sound() const { return m_dir.file("sound.wav"); }

private:
    // Owns the folder the files lie in, so the paths handed out are good only while this object
    // lives.
    OstrelTest::TempDir m_dir;
};

// The files are made on the first call and shared by the later ones, so tests that need no media
// never start ffmpeg.
MediaFiles const& media()
{
    static MediaFiles const files;
    return files;
}

// Builds one source with a single track. The range of 15 at 30/1 is half a second, the length of
// the generated media. A sound source gets type 2 but still carries the picture rectangle, which
// lets a test check that the loader leaves it out. The src text is not escaped, so it must hold no
// XML special characters.
std::string source(int id, std::string const& src, bool video)
{
    std::ostringstream out;
    out << "    <Source id=\"" << id << "\" src=\"" << src << "\" lastMod=\"20260101T120000\" rect=\"(0,0,64,48)\">\n"
        << "      <SourceTrack range=\"(0,15)\" type=\"" << (video ? 0 : 2)
        << "\" editRate=\"30/1\" trackRect=\"(0,0,64,48)\" sampleRate=\"44100/1\" bitDepth=\"16\" numChannels=\"2\"/>\n"
        << "    </Source>\n";
    return out.str();
}

// The src number is the id of a source element, not a path. A clip lasts 15 units, so clips
// started at 0, 20 and 40 do not overlap.
std::string vmFile(int id, int src, int start = 0)
{
    return "<VMFile id=\"" + std::to_string(id) + "\" start=\"" + std::to_string(start) +
           "\" duration=\"15\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"15\" trackNumber=\"0\" src=\"" +
           std::to_string(src) + "\"/>";
}

// Width and height are taken as text so that tests can pass fractions, "nan" or "1e10". An empty
// medias text gives a track with nothing on it.
std::string visualMixer(std::string const& width, std::string const& height, std::string const& medias)
{
    return "    <VisualMixer id=\"1\"><Attributes><Attribute id=\"1\" name=\"width\" value=\"" + width +
           "\"/><Attribute id=\"2\" name=\"height\" value=\"" + height +
           "\"/></Attributes>\n      <Tracks><VisualTrack id=\"1\"><Medias>" + medias +
           "</Medias></VisualTrack></Tracks></VisualMixer>\n";
}

// The sample rate 48000 and bit depth 24 differ on purpose from the 44100 and 16 in source(), so a
// test can tell which of the two places the loader reads.
std::string audioMixer(int src)
{
    return "    <AudioMixer id=\"2\"><Tracks><AudioTrack id=\"2\"><Medias><AMFile id=\"20\" start=\"0\" "
           "duration=\"15\" "
           "scalar=\"1\" mediaStart=\"0\" mediaDuration=\"15\" trackNumber=\"0\" src=\"" +
           std::to_string(src) +
           "\" channelNumber=\"0 1\"><Attributes><Attribute id=\"1\" name=\"sampleRate\" value=\"48000\"/>"
           "<Attribute id=\"2\" name=\"bitDepth\" value=\"24\"/></Attributes></AMFile>"
           "</Medias></AudioTrack></Tracks></AudioMixer>\n";
}

// Either section may be empty: the tests use projects without sources and projects without any
// mixer.
std::string project(std::string const& sources, std::string const& timeline)
{
    return "<Project editRate=\"30/1\" version=\"2.0\" id=\"0\">\n  <SourceBin>\n" + sources +
           "  </SourceBin>\n  <Timeline>\n" + timeline + "  </Timeline>\n</Project>\n";
}

// A recording folder with the project text and copies of the media under the
// given names.
std::string makeFolder(OstrelTest::TempDir const& dir, std::string const& name, std::string const& projectText,
                       std::vector<std::pair<std::string, std::string>> const& files = {})
{
    std::string const folder = dir.file(name);
    fs::create_directories(folder);
    // The text is written as given and never checked, so a test can also store something that is
    // not a project. In each pair of files the first is the name inside the folder, the second the
    // file to copy.
    OstrelTest::writeFile(folder + "/project.xml", projectText);
    for (auto const& file : files)
        fs::copy_file(file.second, folder + "/" + file.first, fs::copy_options::overwrite_existing);
    return folder;
}

// Builds path strings without looking at the disk. The order counts, because tests compare the
// whole list and also pick streams from it by index.
std::vector<std::string> fixedMetaData(std::string const& folder)
{
    return {folder + "/dirtyrect.dat", folder + "/cursoraction.dat", folder + "/frontmost.dat",
            folder + "/cursorlocation.dat", folder + "/recordingregion.dat"};
}

TEST(ZelvorStatsLoader, OpensFoldersThatHoldAProject)
{
    OstrelTest::TempDir dir("zelvor");
    fs::create_directories(dir.file("empty"));
    // The text is no XML, yet the folder counts as openable: the decision rests on project.xml
    // being there, not on what it holds.
    std::string const folder = makeFolder(dir, "rec", "not even xml");
    OstrelTest::writeFile(dir.file("file.xml"), "x");
    ZelvorStatsLoader loader;
    EXPECT_TRUE(loader.canOpenFile(folder));
    // The path of the project file itself is refused; only the folder around it will do.
    EXPECT_FALSE(loader.canOpenFile(folder + "/project.xml"));
    EXPECT_FALSE(loader.canOpenFile(dir.file("empty")));
    EXPECT_FALSE(loader.canOpenFile(dir.file("missing")));
    EXPECT_FALSE(loader.canOpenFile(""));

    // Loading a path that cannot be opened gives an IOException whose text ends in that path, both
    // for a plain file and for a folder without a project.
    EXPECT_EQ(zelvorLoadError(dir.file("file.xml")),
              "IOException: specified file not openable with a zelvorstats loader:" + dir.file("file.xml"));
    EXPECT_EQ(zelvorLoadError(dir.file("empty")),
              "IOException: specified file not openable with a zelvorstats loader:" + dir.file("empty"));
}

TEST(ZelvorStatsLoader, NamesTellTheKindOfFile)
{
    EXPECT_EQ(ZelvorStatsLoader::zelvorExtension(), "zlvor");
    // Leading folders, absolute or relative, do not matter; the last part of the path decides.
    for (char const* name : {"screen.mov", "screen.vydr", "ScreenCapture.mov", "/a/b/screen.mov", "rel/screen.vydr"})
        EXPECT_TRUE(ZelvorStatsLoader::validScreenVideoFilename(name)) << name;
    // The match is exact: a capital letter, an extra suffix or prefix, or a trailing slash is
    // enough to refuse the name.
    for (char const* name : {"", "camera.mov", "Screen.mov", "screen.mov.bak", "/a/screen.mov/", "myscreen.mov"})
        EXPECT_FALSE(ZelvorStatsLoader::validScreenVideoFilename(name)) << name;
    // System audio is matched more loosely than the screen names: audiotrack0.wav may have text
    // before and after it, but the digit must be 0.
    EXPECT_TRUE(ZelvorStatsLoader::validSystemAudioFilename("/r/x-audiotrack0.wav.part"));
    EXPECT_FALSE(ZelvorStatsLoader::validSystemAudioFilename("audiotrack1.wav"));
    EXPECT_FALSE(ZelvorStatsLoader::validSystemAudioFilename(""));
    EXPECT_TRUE(ZelvorStatsLoader::validCameraVideoFilename("/r/camera.mov"));
    // The microphone check accepts the camera's file name too, so one name can pass both checks.
    EXPECT_TRUE(ZelvorStatsLoader::validMicrophoneAudioFilename("camera.mov"));
    EXPECT_FALSE(ZelvorStatsLoader::validCameraVideoFilename("Camera.mov"));
    EXPECT_FALSE(ZelvorStatsLoader::validMicrophoneAudioFilename(""));
}

TEST(ZelvorStatsLoader, FillsTheRectangleAndOneRecordPerMedia)
{
    OstrelTest::TempDir dir("zelvor");
    // The mixer's 1024x768 differs from the 64x48 of the source, so the checks can tell the
    // picture size of the whole from that of a track.
    std::string const folder = makeFolder(dir, "rec",
                                          project(source(1, "screen.mov", true) + source(2, "audiotrack0.wav", false),
                                                  visualMixer("1024", "768", vmFile(10, 1)) + audioMixer(2)),
                                          {{"screen.mov", media().movie()}, {"audiotrack0.wav", media().sound()}});
    ZelvorStatsLoader loader;
    boost::shared_ptr<MediaFileStats> const stats = MediaFileStats::create();
    loader.loadStats(folder, *stats);

    EXPECT_EQ(stats->filename(), folder);
    EXPECT_EQ(stats->rect(), Rect<int>(0, 0, 1024, 768));
    // Both records are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(stats->trackStats().size(), 2u);
    MediaFileStats::TrackStats const& video = stats->trackStats()[0];
    EXPECT_EQ(video.type, MediaFileStats::Video);
    EXPECT_EQ(video.filename, folder + "/screen.mov");
    EXPECT_EQ(video.range.start, 0);
    EXPECT_EQ(video.range.length, 15);
    EXPECT_EQ(video.editRate, MediaFileStats::Rational(30, 1));
    // The track rectangle comes from the source track, while the overall rectangle above comes
    // from the visual mixer.
    EXPECT_EQ(video.trackRect, Rect<int>(0, 0, 64, 48));
    EXPECT_EQ(video.metaData, fixedMetaData(folder));  // listed although none exists

    MediaFileStats::TrackStats const& audio = stats->trackStats()[1];
    EXPECT_EQ(audio.type, MediaFileStats::Audio);
    EXPECT_EQ(audio.filename, folder + "/audiotrack0.wav");
    EXPECT_EQ(audio.range.length, 15);
    EXPECT_EQ(audio.editRate, MediaFileStats::Rational(30, 1));
    // Rate and depth are those of the attributes on the timeline's sound clip, not the 44100 and
    // 16 of its source.
    EXPECT_EQ(audio.sampleRate, MediaFileStats::Rational(48000, 1));
    EXPECT_EQ(audio.bitDepth, 24);
    EXPECT_EQ(audio.numChannels, 2);
    EXPECT_TRUE(audio.metaData.empty());
    // The sound source names a 64x48 rectangle, but an audio record keeps an empty one.
    EXPECT_EQ(audio.trackRect, Rect<int>(0, 0, 0, 0));
}

TEST(ZelvorStatsLoader, AProjectLoadsARecordingFolderAsASource)
{
    OstrelTest::TempDir dir("zelvor");
    std::string const folder = makeFolder(dir, "rec",
                                          project(source(1, "screen.mov", true) + source(2, "audiotrack0.wav", false),
                                                  visualMixer("64", "48", vmFile(10, 1)) + audioMixer(2)),
                                          {{"screen.mov", media().movie()}, {"audiotrack0.wav", media().sound()}});
    ZelvorStatsLoader loader;
    // The registration is shared by the whole program and holds the address of a local object, so
    // it must be taken back before this test ends.
    MediaFileStats::addStatsLoader(&loader);
    ZelvorChangedFileHandler accept;
    Parser parser(nullptr, &accept);
    // The outer project names its source just "rec"; with this prefix it resolves to the recording
    // folder, as the file name check below shows.
    parser.setPathPrefix(dir.path());
    std::istringstream text(project(source(5, "rec", true), visualMixer("64", "48", vmFile(10, 5))));
    boost::shared_ptr<Project> parsed;
    // Catching a throw here lets the test go on to the removal of the loader.
    EXPECT_NO_THROW(parsed = parser.parseProject(text));
    // Comes before the first ASSERT, since a failed ASSERT returns at once and would leave a
    // dangling loader registered for later tests.
    MediaFileStats::removeStatsLoader(&loader);
    ASSERT_TRUE(parsed);
    std::vector<boost::shared_ptr<Source const>> const sources = parsed->sourceBin()->sources();
    ASSERT_EQ(sources.size(), 1u);
    ASSERT_TRUE(sources[0]->stats());
    EXPECT_EQ(sources[0]->stats()->filename(), folder);
    ASSERT_EQ(sources[0]->stats()->trackStats().size(), 2u);
    EXPECT_EQ(sources[0]->stats()->trackStats()[0].filename, folder + "/screen.mov");
    // The folder gives two records, but the sound is not a video, so asking for VMFile yields one.
    EXPECT_EQ(sources[0]->medias<VMFile>().size(), 1u);  // one video among the records
}

TEST(ZelvorStatsLoader, ScreenVideosListTheirStreamsAndTheSlideStreamsPresent)
{
    OstrelTest::TempDir dir("zelvor");
    // Two differently named screen videos and one camera video show that the stream list depends
    // on the file name. The fractional picture size is there for the rectangle check.
    std::string const folder = makeFolder(
        dir, "rec",
        project(source(1, "screen.vydr", true) + source(2, "ScreenCapture.mov", true) + source(3, "camera.mov", true),
                visualMixer("639.7", "479.9", vmFile(10, 1) + vmFile(11, 2, 20) + vmFile(12, 3, 40))),
        {{"screen.vydr", media().movie()}, {"ScreenCapture.mov", media().movie()}, {"camera.mov", media().movie()}});
    // Empty files are enough, because the slide streams are listed by their presence and not by
    // their content.
    for (char const* name : {"slideTitles.dat", "slideTexts.dat", "slideNotes.dat"})
        OstrelTest::writeFile(folder + "/" + name, "");
    ZelvorStatsLoader loader;
    boost::shared_ptr<MediaFileStats> const stats = MediaFileStats::create();
    loader.loadStats(folder, *stats);

    // The fractions are cut off, not rounded: 639.7 becomes 639 and 479.9 becomes 479.
    EXPECT_EQ(stats->rect(), Rect<int>(0, 0, 639, 479));
    ASSERT_EQ(stats->trackStats().size(), 3u);
    // The five fixed streams come first, then the slide streams in the order titles, texts, notes.
    std::vector<std::string> all = fixedMetaData(folder);
    for (char const* name : {"slideTitles.dat", "slideTexts.dat", "slideNotes.dat"})
        all.push_back(folder + "/" + name);
    EXPECT_EQ(stats->trackStats()[0].metaData, all);
    EXPECT_EQ(stats->trackStats()[1].metaData, all);
    EXPECT_EQ(stats->trackStats()[1].range.start, 20);
    // A camera video gets no streams, although they lie in the same folder.
    EXPECT_TRUE(stats->trackStats()[2].metaData.empty());
    EXPECT_EQ(stats->trackStats()[2].filename, folder + "/camera.mov");
}

TEST(ZelvorStatsLoader, ATimelineWithoutVisualMixerLeavesTheRectangle)
{
    OstrelTest::TempDir dir("zelvor");
    std::string const folder =
        makeFolder(dir, "rec", project(source(2, "a.wav", false), audioMixer(2)), {{"a.wav", media().sound()}});
    ZelvorStatsLoader loader;
    boost::shared_ptr<MediaFileStats> const stats = MediaFileStats::create();
    // An odd preset value, so that an untouched rectangle can be told from one reset to zero.
    stats->setRect(Rect<int>(1, 2, 3, 4));
    loader.loadStats(folder, *stats);
    EXPECT_EQ(stats->rect(), Rect<int>(1, 2, 3, 4));
    ASSERT_EQ(stats->trackStats().size(), 1u);
    EXPECT_EQ(stats->trackStats()[0].type, MediaFileStats::Audio);
}

TEST(ZelvorStatsLoader, APictureSizeNoIntegerCanHoldIsAnError)
{
    OstrelTest::TempDir dir("zelvor");
    // The source bin and the track are empty, so nothing but the size can cause the error.
    EXPECT_EQ(zelvorLoadError(makeFolder(dir, "nan", project("", visualMixer("nan", "48", "")))),
              "the recording's picture width nan is not a size in pixels");
    // 1e10 is above 2147483647, the largest 32-bit integer. The message shows the parsed number as
    // 1e+10, not the attribute's own text.
    EXPECT_EQ(zelvorLoadError(makeFolder(dir, "huge", project("", visualMixer("64", "1e10", "")))),
              "the recording's picture height 1e+10 is not a size in pixels");
}

TEST(ZelvorStatsLoader, AnImageOnATrackEndsTheLoadAndKeepsTheRecordsBeforeIt)
{
    OstrelTest::TempDir dir("zelvor");
    // Uses the same source as the video and starts at 30, after that clip has ended at 15, so the
    // loader reaches it second.
    std::string const image = "<IMFile id=\"11\" start=\"30\" duration=\"15\" scalar=\"1\" mediaStart=\"0\" "
                              "mediaDuration=\"1\" trackNumber=\"0\" src=\"1\" trimStartSum=\"0\"/>";
    std::string const folder =
        makeFolder(dir, "rec", project(source(1, "screen.mov", true), visualMixer("64", "48", vmFile(10, 1) + image)),
                   {{"screen.mov", media().movie()}});
    ZelvorStatsLoader loader;
    boost::shared_ptr<MediaFileStats> const stats = MediaFileStats::create();
    // The handler for IOException stands first so that an error of that type counts as a failure
    // and does not reach the general handler, which checks the text.
    try {
        loader.loadStats(folder, *stats);
        ADD_FAILURE() << "no error";
    } catch (IOException const&) {
        ADD_FAILURE() << "an IOException";
    } catch (NqMediaLibException const& e) {
        EXPECT_STREQ(e.what(), "Unexpected IMFile in Zelvor");
    }
    // The statistics are filled as the load goes along: the caller keeps the video record even
    // though the load threw.
    ASSERT_EQ(stats->trackStats().size(), 1u);
    EXPECT_EQ(stats->trackStats()[0].type, MediaFileStats::Video);
}

TEST(ZelvorStatsLoader, MediaThatAreNotFilesGetARecordOfNoType)
{
    MediaFileStats::TrackStats record;
    record.type = MediaFileStats::None;
    MediaFileStats::Rational const rate(30, 1);
    // The setter gets the addresses of the record and the rate, so both are declared before it and
    // outlive it.
    TrackStatsSetter setter(&record, &rate);
    boost::shared_ptr<Project> const owner = Project::create(Project::EditRate(30, 1));
    boost::shared_ptr<Caption const> const caption(new Caption("a caption", CaptionData::Bottom, 10, owner));
    // All three media go through one setter into one record, so a change made by any of them would
    // show in the checks at the end.
    dispatchMedia(caption, setter);
    boost::shared_ptr<TextBox> const textBox(new TextBox("a text", 10, 100.0f, 20.0f, owner));
    dispatchMedia(textBox, setter);
    boost::shared_ptr<ImageTransition const> const transition(new ImageTransition(10, owner));
    dispatchMedia(transition, setter);
    EXPECT_EQ(record.type, MediaFileStats::None);
    EXPECT_EQ(record.range.length, 0);
    // The setter was given 30/1, so a rate of 0/1 shows that it was never applied.
    EXPECT_EQ(record.editRate, MediaFileStats::Rational(0, 1));
    EXPECT_TRUE(record.filename.empty());
}

TEST(ZelvorStatsLoader, AFolderThatNamesItselfAsASourceIsAnError)
{
    OstrelTest::TempDir dir("zelvor");
    // The source "." resolves to the folder itself, written as the folder path plus "/.", which is
    // why the expected message carries that ending.
    std::string const self = makeFolder(dir, "self", project(source(1, ".", true), ""));
    // a names b, b names a.
    makeFolder(dir, "a", project(source(1, dir.file("b"), true), ""));
    // Closes the circle: loading a leads to b, and b leads back to a.
    makeFolder(dir, "b", project(source(1, dir.file("a"), true), ""));
    ZelvorStatsLoader loader;
    // With the loader registered, MediaFileStats::create can open recording folders by path,
    // including those named as sources inside another one.
    MediaFileStats::addStatsLoader(&loader);
    // Turns the exception into text, so neither load can leave the test before the loader is
    // removed.
    auto const error = [](std::string const& path) {
        try {
            MediaFileStats::create(path);
        } catch (std::exception const& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    std::string const selfError = error(self);
    std::string const cycleError = error(dir.file("a"));
    // Both results are already stored as strings, so the shared registration can go before
    // anything is compared.
    MediaFileStats::removeStatsLoader(&loader);
    EXPECT_EQ(selfError, "IOException: the recording folder " + self +
                             "/. names itself as a source, directly or through other recording folders");
    // The circle is reported under the folder the load began with, a, and not under b.
    EXPECT_EQ(cycleError, "IOException: the recording folder " + dir.file("a") +
                              " names itself as a source, directly or through other recording folders");
}

TEST(ZelvorStatsLoader, ListedStreamsThatDoNotExistLoadNothing)
{
    OstrelTest::TempDir dir("zelvor");
    // The folder exists but is empty, so the five paths are well formed and lead to no file.
    std::vector<std::string> const listed = fixedMetaData(dir.path());
    boost::shared_ptr<Project> const owner = Project::create(Project::EditRate(30, 1));
    boost::shared_ptr<ScreenMetaData> const metaData = ScreenMetaData::create(
        owner, boost::weak_ptr<FileRepresentation const>(), owner, boost::weak_ptr<Parametric const>());
    // The indexes follow the order of fixedMetaData: dirty rectangles, cursor action, frontmost
    // window, cursor location, recording region.
    metaData->setDirtyRectsFile(listed[0]);
    metaData->setCursorActionFile(listed[1]);
    metaData->setTopmostWindowCoordinatesFile(listed[2]);
    metaData->setCursorLocationFile(listed[3]);
    metaData->setRecordingRegionFile(listed[4]);
    ScreenMetaDataLoader_NS::MacScreenMetaDataLoader loader;
    // A static setting that keeps the address of a local loader; it is set before the getters
    // below are called.
    ScreenMetaData::setLazyLoader(&loader);
    // A missing file gives an empty result and no exception. These are EXPECTs, so a failed one
    // still lets the test reach the reset at the end.
    EXPECT_FALSE(metaData->dirtyRects());
    EXPECT_FALSE(metaData->cursorAction());
    EXPECT_FALSE(metaData->topmostWindowCoordinates());
    EXPECT_FALSE(metaData->cursorLocation());
    EXPECT_FALSE(metaData->recordingRegion());
    // Clears the shared pointer before the local loader is destroyed, so that later tests do not
    // use a dead object.
    ScreenMetaData::setLazyLoader(nullptr);
}

}  // namespace
