/*
 * Carries out the undoable edits that add mixers, tracks and media to a project. A command builds
 * its object on the first execute and keeps it through undo, so a redo puts back the same object
 * and later commands that point to it stay valid. The model hands out const pointers, and the
 * commands cast that away to make their changes. The list work and most argument checks are left
 * to Timeline, Mixer and Track, whose exceptions pass through to the caller.
 */
#include "libraries/nqmedialib/MixerCommands.h"

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Media.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Timeline.h"

#include <type_traits>

namespace NqMediaLib {

namespace {

Project& projectOf(CommandHandler* handler)
{
    // The cast gives null both for a null handler and for a handler that is not a Project, so one
    // check covers the two cases.
    Project* const project = dynamic_cast<Project*>(handler);
    if (!project)
        throw NqMediaLibException("a mixer can only be added to a project's timeline");
    return *project;
}

Timeline& timelineOf(Project& project)
{
    return const_cast<Timeline&>(*project.timeline());
}

// shared_from_this requires the project to be owned by a shared pointer. The result is weak, so an
// object created with it does not keep the project alive.
boost::weak_ptr<ThreadSafe const> handleOf(Project& project)
{
    return boost::weak_ptr<ThreadSafe const>(boost::shared_ptr<ThreadSafe const>(project.shared_from_this()));
}

}  // namespace

NewMixerCmdBase::~NewMixerCmdBase() = default;

// A copy has not created anything.
NewMixerCmdBase::NewMixerCmdBase(NewMixerCmdBase const& other) : Command(other) {}

bool NewMixerCmdBase::execute(CommandHandler* handler)
{
    Project& project = projectOf(handler);
    boost::shared_ptr<Mixer> const mixer = m_mixer ? m_mixer : makeMixer(project);
    timelineOf(project).addMixer(mixer);
    // Stored only after addMixer returns. If that throws on the first run, the command still
    // counts as not done and a later undo is refused.
    m_mixer = mixer;
    return true;
}

bool NewMixerCmdBase::unexecute(CommandHandler* handler)
{
    if (!m_mixer)
        throw NqMediaLibException("a mixer creation can only be undone after it was done");
    // m_mixer is kept after the removal, because a redo needs the same mixer. The check above
    // therefore catches a command that has never executed.
    timelineOf(projectOf(handler)).removeLastMixer(m_mixer);
    return true;
}

void NewMixerCmdBase::xmlAttributes(XMLOptions& options) const
{
    // Writes the mixer's address in memory, which differs from run to run, or a null pointer
    // before the first execute.
    options.outStream() << "mixer=\"" << static_cast<void const*>(m_mixer.get()) << "\"";
}

NewVisualMixerCmd::NewVisualMixerCmd(float width, float height) : m_width(width), m_height(height) {}

NewVisualMixerCmd* NewVisualMixerCmd::clone() const
{
    // The base part of the copy starts without a mixer, so the clone makes its own when executed,
    // with the same width and height.
    return new NewVisualMixerCmd(*this);
}

void NewVisualMixerCmd::xmlName(XMLOptions& options) const
{
    options << "NewVisualMixerCmd";
}

// Empty until the command has been executed.
boost::shared_ptr<VisualMixer const> NewVisualMixerCmd::visualMixer() const
{
    return boost::dynamic_pointer_cast<VisualMixer const>(created());
}

boost::shared_ptr<Mixer> NewVisualMixerCmd::makeMixer(Project& project) const
{
    return VisualMixer::create(handleOf(project), m_width, m_height);
}

NewAudioMixerCmd::NewAudioMixerCmd(unsigned int sampleRate, unsigned int bitDepth, unsigned int numChannels)
    : m_sampleRate(sampleRate), m_bitDepth(bitDepth), m_numChannels(numChannels)
{
}

NewAudioMixerCmd* NewAudioMixerCmd::clone() const
{
    return new NewAudioMixerCmd(*this);
}

void NewAudioMixerCmd::xmlName(XMLOptions& options) const
{
    options << "NewAudioMixerCmd";
}

boost::shared_ptr<AudioMixer const> NewAudioMixerCmd::audioMixer() const
{
    return boost::dynamic_pointer_cast<AudioMixer const>(created());
}

boost::shared_ptr<Mixer> NewAudioMixerCmd::makeMixer(Project& project) const
{
    return AudioMixer::create(handleOf(project), m_sampleRate, m_bitDepth, m_numChannels);
}

boost::shared_ptr<NewMixerCmd> NewMixerCmd::create(std::string const& name)
{
    return boost::shared_ptr<NewMixerCmd>(new NewMixerCmd(name));
}

NewMixerCmd::NewMixerCmd(std::string const& name) : m_name(name) {}

NewMixerCmd* NewMixerCmd::clone() const
{
    return new NewMixerCmd(*this);
}

void NewMixerCmd::xmlName(XMLOptions& options) const
{
    options << "NewMixerCmd";
}

boost::shared_ptr<Mixer const> NewMixerCmd::createdMixer() const
{
    return created();
}

boost::shared_ptr<Mixer> NewMixerCmd::makeMixer(Project& project) const
{
    return Mixer::create(handleOf(project), m_name);
}

}  // namespace NqMediaLib

namespace NqMediaLib {

namespace {

// The second parameter is never read. Its type lets the track command template pick the right
// overload, since a return type alone cannot select one.
boost::shared_ptr<VisualMixer const> currentMixer(Timeline const& timeline, VisualMixer const*)
{
    return timeline.visualMixer();
}

boost::shared_ptr<AudioMixer const> currentMixer(Timeline const& timeline, AudioMixer const*)
{
    return timeline.audioMixer();
}

}  // namespace

template <class MixerT, class TrackT> NewTimelineTrackCmd<MixerT, TrackT>::~NewTimelineTrackCmd() = default;

template <class MixerT, class TrackT> bool NewTimelineTrackCmd<MixerT, TrackT>::execute(CommandHandler* handler)
{
    Project& project = projectOf(handler);
    // The mixer is looked up on the first run and remembered. A redo returns to that mixer even if
    // a newer one of the same kind has become the timeline's current one.
    boost::shared_ptr<MixerT const> const mixer =
        m_mixer ? m_mixer : currentMixer(*project.timeline(), static_cast<MixerT const*>(nullptr));
    if (!mixer)
        throw NqMediaLibException("the timeline has no mixer of the kind to add this track to");
    boost::shared_ptr<TrackT> const track = m_track ? m_track : TrackT::create(handleOf(project));
    const_cast<MixerT&>(*mixer).insertTrack(track, m_index);
    // Both members are set after insertTrack has succeeded, so m_track being set implies that
    // m_mixer is set too. unexecute relies on this when it checks just the track.
    m_mixer = mixer;
    m_track = track;
    return true;
}

template <class MixerT, class TrackT> bool NewTimelineTrackCmd<MixerT, TrackT>::unexecute(CommandHandler*)
{
    if (!m_track)
        throw NqMediaLibException("a track creation can only be undone after it was done");
    const_cast<MixerT&>(*m_mixer).removeTrack(m_track);
    return true;
}

template <class MixerT, class TrackT> void NewTimelineTrackCmd<MixerT, TrackT>::xmlName(XMLOptions& options) const
{
    // Anything other than AudioTrack gets the visual name, which fits the two instantiations
    // below.
    options << (std::is_same_v<TrackT, AudioTrack> ? "NewAudioTrackCmd" : "NewVisualTrackCmd");
}

template <class MixerT, class TrackT> void NewTimelineTrackCmd<MixerT, TrackT>::xmlAttributes(XMLOptions& options) const
{
    options.outStream() << "index=\"" << m_index << "\" track=\"" << static_cast<void const*>(m_track.get()) << "\"";
}

// The template's members are defined in this source file, so other files can link only to the
// pairs instantiated here. A further pair needs its own line, a currentMixer overload and a name
// in xmlName.
template class NewTimelineTrackCmd<AudioMixer, AudioTrack>;
template class NewTimelineTrackCmd<VisualMixer, VisualTrack>;

boost::shared_ptr<AddMediaCmd> AddMediaCmd::create(boost::shared_ptr<Track const> track,
                                                   boost::shared_ptr<Media const> media, long long start)
{
    return boost::shared_ptr<AddMediaCmd>(new AddMediaCmd(track, media, start));
}

// Nothing is checked here; an empty track or media is reported when the command is executed.
AddMediaCmd::AddMediaCmd(boost::shared_ptr<Track const> track, boost::shared_ptr<Media const> media, long long start)
    : m_track(track), m_media(media), m_start(start)
{
}

AddMediaCmd::~AddMediaCmd() = default;

AddMediaCmd* AddMediaCmd::clone() const
{
    return new AddMediaCmd(*this);
}

bool AddMediaCmd::execute(CommandHandler*)
{
    if (!m_track)
        throw NqMediaLibException("a media can only be added to a track");
    // An empty media, or one that already has a parent, is refused by addMedia. A redo passes
    // because undo cleared the parent, and it uses the same start again.
    const_cast<Track&>(*m_track).addMedia(m_media, m_start);
    return true;
}

bool AddMediaCmd::unexecute(CommandHandler*)
{
    // Throws if the media has already been taken off the track by other means.
    const_cast<Track&>(*m_track).removeMedia(m_media);
    return true;
}

void AddMediaCmd::xmlName(XMLOptions& options) const
{
    options << "AddMediaCmd";
}

void AddMediaCmd::xmlAttributes(XMLOptions& options) const
{
    options.outStream() << "track=\"" << static_cast<void const*>(m_track.get()) << "\" media=\""
                        << static_cast<void const*>(m_media.get()) << "\" start=\"" << m_start << "\"";
}

}  // namespace NqMediaLib
