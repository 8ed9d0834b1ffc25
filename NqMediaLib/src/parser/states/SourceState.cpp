/*
 * Reads a SourceBin element and turns its Source children into sources of the project. While a
 * Source is open its state only collects: track records go into m_stats and metadata into
 * m_storage. The end tag picks the file, a replacement or a null source, submits a LoadSourceCmd
 * and passes the resulting source to finish. That step copies the collected metadata and enters
 * the id in the symbol table last, so it has to follow both the children and the command.
 */
#include "NqMediaLib/src/parser/states/SourceState.h"

#include "NqMediaLib/src/model/SetAttributeValueCmd.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "NqMediaLib/src/parser/states/MetaDataState.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/VMFile.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>

namespace NqMediaLib {

namespace {

// The error_code overload reports failure without throwing. A path that cannot be examined, for
// instance for lack of permission, counts as absent, and the callers go on to their next choice.
bool existsAt(std::string const& path)
{
    boost::system::error_code error;
    return boost::filesystem::exists(boost::filesystem::path(path), error) && !error;
}

// The recorded modification time: an undelimited date (yyyymmdd), "T", an
// undelimited time of day (hhmmss, optionally a separator and a fraction),
// taken as UTC.
boost::posix_time::ptime recordedTime(std::string const& text)
{
    // The T itself belongs to neither part. Text without a T is handed whole to both parsers
    // below.
    std::string::size_type const t = text.find('T');
    std::string const datePart = t == std::string::npos ? text : text.substr(0, t);
    std::string const timePart = t == std::string::npos ? text : text.substr(t + 1);
    try {
        boost::gregorian::date const date = boost::date_time::parse_undelimited_date<boost::gregorian::date>(datePart);
        // A time part of 142530 becomes 14 hours, 25 minutes and 30 seconds.
        boost::posix_time::time_duration const time =
            boost::date_time::parse_undelimited_time_duration<boost::posix_time::time_duration>(timePart);
        return boost::posix_time::ptime(date, time);
    } catch (std::exception const&) {
        // A date or time field that is missing, not a number or out of range.
        throwUnreadableValue<boost::posix_time::ptime>(text);
    }
}

typedef void (ScreenMetaData::*FileSetter)(std::string const&);

struct ScreenMetaDataKey {
    char const* key;
    FileSetter setter;
};

// Metadata keys that name a screen stream file. Unlike the parameter names of ScreenMetaDataState
// they carry a "screen" prefix, and they also cover caret location, cursor opacity and keyboard
// action. A key that is not listed is no error: it stays ordinary metadata of the source.
ScreenMetaDataKey const screenMetaDataKeys[] = {
    {"screenCaretLocation", &ScreenMetaData::setCaretLocationFile},
    {"screenCursorAction", &ScreenMetaData::setCursorActionFile},
    {"screenCursorLocation", &ScreenMetaData::setCursorLocationFile},
    {"screenCursorOpacity", &ScreenMetaData::setCursorOpacityFile},
    {"screenDirtyRects", &ScreenMetaData::setDirtyRectsFile},
    {"screenKeyboardAction", &ScreenMetaData::setKeyboardActionFile},
    {"screenRecordingRegion", &ScreenMetaData::setRecordingRegionFile},
    {"screenTopmostWindowCoordinates", &ScreenMetaData::setTopmostWindowCoordinatesFile},
    {"screenSlideTitles", &ScreenMetaData::setSlideTitlesFile},
    {"screenSlideTexts", &ScreenMetaData::setSlideTextsFile},
    {"screenSlideComments", &ScreenMetaData::setSlideCommentsFile},
};

// Why a source file that is there could not be read as media at all, for
// the parse error that names it: the parser adds the line.
std::string unreadableMediaMessage(std::string const& path)
{
    std::string const named = "Unreadable media file \"" + path + "\"";
    boost::system::error_code error;
    // The size is asked for only once the path is known to be a regular file. The final test looks
    // at the error of that second call, so a size that could not be read is not mistaken for an
    // empty file.
    if (boost::filesystem::is_regular_file(path, error) && boost::filesystem::file_size(path, error) == 0 && !error)
        return named + " in Source: the file is empty";
    // A QuickTime movie starts with a box whose type is one of these; one that
    // still cannot be opened lacks the index a movie gets when it is closed.
    std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
    // All eight bytes must be read for the test to run: a file of five bytes fails the read and
    // gets the general message at the end. In a QuickTime file the first four bytes hold the box
    // length and the next four its type, hence the offset of 4.
    char head[8] = {};
    if (in.read(head, sizeof head)) {
        std::string const box(head + 4, 4);
        if (box == "ftyp" || box == "mdat" || box == "wide" || box == "free" || box == "skip" || box == "moov")
            return named + " in Source: the movie was cut short before its index (a recording's movie is "
                           "rebuilt from its recovery file with movie-recover)";
    }
    return named + " in Source: it is not a movie, sound or picture that can be read";
}

}  // namespace

// ---- SourceBinState ----

SourceBinState::SourceBinState(boost::shared_ptr<Project> project, Parser* parser)
    : ParserState(parser), m_project(project)
{
}

SourceBinState::~SourceBinState() = default;

ParserState* SourceBinState::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "Source") == 0)
        return startSource(name, atts);
    // This metadata belongs to the bin, which already exists in the project. MetaData inside a
    // Source goes to that state's storage instead.
    if (std::strcmp(name, "MetaData") == 0)
        return new MetaDataState(m_project->sourceBin(), m_project, m_parser);
    throwUnexpectedName(name, "SourceBin");
}

void SourceBinState::endElement(char const*) {}

ParserState* SourceBinState::startSource(char const*, char const** atts)
{
    AttributeMap map;
    genMap("Source", "id src lastMod rect", "", atts, map);
    // The attributes are passed on as text. SourceState converts rect and id in its constructor,
    // so a bad one fails at the start tag, whereas lastMod is parsed at the end tag and only when
    // a file is to be loaded.
    return new SourceState(m_project, map["src"], map["id"], map["rect"], map["lastMod"], m_parser);
}

// ---- SourceState::MetaDataStorage ----

SourceState::MetaDataStorage::MetaDataStorage(boost::weak_ptr<ThreadSafe const> handle) : m_handle(handle) {}

// The storage owns the map through a raw pointer. It is still null when no metadata was read, and
// deleting null does nothing.
SourceState::MetaDataStorage::~MetaDataStorage()
{
    delete m_metaData;
}

// Callable on a const storage because m_metaData is mutable: the map is made on demand, not in the
// constructor.
void SourceState::MetaDataStorage::generateMetaDataMap() const
{
    makeMetaDataMap(m_metaData);
}

// Null stands for two cases, no map made yet and a map without the key, so callers need a single
// test.
boost::shared_ptr<Attribute<std::string>> SourceState::MetaDataStorage::metaDataAttribute(std::string const& key) const
{
    if (!m_metaData)
        return boost::shared_ptr<Attribute<std::string>>();
    auto const found = m_metaData->find(key);
    return found == m_metaData->end() ? boost::shared_ptr<Attribute<std::string>>() : found->second;
}

// ---- SourceState ----

SourceState::SourceState(boost::shared_ptr<Project> project, std::string const& src, std::string const& id,
                         std::string const& rect, std::string const& lastMod, Parser* parser)
    : ParserState(parser), m_project(project), m_stats(MediaFileStats::create()), m_path(constructPath(src, parser)),
      m_lastMod(lastMod),
      m_storage(new MetaDataStorage(boost::weak_ptr<ThreadSafe const>(boost::shared_ptr<ThreadSafe const>(project))))
{
    // The resolved path is recorded, not the raw src, so a null source built from these statistics
    // names the same path that the end tag looks for.
    m_stats->setFilename(m_path);
    m_stats->setRect(readRect(rect));
    // Every media names its source by the id: a second source of an id would
    // take the first one's place in all of them (a camera movie shown for the
    // screen recording), so it is refused with the first one's line.
    m_id = readValue<unsigned int>(id);
    // Receives the line of the first Source when addSourceId refuses the id, for use in the
    // message.
    int earlier = 0;
    if (!parser->addSourceId(m_id, earlier))
        throw ParserException("Source id " + std::to_string(m_id) + " is already used by the Source on line " +
                                  std::to_string(earlier),
                              0, 0);
}

SourceState::~SourceState() = default;

std::string SourceState::constructPath(std::string const& src, Parser* parser)
{
    // Joined as text, so that an absolute src stays below the prefix here and
    // is never reinterpreted as a replacement of it. Without a prefix the
    // joined path is src itself.
    auto const joined = [&src](std::string const& prefix) {
        std::string candidate = prefix;
        // A slash is added only when neither side brings one: "media" and "a.mov" give
        // "media/a.mov", as do "media/" and "a.mov". When both bring one, both stay, giving
        // "media//a.mov", which file systems read as the same path.
        if (!prefix.empty() && !src.empty() && prefix.back() != '/' && src.front() != '/')
            candidate += '/';
        return candidate + src;
    };
    // The location is recorded before the existence test, so the parser's list also holds the
    // places where nothing was found.
    std::string const candidate = joined(parser->pathPrefix());
    parser->addSourceLocation(candidate);
    if (existsAt(candidate))
        return candidate;
    // An empty fallback prefix means there is none. Joining with it would only yield src, which is
    // the final answer anyway.
    std::string const fallback = parser->fallbackPathPrefix();
    if (!fallback.empty()) {
        parser->addSourceLocation(joined(fallback));
        if (existsAt(joined(fallback)))
            return joined(fallback);
    }
    // Without a prefix the candidate was src itself and is already recorded, so it is not added
    // twice. The returned src has not been found to exist here; endSource makes that test.
    if (src != candidate)
        parser->addSourceLocation(src);
    return src;
}

ParserState* SourceState::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "SourceTrack") == 0)
        return startSourceTrack(name, atts);
    if (std::strcmp(name, "MetaData") == 0)
        return new MetaDataState(m_storage, m_project, m_parser);
    throwUnexpectedName(name, "Source");
}

ParserState* SourceState::startSourceTrack(char const*, char const** atts)
{
    AttributeMap map;
    genMap("SourceTrack", "range type editRate trackRect sampleRate bitDepth numChannels", "filename metaData", atts,
           map);
    MediaFileStats::TrackStats track;
    track.range = readRange(map["range"]);
    track.editRate = readEditRate(map["editRate"]);
    track.type = readTrackType(map["type"]);
    track.trackRect = readRect(map["trackRect"]);
    // The sample rate is written in the same form as an edit rate and goes through the same
    // reader.
    track.sampleRate = readEditRate(map["sampleRate"]);
    track.bitDepth = readValue<int>(map["bitDepth"]);
    track.numChannels = readValue<int>(map["numChannels"]);
    // The integer reader lets a minus sign through, so the sign is tested here. Zero channels are
    // accepted.
    if (track.numChannels < 0)
        throwUnreadableValue<int>(map["numChannels"], "it cannot be negative");
    // filename and metaData may be missing from the element. They are looked up with find so that
    // an absent one leaves the track's default untouched.
    auto const filename = map.find("filename");
    if (filename != map.end())
        track.filename = filename->second;
    auto const metaData = map.find("metaData");
    if (metaData != map.end())
        track.metaData = readMetaData(metaData->second);
    // Added only after all values were read, so a value that throws leaves no half-filled track in
    // the statistics.
    m_stats->addTrackStats(track);
    return new NullState(m_parser);
}

void SourceState::endElement(char const* name)
{
    if (std::strcmp(name, "Source") != 0)
        throwUnexpectedName(name, "Source");
    endSource();
}

void SourceState::endSource()
{
    if (existsAt(m_path))
        loadOnlineSource(m_path);
    else
        loadOfflineSource();
}

// An empty answer from the handler means that no replacement is offered. A replacement takes the
// same route as the original file, including the comparison of its write time with the recorded
// one.
void SourceState::loadOfflineSource()
{
    std::string const replacement = m_parser->handleMissingFile(m_path);
    if (replacement.empty())
        loadNullSource();
    else
        loadOnlineSource(replacement);
}

// Translates IOException alone; other exceptions from loading pass through unchanged.
void SourceState::loadOnlineSource(std::string const& path)
{
    try {
        loadReadableSource(path);
    } catch (IOException const&) {
        // A recording folder says itself what is wrong with it.
        boost::system::error_code error;
        // Asked with an error_code so that the question cannot itself throw and hide the first
        // exception. The bare throw passes that first exception on as it was.
        if (!boost::filesystem::is_regular_file(path, error))
            throw;
        throw ParserException(unreadableMediaMessage(path), 0, 0);
    }
}

void SourceState::loadReadableSource(std::string const& path)
{
    boost::posix_time::ptime const recorded = recordedTime(m_lastMod);
    // Whole seconds since 1970 UTC.
    std::time_t const written = boost::filesystem::last_write_time(boost::filesystem::path(path));
    // Only a strictly later write time counts as changed. Recorded 14:25:30 and written 14:25:31
    // asks the handler; equal or older loads at once. The write time has no fraction, so a file
    // written at 14:25:30.9 compares as 14:25:30 and is not later than a recorded 14:25:30.5.
    if (boost::posix_time::from_time_t(written) > recorded) {
        boost::shared_ptr<MediaFileStats> const current = MediaFileStats::create(path);
        // When the handler declines, the source is built from the recorded statistics, not from
        // those just read from the file.
        if (!m_parser->handleChangedFile(path, m_stats.get(), current.get())) {
            loadNullSource();
            return;
        }
    }
    // The command is asked for its source only after it was submitted; finish refuses a null
    // result.
    boost::shared_ptr<LoadSourceCmd> const command = LoadSourceCmd::create(path);
    m_project->submitCommand(command);
    finish(command->source());
}

// Uses the same command type as a real file, so finish treats both kinds alike. The source takes
// over m_stats with the path, rectangle and tracks collected so far.
void SourceState::loadNullSource()
{
    boost::shared_ptr<Source> const source = Source::create(
        m_project, boost::weak_ptr<ThreadSafe const>(boost::shared_ptr<ThreadSafe const>(m_project)), m_stats);
    boost::shared_ptr<LoadSourceCmd> const command = LoadSourceCmd::create(source);
    m_project->submitCommand(command);
    finish(command->source());
}

void SourceState::finish(boost::shared_ptr<Source> source)
{
    if (!source)
        throw NqMediaLibException("the source command placed no source");
    // The map is null when the element had no metadata, and then nothing is copied.
    if (MetaDataMap const* const stored = m_storage->metaDataPtr()) {
        for (auto const& entry : *stored)  // ascending key order
            source->addMetaData(entry.first, entry.second->value());
    }
    addScreenMetaData(m_project, source, m_storage);
    // Comes last, so that whoever finds the source by its id gets it with its metadata already in
    // place.
    m_parser->symbolTable()->addSymbol<Source const>(m_id, source);
}

void addScreenMetaData(boost::shared_ptr<Project> project, boost::shared_ptr<Source const> source,
                       boost::shared_ptr<SourceState::MetaDataStorage const> storage)
{
    std::vector<boost::shared_ptr<VisualMedia const>> const visual = source->medias<VisualMedia>();
    if (visual.empty())
        return;
    // The cast gives null when the first visual media is of another kind, such as a still picture,
    // and the function then leaves the project unchanged.
    boost::shared_ptr<VMFile const> const file = boost::dynamic_pointer_cast<VMFile const>(visual.front());
    if (!file)
        return;
    boost::shared_ptr<ScreenMetaData> const metaData = ScreenMetaData::create(
        boost::weak_ptr<ThreadSafe const>(boost::shared_ptr<ThreadSafe const>(project)),
        boost::weak_ptr<FileRepresentation const>(file),
        boost::weak_ptr<ProjectEditRate const>(boost::shared_ptr<ProjectEditRate const>(project)),
        boost::weak_ptr<Parametric const>(file));
    // Remembers whether any key was present. Without one no command is submitted, so the video's
    // attribute is not replaced by an object that names no files.
    bool found = false;
    for (ScreenMetaDataKey const& key : screenMetaDataKeys) {
        boost::shared_ptr<Attribute<std::string>> const attribute = storage->metaDataAttribute(key.key);
        if (!attribute)
            continue;
        ((*metaData).*key.setter)(attribute->value());
        found = true;
    }
    if (!found)
        return;
    // Submitted once after all keys were applied, so three keys still make one command and one
    // change of the attribute.
    project->submitCommand(boost::shared_ptr<Command>(
        new SetAttributeValueCmd<boost::shared_ptr<ScreenMetaData const>>(file->screenMetaDataAttribute(), metaData)));
}

}  // namespace NqMediaLib
