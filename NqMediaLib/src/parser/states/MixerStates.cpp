#include "NqMediaLib/src/parser/states/MixerStates.h"

#include "NqMediaLib/src/parser/states/AttributeTableState.h"
#include "platform/nqmedialib/CaptionAttributes.h"
#include "platform/nqmedialib/Values.h"

#include <memory>

namespace NqMediaLib {

ParserState* newVisualMixerState(boost::shared_ptr<Project>, boost::shared_ptr<VisualMixer const>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newAudioMixerState(boost::shared_ptr<Project>, boost::shared_ptr<AudioMixer const>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newGenericMixerState(boost::shared_ptr<Project>, boost::shared_ptr<Mixer const>, Parser* parser)
{
    return new NullState(parser);
}

ParserState* newCaptionAttributesState(boost::shared_ptr<Project> project,
                                       boost::shared_ptr<CaptionAttributes const> attributes, Parser* parser)
{
    std::unique_ptr<AttributeTableState> state(new AttributeTableState(parser, "CaptionAttributes State"));
    state->acceptAnyChildName();
    state->add<bool>("captionsEnabled", attributes->enabledAttr(), project);
    state->add<std::string>("captionsFontName", attributes->fontNameAttr(), project);
    state->add<int>("captionsFontSize", attributes->fontSizeAttr(), project);
    state->add<Color>("captionsBackgroundColor", attributes->backgroundColorAttr(), project);
    state->add<Color>("captionsForegroundColor", attributes->foregroundColorAttr(), project);
    state->add<Language>("lang", attributes->languageAttr(), project);
    return state.release();
}

} // namespace NqMediaLib
