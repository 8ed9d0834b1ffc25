#pragma once

#include <cstddef>

namespace NqMediaLib {

// Makes room for one more element ahead of a push_back that must not fail,
// growing the capacity geometrically: reserving exactly one more each time
// would copy the whole vector on every push.
template <class Vector> void reserveOneMore(Vector& vector)
{
    if (vector.size() == vector.capacity())
        vector.reserve(vector.size() < 8 ? std::size_t(8) : vector.size() * 2);
}

}  // namespace NqMediaLib
