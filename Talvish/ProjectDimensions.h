// The size of a project's picture: the visual mixer's width and height when
// the timeline has a visual mixer, otherwise the timeline's own.
#pragma once

#include "libraries/nqmedialib/Attribute.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {
class Project;
}

namespace NqRenderLib {

class ProjectDimensions {
public:
    typedef boost::shared_ptr<NqMediaLib::Project const> ProjectPtr;
    typedef boost::shared_ptr<NqMediaLib::Attribute<float> const> FloatAttribute;

    static FloatAttribute widthAttribute(ProjectPtr project);
    static FloatAttribute heightAttribute(ProjectPtr project);
    // The values as they are, fractions kept.
    static double width(ProjectPtr project);
    static double height(ProjectPtr project);
};

}  // namespace NqRenderLib
