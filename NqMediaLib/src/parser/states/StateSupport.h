#pragma once

#include "libraries/nqmedialib/Project.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstring>

// Small helpers of the element states.
namespace NqMediaLib {

// Whether an element's name is exactly the expected one.
inline bool is(char const* name, char const* expected)
{
    return std::strcmp(name, expected) == 0;
}

// The project's handle, as every model constructor takes it.
inline boost::weak_ptr<ThreadSafe const> handleOf(boost::shared_ptr<Project> const& project)
{
    return boost::weak_ptr<ThreadSafe const>(boost::shared_ptr<ThreadSafe const>(project));
}

}  // namespace NqMediaLib
