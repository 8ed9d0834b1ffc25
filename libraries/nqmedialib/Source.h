#pragma once

#include "libraries/nqmedialib/Command.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/ProjectEditRate.h"
#include "libraries/nqmedialib/SubProject.h"
#include "libraries/nqmedialib/Subject.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>
#include <vector>

namespace NqMediaLib {

class Media;
class Project;

// A recorded file that media are cut from. It keeps the file's statistics and
// one media per video track (a VMFile over the whole track). A source loaded
// from its file is online; one built from recorded statistics alone is a null
// source.
class Source : public SubProject, public Subject, public boost::enable_shared_from_this<Source> {
public:
    // A null source from recorded statistics.
    static boost::shared_ptr<Source> create(boost::shared_ptr<ProjectEditRate const> editRate,
                                            boost::weak_ptr<ThreadSafe const> handle,
                                            boost::shared_ptr<MediaFileStats const> stats);
    // An online source: the statistics of the file at path (MediaFileStats::create).
    static boost::shared_ptr<Source> createFromFile(boost::shared_ptr<ProjectEditRate const> editRate,
                                                    boost::weak_ptr<ThreadSafe const> handle, std::string const& path);
    ~Source() override;

    std::string description() const override;

    bool isOnline() const { return m_online; }
    std::string fileName() const;
    boost::shared_ptr<MediaFileStats const> stats() const { return m_stats; }
    ProjectEditRate::EditRate editRate() const { return m_editRate; }

    // The source's media of kind T, in track order.
    template <class T> std::vector<boost::shared_ptr<T const>> medias() const
    {
        std::vector<boost::shared_ptr<T const>> found;
        for (auto const& media : m_medias)
            if (auto const typed = boost::dynamic_pointer_cast<T const>(media))
                found.push_back(typed);
        return found;
    }

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_handle; }
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

private:
    Source(ProjectEditRate::EditRate editRate, boost::weak_ptr<ThreadSafe const> handle,
           boost::shared_ptr<MediaFileStats const> stats, bool online);
    static boost::shared_ptr<Source> build(boost::shared_ptr<ProjectEditRate const> editRate,
                                           boost::weak_ptr<ThreadSafe const> handle,
                                           boost::shared_ptr<MediaFileStats const> stats, bool online);

    ProjectEditRate::EditRate m_editRate;
    boost::weak_ptr<ThreadSafe const> m_handle;
    boost::shared_ptr<MediaFileStats const> m_stats;
    bool m_online;
    std::vector<boost::shared_ptr<Media const>> m_medias;
    mutable MetaDataMap* m_metaData = nullptr;
};

// The project's list of sources, with metadata.
class SourceBin : public SubProject, public Subject {
public:
    static boost::shared_ptr<SourceBin> create(boost::weak_ptr<ThreadSafe const> handle);
    ~SourceBin() override;

    std::string description() const override;

    void addSource(boost::shared_ptr<Source const> source);
    // Raises NqMediaLibException when the source is not in the bin.
    void removeSource(boost::shared_ptr<Source const> source);
    std::vector<boost::shared_ptr<Source const>> sources() const;

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_handle; }
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

private:
    explicit SourceBin(boost::weak_ptr<ThreadSafe const> handle);

    boost::weak_ptr<ThreadSafe const> m_handle;
    std::vector<boost::shared_ptr<Source const>> m_sources;
    mutable MetaDataMap* m_metaData = nullptr;
};

// The undoable edit that puts a source into the project's source bin: either
// one loaded from a file while the command runs, or a given (null) source.
// After the project has run it, source() is the source it placed.
class LoadSourceCmd : public Command {
public:
    static boost::shared_ptr<LoadSourceCmd> create(std::string const& path);
    static boost::shared_ptr<LoadSourceCmd> create(boost::shared_ptr<Source> source);
    ~LoadSourceCmd() override;

    LoadSourceCmd* clone() const override;
    bool execute(CommandHandler* handler) override;
    bool unexecute(CommandHandler* handler) override;
    bool reexecute(CommandHandler* handler) override;

    boost::shared_ptr<Source> source() const { return m_source; }

    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

private:
    LoadSourceCmd(std::string const& path, boost::shared_ptr<Source> source);
    static Project& projectOf(CommandHandler* handler);

    std::string m_path;
    boost::shared_ptr<Source> m_source;
};

}  // namespace NqMediaLib
