#pragma once

#include "platform/nqmedialib/Command.h"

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

} // namespace NqMediaLib
