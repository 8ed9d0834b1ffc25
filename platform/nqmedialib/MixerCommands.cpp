/*
 * Undoable commands that add a mixer to the timeline of a project. The base class does the adding
 * and removing, while each concrete command supplies only makeMixer, which builds its kind of
 * mixer from the stored parameters. The mixer is made on the first execute and kept, so undo and
 * redo work on the same object.
 */
#include "platform/nqmedialib/MixerCommands.h"

#include "platform/nqmedialib/Exceptions.h"
#include "platform/nqmedialib/Mixer.h"
#include "platform/nqmedialib/Project.h"
#include "platform/nqmedialib/Timeline.h"

namespace NqMediaLib {

namespace {

// A null handler fails the cast too and raises the same exception.
Project& projectOf(CommandHandler* handler)
{
    Project* const project = dynamic_cast<Project*>(handler);
    if (!project)
        throw NqMediaLibException("a mixer can only be added to a project's timeline");
    return *project;
}

// The project hands out its timeline as const; commands are where it gets changed.
Timeline& timelineOf(Project& project)
{
    return const_cast<Timeline&>(*project.timeline());
}

// A weak handle, so a mixer does not keep its project alive. shared_from_this needs the project to
// be held by a shared pointer already.
boost::weak_ptr<ThreadSafe const> handleOf(Project& project)
{
    return boost::weak_ptr<ThreadSafe const>(boost::shared_ptr<ThreadSafe const>(project.shared_from_this()));
}

} // namespace

NewMixerCmdBase::~NewMixerCmdBase() = default;

// A copy has not created anything.
NewMixerCmdBase::NewMixerCmdBase(NewMixerCmdBase const& other) : Command(other)
{
}

// A redo puts back the mixer made the first time, so pointers to it held elsewhere stay
// meaningful. It is remembered only after addMixer returns: if that throws on a first run, the
// command still counts as not done.
bool NewMixerCmdBase::execute(CommandHandler* handler)
{
    Project& project = projectOf(handler);
    boost::shared_ptr<Mixer> const mixer = m_mixer ? m_mixer : makeMixer(project);
    timelineOf(project).addMixer(mixer);
    m_mixer = mixer;
    return true;
}

// m_mixer is kept after the removal, ready for a redo.
bool NewMixerCmdBase::unexecute(CommandHandler* handler)
{
    if (!m_mixer)
        throw NqMediaLibException("a mixer creation can only be undone after it was done");
    timelineOf(projectOf(handler)).removeLastMixer(m_mixer);
    return true;
}

void NewMixerCmdBase::xmlAttributes(XMLOptions& options) const
{
    // The mixer's address serves as its identifier, and is null before the first execute.
    options.outStream() << "mixer=\"" << static_cast<void const*>(m_mixer.get()) << "\"";
}

NewVisualMixerCmd::NewVisualMixerCmd(float width, float height) : m_width(width), m_height(height)
{
}

NewVisualMixerCmd* NewVisualMixerCmd::clone() const
{
    return new NewVisualMixerCmd(*this);
}

void NewVisualMixerCmd::xmlName(XMLOptions& options) const
{
    options << "NewVisualMixerCmd";
}

boost::shared_ptr<VisualMixer const> NewVisualMixerCmd::visualMixer() const
{
    // Empty when created() is empty, as the cast passes a null pointer through.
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

NewMixerCmd::NewMixerCmd(std::string const& name) : m_name(name)
{
}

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

} // namespace NqMediaLib
