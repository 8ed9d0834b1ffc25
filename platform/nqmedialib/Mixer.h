#pragma once

#include "platform/nqmedialib/Subject.h"
#include "platform/nqmedialib/SubProject.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <vector>

namespace NqMediaLib {

// A track of a generic mixer: a holder of media of several kinds, with metadata.
class Track : public SubProject, public Subject, public boost::enable_shared_from_this<Track> {
public:
    static boost::shared_ptr<Track> create(boost::weak_ptr<ThreadSafe const> threadSafe);
    ~Track() override;

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_threadSafe; }
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }

    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

protected:
    explicit Track(boost::weak_ptr<ThreadSafe const> threadSafe);

private:
    boost::weak_ptr<ThreadSafe const> m_threadSafe;
    mutable MetaDataMap* m_metaData = nullptr;
};

// A generic mixer: an ordered list of tracks, with metadata. Changes notify
// once; reads take the project's read lock.
class Mixer : public SubProject, public Subject, public boost::enable_shared_from_this<Mixer> {
public:
    static boost::shared_ptr<Mixer> create(boost::weak_ptr<ThreadSafe const> threadSafe);
    ~Mixer() override;

    // Inserts the track before position index; -1 (or any index past the end)
    // appends. Raises NqMediaLibException for an empty track, one already in
    // the mixer, or an index below -1.
    void insertTrack(boost::shared_ptr<Track> track, int index);
    // Takes the track out and returns the position it had; raises
    // NqMediaLibException when the track is not in the mixer.
    int removeTrack(boost::shared_ptr<Track const> track);
    std::vector<boost::shared_ptr<Track> > tracks() const;
    int numTracks() const;

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_threadSafe; }
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }

    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

protected:
    explicit Mixer(boost::weak_ptr<ThreadSafe const> threadSafe);

private:
    boost::weak_ptr<ThreadSafe const> m_threadSafe;
    mutable MetaDataMap* m_metaData = nullptr;
    std::vector<boost::shared_ptr<Track> > m_tracks;
};

} // namespace NqMediaLib
