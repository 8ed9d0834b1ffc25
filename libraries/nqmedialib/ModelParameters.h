#pragma once

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "libraries/nqmedialib/SmallObjectPool.h"
#include "libraries/nqmedialib/ThreadSafe.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

// How the model objects make the parameters they own. An animated value
// starts with one keyframe at time 0 holding its default, so that it has a
// value at every time until a project file replaces its keyframes; a value
// that is only marked at some times (a table of contents, captions) starts
// without keyframes. The project behind the handle must exist. A parameter and
// its shared count are one block of the small-object pool.
namespace NqMediaLib {

template <class T>
boost::shared_ptr<InterpolatingParam<T>> makeInterpolatingParam(boost::weak_ptr<ThreadSafe const> handle,
                                                                std::string const& name, T const& initial)
{
    boost::shared_ptr<InterpolatingParam<T>> const parameter =
        boost::allocate_shared<InterpolatingParam<T>>(PoolAllocator<InterpolatingParam<T>>(), handle, name);
    parameter->addKeyFrame(0, initial);
    return parameter;
}

template <class T>
boost::shared_ptr<LeftParameter<T>> makeLeftParam(boost::weak_ptr<ThreadSafe const> handle, std::string const& name)
{
    return boost::allocate_shared<LeftParameter<T>>(PoolAllocator<LeftParameter<T>>(), handle, name);
}

template <class T>
boost::shared_ptr<LeftParameter<T>> makeLeftParam(boost::weak_ptr<ThreadSafe const> handle, std::string const& name,
                                                  T const& initial)
{
    boost::shared_ptr<LeftParameter<T>> const parameter = makeLeftParam<T>(handle, name);
    parameter->addKeyFrame(0, initial);
    return parameter;
}

// A deep copy of a parameter held by a shared pointer of the same kind (an
// empty pointer stays empty).
template <class P> boost::shared_ptr<P> cloneParameter(boost::shared_ptr<P> const& parameter)
{
    return parameter ? boost::shared_ptr<P>(parameter->clone()) : boost::shared_ptr<P>();
}

// The value of a parameter at a time, or fallback when a project file left it
// without keyframes.
template <class T> T valueOr(Parameter<T> const& parameter, double time, T const& fallback)
{
    if (parameter.numKeyFrames() == 0)
        return fallback;
    return parameter.valueAtTime(time);
}

}  // namespace NqMediaLib
