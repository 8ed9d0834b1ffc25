// Turns a project of the model into the scene the renderer draws.
#pragma once

#include "libraries/nqrenderlib/Scene.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {
class Project;
}

namespace NqRenderLib {

Scene sceneFromProject(boost::shared_ptr<NqMediaLib::Project const> const& project);

}  // namespace NqRenderLib
