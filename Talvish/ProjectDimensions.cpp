/*
 * Looks the picture size up afresh on each call; the number getters read through the attribute
 * getters, so both follow the same choice of source.
 */
#include "Talvish/ProjectDimensions.h"

#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Timeline.h"

namespace NqRenderLib {

ProjectDimensions::FloatAttribute ProjectDimensions::widthAttribute(ProjectPtr project)
{
    boost::shared_ptr<NqMediaLib::Timeline const> const timeline = project->timeline();
    if (boost::shared_ptr<NqMediaLib::VisualMixer const> const mixer = timeline->visualMixer())
        return mixer->attributeWidth();
    return timeline->attributeWidth();
}

// Must choose as widthAttribute does, or width and height could come from different objects.
ProjectDimensions::FloatAttribute ProjectDimensions::heightAttribute(ProjectPtr project)
{
    boost::shared_ptr<NqMediaLib::Timeline const> const timeline = project->timeline();
    if (boost::shared_ptr<NqMediaLib::VisualMixer const> const mixer = timeline->visualMixer())
        return mixer->attributeHeight();
    return timeline->attributeHeight();
}

double ProjectDimensions::width(ProjectPtr project)
{
    // Widening float to double is exact, so 1919.5 stays 1919.5; parseArgs turns it into whole
    // pixels.
    return static_cast<double>(widthAttribute(project)->value());
}

double ProjectDimensions::height(ProjectPtr project)
{
    return static_cast<double>(heightAttribute(project)->value());
}

}  // namespace NqRenderLib
