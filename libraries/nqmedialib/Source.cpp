/*
 * Builds sources from media files or recorded statistics, keeps them in a project's bin and wraps
 * adding them in an undoable command. Running the command makes the source if it has none yet,
 * then adds it to the bin, which notifies its observers. Undo takes the source out of the bin
 * while the command still holds it, so redo puts the same object back without loading the file
 * again. Edits of the bin take no lock themselves; copying its list out does.
 */
#include "libraries/nqmedialib/Source.h"

#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/VMFile.h"
#include "libraries/nqmedialib/VectorGrowth.h"

#include <algorithm>

namespace NqMediaLib {

// ---- Source ----

Source::Source(ProjectEditRate::EditRate editRate, boost::weak_ptr<ThreadSafe const> handle,
               boost::shared_ptr<MediaFileStats const> stats, bool online)
    : m_editRate(editRate), m_handle(handle), m_stats(stats), m_online(online)
{
}

// The media are handed a shared pointer to their source, so they are made here, once such a
// pointer owns it, and not in the constructor. They carry the track's index in the statistics, not
// their rank among the videos: tracks video, audio, video give media with 0 and 2. Without a video
// track the source simply has no media.
boost::shared_ptr<Source> Source::build(boost::shared_ptr<ProjectEditRate const> editRate,
                                        boost::weak_ptr<ThreadSafe const> handle,
                                        boost::shared_ptr<MediaFileStats const> stats, bool online)
{
    if (!editRate)
        throw NqMediaLibException("a source needs the project's edit rate");
    if (!stats)
        throw NqMediaLibException("a source needs statistics");
    boost::shared_ptr<Source> source(new Source(editRate->editRate(), handle, stats, online));
    std::vector<MediaFileStats::TrackStats> const& tracks = stats->trackStats();
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].type == MediaFileStats::Video)
            source->m_medias.push_back(VMFile::create(tracks[i].range, handle, source, static_cast<int>(i)));
    return source;
}

boost::shared_ptr<Source> Source::create(boost::shared_ptr<ProjectEditRate const> editRate,
                                         boost::weak_ptr<ThreadSafe const> handle,
                                         boost::shared_ptr<MediaFileStats const> stats)
{
    return build(editRate, handle, stats, false);
}

boost::shared_ptr<Source> Source::createFromFile(boost::shared_ptr<ProjectEditRate const> editRate,
                                                 boost::weak_ptr<ThreadSafe const> handle, std::string const& path)
{
    // The statistics are an argument, so they are made before build checks the edit rate; if that
    // raises, no source has been created.
    return build(editRate, handle, MediaFileStats::create(path), true);
}

Source::~Source()
{
    // The map belongs to this object and is still null if no metadata was ever asked for, which
    // delete accepts.
    delete m_metaData;
}

std::string Source::description() const
{
    return "Source";
}

std::string Source::fileName() const
{
    return m_stats->filename();
}

void Source::generateMetaDataMap() const
{
    makeMetaDataMap(m_metaData);
}

void Source::xmlName(XMLOptions& options) const
{
    options << "Source";
}

void Source::xmlAttributes(XMLOptions& options) const
{
    options.outStream() << "src=\"" << m_stats->filename() << "\"";
}

void Source::xmlBody(XMLOptions&, int) const {}

// ---- SourceBin ----

boost::shared_ptr<SourceBin> SourceBin::create(boost::weak_ptr<ThreadSafe const> handle)
{
    return boost::shared_ptr<SourceBin>(new SourceBin(handle));
}

SourceBin::SourceBin(boost::weak_ptr<ThreadSafe const> handle) : m_handle(handle) {}

SourceBin::~SourceBin()
{
    delete m_metaData;
}

std::string SourceBin::description() const
{
    return "SourceBin";
}

void SourceBin::addSource(boost::shared_ptr<Source const> source)
{
    if (!source)
        throw NqMediaLibException("an empty source cannot be added to the source bin");
    // Duplicates are not checked, so a source added twice is listed twice.
    reserveOneMore(m_sources);
    m_sources.push_back(source);
    notify();
}

void SourceBin::removeSource(boost::shared_ptr<Source const> source)
{
    // The search runs from the back, so of a source listed twice the entry added last goes, which
    // is what undoing the latest add needs.
    auto const found = std::find(m_sources.rbegin(), m_sources.rend(), source);
    if (found == m_sources.rend())
        throw NqMediaLibException("the source is not in the source bin");
    // A reverse iterator's base() is one element further on, hence the next(): in A, B, A the
    // match for A is index 2, its own base() is the end, and next(found).base() is index 2 again.
    m_sources.erase(std::next(found).base());
    notify();
}

std::vector<boost::shared_ptr<Source const>> SourceBin::sources() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    // The copy is made before the lock is released, so the caller can walk it without holding the
    // lock.
    return m_sources;
}

void SourceBin::generateMetaDataMap() const
{
    makeMetaDataMap(m_metaData);
}

void SourceBin::xmlName(XMLOptions& options) const
{
    options << "SourceBin";
}

void SourceBin::xmlAttributes(XMLOptions&) const {}

void SourceBin::xmlBody(XMLOptions& options, int depth) const
{
    for (auto const& source : m_sources)
        source->toXML(options, depth, std::string());
}

// ---- LoadSourceCmd ----

LoadSourceCmd::LoadSourceCmd(std::string const& path, boost::shared_ptr<Source> source) : m_path(path), m_source(source)
{
}

LoadSourceCmd::~LoadSourceCmd() = default;

boost::shared_ptr<LoadSourceCmd> LoadSourceCmd::create(std::string const& path)
{
    return boost::shared_ptr<LoadSourceCmd>(new LoadSourceCmd(path, boost::shared_ptr<Source>()));
}

boost::shared_ptr<LoadSourceCmd> LoadSourceCmd::create(boost::shared_ptr<Source> source)
{
    if (!source)
        throw NqMediaLibException("a source command needs a source");
    return boost::shared_ptr<LoadSourceCmd>(new LoadSourceCmd(source->fileName(), source));
}

LoadSourceCmd* LoadSourceCmd::clone() const
{
    // The clone shares a source that is already loaded; cloned before the first run, it has just
    // the path and loads a source of its own.
    return new LoadSourceCmd(m_path, m_source);
}

Project& LoadSourceCmd::projectOf(CommandHandler* handler)
{
    // The cast also gives null for a null handler, so that case raises the same exception.
    Project* const project = dynamic_cast<Project*>(handler);
    if (!project)
        throw NqMediaLibException("a source can only be loaded into a project");
    return *project;
}

bool LoadSourceCmd::execute(CommandHandler* handler)
{
    Project& project = projectOf(handler);
    // Loading comes before the bin is touched: if it raises, the bin is unchanged and the command
    // still has no source. A given or already loaded source is used as it is.
    if (!m_source) {
        boost::shared_ptr<Project const> const self = project.shared_from_this();
        m_source = Source::createFromFile(self, boost::weak_ptr<ThreadSafe const>(self), m_path);
    }
    boost::const_pointer_cast<SourceBin>(project.sourceBin())->addSource(m_source);
    return true;
}

bool LoadSourceCmd::unexecute(CommandHandler* handler)
{
    // If the command has never run and has no source, this raises, because the bin never holds an
    // empty one.
    boost::const_pointer_cast<SourceBin>(projectOf(handler).sourceBin())->removeSource(m_source);
    return true;
}

bool LoadSourceCmd::reexecute(CommandHandler* handler)
{
    if (!m_source)
        return execute(handler);
    boost::const_pointer_cast<SourceBin>(projectOf(handler).sourceBin())->addSource(m_source);
    return true;
}

void LoadSourceCmd::xmlName(XMLOptions& options) const
{
    options << "LoadSourceCmd";
}

void LoadSourceCmd::xmlAttributes(XMLOptions& options) const
{
    options.outStream() << "src=\"" << m_path << "\"";
}

void LoadSourceCmd::xmlBody(XMLOptions&, int) const {}

}  // namespace NqMediaLib
