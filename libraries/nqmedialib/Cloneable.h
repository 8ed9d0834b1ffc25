#pragma once

namespace NqMediaLib {

// An object that can make an independent copy of itself; the caller owns the copy.
class Cloneable {
public:
    virtual ~Cloneable() = default;
    virtual Cloneable* clone() const = 0;
};

}  // namespace NqMediaLib
