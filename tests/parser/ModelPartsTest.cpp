// The project-model pieces the parser builds on: sources and their media, the
// load-source command, statistics loaders and the screen metadata's lazy loader.
#include "ParserTestSupport.h"

#include "NqMediaLib/src/parser/states/SourceState.h"

#include "NqMediaLib/src/model/Parameter.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/VMFile.h"

#include <list>

namespace {

using namespace NqMediaLib;

// Builds sources from hand-made statistics, so that most of these tests need no real media file,
// and checks what the model makes of them. A source offers its media and holds metadata, the load
// command puts it into the project's bin, and the screen metadata of one of its videos fetches
// parameters through a replaceable loader. Each track's length is 100 plus its type, which lets a
// test tell tracks apart. Stats loaders and the lazy loader are installed globally as plain
// pointers, so a test has to take its own out again before the object goes away.
boost::shared_ptr<MediaFileStats> statsWithTracks(std::vector<int> const& types)
{
    boost::shared_ptr<MediaFileStats> stats = MediaFileStats::create();
    stats->setFilename("/rec/screen.mov");
    for (int type : types) {
        MediaFileStats::TrackStats track;
        track.type = static_cast<MediaFileStats::TrackType>(type);
        track.range = Range<long long>(5, 100 + type);
        stats->addTrackStats(track);
    }
    return stats;
}

TEST(Source, OneScreenVideoPerVideoTrack)
{
    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    // Type 0 is the one that gives a video here. It stands at positions 1 and 3, so the two videos
    // carry track numbers 1 and 3: the number is the place among all tracks, not among the videos.
    boost::shared_ptr<Source> const source = Source::create(project, project, statsWithTracks({2, 0, 7, 0}));
    std::vector<boost::shared_ptr<VMFile const>> const videos = source->medias<VMFile>();
    ASSERT_EQ(2u, videos.size());
    EXPECT_EQ(1, videos[0]->trackNumber());
    EXPECT_EQ(3, videos[1]->trackNumber());
    // Start 5 is kept from the statistics, and the length is 100 + 0.
    EXPECT_EQ(Range<long long>(5, 100), videos[0]->mediaRange());
    EXPECT_EQ("/rec/screen.mov", videos[0]->fileName());
    EXPECT_EQ(source, videos[0]->source());
    EXPECT_FALSE(source->isOnline());
    // The attribute exists from the start, but holds no screen metadata until some is set.
    EXPECT_FALSE(videos[0]->screenMetaDataAttribute()->value());
}

// Making the metadata map again keeps the map and what it holds.
TEST(MetaData, MakingTheMapAgainKeepsIt)
{
    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    boost::shared_ptr<Source> const source = Source::create(project, project, statsWithTracks({0}));
    boost::shared_ptr<SourceState::MetaDataStorage> const storage(new SourceState::MetaDataStorage(project));
    boost::shared_ptr<SourceBin> const bin = SourceBin::create(project);
    // Plain pointers are enough because the shared pointers above live to the end of the test. The
    // video is held by its source, as the vector returned by medias() is gone after this
    // statement.
    std::vector<SubProject const*> const owners = {source->medias<VMFile>().at(0).get(), storage.get(), source.get(),
                                                   bin.get()};
    for (SubProject const* owner : owners) {
        owner->addMetaData("k", "v");
        // The address is noted before the map is made again. Equal addresses show that the map was
        // not replaced, and the checks after that show that it was not emptied.
        MetaDataMap* const map = owner->metaDataPtr();
        owner->generateMetaDataMap();
        EXPECT_EQ(map, owner->metaDataPtr());
        ASSERT_EQ(1u, owner->metaDataPtr()->size());
        EXPECT_EQ("v", owner->metaDataPtr()->at("k")->value());
    }
}

TEST(LoadSourceCmd, PlacesTheSourceAndIsUndoable)
{
    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    // Creating a source with a project does not yet put it into the bin; that happens when the
    // command is submitted.
    boost::shared_ptr<Source> const source = Source::create(project, project, statsWithTracks({0}));
    boost::shared_ptr<LoadSourceCmd> const command = LoadSourceCmd::create(source);
    project->submitCommand(command);
    EXPECT_EQ(source, command->source());
    ASSERT_EQ(1u, project->sourceBin()->sources().size());
    EXPECT_TRUE(project->undo());
    EXPECT_TRUE(project->sourceBin()->sources().empty());
    EXPECT_TRUE(project->redo());
    // Redo brings back the very same object, not a newly loaded one, so pointers to the source
    // taken before the undo still match.
    EXPECT_EQ(source, project->sourceBin()->sources().at(0));
}

TEST(LoadSourceCmd, LoadingAFileThatIsNoMediaFailsAndLeavesTheBinAlone)
{
    ParserTest::TempDir dir;
    ParserTest::writeFile(dir.path() + "/x.mov", "nothing");
    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    // Creating and submitting stand in one expression, so the test passes whichever of the two
    // throws.
    EXPECT_THROW(project->submitCommand(LoadSourceCmd::create(dir.path() + "/x.mov")), IOException);
    EXPECT_TRUE(project->sourceBin()->sources().empty());
    // A command that failed must not enter the undo history, or a later undo would try to take
    // back something that never happened.
    EXPECT_EQ(0u, project->undoCount());
}

class FolderLoader : public StatsLoader {
public:
    bool canOpenFile(std::string const& path) override
    {
        // ".folder" has 7 characters. The size test comes first because size() - 7 would wrap
        // round for a shorter path and make substr throw; a path that is just ".folder" is refused
        // as well.
        return path.size() > 7 && path.substr(path.size() - 7) == ".folder";
    }
    void loadStats(std::string const& path, MediaFileStats& stats) override
    {
        stats.setFilename(path);
        stats.setRect(Rect<int>(0, 0, 320, 200));
        // One default track is enough for the test to count.
        stats.addTrackStats(MediaFileStats::TrackStats());
    }
};

TEST(MediaFileStats, RegisteredLoadersComeBeforeProbing)
{
    FolderLoader loader;
    MediaFileStats::addStatsLoader(&loader);
    // There is no file at this path, so the statistics can only come from the registered loader.
    // The last check confirms it: once the loader is removed, the same path fails.
    boost::shared_ptr<MediaFileStats> const stats = MediaFileStats::create("/anything.folder");
    MediaFileStats::removeStatsLoader(&loader);
    EXPECT_EQ("/anything.folder", stats->filename());
    EXPECT_EQ(Rect<int>(0, 0, 320, 200), stats->rect());
    EXPECT_EQ(1u, stats->trackStats().size());
    EXPECT_THROW(MediaFileStats::create("/anything.folder"), IOException);
}

TEST(MediaFileStats, ProbesAudioAndVideoFiles)
{
    ParserTest::TempDir dir;
    // The numbers are sample rate, channels and length in samples, so the file lasts half a
    // second.
    ParserTest::writeWav(dir.path() + "/a.wav", 44100, 2, 22050);
    ParserTest::writeY4m(dir.path() + "/v.y4m", 32, 16, 6);
    boost::shared_ptr<MediaFileStats> const audio = MediaFileStats::create(dir.path() + "/a.wav");
    ASSERT_EQ(1u, audio->trackStats().size());
    MediaFileStats::TrackStats const& a = audio->trackStats()[0];
    EXPECT_EQ(MediaFileStats::Audio, a.type);
    EXPECT_EQ(MediaFileStats::Rational(44100, 1), a.sampleRate);
    EXPECT_EQ(2, a.numChannels);
    EXPECT_EQ(16, a.bitDepth);
    // An audio range counts samples, not project frames: 22050 and not 15. The video below counts
    // its own 6 frames.
    EXPECT_EQ(Range<long long>(0, 22050), a.range);
    boost::shared_ptr<MediaFileStats> const video = MediaFileStats::create(dir.path() + "/v.y4m");
    ASSERT_EQ(1u, video->trackStats().size());
    EXPECT_EQ(MediaFileStats::Video, video->trackStats()[0].type);
    EXPECT_EQ(Range<long long>(0, 6), video->trackStats()[0].range);
    EXPECT_EQ(Rect<int>(0, 0, 32, 16), video->rect());
    EXPECT_THROW(MediaFileStats::create(dir.path() + "/none.wav"), IOException);
}

// Counts the loads; the parameters it hands out are empty.
class CountingLoader : public ScreenMetaDataLoader {
public:
    // All load functions end here, so the list shows their calls in order as "name:path". The null
    // result is enough, as the test looks only at which calls were made.
    template <class P> boost::shared_ptr<P> make(std::string const& path, std::string const& name)
    {
        calls.push_back(name + ":" + path);
        return boost::shared_ptr<P>();
    }
    boost::shared_ptr<Parameter<Rect<float>>> loadRects(std::string const& p, std::string const& n, Handle,
                                                        EditRateHandle) override
    {
        return make<Parameter<Rect<float>>>(p, n);
    }
    boost::shared_ptr<Parameter<Point>> loadPoints(std::string const& p, std::string const& n, Handle,
                                                   EditRateHandle) override
    {
        return make<Parameter<Point>>(p, n);
    }
    boost::shared_ptr<Parameter<int>> loadInts(std::string const& p, std::string const& n, Handle,
                                               EditRateHandle) override
    {
        return make<Parameter<int>>(p, n);
    }
    boost::shared_ptr<Parameter<std::list<Rect<float>>>> loadRectCollection(std::string const& p, std::string const& n,
                                                                            Handle, EditRateHandle) override
    {
        return make<Parameter<std::list<Rect<float>>>>(p, n);
    }
    boost::shared_ptr<Parameter<double>> loadDoubles(std::string const& p, std::string const& n, Handle,
                                                     EditRateHandle) override
    {
        return make<Parameter<double>>(p, n);
    }
    boost::shared_ptr<Parameter<std::string>> loadStrings(std::string const& p, std::string const& n, Handle,
                                                          EditRateHandle) override
    {
        return make<Parameter<std::string>>(p, n);
    }
    // Just one name counts as present, which lets the test tell a file that exists from one that
    // does not.
    bool fileExists(std::string const& path) override { return path == "there.dat"; }

    std::vector<std::string> calls;
};

TEST(ScreenMetaData, ParametersAreLoadedLazilyOnceEach)
{
    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    boost::shared_ptr<Source> const source = Source::create(project, project, statsWithTracks({0}));
    boost::shared_ptr<VMFile const> const video = source->medias<VMFile>().at(0);
    boost::shared_ptr<ScreenMetaData> const metaData = ScreenMetaData::create(project, video, project, video);
    // This file exists for the loader and the next one does not.
    metaData->setCursorLocationFile("there.dat");
    metaData->setDirtyRectsFile("gone.dat");

    // Without a loader this must neither crash nor count as loaded, because the first call after
    // installing one still has to load.
    metaData->cursorLocation();  // no loader installed yet
    CountingLoader loader;
    // The pointer is shared by all ScreenMetaData objects and the loader is a local variable, so
    // it is set back to null before the test ends.
    ScreenMetaData::setLazyLoader(&loader);
    metaData->cursorLocation();
    // The second call adds no entry, although the first load gave a null parameter: having asked
    // once is what counts, not the result.
    metaData->cursorLocation();
    metaData->dirtyRects();     // its file is not there
    // These reach the loader with an empty path, and so appear in the list with nothing after the
    // colon.
    metaData->caretLocation();  // these three are made without a file
    metaData->keyboardAction();
    metaData->cursorOpacity();
    metaData->slideTitles();                       // no file set
    // Setting the file forgets the earlier load even when the name is the same, which gives the
    // second cursorLocation entry.
    metaData->setCursorLocationFile("there.dat");  // a new file is read anew
    metaData->cursorLocation();
    ScreenMetaData::setLazyLoader(nullptr);
    // The whole list is compared, so an extra call, a missing one or a changed order fails.
    // dirtyRects and slideTitles must not appear.
    EXPECT_EQ((std::vector<std::string>{"cursorLocation:there.dat", "caretLocation:", "keyboardAction:",
                                        "cursorOpacity:", "cursorLocation:there.dat"}),
              loader.calls);
}

}  // namespace
