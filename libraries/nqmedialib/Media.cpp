/*
 * Keeps where a media lies in its content and on its track, together with the parameters it owns.
 * Media range, scalar and start are stored; the length on the track is worked out from them by
 * scaledLength at each call of range(). The getters of that state take the project's read lock,
 * while the edits take no lock themselves and call notify() once the change is made. The audio and
 * visual kinds add parameters made on first use, and ParentlessMedia lets edits through only while
 * the media has no track.
 */
#include "libraries/nqmedialib/Media.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/ModelParameters.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/Values.h"

#include <cmath>

namespace NqMediaLib {

Media::Media(boost::weak_ptr<ThreadSafe const> handle, Range<long long> const& mediaRange)
    : m_handle(handle), m_ident(new Attribute<std::string>(std::string(), handle)),
      m_toc(makeLeftParam<std::string>(handle, "toc")), m_mediaRange(mediaRange)
{
    // Zero is allowed, here as in the trims; only a negative length is refused.
    if (mediaRange.length < 0)
        throw ValueException<long long>("a media cannot have a negative length", mediaRange.length);
}

// The parent and the links are left out, so a copy belongs to no track and is linked with nothing,
// yet it keeps the start of the original. Ident, table of contents and metadata are cloned, so
// that editing the copy leaves the original alone.
Media::Media(Media const& other)
    : NqObject(other), SubProject(other), Subject(other), Parametric(other), Identified(), Effectable(other),
      EdgeModifiable(other), DecoratedCloneable<Media>(), boost::enable_shared_from_this<Media>(),
      m_handle(other.m_handle), m_ident(other.m_ident->clone()), m_toc(cloneParameter(other.m_toc)),
      m_mediaRange(other.m_mediaRange), m_scalar(other.m_scalar), m_start(other.m_start)
{
    if (other.m_metaData)
        m_metaData = new MetaDataMap(*other.m_metaData);
}

Media::~Media()
{
    delete m_metaData;
}

std::string Media::description() const
{
    return kind();
}

Range<long long> Media::mediaRange() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return m_mediaRange;
}

double Media::scalar() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return m_scalar;
}

Range<long long> Media::range() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    // Start, length and scalar are read under one lock, so the result can't mix values from before
    // and after an edit.
    return Range<long long>(m_start, scaledLength(m_mediaRange.length, m_scalar));
}

long long Media::start() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return m_start;
}

boost::weak_ptr<Track const> Media::parent() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return m_parent;
}

long long Media::scaledLength(long long length, double scalar) const
{
    // Halves round away from zero: 5 ticks at scalar 2 give 2.5, hence 3.
    double const scaled = std::round(static_cast<double>(length) / scalar);
    // Converting a double outside the range of long long is undefined, so the bounds are checked
    // before the cast. The test is negated so that NaN, which fails both comparisons, is refused
    // too.
    if (!(scaled > -9223372036854775808.0 && scaled < 9223372036854775808.0))
        throw ValueException<double>("the length of a media on its track does not fit in ticks", scaled);
    return static_cast<long long>(scaled);
}

double Media::setScalar(double scalar)
{
    if (!std::isfinite(scalar) || scalar <= 0.0)
        throw ValueException<double>("a media's scalar must be a positive number", scalar);
    scaledLength(m_mediaRange.length, scalar);  // refuses a length that does not fit
    // Nothing is stored until both checks have passed; the old scalar is returned so that a caller
    // can put it back.
    double const previous = m_scalar;
    m_scalar = scalar;
    notify();
    return previous;
}

void Media::trimLeft(long long amount)
{
    long long start;
    long long length;
    // The new range is worked out in locals, so a refused trim changes nothing. Start and length
    // move in opposite directions: trimming 10 off a range starting at 100 with length 50 gives
    // start 110 and length 40, and trimming -10 gives 90 and 60. The start on the track stays as
    // it was.
    if (__builtin_add_overflow(m_mediaRange.start, amount, &start) ||
        __builtin_sub_overflow(m_mediaRange.length, amount, &length) || length < 0)
        throw ValueException<long long>("a trim would leave the media with a length out of range", amount);
    scaledLength(length, m_scalar);
    m_mediaRange = Range<long long>(start, length);
    notify();
}

void Media::trimRight(long long amount)
{
    long long length;
    if (__builtin_sub_overflow(m_mediaRange.length, amount, &length) || length < 0)
        throw ValueException<long long>("a trim would leave the media with a length out of range", amount);
    scaledLength(length, m_scalar);
    // Only the length changes, since the content still begins at the same tick.
    m_mediaRange.length = length;
    notify();
}

void Media::setParent(boost::weak_ptr<Track const> parent, long long start)
{
    m_parent = parent;
    m_start = start;
    notify();
}

void Media::clearParent()
{
    // The start is kept, so range() goes on giving the last position on a track.
    m_parent.reset();
    notify();
}

std::vector<boost::shared_ptr<Media const>> Media::linkedMedia() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    std::vector<boost::shared_ptr<Media const>> linked;
    for (auto const& link : m_links)
        if (boost::shared_ptr<Media const> const media = link.lock())
            linked.push_back(media);
    return linked;
}

void Media::addLink(boost::shared_ptr<Media const> other)
{
    if (!other)
        throw NqMediaLibException("a media cannot be linked with nothing");
    // Adds this side only, and doesn't look for an existing link: linking twice stores two
    // entries, which take two removals.
    m_links.push_back(other);
    notify();
}

void Media::removeLink(boost::shared_ptr<Media const> other)
{
    // Searches from the back, so the latest of several equal links goes first: removing A from A,
    // B, A leaves A, B.
    for (auto link = m_links.rbegin(); link != m_links.rend(); ++link) {
        if (link->lock() == other) {
            // A reverse iterator's base() lies one past its element, so it is advanced once before
            // the conversion that erase needs.
            m_links.erase(std::next(link).base());
            notify();
            return;
        }
    }
    throw NqMediaLibException("the media is not linked with that media");
}

double Media::toParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const
{
    // At scalar 2, 10 ticks on the track are 20 in the media's own time. The parameter is ignored,
    // as one scalar serves them all.
    return time * scalar();
}

double Media::fromParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const
{
    return time / scalar();
}

std::unique_ptr<Parametric::ParameterVector> Media::parameterVector() const
{
    std::unique_ptr<ParameterVector> vector(new ParameterVector(m_handle));
    collectParameters(vector->items);
    return vector;
}

// Overrides call their base version first, so the table of contents leads the list.
void Media::collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const
{
    into.push_back(m_toc);
}

void Media::generateMetaDataMap() const
{
    makeMetaDataMap(m_metaData);
}

void Media::xmlName(XMLOptions& options) const
{
    options << kind();
}

void Media::xmlAttributes(XMLOptions& options) const
{
    // Both lengths are written: 100 ticks of content at scalar 2 give duration 50 and
    // mediaDuration 100.
    Range<long long> const onTrack = range();
    options.outStream() << "start=\"" << onTrack.start << "\" duration=\"" << onTrack.length << "\" scalar=\""
                        << numberText(m_scalar) << "\" mediaStart=\"" << m_mediaRange.start << "\" mediaDuration=\""
                        << m_mediaRange.length << "\"";
}

void Media::xmlBody(XMLOptions&, int) const {}

AudioMedia::AudioMedia(boost::weak_ptr<ThreadSafe const> handle, Range<long long> const& mediaRange)
    : Media(handle, mediaRange)
{
}

// NqObject is a virtual base, so the most derived class initialises it and the initialiser in
// Media's copy constructor is skipped here; that is why it is named again.
AudioMedia::AudioMedia(AudioMedia const& other) : NqObject(other), Media(other)
{
    // An unmade volume isn't made just to be copied: the copy makes its own default when asked.
    if (boost::shared_ptr<InterpolatingParam<double>> const volume = other.m_volume.ifBuilt())
        m_volume.set(cloneParameter(volume));
}

AudioMedia::~AudioMedia() = default;

boost::shared_ptr<InterpolatingParam<double> const> AudioMedia::volumeParam() const
{
    return m_volume.get([this] { return makeInterpolatingParam<double>(handle(), "volume", 1.0); });
}

void AudioMedia::collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const
{
    Media::collectParameters(into);
    // Listing the parameters goes through the accessor, so it makes the volume if nobody had asked
    // for it yet.
    into.push_back(volumeParam());
}

VisualMedia::VisualMedia(boost::weak_ptr<ThreadSafe const> handle, Range<long long> const& mediaRange)
    : Media(handle, mediaRange), Transformer(handle)
{
}

VisualMedia::VisualMedia(VisualMedia const& other) : NqObject(other), Media(other), Transformer(other)
{
    if (boost::shared_ptr<InterpolatingParam<double>> const opacity = other.m_opacity.ifBuilt())
        m_opacity.set(cloneParameter(opacity));
    if (boost::shared_ptr<VectorParam> const crop = other.m_sourceCrop.ifBuilt())
        m_sourceCrop.set(crop->clone());
    if (boost::shared_ptr<VectorParam> const crop = other.m_geometryCrop.ifBuilt())
        m_geometryCrop.set(crop->clone());
}

VisualMedia::~VisualMedia() = default;

boost::shared_ptr<InterpolatingParam<double> const> VisualMedia::opacityParam() const
{
    return m_opacity.get([this] { return makeInterpolatingParam<double>(handle(), "opacity", 1.0); });
}

boost::shared_ptr<VectorParam const> VisualMedia::sourceCropParam() const
{
    return m_sourceCrop.get([this] { return VectorParam::create(handle(), "sourceCrop", {0.0, 0.0, 0.0, 0.0}); });
}

boost::shared_ptr<VectorParam const> VisualMedia::geometryCropParam() const
{
    return m_geometryCrop.get([this] { return VectorParam::create(handle(), "geometryCrop", {0.0, 0.0, 0.0, 0.0}); });
}

// The order is table of contents, opacity, source crop, geometry crop, transform. Each crop is
// entered as its single dimensions, not as one vector.
void VisualMedia::collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const
{
    Media::collectParameters(into);
    into.push_back(opacityParam());
    for (auto const& vector : {sourceCropParam(), geometryCropParam()})
        for (int i = 0; i < vector->numDimensions(); ++i)
            into.push_back(vector->at(i));
    collectTransformParameters(into);
}

ParentlessMedia::ParentlessMedia(boost::shared_ptr<Media> media) : m_media(media)
{
    assertParentless();
}

void ParentlessMedia::assertParentless() const
{
    if (!m_media)
        throw NqMediaLibException("no media to edit");
    // The parent is a weak pointer, so a media whose track no longer exists counts as parentless.
    if (m_media->parent().lock())
        throw ValueException<boost::shared_ptr<Media>>("trying to edit parented media like a parentless media",
                                                       m_media);
}

double ParentlessMedia::setScalar(double scalar)
{
    // Checked again at each edit, because the media may have been placed on a track since this
    // view was made.
    assertParentless();
    return m_media->setScalar(scalar);
}

void ParentlessMedia::trimLeft(long long amount)
{
    assertParentless();
    m_media->trimLeft(amount);
}

void ParentlessMedia::trimRight(long long amount)
{
    assertParentless();
    m_media->trimRight(amount);
}

}  // namespace NqMediaLib
