#pragma once

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

class AudioMixer;
class CaptionAttributes;
class Mixer;
class Parser;
class ParserState;
class Project;
class VisualMixer;

// The states of the timeline's children that hold a model object of their own.
ParserState* newVisualMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<VisualMixer const> mixer,
                                 Parser* parser);
ParserState* newAudioMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<AudioMixer const> mixer,
                                Parser* parser);
ParserState* newGenericMixerState(boost::shared_ptr<Project> project, boost::shared_ptr<Mixer const> mixer,
                                  Parser* parser);
// A CaptionAttributes element: each child, whatever its name, sets one caption
// setting ("captionsEnabled", "captionsFontName", "captionsFontSize",
// "captionsBackgroundColor", "captionsForegroundColor", "lang").
ParserState* newCaptionAttributesState(boost::shared_ptr<Project> project,
                                       boost::shared_ptr<CaptionAttributes const> attributes, Parser* parser);

} // namespace NqMediaLib
