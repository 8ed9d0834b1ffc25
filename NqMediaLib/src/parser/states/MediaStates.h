#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace NqMediaLib {

class AudioTrack;
class Callout;
class IMFile;
class ImageTransition;
class Project;
class TextBox;
class ThreadSafe;
class Track;
class VisualTrack;

// The Medias element of an audio track (AMFile children).
ParserState* newAudioMediasState(boost::shared_ptr<Project> project, boost::shared_ptr<AudioTrack const> track,
                                 Parser* parser);
// The Medias element of a visual track (VMFile, Callout, IMFile, TextBox and
// ImageTransition children).
ParserState* newVisualMediasState(boost::shared_ptr<Project> project, boost::shared_ptr<VisualTrack const> track,
                                  Parser* parser);

// Builds the audio media of an element (AMFile), enters it in the symbol
// table, places it on the track and returns the state of its content; null
// for any other element name.
ParserState* createAudioMedia(char const* name, char const** atts, boost::shared_ptr<Project> project,
                              boost::shared_ptr<Track const> track, Parser* parser);
// The same for the visual media VMFile, Callout, IMFile and TextBox.
ParserState* createVisualMedia(char const* name, char const** atts, boost::shared_ptr<Project> project,
                               boost::shared_ptr<Track const> track, Parser* parser);

// An image media from the attributes of an IMFile element.
boost::shared_ptr<IMFile> createIMFile(boost::weak_ptr<ThreadSafe const> handle, Parser* parser, char const* name,
                                       char const** atts);

// The states of the content of a text box, an image transition and a
// callout's vector-node attribute.
ParserState* newTextBoxState(boost::shared_ptr<Project> project, boost::shared_ptr<TextBox const> box, Parser* parser);
ParserState* newImageTransitionState(boost::shared_ptr<Project> project, boost::shared_ptr<ImageTransition> transition,
                                     Parser* parser);
ParserState* newVectorNodeAttributeState(boost::shared_ptr<Project> project, boost::shared_ptr<Callout> callout,
                                         Parser* parser);

// The number of ticks a double text gives, truncated toward zero; a text that
// is no number, or whose value is not finite or does not fit in 64 bits,
// raises UnreadableValue.
long long truncatedTicks(std::string const& text);

}  // namespace NqMediaLib
