#pragma once

#include "libraries/nqmedialib/Command.h"
#include "libraries/nqmedialib/Exceptions.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

// The undoable edit that adds a new track to a mixer. Execute makes the track
// and inserts it before position index (-1: at the end); undo takes it out
// and remembers where it stood; redo puts the same track back there. The
// created track is read with track() once the project has run the command.
//
// Written as <NewTrackCmd mixer="0x..." track="0x..." removedATrack="0x..."
// removedATrackIndex="N"/>.
template <class MixerT, class TrackT> class NewTrackCmd : public Command {
public:
    NewTrackCmd(boost::shared_ptr<MixerT const> mixer, int index)
        : Command(), m_track(), m_removedATrack(), m_removedATrackIndex(0), m_index(index), m_mixer(mixer)
    {
    }

    // A copy shares the created track and nothing else.
    NewTrackCmd(NewTrackCmd const& other)
        : Command(other), m_track(other.m_track), m_removedATrack(), m_removedATrackIndex(0), m_index(-1), m_mixer()
    {
    }

    ~NewTrackCmd() override = default;

    std::string description() const override { return std::string(); }
    NewTrackCmd* clone() const override { return new NewTrackCmd(*this); }

    bool execute(CommandHandler*) override
    {
        MixerT& mixer = editable();
        boost::shared_ptr<TrackT> const track = TrackT::create(mixer.projectMutex());
        mixer.insertTrack(track, m_index);
        m_track = track;
        m_removedATrack.reset();
        return true;
    }

    bool unexecute(CommandHandler*) override
    {
        if (!m_track)
            throw NqMediaLibException("a track creation can only be undone after it was done");
        int const index = editable().removeTrack(m_track);
        m_removedATrack = m_track;
        m_removedATrackIndex = index;
        return true;
    }

    bool reexecute(CommandHandler*) override
    {
        if (!m_removedATrack)
            throw NqMediaLibException("a track creation can only be redone after it was undone");
        editable().insertTrack(m_removedATrack, m_removedATrackIndex);
        m_removedATrack.reset();
        return true;
    }

    void xmlName(XMLOptions& options) const override { options << "NewTrackCmd"; }
    void xmlAttributes(XMLOptions& options) const override
    {
        options.outStream() << "mixer=\"" << static_cast<void const*>(m_mixer.get()) << "\" track=\""
                            << static_cast<void const*>(m_track.get()) << "\" removedATrack=\""
                            << static_cast<void const*>(m_removedATrack.get()) << "\" removedATrackIndex=\""
                            << m_removedATrackIndex << "\"";
    }
    void xmlBody(XMLOptions&, int) const override {}

    boost::shared_ptr<TrackT const> track() const { return m_track; }
    boost::shared_ptr<MixerT const> mixer() const { return m_mixer; }
    boost::shared_ptr<TrackT const> removedATrack() const { return m_removedATrack; }
    int removedATrackIndex() const { return m_removedATrackIndex; }

private:
    MixerT& editable() const
    {
        if (!m_mixer)
            throw NqMediaLibException("the track command has no mixer");
        return const_cast<MixerT&>(*m_mixer);
    }

    boost::shared_ptr<TrackT> m_track;
    boost::shared_ptr<TrackT> m_removedATrack;
    int m_removedATrackIndex;
    int m_index;
    boost::shared_ptr<MixerT const> m_mixer;
};

}  // namespace NqMediaLib
