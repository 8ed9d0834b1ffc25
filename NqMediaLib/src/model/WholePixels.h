#pragma once

#include "libraries/nqmedialib/Exceptions.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace NqMediaLib {

// A picture dimension that the model keeps as a real number, in whole pixels:
// truncated toward zero. A value that no int can hold (not finite, or too
// large) raises ValueException<double> "<what> <value> is not a size in pixels".
inline int wholePixels(double value, std::string const& what)
{
    if (!std::isfinite(value) || value <= static_cast<double>(std::numeric_limits<int>::min()) - 1.0 ||
        value >= static_cast<double>(std::numeric_limits<int>::max()) + 1.0) {
        std::ostringstream text;
        text << what << " " << value << " is not a size in pixels";
        throw ValueException<double>(text.str(), value);
    }
    return static_cast<int>(value);
}

}  // namespace NqMediaLib
