// The out-of-line parts of the parameter interfaces, kept with the model
// library so that its own objects, which own parameters, link by themselves.
#include "NqMediaLib/src/model/Identified.h"
#include "NqMediaLib/src/model/ParameterDispatcher.h"
#include "NqMediaLib/src/model/ParameterInterface.h"

namespace NqMediaLib {

Identified::~Identified() = default;
ParameterInterface::~ParameterInterface() = default;
ParameterDispatcher::~ParameterDispatcher() = default;
ConstParameterDispatcher::~ConstParameterDispatcher() = default;

}  // namespace NqMediaLib
