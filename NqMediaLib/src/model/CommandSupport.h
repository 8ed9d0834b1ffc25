#pragma once

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/RefCounter.h"

#include <boost/shared_ptr.hpp>

#include <cmath>
#include <ostream>

namespace NqMediaLib {

// A parametric time truncated toward zero to a tick time (29.9 gives 29, -0.5
// gives 0); raises NqMediaLibException for a time that is not a number or
// lies outside the 64-bit range.
inline long long truncatedTickTime(double time)
{
    if (!(time > -9223372036854775809.0 && time < 9223372036854775808.0))
        throw NqMediaLibException("a parametric time does not convert to a tick time");
    return static_cast<long long>(time);
}

// How the edit commands write a value into their XML attributes: numbers by
// the stream (float widened to double, unsigned int as unsigned long, bool as
// 1 or 0), text unchanged, the model's value types by their stream output,
// shared objects (interpolators, screen metadata) by their address, a vector
// node pointer by whether it holds a node.
template <class T> void writeCommandValue(std::ostream& out, T const& value)
{
    out << value;
}

inline void writeCommandValue(std::ostream& out, float value)
{
    out << static_cast<double>(value);
}

inline void writeCommandValue(std::ostream& out, unsigned int value)
{
    out << static_cast<unsigned long>(value);
}

template <class T> void writeCommandValue(std::ostream& out, boost::shared_ptr<T> const& value)
{
    out << static_cast<void const*>(value.get());
}

template <class T> void writeCommandValue(std::ostream& out, refcount_ptr<T> const& value)
{
    out << static_cast<bool>(value);
}

}  // namespace NqMediaLib
