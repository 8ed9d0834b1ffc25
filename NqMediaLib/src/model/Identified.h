#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

template <class T> class Attribute;

// An object whose name is kept in an attribute of its own.
class Identified {
public:
    virtual ~Identified();
    virtual boost::shared_ptr<Attribute<std::string>> identAttribute() = 0;
    virtual boost::shared_ptr<Attribute<std::string> const> identAttribute() const = 0;
};

}  // namespace NqMediaLib
