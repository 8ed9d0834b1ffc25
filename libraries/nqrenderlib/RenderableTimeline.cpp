/*
 * Pairs a scene with the project it came from. Both create functions use new directly, since the
 * constructor is protected and out of reach of make_shared.
 */
#include "libraries/nqrenderlib/RenderableTimeline.h"

#include "libraries/nqmedialib/Project.h"
#include "libraries/nqrenderlib/TimelineScene.h"

namespace NqRenderLib {

RenderableTimeline::RenderableTimeline(boost::shared_ptr<NqMediaLib::Project const> project, Scene scene)
    : m_project(std::move(project)), m_scene(std::move(scene))
{
}

RenderableTimeline::~RenderableTimeline() = default;

boost::shared_ptr<RenderableTimeline> RenderableTimeline::create(boost::shared_ptr<NqMediaLib::Project const> project,
                                                                 int)
{
    // Must come before the project is moved from in the next statement.
    Scene scene = sceneFromProject(project);
    return boost::shared_ptr<RenderableTimeline>(new RenderableTimeline(std::move(project), std::move(scene)));
}

boost::shared_ptr<RenderableTimeline> RenderableTimeline::create(Scene scene)
{
    // Without a project, project() returns a null pointer.
    return boost::shared_ptr<RenderableTimeline>(new RenderableTimeline(nullptr, std::move(scene)));
}

}  // namespace NqRenderLib
