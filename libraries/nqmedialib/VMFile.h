#pragma once

#include "NqMediaLib/src/model/Range.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/FileRepresentation.h"
#include "libraries/nqmedialib/Media.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace NqMediaLib {

class Source;
class ScreenMetaData;

// A screen or camera video cut from one track of a source: its media range is
// in the source's ticks; it keeps the track it shows and the screen metadata
// recorded with it (cursor, clicks, windows; empty when there is none).
class VMFile : public VisualMedia, public FileRepresentation {
public:
    typedef Attribute<boost::shared_ptr<ScreenMetaData const>> ScreenMetaDataAttribute;

    static boost::shared_ptr<VMFile> create(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
                                            boost::shared_ptr<Source const> source, int trackNumber);
    ~VMFile() override;

    std::string kind() const override { return "VMFile"; }

    boost::shared_ptr<Source const> source() const { return m_source.lock(); }
    int trackNumber() const { return m_trackNumber; }
    // The file of the source it is cut from (empty once the source is gone).
    std::string fileName() const override;
    boost::shared_ptr<ScreenMetaDataAttribute const> screenMetaDataAttribute() const { return m_screenMetaData; }

    VMFile* clone() const override;
    void xmlAttributes(XMLOptions& options) const override;

protected:
    VMFile(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
           boost::weak_ptr<Source const> source, int trackNumber);
    VMFile(VMFile const& other);

private:
    boost::weak_ptr<Source const> m_source;
    int m_trackNumber;
    boost::shared_ptr<ScreenMetaDataAttribute> m_screenMetaData;
};

}  // namespace NqMediaLib
