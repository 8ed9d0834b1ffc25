#pragma once

#include "libraries/nqrenderlib/Scene.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {
class Project;
}

namespace NqRenderLib {

// What an exporter renders: the scene made from a project's timeline.
class RenderableTimeline {
public:
    // The whole timeline of the project. The second argument is kept for
    // callers that pass it; every value renders the whole project (callers
    // pass -1).
    static boost::shared_ptr<RenderableTimeline> create(boost::shared_ptr<NqMediaLib::Project const> project,
                                                        int track);
    // A scene built by other means.
    static boost::shared_ptr<RenderableTimeline> create(Scene scene);
    virtual ~RenderableTimeline();

    Scene const& scene() const { return m_scene; }
    boost::shared_ptr<NqMediaLib::Project const> project() const { return m_project; }

protected:
    RenderableTimeline(boost::shared_ptr<NqMediaLib::Project const> project, Scene scene);

private:
    boost::shared_ptr<NqMediaLib::Project const> m_project;
    Scene m_scene;
};

}  // namespace NqRenderLib
