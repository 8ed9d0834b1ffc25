#include "platform/nqrenderlib/TimelineScene.h"

#include "platform/nqmedialib/Project.h"
#include "platform/nqmedialib/Source.h"

#include <boost/rational.hpp>

#include <filesystem>
#include <sys/stat.h>

namespace NqRenderLib {

namespace {

namespace fs = std::filesystem;

// The name an export into a folder takes: the recording the project was made
// from, that is the folder of its first source (or the source itself when it
// is a recording folder).
std::string projectName(NqMediaLib::Project const& project)
{
    auto bin = project.sourceBin();
    if (!bin)
        return "Untitled";
    for (auto const& source : bin->sources()) {
        const std::string file = source->fileName();
        if (file.empty())
            continue;
        struct stat info {};
        fs::path path(file);
        if (!(::stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
            path = path.parent_path();
        const std::string name = path.filename().string();
        if (!name.empty() && name != "." && name != "..")
            return name;
    }
    return "Untitled";
}

} // namespace

Scene sceneFromProject(boost::shared_ptr<NqMediaLib::Project const> const& project)
{
    Scene scene;
    if (!project)
        return scene;
    const auto rate = project->editRate();
    if (rate.denominator() != 0)
        scene.defaultFrameRate = boost::rational_cast<double>(rate);
    scene.name = projectName(*project);
    return scene;
}

} // namespace NqRenderLib
