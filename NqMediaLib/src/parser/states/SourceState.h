#pragma once

#include "NqMediaLib/src/parser/ParserState.h"
#include "libraries/nqmedialib/SubProject.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace NqMediaLib {

class MediaFileStats;
class Project;
class Source;

// A SourceBin element: its Source children and its metadata.
class SourceBinState : public ParserState {
public:
    SourceBinState(boost::shared_ptr<Project> project, Parser* parser);
    ~SourceBinState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;

    ParserState* startSource(char const* name, char const** atts);

private:
    boost::shared_ptr<Project> m_project;
};

// A Source element. Its statistics (rectangle and SourceTrack records) and
// metadata are collected while the element is open; at its end tag the source
// enters the model: loaded from its file when the file is there (after the
// changed-file handler accepted a file newer than the recorded time), from the
// file the missing-file handler names, or as a null source built from the
// recorded statistics. The loaded source gets the collected metadata and, when
// its first visual media is a screen video, the screen metadata its keys name;
// then it is registered in the symbol table under its id. The id is read at the
// start tag, where an id that an earlier Source gave is refused.
class SourceState : public ParserState {
public:
    // Holds the Source element's metadata until the source exists.
    class MetaDataStorage : public SubProject {
    public:
        explicit MetaDataStorage(boost::weak_ptr<ThreadSafe const> handle);
        ~MetaDataStorage() override;

        boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_handle; }
        void generateMetaDataMap() const override;
        MetaDataMap* metaDataPtr() const override { return m_metaData; }
        void xmlName(XMLOptions&) const override {}
        void xmlAttributes(XMLOptions&) const override {}
        void xmlBody(XMLOptions&, int) const override {}

        // The stored attribute of a key, or null.
        boost::shared_ptr<Attribute<std::string>> metaDataAttribute(std::string const& key) const;

    private:
        boost::weak_ptr<ThreadSafe const> m_handle;
        mutable MetaDataMap* m_metaData = nullptr;
    };

    SourceState(boost::shared_ptr<Project> project, std::string const& src, std::string const& id,
                std::string const& rect, std::string const& lastMod, Parser* parser);
    ~SourceState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;

    // The path a src attribute stands for: the parser's path prefix joined
    // with src when something exists there, else its fallback path prefix
    // joined with src when something exists there, otherwise src unchanged.
    // Each path looked at is added to the parser's source locations.
    static std::string constructPath(std::string const& src, Parser* parser);

    std::string const& resolvedPath() const { return m_path; }

private:
    ParserState* startSourceTrack(char const* name, char const** atts);
    void endSource();
    // A file that cannot be read as media at all (empty, cut short) is a
    // parse error naming it; a folder's own error passes as it is.
    void loadOnlineSource(std::string const& path);
    void loadReadableSource(std::string const& path);
    void loadOfflineSource();
    void loadNullSource();
    void finish(boost::shared_ptr<Source> source);

    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<MediaFileStats> m_stats;
    std::string m_path;
    unsigned int m_id = 0;
    std::string m_lastMod;
    boost::shared_ptr<MetaDataStorage> m_storage;
};

// Attaches screen metadata named by a source's metadata keys to the source's
// first visual media, when that is a screen video (VMFile).
void addScreenMetaData(boost::shared_ptr<Project> project, boost::shared_ptr<Source const> source,
                       boost::shared_ptr<SourceState::MetaDataStorage const> storage);

}  // namespace NqMediaLib
