/*
 * Turns the keyframe storage of ParameterImpl into a parameter that holds each value until the
 * next keyframe. ParameterImpl::valueAtTime finds the two neighbouring keyframes and asks
 * interpolaterAtTime here for the rule between them. With keyframes 0 -> 5 and 10 -> 9, time 7.5
 * gives 5 and time 10 gives 9.
 */
#pragma once

#include "NqMediaLib/src/model/Interpolater.h"
#include "NqMediaLib/src/model/ParameterImpl.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace NqMediaLib {

// The step parameter: between two keyframes its value is the earlier
// keyframe's ("left" interpolator at every time). Written as a "Parameter"
// element holding its keyframe list.
template <class T> class LeftParameter : public ParameterImpl<T> {
public:
    LeftParameter(boost::weak_ptr<ThreadSafe const> threadSafe, std::string const& name)
        : ParameterImpl<T>(threadSafe, name)
    {
    }
    LeftParameter(LeftParameter<T> const& other) : ParameterImpl<T>(other) {}
    ~LeftParameter() override = default;

    std::string description() const override { return std::string(); }

    LeftParameter<T>* clone() const override
    {
        // Held across the whole copy, so keyframes, name and metadata come from one state with no
        // edit in between.
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return new LeftParameter<T>(*this);
    }

    boost::shared_ptr<Interpolater<T>> interpolaterAtTime(double) const override
    {
        return LeftInterpolater<T>::getInstance();
    }

    boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<T>>> const> interpolaterParam() const override
    {
        // An empty pointer, since the rule does not vary over time; callers must test it before
        // use.
        return boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<T>>> const>();
    }

    void xmlName(XMLOptions& options) const override { options << "Parameter"; }
    void xmlAttributes(XMLOptions&) const override {}
    void xmlBody(XMLOptions& options, int depth) const override
    {
        // Takes no lock itself: the caller holds the project's read lock.
        this->keyFrameMapUtil->keyframeXML(this->keyFrames, options, depth);
    }
};

}  // namespace NqMediaLib
