/*
 * Gives parts of a project access to the project's lock and a metadata map that is made on first
 * use.
 */
#include "libraries/nqmedialib/SubProject.h"

#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Exceptions.h"

namespace NqMediaLib {

SubProject::~SubProject() = default;

ReadWriteMutex& SubProject::mutex() const
{
    boost::shared_ptr<ThreadSafe const> const project = projectMutex().lock();
    if (!project)
        throw NqMediaLibException("the project of this object no longer exists");
    // The local pointer ends with this call, so the returned reference does not keep the project
    // alive.
    return project->mutex();
}

void SubProject::makeMetaDataMap(MetaDataMap*& map)
{
    if (!map)
        map = new MetaDataMap();
}

void SubProject::addMetaData(std::string const& key, std::string const& value) const
{
    if (!metaDataPtr())
        generateMetaDataMap();
    MetaDataMap& map = *metaDataPtr();
    auto const found = map.find(key);
    // Changing the attribute in place lets those already holding it see the new value.
    if (found != map.end()) {
        found->second->setValue(value);
        return;
    }
    map.emplace(key, boost::shared_ptr<Attribute<std::string>>(new Attribute<std::string>(value, projectMutex())));
}

}  // namespace NqMediaLib
