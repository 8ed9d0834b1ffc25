#pragma once

#include "NqMediaLib/src/model/Interpolater.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/model/ParameterImpl.h"
#include "platform/nqmedialib/MTVector.h"
#include "platform/nqmedialib/Parametric.h"
#include "platform/nqmedialib/ReadWriteMutex.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <memory>
#include <sstream>
#include <string>

namespace NqMediaLib {

// A keyframed parameter whose values between keyframes are blended by the
// interpolator in force at that time: the value of its own step sub-parameter
// "interpolater", which starts with the shared linear interpolator at time 0.
// As a Parametric it owns that one sub-parameter and maps times one to one.
// Written as an "InterpolatingParam" element: the sub-parameter inside a
// "Parameters" element, then the keyframe list.
template <class T> class InterpolatingParam : public ParameterImpl<T>, public Parametric {
public:
    typedef LeftParameter<boost::shared_ptr<Interpolater<T>>> InterpolaterParameter;

    InterpolatingParam(boost::weak_ptr<ThreadSafe const> threadSafe, std::string const& name)
        : ParameterImpl<T>(threadSafe, name), Parametric(),
          interpolaterSubParam(boost::make_shared<InterpolaterParameter>(threadSafe, "interpolater"))
    {
        boost::shared_ptr<Interpolater<T>> const linear = LinearInterpolater<T>::getInstance();
        interpolaterSubParam->addKeyFrame(0, linear);
    }

    // A deep copy, with a clone of the sub-parameter (the interpolator objects
    // themselves are shared: they are immutable).
    InterpolatingParam(InterpolatingParam<T> const& other)
        : ParameterImpl<T>(other), Parametric(other), interpolaterSubParam(other.interpolaterSubParam->clone())
    {
    }

    ~InterpolatingParam() override { interpolaterSubParam.reset(); }

    // One line per keyframe: "time, address\n".
    std::string description() const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        std::ostringstream out;
        for (auto const& entry : this->keyFrameMap)
            out << entry.first << ", " << static_cast<void const*>(entry.second.get()) << "\n";
        return out.str();
    }

    InterpolatingParam<T>* clone() const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return new InterpolatingParam<T>(*this);
    }

    boost::shared_ptr<Interpolater<T>> interpolaterAtTime(double time) const override
    {
        return interpolaterSubParam->valueAtTime(time);
    }

    boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<T>>> const> interpolaterParam() const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return interpolaterSubParam;
    }

    boost::shared_ptr<InterpolaterParameter const> paramInterpolater() const
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return interpolaterSubParam;
    }

    // --- Parametric: times map one to one (after waiting for any writer).

    double toParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return time;
    }

    double fromParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return time;
    }

    long long fromGlobalToParametricTime(long long time) const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return time;
    }

    int numParameters() const override { return 1; }

    std::unique_ptr<ParameterVector> parameterVector() const override
    {
        std::unique_ptr<ParameterVector> parameters(new ParameterVector(this->projectMutex()));
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        parameters->items.push_back(interpolaterSubParam);
        return parameters;
    }

    // --- XML

    void xmlName(XMLOptions& options) const override { options << "InterpolatingParam"; }
    void xmlAttributes(XMLOptions&) const override {}
    void xmlBody(XMLOptions& options, int depth) const override
    {
        options << XMLable::genIndent(depth);
        options << "<Parameters>\n";
        interpolaterSubParam->toXML(options, depth + 1, std::string("name=\"interpolater\""));
        options << XMLable::genIndent(depth);
        options << "</Parameters>\n";
        this->keyFrameMapUtil->keyframeXML(this->keyFrameMap, options, depth);
    }

private:
    boost::shared_ptr<InterpolaterParameter> interpolaterSubParam;
};

}  // namespace NqMediaLib
