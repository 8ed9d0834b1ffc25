#pragma once

#include "libraries/nqmedialib/Cloneable.h"
#include "libraries/nqmedialib/NqObject.h"

namespace NqMediaLib {

// One keyframe: a tick time and the value at that time. Keyframes are shared
// (boost::shared_ptr) between a parameter and whoever else holds them.
template <class T> class KeyFrame : public NqObject, public Cloneable {
public:
    KeyFrame(long long time, T const& value) : NqObject(), Cloneable(), time(time), value(value) {}
    KeyFrame(KeyFrame<T> const& other) : NqObject(), Cloneable(), time(other.time), value(other.value) {}
    KeyFrame& operator=(KeyFrame const&) = delete;
    ~KeyFrame() override = default;

    KeyFrame<T>* clone() const override { return new KeyFrame<T>(*this); }

    long long time;
    T value;
};

}  // namespace NqMediaLib
