#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

class AudioMixer;
class CameraParameters;
class CaptionAttributes;
class Parametric;
template <class T> class Parameter;
class Group;
class Mixer;
class Project;
class Track;
class VisualMixer;

// The states of the timeline's children that hold a model object of their own.
ParserState* newVisualMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<VisualMixer const> mixer,
                                 Parser* parser);
ParserState* newAudioMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<AudioMixer const> mixer,
                                Parser* parser);
ParserState* newGenericMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<Mixer const> mixer,
                                  Parser* parser);
// The Parameters element of a camera (the timeline's, a visual mixer's):
// its vectors, field of view and clipping distances, and the table of
// contents when toc is given; other names raise the error with the context.
ParserState* newCameraParametersState(boost::shared_ptr<Project> project, CameraParameters const& camera,
                                      boost::shared_ptr<Parametric const> parametric, char const* context,
                                      boost::shared_ptr<Parameter<std::string> const> toc, Parser* parser);
// A CaptionAttributes element: each child, whatever its name, sets one caption
// setting ("captionsEnabled", "captionsFontName", "captionsFontSize",
// "captionsBackgroundColor", "captionsForegroundColor", "lang").
ParserState* newCaptionAttributesState(boost::shared_ptr<Project> project,
                                       boost::shared_ptr<CaptionAttributes const> attributes, Parser* parser);

// A Group element (a media holding a generic mixer of its own): its
// GenericMixer children fill the group's mixer, its MetaData the group.
class GroupState : public ParserState {
public:
    static char const* stateName() { return "Group"; }
    static char const* requiredAttributes() { return "id start duration scalar mediaStart mediaDuration"; }
    static char const* optionalAttributes() { return ""; }

    GroupState(boost::shared_ptr<Group> group, boost::shared_ptr<Project> project, Parser* parser);
    ~GroupState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;

private:
    boost::shared_ptr<Group> m_group;
    boost::shared_ptr<Project> m_project;
};

// The Medias element of a generic track (media of every kind).
ParserState* newGenericMediasState(boost::shared_ptr<Project> project, boost::shared_ptr<Track const> track,
                                   Parser* parser);

}  // namespace NqMediaLib
