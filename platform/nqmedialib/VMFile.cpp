/*
 * Builds and copies a media cut from one track of a source, and writes its XML name and track
 * number. The source is kept only weakly, so fileName locks it on each call. The metadata map is
 * an owned raw pointer, filled through generateMetaDataMap, copied with the object and freed with
 * it.
 */
#include "platform/nqmedialib/VMFile.h"

#include "platform/nqmedialib/ReadWriteMutex.h"
#include "platform/nqmedialib/Source.h"

namespace NqMediaLib {

boost::shared_ptr<VMFile> VMFile::create(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
                                         boost::shared_ptr<Source const> source, int trackNumber)
{
    return boost::shared_ptr<VMFile>(new VMFile(range, handle, source, trackNumber));
}

VMFile::VMFile(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
               boost::weak_ptr<Source const> source, int trackNumber)
    : m_range(range), m_handle(handle), m_source(source), m_trackNumber(trackNumber),
      m_screenMetaData(new ScreenMetaDataAttribute(boost::shared_ptr<ScreenMetaData const>(), handle))
{
}

// NqObject and Media are virtual bases, so this most derived class must copy them itself; left out
// of the list they would be default constructed. The copy gets its own screen metadata attribute
// but refers to the same source and handle.
VMFile::VMFile(VMFile const& other)
    : NqObject(other), Media(other), VisualMedia(other), SubProject(other), Parametric(other), FileRepresentation(other),
      m_range(other.m_range), m_handle(other.m_handle), m_source(other.m_source), m_trackNumber(other.m_trackNumber),
      m_screenMetaData(new ScreenMetaDataAttribute(*other.m_screenMetaData))
{
    // A map not yet made stays null in the copy. Sharing the pointer would delete it twice.
    if (other.m_metaData)
        m_metaData = new MetaDataMap(*other.m_metaData);
}

VMFile::~VMFile()
{
    delete m_metaData;
}

std::string VMFile::description() const
{
    return "VMFile";
}

Range<long long> VMFile::range() const
{
    return m_range;
}

std::string VMFile::fileName() const
{
    boost::shared_ptr<Source const> const source = m_source.lock();
    return source ? source->fileName() : std::string();
}

VMFile* VMFile::clone() const
{
    return new VMFile(*this);
}

void VMFile::generateMetaDataMap() const
{
    makeMetaDataMap(m_metaData);
}

void VMFile::xmlName(XMLOptions& options) const
{
    options << "VMFile";
}

void VMFile::xmlAttributes(XMLOptions& options) const
{
    options.outStream() << "trackNumber=\"" << m_trackNumber << "\"";
}

void VMFile::xmlBody(XMLOptions&, int) const
{
}

std::unique_ptr<Parametric::ParameterVector> VMFile::parameterVector() const
{
    return std::unique_ptr<ParameterVector>(new ParameterVector(m_handle));
}

} // namespace NqMediaLib
