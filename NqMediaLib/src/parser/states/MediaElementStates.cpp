#include "NqMediaLib/src/parser/states/MediaElementStates.h"
#include "NqMediaLib/src/parser/states/MediaStates.h"
#include "NqMediaLib/src/parser/states/MixerStates.h"

namespace NqMediaLib {

// Read by their own states once those exist; skipped until then.

ParserState* newTransformerState(boost::shared_ptr<Project>, boost::shared_ptr<Parametric const>,
                                 boost::shared_ptr<Transformer const>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newLinkedMediaState(boost::shared_ptr<Project>, boost::shared_ptr<Media const>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newLeftEdgeModsState(char const**, boost::shared_ptr<Project>, boost::shared_ptr<Media const>,
                                  Parser* parser)
{
    return new NullState(parser);
}

ParserState* newRightEdgeModsState(char const**, boost::shared_ptr<Project>, boost::shared_ptr<Media const>,
                                   Parser* parser)
{
    return new NullState(parser);
}

ParserState* newEffectsState(boost::shared_ptr<Project>, boost::shared_ptr<Effectable const>, Parser* parser)
{
    return new NullState(parser);
}

} // namespace NqMediaLib

namespace NqMediaLib {

ParserState* newTextBoxState(boost::shared_ptr<Project>, boost::shared_ptr<TextBox const>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newImageTransitionState(boost::shared_ptr<Project>, boost::shared_ptr<ImageTransition>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newVectorNodeAttributeState(boost::shared_ptr<Project>, boost::shared_ptr<Callout>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newGenericMediasState(boost::shared_ptr<Project>, boost::shared_ptr<Track const>, Parser* parser)
{
    return new NullState(parser);
}

} // namespace NqMediaLib
