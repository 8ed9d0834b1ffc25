/*
 * Defines the destructors of four polymorphic bases out of line, once for the program, so that
 * derived classes can link.
 */
#include "NqMediaLib/src/model/Identified.h"
#include "NqMediaLib/src/model/ParameterDispatcher.h"
#include "NqMediaLib/src/model/ParameterInterface.h"

namespace NqMediaLib {

Identified::~Identified() = default;
ParameterInterface::~ParameterInterface() = default;
ParameterDispatcher::~ParameterDispatcher() = default;
ConstParameterDispatcher::~ConstParameterDispatcher() = default;

} // namespace NqMediaLib
