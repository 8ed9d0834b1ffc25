#pragma once

#include "NqMediaLib/src/model/Interpolater.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/model/ParameterImpl.h"
#include "libraries/nqmedialib/MTVector.h"
#include "libraries/nqmedialib/Parametric.h"
#include "libraries/nqmedialib/ReadWriteMutex.h"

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
        : ParameterImpl<T>(threadSafe, name), Parametric(), interpolaterSubParam()
    {
    }

    // A deep copy, with a clone of the sub-parameter (the interpolator objects
    // themselves are shared: they are immutable).
    InterpolatingParam(InterpolatingParam<T> const& other)
        : ParameterImpl<T>(other), Parametric(other), interpolaterSubParam()
    {
        if (boost::shared_ptr<InterpolaterParameter> const made = other.interpolaterSubParam.ifBuilt())
            interpolaterSubParam.set(boost::shared_ptr<InterpolaterParameter>(made->clone()));
    }

    ~InterpolatingParam() override { interpolaterSubParam.reset(); }

    // One line per keyframe: "time, address\n".
    std::string description() const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        std::ostringstream out;
        for (auto const& entry : this->keyFrames)
            out << entry.time << ", " << static_cast<void const*>(this->keyFrames.objectOf(entry).get()) << "\n";
        return out.str();
    }

    InterpolatingParam<T>* clone() const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return new InterpolatingParam<T>(*this);
    }

    boost::shared_ptr<Interpolater<T>> interpolaterAtTime(double time) const override
    {
        if (boost::shared_ptr<InterpolaterParameter> const made = interpolaterSubParam.ifBuilt())
            return made->valueAtTime(time);
        // The sub-parameter as it starts: the linear interpolator at every time.
        ReadWriteMutex::ScopedReadLock lock(this->mutex());  // as the sub-parameter's own query would
        return LinearInterpolater<T>::getInstance();
    }

    boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<T>>> const> interpolaterParam() const override
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return subParameter();
    }

    boost::shared_ptr<InterpolaterParameter const> paramInterpolater() const
    {
        ReadWriteMutex::ScopedReadLock lock(this->mutex());
        return subParameter();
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
        parameters->items.push_back(subParameter());
        return parameters;
    }

    // --- XML

    void xmlName(XMLOptions& options) const override { options << "InterpolatingParam"; }
    void xmlAttributes(XMLOptions&) const override {}
    void xmlBody(XMLOptions& options, int depth) const override
    {
        options << XMLable::genIndent(depth);
        options << "<Parameters>\n";
        subParameter()->toXML(options, depth + 1, std::string("name=\"interpolater\""));
        options << XMLable::genIndent(depth);
        options << "</Parameters>\n";
        this->keyFrameMapUtil->keyframeXML(this->keyFrames, options, depth);
    }

private:
    // The step sub-parameter "interpolater", made when first asked for with
    // the linear interpolator at time 0 (the value it has until edited).
    boost::shared_ptr<InterpolaterParameter> const& subParameter() const
    {
        return interpolaterSubParam.get([this] {
            boost::shared_ptr<InterpolaterParameter> const made =
                boost::make_shared<InterpolaterParameter>(this->threadSafe, "interpolater");
            made->addKeyFrame(0, boost::shared_ptr<Interpolater<T>>(LinearInterpolater<T>::getInstance()));
            return made;
        });
    }

    LazyShared<InterpolaterParameter> interpolaterSubParam;
};

}  // namespace NqMediaLib
