#pragma once

#include "libraries/nqmedialib/NqObject.h"

namespace NqMediaLib {

// A span of tick times: its start and its length; (5, 15) covers 5 to 20.
template <class T> class Range : public NqObject {
public:
    Range() : start(), length() {}
    Range(T start, T length) : start(start), length(length) {}
    Range(Range<T> const& other) = default;
    Range& operator=(Range<T> const& other) = default;
    ~Range() override = default;

    bool operator==(Range<T> const& other) const { return start == other.start && length == other.length; }
    bool operator!=(Range<T> const& other) const { return !(*this == other); }

    T start;
    T length;
};

}  // namespace NqMediaLib
