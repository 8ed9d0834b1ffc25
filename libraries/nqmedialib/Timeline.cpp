/*
 * Holds a project's mixers in the order they were added and answers queries by kind, next to the
 * timeline's own parameters. The queries filter one shared list by dynamic type under the
 * project's read lock and return copies. Adding and removing take no lock themselves and end by
 * notifying the observers, so the caller has to serialise them.
 */
#include "libraries/nqmedialib/Timeline.h"

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/ModelParameters.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"

namespace NqMediaLib {

boost::shared_ptr<Timeline> Timeline::create(boost::weak_ptr<ThreadSafe const> handle)
{
    return boost::shared_ptr<Timeline>(new Timeline(handle));
}

// The attributes, caption settings and table of contents made here are not replaced later, so
// pointers from the getters stay valid for the same objects.
Timeline::Timeline(boost::weak_ptr<ThreadSafe const> handle)
    : CameraParameters(handle), m_handle(handle), m_width(new Attribute<float>(640.0f, handle)),
      m_height(new Attribute<float>(480.0f, handle)), m_captionAttributes(CaptionAttributes::create(handle)),
      m_toc(makeLeftParam<std::string>(handle, "toc"))
{
}

Timeline::~Timeline()
{
    delete m_metaData;
}

std::vector<boost::shared_ptr<Mixer const>> Timeline::mixers() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return m_mixers;
}

// Filtering keeps the order of adding, which visualMixer and audioMixer rely on when they take the
// last entry.
template <class M> std::vector<boost::shared_ptr<M const>> Timeline::mixersOfKind() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    std::vector<boost::shared_ptr<M const>> found;
    for (auto const& mixer : m_mixers)
        if (auto const typed = boost::dynamic_pointer_cast<M const>(mixer))
            found.push_back(typed);
    return found;
}

std::vector<boost::shared_ptr<VisualMixer const>> Timeline::visualMixers() const
{
    return mixersOfKind<VisualMixer>();
}

std::vector<boost::shared_ptr<AudioMixer const>> Timeline::audioMixers() const
{
    return mixersOfKind<AudioMixer>();
}

std::vector<boost::shared_ptr<Mixer const>> Timeline::genericMixers() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    std::vector<boost::shared_ptr<Mixer const>> found;
    for (auto const& mixer : m_mixers)
        if (!boost::dynamic_pointer_cast<VisualMixer const>(mixer) &&
            !boost::dynamic_pointer_cast<AudioMixer const>(mixer))
            found.push_back(mixer);
    return found;
}

boost::shared_ptr<VisualMixer const> Timeline::visualMixer() const
{
    std::vector<boost::shared_ptr<VisualMixer const>> const all = visualMixers();
    // After adding visual V1, audio A1 and visual V2 the filtered list is V1, V2, so V2 is the
    // answer; removing V2 makes it V1 again.
    return all.empty() ? boost::shared_ptr<VisualMixer const>() : all.back();
}

boost::shared_ptr<AudioMixer const> Timeline::audioMixer() const
{
    std::vector<boost::shared_ptr<AudioMixer const>> const all = audioMixers();
    return all.empty() ? boost::shared_ptr<AudioMixer const>() : all.back();
}

void Timeline::addMixer(boost::shared_ptr<Mixer const> mixer)
{
    if (!mixer)
        throw NqMediaLibException("an empty mixer cannot be added to the timeline");
    m_mixers.push_back(mixer);
    notify();
}

void Timeline::removeLastMixer(boost::shared_ptr<Mixer const> mixer)
{
    // Mixers leave in the reverse order of their adding, so undoing must run backwards. The
    // comparison is by object identity, and an empty pointer is refused because addMixer never
    // stores one.
    if (m_mixers.empty() || m_mixers.back() != mixer)
        throw NqMediaLibException("only the mixer added last can be taken out of the timeline");
    m_mixers.pop_back();
    notify();
}

void Timeline::generateMetaDataMap() const
{
    makeMetaDataMap(m_metaData);
}

void Timeline::xmlName(XMLOptions& options) const
{
    options << "Timeline";
}

void Timeline::xmlAttributes(XMLOptions&) const {}

void Timeline::xmlBody(XMLOptions& options, int depth) const
{
    for (auto const& mixer : m_mixers)
        mixer->toXML(options, depth, std::string());
}

std::unique_ptr<Parametric::ParameterVector> Timeline::parameterVector() const
{
    std::unique_ptr<ParameterVector> vector(new ParameterVector(m_handle));
    collect(vector->items);
    // The table of contents follows whatever collect put in, so it is the last item.
    vector->items.push_back(m_toc);
    return vector;
}

}  // namespace NqMediaLib
