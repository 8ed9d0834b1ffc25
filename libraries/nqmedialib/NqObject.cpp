#include "libraries/nqmedialib/NqObject.h"

namespace NqMediaLib {

NqObject::~NqObject() = default;

std::string NqObject::description() const
{
    return std::string();
}

}  // namespace NqMediaLib
