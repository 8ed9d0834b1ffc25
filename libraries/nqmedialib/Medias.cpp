/*
 * Builds, copies and describes the media kinds that stand for audio, stills, callouts, text,
 * transitions, captions, groups and audio-visual pairs. Constructors create a media's attributes
 * and parameters on the handle they are given. Copying goes through clone, which takes a read lock
 * on the media's mutex and then runs the protected copy constructor. What a copy shares differs by
 * kind: attributes and parameters are cloned, sources are referred to weakly, a group keeps the
 * same mixer, and a unified media clones both its parts. Kinds with parameters of their own append
 * them to those of their base class in collectParameters.
 */
#include "libraries/nqmedialib/Medias.h"

#include "NqMediaLib/src/model/SharedClone.h"

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/ModelParameters.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/Source.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace NqMediaLib {

// ---- AMFile

AMFile::AMFile(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle,
               boost::shared_ptr<Source const> source, unsigned int trackNumber, std::set<unsigned int> const& channels)
    : AudioMedia(handle, range), m_source(source), m_trackNumber(trackNumber), m_channels(channels),
      m_sampleRate(new Attribute<unsigned int>(0, handle)), m_bitDepth(new Attribute<unsigned int>(0, handle)),
      m_gain(new Attribute<double>(1.0, handle)), m_captions(makeLeftParam<CaptionData>(handle, "captions"))
{
}

// NqObject is a virtual base, so the most derived class must initialise it; left out, it would be
// default-constructed instead of copied. The attributes and captions are cloned because copying
// the pointers would let an edit of one media show in the other.
AMFile::AMFile(AMFile const& other)
    : NqObject(other), AudioMedia(other), m_source(other.m_source), m_trackNumber(other.m_trackNumber),
      m_channels(other.m_channels), m_sampleRate(other.m_sampleRate->clone()), m_bitDepth(other.m_bitDepth->clone()),
      m_gain(other.m_gain->clone()), m_captions(cloneParameter(other.m_captions))
{
}

AMFile::~AMFile() = default;

// Parses the whole stream or throws; no partial set is returned. Leading, trailing and repeated
// blanks are skipped, and a repeated channel is kept once. "0 1" reads 0, stops at the blank,
// skips it and reads 1.
std::set<unsigned int> AMFile::readChannels(std::istream& in)
{
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<unsigned int> channels;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        unsigned int channel = 0;
        auto const result = std::from_chars(text.data() + at, text.data() + text.size(), channel);
        // The end test must come first, as result.ptr may point past the last character. A number
        // has to end at a blank or at the end of the text, so "1,2" is refused after the 1. Signs,
        // tabs and numbers too large for unsigned int are refused too.
        bool const endsWord = result.ptr == text.data() + text.size() || *result.ptr == ' ';
        if (result.ec != std::errc() || !endsWord)
            throw ValueException<std::string>("a channel list is channel numbers separated by blanks", text);
        channels.insert(channel);
        at = static_cast<std::size_t>(result.ptr - text.data());
    }
    return channels;
}

// The inverse of readChannels, in ascending order because a set is sorted: "1 0 1" read and
// written again becomes "0 1". The empty set gives empty text, which reads back as the empty set.
std::string AMFile::channelsText(std::set<unsigned int> const& channels)
{
    std::string text;
    for (unsigned int const channel : channels)
        text += (text.empty() ? "" : " ") + std::to_string(channel);
    return text;
}

AMFile* AMFile::clone() const
{
    // The lock has to span the whole copy, since the copy constructor reads the members one by one
    // and takes no lock for them itself.
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return new AMFile(*this);
}

void AMFile::xmlAttributes(XMLOptions& options) const
{
    AudioMedia::xmlAttributes(options);
    // The leading blank separates these from the attributes the base has written. The channel text
    // holds just digits and blanks, so it needs no XML escaping.
    options.outStream() << " trackNumber=\"" << m_trackNumber << "\" channelNumber=\"" << channelsText(m_channels)
                        << "\"";
}

void AMFile::collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const
{
    // The base's parameters come first, so callers see a stable order. Sample rate, bit depth and
    // gain are attributes, not parameters, and aren't added here.
    AudioMedia::collectParameters(into);
    into.push_back(m_captions);
}

// ---- IMFile

IMFile::IMFile(long long mediaStart, long long duration, boost::weak_ptr<ThreadSafe const> handle,
               boost::shared_ptr<Source const> source, unsigned int trackNumber)
    : VisualMedia(handle, Range<long long>(mediaStart, duration)), m_source(source), m_trackNumber(trackNumber)
{
}

// The weak source pointer is copied as it is: the copy refers to the same source without keeping
// it alive, and source() gives null once that source is gone.
IMFile::IMFile(IMFile const& other)
    : NqObject(other), VisualMedia(other), m_source(other.m_source), m_trackNumber(other.m_trackNumber)
{
}

IMFile::~IMFile() = default;

IMFile* IMFile::clone() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return new IMFile(*this);
}

// ---- Callout

boost::shared_ptr<Callout> Callout::create(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle)
{
    // The constructor is protected, so boost::make_shared couldn't reach it.
    return boost::shared_ptr<Callout>(new Callout(range, handle));
}

// The attribute object exists from the start but holds a null node, so readers must check the
// node, not the attribute.
Callout::Callout(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle)
    : VisualMedia(handle, range), m_vectorNode(new VectorNodeAttribute(refcount_ptr<VectorNode const>(), handle))
{
}

Callout::Callout(Callout const& other) : NqObject(other), VisualMedia(other), m_vectorNode(other.m_vectorNode->clone())
{
}

Callout::~Callout() = default;

Callout* Callout::clone() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return new Callout(*this);
}

// ---- TextBox

TextBox::TextBox(std::string const& text, long long duration, float width, float height,
                 boost::weak_ptr<ThreadSafe const> handle)
    : VisualMedia(handle, Range<long long>(0, duration)), m_text(makeLeftParam<std::string>(handle, "text", text)),
      m_width(width), m_height(height)
{
}

// Just the text needs cloning; width and height are plain values.
TextBox::TextBox(TextBox const& other)
    : NqObject(other), VisualMedia(other), m_text(cloneParameter(other.m_text)), m_width(other.m_width),
      m_height(other.m_height)
{
}

TextBox::~TextBox() = default;

TextBox* TextBox::clone() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return new TextBox(*this);
}

// Width and height are not parameters, so the text is the one entry a text box adds.
void TextBox::collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const
{
    VisualMedia::collectParameters(into);
    into.push_back(m_text);
}

// ---- ImageTransition

ImageTransition::ImageTransition(long long duration, boost::weak_ptr<ThreadSafe const> handle)
    : VisualMedia(handle, Range<long long>(0, duration))
{
}

// There are no members of its own to copy, but the virtual base must still be named here.
ImageTransition::ImageTransition(ImageTransition const& other) : NqObject(other), VisualMedia(other) {}

ImageTransition::~ImageTransition() = default;

ImageTransition* ImageTransition::clone() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return new ImageTransition(*this);
}

// ---- Caption

Caption::Caption(std::string const& text, CaptionData::Position position, long long maxMediaDuration,
                 boost::weak_ptr<ThreadSafe const> handle)
    : Media(handle, Range<long long>(0, maxMediaDuration)),
      m_captionData(makeLeftParam<CaptionData>(handle, "captionData", CaptionData(text, position)))
{
}

// Unlike the text box, a caption derives from Media directly, so its copy carries no VisualMedia
// state.
Caption::Caption(Caption const& other)
    : NqObject(other), Media(other), m_captionData(cloneParameter(other.m_captionData))
{
}

Caption::~Caption() = default;

Caption* Caption::clone() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return new Caption(*this);
}

void Caption::collectParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const
{
    // Keep the call to the base: without it, the parameters common to all media would be missing
    // from the result.
    Media::collectParameters(into);
    into.push_back(m_captionData);
}

// ---- Group

boost::shared_ptr<Group> Group::create(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle)
{
    return boost::shared_ptr<Group>(new Group(range, handle));
}

// The new mixer gets the group's own handle.
Group::Group(Range<long long> const& range, boost::weak_ptr<ThreadSafe const> handle)
    : Media(handle, range), m_mixer(Mixer::create(handle, "Group"))
{
}

// A copy shares the group's mixer: its tracks are edited through commands
// that name the mixer.
Group::Group(Group const& other) : NqObject(other), Media(other), m_mixer(other.m_mixer) {}

Group::~Group() = default;

// Since the mixer is shared, a change to its tracks made through the clone is seen in the original
// as well. Code that needs independent tracks can't get them from this call.
Group* Group::clone() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return new Group(*this);
}

// ---- UnifiedMedia

namespace {

// Gives the smallest range that holds both media. Audio (10, 20) ends at 30 and visual (5, 15)
// ends at 20, so the result starts at 5 with length 30 - 5 = 25. A gap between the two is
// included.
Range<long long> covering(boost::shared_ptr<AudioMedia> const& audio, boost::shared_ptr<VisualMedia> const& visual)
{
    if (!audio || !visual)
        throw NqMediaLibException("a unified media needs an audio and a visual media");
    Range<long long> const a = audio->range();
    Range<long long> const v = visual->range();
    long long const start = std::min(a.start, v.start);
    long long aEnd;
    long long vEnd;
    long long length;
    // The builtins return true on overflow and otherwise store the result. The subtraction needs
    // its own check, since a very negative start can overflow it even when both ends fit.
    if (__builtin_add_overflow(a.start, a.length, &aEnd) || __builtin_add_overflow(v.start, v.length, &vEnd) ||
        __builtin_sub_overflow(std::max(aEnd, vEnd), start, &length))
        throw NqMediaLibException("a unified media's span does not fit in ticks");
    return Range<long long>(start, length);
}

}  // namespace

// The null check in covering runs while the Media base is being initialised, so a missing part
// throws before anything is stored. The content range begins at 0 and the start goes to setParent
// instead, with no track yet: the numbers above give the range (0, 25) and a start of 5.
UnifiedMedia::UnifiedMedia(boost::shared_ptr<AudioMedia> audio, boost::shared_ptr<VisualMedia> visual,
                           boost::weak_ptr<ThreadSafe const> handle)
    : Media(handle, Range<long long>(0, covering(audio, visual).length)), m_audio(audio), m_visual(visual)
{
    setParent(boost::weak_ptr<Track const>(), covering(audio, visual).start);
}

// Both parts are cloned, so the copy's audio and visual can be edited apart from the original's.
// Neither needs a null check, because the public constructor refuses null.
UnifiedMedia::UnifiedMedia(UnifiedMedia const& other)
    : NqObject(other), Media(other), m_audio(sharedClone<AudioMedia>(other.m_audio)),
      m_visual(sharedClone<VisualMedia>(other.m_visual))
{
}

UnifiedMedia::~UnifiedMedia() = default;

UnifiedMedia* UnifiedMedia::clone() const
{
    ReadWriteMutex::ScopedReadLock lock(mutex());
    return new UnifiedMedia(*this);
}

}  // namespace NqMediaLib
