#pragma once

#include "NqMediaLib/src/model/KeyFrame.h"
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/XMLable.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <sstream>
#include <string>

namespace NqMediaLib {

template <class T> class Interpolater;

// The value texts of keyframes. Numbers and value types are written by their
// stream output (xml_representation of Attribute.h); strings unchanged; lists
// of rectangles as the empty text; interpolators as their four-character code.

template <class T> std::string xml_representation(std::list<T> const&)
{
    return std::string();
}

template <class T> std::string xml_representation(boost::shared_ptr<Interpolater<T>> interpolater)
{
    std::ostringstream out;
    out << interpolater->code();
    return out.str();
}

template <class T> std::string xml_representation(KeyFrame<T>& keyframe)
{
    std::ostringstream out;
    out << xml_representation(keyframe.value);
    return out.str();
}

}  // namespace NqMediaLib
