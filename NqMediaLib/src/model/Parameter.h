/*
 * Declares what callers may ask of a keyframed parameter without knowing how it stores keyframes
 * or fills the gaps between them. Edits and queries are pure virtual; begin and end are built on
 * firstKeyFrameTime alone, so they work for whichever class implements it. Keyframes sit at whole
 * ticks, while values and interpolaters are asked for at fractional times.
 */
#pragma once

#include "NqMediaLib/src/model/Identified.h"
#include "NqMediaLib/src/model/KeyFrame.h"
#include "NqMediaLib/src/model/ParameterInterface.h"
#include "NqMediaLib/src/model/ParameterIterator.h"
#include "NqMediaLib/src/model/Range.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <climits>

namespace NqMediaLib {

template <class T> class Interpolater;

// The typed interface of a time-keyed parameter: keyframes of value type T at
// signed 64-bit tick times, and the value at any fractional time.
template <class T>
class Parameter : public ParameterInterface, public Identified, public boost::enable_shared_from_this<Parameter<T>> {
public:
    typedef T type;
    typedef ParameterIterator<T> const_iterator;

    Parameter() = default;
    // The copy's shared-from-this link is empty until a shared pointer adopts it.
    Parameter(Parameter<T> const& other)
        : ParameterInterface(other), Identified(), boost::enable_shared_from_this<Parameter<T>>()
    {
    }
    ~Parameter() override = default;

    virtual void addKeyFrame(long long time, T const& value) = 0;
    virtual void addKeyFrame(boost::shared_ptr<KeyFrame<T>> keyframe) = 0;
    virtual T changeKeyFrame(long long time, T const& value) = 0;
    // The time argument wins over the keyframe's own: in ParameterImpl, an object with time 50
    // stored at 20 has its time set to 20. The object it replaces is returned.
    virtual boost::shared_ptr<KeyFrame<T>> changeKeyFrame(long long time, boost::shared_ptr<KeyFrame<T>> keyframe) = 0;
    virtual boost::shared_ptr<KeyFrame<T>> removeKeyFrame(long long time) = 0;
    virtual T valueAtTime(double time) const = 0;
    virtual boost::shared_ptr<Interpolater<T>> interpolaterAtTime(double time) const = 0;
    virtual boost::shared_ptr<KeyFrame<T> const> keyframeAtTime(long long time) const = 0;
    virtual bool hasKeyFrameAtTime(long long time) const = 0;
    virtual bool hasKeyFrameInRange(Range<long long> range) const = 0;
    virtual long long firstKeyFrameTime() const = 0;
    virtual boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<T>>> const> interpolaterParam() const = 0;

    ParameterIterator<T> begin() const { return ParameterIterator<T>(this, firstKeyFrameTime()); }
    // The same LLONG_MAX is the first keyframe time of an empty parameter, so its walk ends before
    // it starts.
    ParameterIterator<T> end() const { return ParameterIterator<T>(this, LLONG_MAX); }
};

}  // namespace NqMediaLib
