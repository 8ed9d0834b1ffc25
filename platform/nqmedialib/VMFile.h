/*
 * Describes a stretch of one source track as a media that can be cloned, written as XML and asked
 * for its parameters. Objects come from create or clone, since the constructors are protected. The
 * source and the project handle are held weakly, so a user of either has to expect that it is
 * gone.
 */
#pragma once

#include "NqMediaLib/src/model/Range.h"
#include "platform/nqmedialib/Attribute.h"
#include "platform/nqmedialib/FileRepresentation.h"
#include "platform/nqmedialib/Media.h"
#include "platform/nqmedialib/Parametric.h"
#include "platform/nqmedialib/SubProject.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <memory>
#include <string>

namespace NqMediaLib {

class Source;
class ScreenMetaData;

// A video media cut from one track of a source: its range of the source's
// ticks, the track it shows and the screen metadata recorded with it.
class VMFile : public VisualMedia, public SubProject, public Parametric, public FileRepresentation {
public:
    typedef Attribute<boost::shared_ptr<ScreenMetaData const> > ScreenMetaDataAttribute;

    // Takes the source shared but stores it weak, so something else must keep the source alive.
    static boost::shared_ptr<VMFile> create(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
                                            boost::shared_ptr<Source const> source, int trackNumber);
    ~VMFile() override;

    std::string description() const override;

    Range<long long> range() const;
    // Null once the source is gone. Hold the returned pointer for as long as the source is used.
    boost::shared_ptr<Source const> source() const { return m_source.lock(); }
    int trackNumber() const { return m_trackNumber; }
    // The file of the source it is cut from (empty once the source is gone).
    std::string fileName() const override;
    boost::shared_ptr<ScreenMetaDataAttribute const> screenMetaDataAttribute() const { return m_screenMetaData; }

    // Returns a new object that the caller owns.
    VMFile* clone() const override;
    void setupSharedClone(boost::shared_ptr<Media>) override {}

    boost::weak_ptr<ThreadSafe const> projectMutex() const override { return m_handle; }
    // Const although it fills m_metaData, which is why that field is mutable.
    void generateMetaDataMap() const override;
    MetaDataMap* metaDataPtr() const override { return m_metaData; }
    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions& options, int depth) const override;

    std::unique_ptr<ParameterVector> parameterVector() const override;

protected:
    VMFile(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
           boost::weak_ptr<Source const> source, int trackNumber);
    VMFile(VMFile const& other);

private:
    Range<long long> m_range;
    boost::weak_ptr<ThreadSafe const> m_handle;
    boost::weak_ptr<Source const> m_source;
    int m_trackNumber;
    boost::shared_ptr<ScreenMetaDataAttribute> m_screenMetaData;
    // Owned by this object and deleted in its destructor. Null at first, so readers of metaDataPtr
    // must allow for that.
    mutable MetaDataMap* m_metaData = nullptr;
};

} // namespace NqMediaLib
