#pragma once

#include "libraries/nqmedialib/Command.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

class AudioMixer;
class Mixer;
class Project;
class VisualMixer;

// The undoable edits that add a new mixer to the project's timeline. Execute
// makes the mixer (once: redo puts the same mixer back) and appends it to the
// timeline's mixers; undo takes it out again. The created mixer is read from
// the command once the project has run it. They run only in a project.
class NewMixerCmdBase : public Command {
public:
    ~NewMixerCmdBase() override;

    bool execute(CommandHandler* handler) override;
    bool unexecute(CommandHandler* handler) override;

    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions&, int) const override {}

protected:
    NewMixerCmdBase() = default;
    NewMixerCmdBase(NewMixerCmdBase const& other);
    virtual boost::shared_ptr<Mixer> makeMixer(Project& project) const = 0;
    boost::shared_ptr<Mixer> created() const { return m_mixer; }

private:
    boost::shared_ptr<Mixer> m_mixer;
};

// A visual mixer of the given width and height in pixels.
class NewVisualMixerCmd : public NewMixerCmdBase {
public:
    NewVisualMixerCmd(float width, float height);
    NewVisualMixerCmd* clone() const override;
    void xmlName(XMLOptions& options) const override;
    boost::shared_ptr<VisualMixer const> visualMixer() const;

private:
    boost::shared_ptr<Mixer> makeMixer(Project& project) const override;
    float m_width;
    float m_height;
};

// An audio mixer of the given sample rate, bit depth and channel count.
class NewAudioMixerCmd : public NewMixerCmdBase {
public:
    NewAudioMixerCmd(unsigned int sampleRate, unsigned int bitDepth, unsigned int numChannels);
    NewAudioMixerCmd* clone() const override;
    void xmlName(XMLOptions& options) const override;
    boost::shared_ptr<AudioMixer const> audioMixer() const;

private:
    boost::shared_ptr<Mixer> makeMixer(Project& project) const override;
    unsigned int m_sampleRate;
    unsigned int m_bitDepth;
    unsigned int m_numChannels;
};

// A generic mixer of the given name.
class NewMixerCmd : public NewMixerCmdBase {
public:
    static boost::shared_ptr<NewMixerCmd> create(std::string const& name);
    NewMixerCmd* clone() const override;
    void xmlName(XMLOptions& options) const override;
    boost::shared_ptr<Mixer const> createdMixer() const;

private:
    explicit NewMixerCmd(std::string const& name);
    boost::shared_ptr<Mixer> makeMixer(Project& project) const override;
    std::string m_name;
};

}  // namespace NqMediaLib

namespace NqMediaLib {

class AudioTrack;
class Media;
class Track;
class VisualTrack;

// The undoable edits that add a new track at the end of the timeline's audio
// or visual mixer (the last one added of that kind; raises
// NqMediaLibException when there is none). index -1 appends. The created
// track is read from the command once the project has run it.
template <class MixerT, class TrackT> class NewTimelineTrackCmd : public Command {
public:
    explicit NewTimelineTrackCmd(int index) : m_index(index) {}
    NewTimelineTrackCmd(NewTimelineTrackCmd const& other) : Command(other), m_index(other.m_index) {}
    ~NewTimelineTrackCmd() override;

    NewTimelineTrackCmd* clone() const override { return new NewTimelineTrackCmd(*this); }
    bool execute(CommandHandler* handler) override;
    bool unexecute(CommandHandler* handler) override;

    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions&, int) const override {}

    boost::shared_ptr<TrackT const> track() const { return m_track; }

private:
    int m_index;
    boost::shared_ptr<MixerT const> m_mixer;
    boost::shared_ptr<TrackT> m_track;
};

typedef NewTimelineTrackCmd<AudioMixer, AudioTrack> NewAudioTrackCmd;
typedef NewTimelineTrackCmd<VisualMixer, VisualTrack> NewVisualTrackCmd;

// The undoable edit that places a media on a track at a start time. The media
// must have no parent; undo takes it off the track again.
class AddMediaCmd : public Command {
public:
    static boost::shared_ptr<AddMediaCmd> create(boost::shared_ptr<Track const> track,
                                                 boost::shared_ptr<Media const> media, long long start);
    ~AddMediaCmd() override;

    AddMediaCmd* clone() const override;
    bool execute(CommandHandler* handler) override;
    bool unexecute(CommandHandler* handler) override;

    void xmlName(XMLOptions& options) const override;
    void xmlAttributes(XMLOptions& options) const override;
    void xmlBody(XMLOptions&, int) const override {}

private:
    AddMediaCmd(boost::shared_ptr<Track const> track, boost::shared_ptr<Media const> media, long long start);

    boost::shared_ptr<Track const> m_track;
    boost::shared_ptr<Media const> m_media;
    long long m_start;
};

}  // namespace NqMediaLib
