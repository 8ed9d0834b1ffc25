#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

class Effectable;
class Media;
class Parametric;
class Project;
class Track;
class Transformer;

// The states of the children that several model objects share.

// A Transformer element: its VectorParam children animate the transform.
ParserState* newTransformerState(boost::shared_ptr<Project> project, boost::shared_ptr<Parametric const> parametric,
                                 boost::shared_ptr<Transformer const> transformer, Parser* parser);
// A LinkedMedia element: links the media with earlier media by id.
ParserState* newLinkedMediaState(boost::shared_ptr<Project> project, boost::shared_ptr<Media const> media,
                                 Parser* parser);
// LeftEdgeMods / RightEdgeMods elements: the media's edge groups.
ParserState* newLeftEdgeModsState(char const** atts, boost::shared_ptr<Project> project,
                                  boost::shared_ptr<Media const> media, Parser* parser);
ParserState* newRightEdgeModsState(char const** atts, boost::shared_ptr<Project> project,
                                   boost::shared_ptr<Media const> media, Parser* parser);
// An Effects element: the effects of the media.
ParserState* newEffectsState(boost::shared_ptr<Project> project, boost::shared_ptr<Effectable const> effectable,
                             Parser* parser);
// The state of an Effects, LeftEdgeMods or RightEdgeMods child, which every
// kind of media reads alike; null for any other name.
ParserState* newSharedMediaChildState(char const* name, char const** atts, boost::shared_ptr<Project> const& project,
                                      boost::shared_ptr<Media const> const& media, Parser* parser);

}  // namespace NqMediaLib
