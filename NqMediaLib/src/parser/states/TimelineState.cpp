/*
 * Sends the children of a Timeline element to the states that read them. Mixers do not exist yet,
 * so each is made by a command that is submitted first and then asked for its mixer, which the
 * returned state goes on to fill. The other children describe the timeline that the project
 * already has, so their states receive its existing attributes and parameters as targets.
 */
#include "NqMediaLib/src/parser/states/TimelineState.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/parser/ParameterHandlers.h"
#include "NqMediaLib/src/parser/states/AttributeTableState.h"
#include "NqMediaLib/src/parser/states/MetaDataState.h"
#include "NqMediaLib/src/parser/states/MixerStates.h"
#include "libraries/nqmedialib/MixerCommands.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Timeline.h"

#include <cstring>

namespace NqMediaLib {

TimelineState::TimelineState(boost::shared_ptr<Project> project, Parser* parser)
    : ParserState(parser), m_project(project)
{
}

TimelineState::~TimelineState() = default;

ParserState* TimelineState::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "VisualMixer") == 0)
        return startVisualMixer(name, atts);
    if (std::strcmp(name, "AudioMixer") == 0)
        return startAudioMixer(name, atts);
    if (std::strcmp(name, "GenericMixer") == 0)
        return startGenericMixer(name, atts);
    if (std::strcmp(name, "Attributes") == 0)
        return startAttributes();
    if (std::strcmp(name, "Parameters") == 0)
        return startParameters();
    if (std::strcmp(name, "MetaData") == 0)
        return new MetaDataState(m_project->timeline(), m_project, m_parser);
    // The target is the caption settings object of the timeline itself, so no command is needed
    // here to create one.
    if (std::strcmp(name, "CaptionAttributes") == 0)
        return newCaptionAttributesState(m_project, m_project->timeline()->captionAttributes(), m_parser);
    throwUnexpectedName(name, "Timeline");
}

void TimelineState::endElement(char const*) {}

ParserState* TimelineState::startVisualMixer(char const*, char const** atts)
{
    AttributeMap map;
    // The id is listed as a known attribute but not used: no mixer is entered in a symbol table
    // here. The same holds for the other two kinds.
    genMap("VisualMixer", "id", "", atts, map);
    boost::shared_ptr<NewVisualMixerCmd> const command(new NewVisualMixerCmd(0.0f, 0.0f));
    m_project->submitCommand(command);
    // The mixer is fetched after submitCommand, since it is the command that makes it.
    return newVisualMixerState(m_project, command->visualMixer(), m_parser);
}

ParserState* TimelineState::startAudioMixer(char const*, char const** atts)
{
    AttributeMap map;
    genMap("AudioMixer", "id", "", atts, map);
    boost::shared_ptr<NewAudioMixerCmd> const command(new NewAudioMixerCmd(0, 0, 0));
    m_project->submitCommand(command);
    return newAudioMixerState(m_project, command->audioMixer(), m_parser);
}

ParserState* TimelineState::startGenericMixer(char const*, char const** atts)
{
    AttributeMap map;
    genMap("GenericMixer", "id name", "", atts, map);
    // The name is the one attribute of a mixer element that reaches the model from here; it is
    // given to the command at creation.
    boost::shared_ptr<NewMixerCmd> const command = NewMixerCmd::create(map["name"]);
    m_project->submitCommand(command);
    return newGenericMixerState(m_project, command->createdMixer(), m_parser);
}

ParserState* TimelineState::startAttributes()
{
    boost::shared_ptr<Timeline const> const timeline = m_project->timeline();
    // The unique_ptr owns the state while its entries are added, so an exception from add does not
    // leak it. release then gives the plain pointer to the caller, as the other start methods do
    // with new.
    std::unique_ptr<AttributeTableState> state(new AttributeTableState(m_parser, "Attributes"));
    state->add<float>("width", timeline->attributeWidth(), m_project);
    state->add<float>("height", timeline->attributeHeight(), m_project);
    return state.release();
}

ParserState* TimelineState::startParameters()
{
    // The local shared pointer keeps the timeline alive during the call, which takes it both by
    // reference and by pointer.
    boost::shared_ptr<Timeline const> const timeline = m_project->timeline();
    return newCameraParametersState(m_project, *timeline, timeline, "Timeline State Parameters", timeline->tocParam(),
                                    m_parser);
}

}  // namespace NqMediaLib
