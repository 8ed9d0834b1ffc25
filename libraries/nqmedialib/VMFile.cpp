/*
 * Implements a video cut from one track of a source. The source is held weakly, so the clip does
 * not keep it alive and has to lock it for each use; the screen metadata sits in an attribute that
 * starts with a null pointer.
 */
#include "libraries/nqmedialib/VMFile.h"

#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/Source.h"

namespace NqMediaLib {

boost::shared_ptr<VMFile> VMFile::create(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
                                         boost::shared_ptr<Source const> source, int trackNumber)
{
    return boost::shared_ptr<VMFile>(new VMFile(range, handle, source, trackNumber));
}

VMFile::VMFile(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
               boost::weak_ptr<Source const> source, int trackNumber)
    : VisualMedia(handle, range), m_source(source), m_trackNumber(trackNumber),
      m_screenMetaData(new ScreenMetaDataAttribute(boost::shared_ptr<ScreenMetaData const>(), handle))
{
}

// The copy refers to the same source but gets its own metadata attribute. NqObject is a virtual
// base, so the most derived class must hand other to it; the intermediate bases' calls do not
// count.
VMFile::VMFile(VMFile const& other)
    : NqObject(other), VisualMedia(other), FileRepresentation(other), m_source(other.m_source),
      m_trackNumber(other.m_trackNumber), m_screenMetaData(new ScreenMetaDataAttribute(*other.m_screenMetaData))
{
}

VMFile::~VMFile() = default;

std::string VMFile::fileName() const
{
    boost::shared_ptr<Source const> const source = m_source.lock();
    return source ? source->fileName() : std::string();
}

VMFile* VMFile::clone() const
{
    // Held until the copy constructor has finished reading this object. The caller owns the
    // result.
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return new VMFile(*this);
}

void VMFile::xmlAttributes(XMLOptions& options) const
{
    VisualMedia::xmlAttributes(options);
    options.outStream() << " trackNumber=\"" << m_trackNumber << "\"";
}

}  // namespace NqMediaLib
