/*
 * Keeps media ordered on tracks and tracks ordered in mixers, and builds the audio and visual
 * kinds of both. Objects come from the create functions, since the constructors are not public,
 * and each is owned by a shared pointer from the start. An edit checks its arguments first, then
 * changes the list, then notifies once, so a refused edit leaves the list as it was and sends
 * nothing. The list getters copy under the project's read lock. Derived mixers change what
 * insertTrack accepts by overriding checkTrack.
 */
#include "libraries/nqmedialib/Mixer.h"

#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Media.h"
#include "libraries/nqmedialib/ModelParameters.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"

#include <algorithm>

namespace NqMediaLib {

boost::shared_ptr<Track> Track::create(boost::weak_ptr<ThreadSafe const> threadSafe)
{
    return boost::shared_ptr<Track>(new Track(threadSafe));
}

Track::Track(boost::weak_ptr<ThreadSafe const> threadSafe) : m_threadSafe(threadSafe) {}

Track::~Track()
{
    // The track owns this map through a raw pointer. It is null until metadata is generated, and
    // deleting null does nothing.
    delete m_metaData;
}

std::vector<boost::shared_ptr<Media const>> Track::medias() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    // The copy is made before the lock is released, so the caller can walk it while the track
    // changes. The media themselves are shared, not copied.
    return m_medias;
}

int Track::numMedias() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return static_cast<int>(m_medias.size());
}

void Track::addMedia(boost::shared_ptr<Media const> media, long long start)
{
    if (!media)
        throw NqMediaLibException("an empty media cannot be added to a track");
    // parent() is a weak pointer, so a media whose former track has been destroyed counts as free
    // and can be added.
    if (media->parent().lock())
        throw NqMediaLibException("the media is on a track already");
    // upper_bound finds the first media that starts later than the new one, which keeps equal
    // starts in the order added. With starts 0, 10, 10, 20, a new media at 10 goes to index 3,
    // after both others at 10. The search needs the list to be sorted by start already.
    auto const at =
        std::upper_bound(m_medias.begin(), m_medias.end(), start,
                         [](long long time, boost::shared_ptr<Media const> const& m) { return time < m->start(); });
    m_medias.insert(at, media);
    Media& editable = const_cast<Media&>(*media);
    // shared_from_this needs a shared pointer to own this track, which create provides. Parent and
    // start are set before notify, so observers see the media fully placed.
    editable.setParent(shared_from_this(), start);
    notify();
}

void Track::removeMedia(boost::shared_ptr<Media const> media)
{
    // Compares pointers, not contents. An empty pointer is never found, because addMedia refuses
    // one, so it ends in the exception below.
    auto const found = std::find(m_medias.begin(), m_medias.end(), media);
    if (found == m_medias.end())
        throw NqMediaLibException("the media is not on the track");
    m_medias.erase(found);
    // The parameter is held by value, so the media is still alive here even if the track had the
    // last other reference. Once the parent is cleared, addMedia accepts the media again.
    const_cast<Media&>(*media).clearParent();
    notify();
}

void Track::generateMetaDataMap() const
{
    makeMetaDataMap(m_metaData);
}

void Track::xmlName(XMLOptions& options) const
{
    options << "Track";
}

void Track::xmlAttributes(XMLOptions&) const {}

void Track::xmlBody(XMLOptions&, int) const {}

boost::shared_ptr<Mixer> Mixer::create(boost::weak_ptr<ThreadSafe const> threadSafe, std::string const& name)
{
    return boost::shared_ptr<Mixer>(new Mixer(threadSafe, name));
}

Mixer::Mixer(boost::weak_ptr<ThreadSafe const> threadSafe, std::string const& name)
    : m_threadSafe(threadSafe), m_name(name)
{
}

// The generic mixer accepts a track of any kind. insertTrack makes this virtual call before it
// touches the list, so an override refuses a track by throwing.
void Mixer::checkTrack(Track const&) const {}

Mixer::~Mixer()
{
    delete m_metaData;
}

void Mixer::insertTrack(boost::shared_ptr<Track> track, int index)
{
    if (!track)
        throw NqMediaLibException("an empty track cannot be added to a mixer");
    if (index < -1)
        throw NqMediaLibException("a track cannot be inserted at position " + std::to_string(index));
    if (std::find(m_tracks.begin(), m_tracks.end(), track) != m_tracks.end())
        throw NqMediaLibException("the track is already in the mixer");
    checkTrack(*track);
    // Turns index into a position from 0 to the number of tracks. With three tracks, -1 and 7 both
    // give 3, which appends, while 1 puts the new track before the second one.
    std::size_t const at = index < 0 ? m_tracks.size() : std::min(static_cast<std::size_t>(index), m_tracks.size());
    m_tracks.insert(m_tracks.begin() + static_cast<std::ptrdiff_t>(at), track);
    notify();
}

int Mixer::removeTrack(boost::shared_ptr<Track const> track)
{
    auto const found = std::find(m_tracks.begin(), m_tracks.end(), track);
    if (found == m_tracks.end())
        throw NqMediaLibException("the track is not in the mixer");
    // The position must be worked out before erase, which invalidates the iterator. Removing B
    // from A, B, C returns 1.
    int const index = static_cast<int>(found - m_tracks.begin());
    m_tracks.erase(found);
    notify();
    return index;
}

std::vector<boost::shared_ptr<Track>> Mixer::tracks() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return m_tracks;
}

int Mixer::numTracks() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return static_cast<int>(m_tracks.size());
}

void Mixer::generateMetaDataMap() const
{
    makeMetaDataMap(m_metaData);
}

void Mixer::xmlName(XMLOptions& options) const
{
    options << "Mixer";
}

void Mixer::xmlAttributes(XMLOptions&) const {}

// Writes the tracks in list order, each through its own toXML. The audio and visual mixers inherit
// this and replace just the element name.
void Mixer::xmlBody(XMLOptions& options, int depth) const
{
    for (auto const& track : m_tracks)
        track->toXML(options, depth, std::string());
}

// ---- AudioTrack

boost::shared_ptr<AudioTrack> AudioTrack::create(boost::weak_ptr<ThreadSafe const> handle)
{
    return boost::shared_ptr<AudioTrack>(new AudioTrack(handle));
}

// The position parameter gets a keyframe at time 0 from makeInterpolatingParam, so it has a value
// before anyone edits it. The handle must refer to a living project at this point.
AudioTrack::AudioTrack(boost::weak_ptr<ThreadSafe const> handle)
    : Track(handle), m_ident(new Attribute<std::string>(std::string(), handle)),
      m_position(makeInterpolatingParam<AudioPosition>(handle, "position", AudioPosition(0, 0, 0)))
{
}

AudioTrack::~AudioTrack() = default;

boost::shared_ptr<InterpolatingParam<AudioPosition> const> AudioTrack::positionParam() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return m_position;
}

// Lists the position as the track's one parameter; the ident is an Attribute and is left out.
std::unique_ptr<Parametric::ParameterVector> AudioTrack::parameterVector() const
{
    std::unique_ptr<ParameterVector> vector(new ParameterVector(projectMutex()));
    vector->items.push_back(m_position);
    return vector;
}

void AudioTrack::xmlName(XMLOptions& options) const
{
    options << "AudioTrack";
}

// ---- VisualTrack

boost::shared_ptr<VisualTrack> VisualTrack::create(boost::weak_ptr<ThreadSafe const> handle)
{
    return boost::shared_ptr<VisualTrack>(new VisualTrack(handle));
}

VisualTrack::VisualTrack(boost::weak_ptr<ThreadSafe const> handle)
    : Track(handle), Transformer(handle), m_ident(new Attribute<std::string>(std::string(), handle))
{
}

VisualTrack::~VisualTrack() = default;

// The track adds no parameters of its own; the list is filled by the Transformer base.
std::unique_ptr<Parametric::ParameterVector> VisualTrack::parameterVector() const
{
    std::unique_ptr<ParameterVector> vector(new ParameterVector(projectMutex()));
    collectTransformParameters(vector->items);
    return vector;
}

void VisualTrack::xmlName(XMLOptions& options) const
{
    options << "VisualTrack";
}

// ---- AudioMixer

boost::shared_ptr<AudioMixer> AudioMixer::create(boost::weak_ptr<ThreadSafe const> handle, unsigned int sampleRate,
                                                 unsigned int bitDepth, unsigned int numChannels)
{
    return boost::shared_ptr<AudioMixer>(new AudioMixer(handle, sampleRate, bitDepth, numChannels));
}

// The base receives a fixed name, so name() returns "AudioMixer" for each audio mixer.
AudioMixer::AudioMixer(boost::weak_ptr<ThreadSafe const> handle, unsigned int sampleRate, unsigned int bitDepth,
                       unsigned int numChannels)
    : Mixer(handle, "AudioMixer"), m_sampleRate(new Attribute<unsigned int>(sampleRate, handle)),
      m_bitDepth(new Attribute<unsigned int>(bitDepth, handle)),
      m_numChannels(new Attribute<unsigned int>(numChannels, handle))
{
}

AudioMixer::~AudioMixer() = default;

void AudioMixer::checkTrack(Track const& track) const
{
    // Casting the address gives null for a wrong kind, where a reference cast would throw
    // std::bad_cast instead of the library's exception.
    if (!dynamic_cast<AudioTrack const*>(&track))
        throw NqMediaLibException("an audio mixer holds audio tracks only");
}

void AudioMixer::xmlName(XMLOptions& options) const
{
    options << "AudioMixer";
}

// ---- VisualMixer

boost::shared_ptr<VisualMixer> VisualMixer::create(boost::weak_ptr<ThreadSafe const> handle, float width, float height)
{
    return boost::shared_ptr<VisualMixer>(new VisualMixer(handle, width, height));
}

VisualMixer::VisualMixer(boost::weak_ptr<ThreadSafe const> handle, float width, float height)
    : Mixer(handle, "VisualMixer"), CameraParameters(handle), Transformer(handle),
      m_width(new Attribute<float>(width, handle)), m_height(new Attribute<float>(height, handle))
{
}

VisualMixer::~VisualMixer() = default;

// Both calls fill the same vector, collect first and the transform parameters after it. Width and
// height are Attributes and do not appear in it.
std::unique_ptr<Parametric::ParameterVector> VisualMixer::parameterVector() const
{
    std::unique_ptr<ParameterVector> vector(new ParameterVector(projectMutex()));
    collect(vector->items);
    collectTransformParameters(vector->items);
    return vector;
}

void VisualMixer::checkTrack(Track const& track) const
{
    if (!dynamic_cast<VisualTrack const*>(&track))
        throw NqMediaLibException("a visual mixer holds visual tracks only");
}

void VisualMixer::xmlName(XMLOptions& options) const
{
    options << "VisualMixer";
}

}  // namespace NqMediaLib
