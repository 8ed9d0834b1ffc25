/*
 * Turns a recording folder into source statistics by parsing its "project.xml" and walking the
 * resulting timeline. loadStats first registers the folder with a per-thread guard, since parsing
 * may load further recording folders on the same thread, then reads the visual mixer before the
 * audio mixer. Each media met on a track gets a fresh record, which a TrackStatsSetter fills
 * through double dispatch before it is added to the statistics. Picture size and channel count can
 * come from the statistics of the source a media is cut from, so those are looked up by track
 * number.
 */
#include "NqMediaLib/src/clipbin/ZelvorStatsLoader.h"

#include "NqMediaLib/src/model/WholePixels.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/Timeline.h"
#include "libraries/nqmedialib/VMFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <set>

namespace fs = boost::filesystem;

namespace NqMediaLib {

namespace {

// Matches anywhere in the name, folder parts included, and is case-sensitive; an empty name never
// matches.
bool contains(std::string const& name, char const* text)
{
    return !name.empty() && name.find(text) != std::string::npos;
}

// The folders whose statistics this thread is loading, so that a project that
// names its own folder (or a folder that names it back) ends with an error
// instead of loading it again and again.
class FolderInProgress {
public:
    // The canonical path makes different spellings of one folder, such as a symbolic link or a
    // "..", give the same key. It throws for a path that does not exist, so loadStats checks the
    // path first.
    explicit FolderInProgress(std::string const& folder) : m_key(fs::canonical(folder).string())
    {
        // If folder A names B and B names A, the set grows to {A, B} and the second insertion of A
        // fails. The throw leaves this object unconstructed, so its destructor does not run and
        // A's entry stays until the outer guard removes it.
        if (!folders().insert(m_key).second)
            throw IOException("the recording folder " + folder +
                              " names itself as a source, directly or through other recording folders");
    }
    ~FolderInProgress() { folders().erase(m_key); }
    // A copy would erase the key while the original load is still running.
    FolderInProgress(FolderInProgress const&) = delete;
    FolderInProgress& operator=(FolderInProgress const&) = delete;

private:
    static std::set<std::string>& folders()
    {
        // One set per thread lets two threads load the same folder at once without being mistaken
        // for a cycle, and needs no lock.
        thread_local std::set<std::string> inProgress;
        return inProgress;
    }

    std::string m_key;
};

// Adds a record even for a media the setter ignores, such as a text box or a transition; that
// record keeps the type None. If the dispatch throws, nothing is added for this media.
void addTrackRecord(boost::shared_ptr<Media const> const& media, MediaFileStats::Rational const& editRate,
                    MediaFileStats& stats)
{
    MediaFileStats::TrackStats record;
    record.type = MediaFileStats::None;
    TrackStatsSetter setter(&record, &editRate);
    dispatchMedia(media, setter);
    stats.addTrackStats(record);
}

void walkMixer(Mixer const& mixer, MediaFileStats::Rational const& editRate, MediaFileStats& stats)
{
    for (boost::shared_ptr<Track> const& track : mixer.tracks())
        for (boost::shared_ptr<Media const> const& media : track->medias())
            addTrackRecord(media, editRate, stats);
}

// The read lock is held until the function returns, so the size and both walks see one state of
// the project. Without a visual mixer the rectangle in stats is left untouched.
void walkTimeline(Project const& project, MediaFileStats::Rational const& editRate, MediaFileStats& stats)
{
    boost::shared_ptr<Timeline const> const timeline = project.timeline();
    ReadWriteMutex::ScopedReadLock lock(project.mutex());
    boost::shared_ptr<VisualMixer const> const visualMixer = timeline->visualMixer();
    boost::shared_ptr<AudioMixer const> const audioMixer = timeline->audioMixer();
    if (visualMixer) {
        int const height = wholePixels(visualMixer->attributeHeight()->value(), "the recording's picture height");
        int const width = wholePixels(visualMixer->attributeWidth()->value(), "the recording's picture width");
        stats.setRect(Rect<int>(0, 0, width, height));
        walkMixer(*visualMixer, editRate, stats);
    }
    if (audioMixer)
        walkMixer(*audioMixer, editRate, stats);
}

// The stream files beside a screen video: the five the recorder always
// writes, listed whether they exist or not, then the slide streams present.
void addMetaData(MediaFileStats::TrackStats& record)
{
    // The stream paths follow the video's own folder: "rec/screen.mov" lists "rec/dirtyrect.dat"
    // first.
    fs::path const folder = fs::path(record.filename).parent_path();
    for (char const* name :
         {"dirtyrect.dat", "cursoraction.dat", "frontmost.dat", "cursorlocation.dat", "recordingregion.dat"})
        record.metaData.push_back((folder / name).string());
    for (char const* name : {"slideTitles.dat", "slideTexts.dat", "slideNotes.dat"}) {
        fs::path const path = folder / name;
        if (fs::exists(path))
            record.metaData.push_back(path.string());
    }
}

// The track record of the source that a media is cut from; null when there is
// none.
MediaFileStats::TrackStats const* sourceTrack(boost::shared_ptr<Source const> const& source, long long trackNumber)
{
    // The result points into the source's own statistics, so callers keep the source alive while
    // they use it. With two tracks, numbers 0 and 1 are valid, while -1 and 2 give null.
    if (!source || !source->stats())
        return nullptr;
    std::vector<MediaFileStats::TrackStats> const& tracks = source->stats()->trackStats();
    if (trackNumber < 0 || static_cast<unsigned long long>(trackNumber) >= tracks.size())
        return nullptr;
    return &tracks[static_cast<std::size_t>(trackNumber)];
}

}  // namespace

// ---- ZelvorChangedFileHandler ----

bool ZelvorChangedFileHandler::handleChangedFile(std::string const&, MediaFileStats const*, MediaFileStats const*)
{
    return true;
}

// ---- ZelvorStatsLoader ----

ZelvorStatsLoader::ZelvorStatsLoader() : m_changedFileHandler(new ZelvorChangedFileHandler) {}

// The handler is owned through a raw pointer; the deleted copy operations keep it from being
// deleted twice.
ZelvorStatsLoader::~ZelvorStatsLoader()
{
    delete m_changedFileHandler;
}

bool ZelvorStatsLoader::canOpenFile(std::string const& path)
{
    // The filesystem queries can throw, for instance on denied access; that counts as "cannot
    // open". Only the existence of "project.xml" is tested, not its content.
    try {
        return fs::is_directory(path) && fs::exists(path + "/project.xml");
    } catch (std::exception const&) {
        return false;
    }
}

void ZelvorStatsLoader::loadStats(std::string const& path, MediaFileStats& stats)
{
    if (!canOpenFile(path))
        throw IOException("specified file not openable with a zelvorstats loader:" + path);
    // Must stand before the parse, which is where a nested load of the same folder would start; it
    // is released on return or on an exception.
    FolderInProgress const inProgress(path);
    Parser parser(nullptr, m_changedFileHandler);
    // The folder's own files are found through its absolute path, so the
    // track records name them whatever the current folder is when they are
    // read, and are never taken as relative to the folder a second time.
    parser.setPathPrefix(fs::absolute(path).string());
    boost::shared_ptr<Project> const project = parser.parseProject(path + "/project.xml");
    // Kept in a local because each TrackStatsSetter holds only a pointer to it during the walk.
    MediaFileStats::Rational const editRate = project->editRate();
    walkTimeline(*project, editRate, stats);
    stats.setFilename(path);
}

std::string ZelvorStatsLoader::zelvorExtension()
{
    return "zlvor";
}

bool ZelvorStatsLoader::validScreenVideoFilename(std::string const& name)
{
    // Compares the whole last element, so "rec/screen.mov" matches but "rec/myscreen.mov" does
    // not.
    std::string const leaf = fs::path(name).filename().string();
    return leaf == "screen.mov" || leaf == "screen.vydr" || leaf == "ScreenCapture.mov";
}

bool ZelvorStatsLoader::validSystemAudioFilename(std::string const& name)
{
    return contains(name, "audiotrack0.wav");
}

bool ZelvorStatsLoader::validMicrophoneAudioFilename(std::string const& name)
{
    return contains(name, "camera.mov");
}

bool ZelvorStatsLoader::validCameraVideoFilename(std::string const& name)
{
    return contains(name, "camera.mov");
}

// ---- TrackStatsSetter ----

TrackStatsSetter::TrackStatsSetter(MediaFileStats::TrackStats* trackStats, MediaFileStats::Rational const* editRate)
    : m_trackStats(trackStats), m_editRate(editRate)
{
}

void TrackStatsSetter::dispatchMedia(boost::shared_ptr<VMFile const> media)
{
    MediaFileStats::TrackStats& record = *m_trackStats;
    record.type = MediaFileStats::Video;
    record.filename = media->fileName();
    record.range = media->range();
    boost::shared_ptr<Source const> const source = media->source();
    // Prefers the rectangle of the exact source track, then the source's overall one; without
    // source statistics the rectangle stays as constructed.
    if (MediaFileStats::TrackStats const* track = sourceTrack(source, media->trackNumber()))
        record.trackRect = track->trackRect;
    else if (source && source->stats())
        record.trackRect = source->stats()->rect();
    record.editRate = *m_editRate;
    // Needs record.filename, set above, both for this test and for locating the streams.
    if (ZelvorStatsLoader::validScreenVideoFilename(record.filename))
        addMetaData(record);
}

void TrackStatsSetter::dispatchMedia(boost::shared_ptr<AMFile const> media)
{
    MediaFileStats::TrackStats& record = *m_trackStats;
    record.type = MediaFileStats::Audio;
    boost::shared_ptr<Source const> const source = media->source();
    record.filename = source ? source->fileName() : std::string();
    record.range = media->range();
    record.editRate = *m_editRate;
    record.sampleRate = MediaFileStats::Rational(media->sampleRateAttr()->value(), 1);
    record.bitDepth = static_cast<int>(media->bitDepthAttr()->value());
    // An empty channel list uses every channel of the source's track.
    if (!media->channels().empty())
        record.numChannels = static_cast<int>(media->channels().size());
    else if (MediaFileStats::TrackStats const* track = sourceTrack(source, media->trackNumber()))
        record.numChannels = track->numChannels;
}

void TrackStatsSetter::dispatchMedia(boost::shared_ptr<IMFile const>)
{
    // Ends the whole load, as loadStats does not catch it.
    throw NqMediaLibException("Unexpected IMFile in Zelvor");
}

// The empty overloads from here on leave the record as addTrackRecord prepared it.
void TrackStatsSetter::dispatchMedia(boost::shared_ptr<ImageTransition const>) {}

void TrackStatsSetter::dispatchMedia(boost::shared_ptr<TextBox const>) {}

void TrackStatsSetter::dispatchMedia(boost::shared_ptr<Callout const>) {}

void TrackStatsSetter::dispatchMedia(boost::shared_ptr<UnifiedMedia const>) {}

void TrackStatsSetter::dispatchMedia(boost::shared_ptr<Group const>) {}

void TrackStatsSetter::dispatchMedia(boost::shared_ptr<Caption const>) {}

}  // namespace NqMediaLib
