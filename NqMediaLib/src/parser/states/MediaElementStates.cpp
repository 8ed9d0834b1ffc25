/*
 * Supplies the child states for text boxes, image transitions and generic medias as a NullState
 * each, which is given only the parser and so never sees the project or the model object.
 */
#include "NqMediaLib/src/parser/states/MediaElementStates.h"
#include "NqMediaLib/src/parser/states/MediaStates.h"
#include "NqMediaLib/src/parser/states/MixerStates.h"

namespace NqMediaLib {

ParserState* newTextBoxState(boost::shared_ptr<Project>, boost::shared_ptr<TextBox const>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newImageTransitionState(boost::shared_ptr<Project>, boost::shared_ptr<ImageTransition>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newGenericMediasState(boost::shared_ptr<Project>, boost::shared_ptr<Track const>, Parser* parser)
{
    return new NullState(parser);
}

} // namespace NqMediaLib
