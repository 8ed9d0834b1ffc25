#include "VyrCapture/Source/RecorderServices.h"

namespace VyrCapture {

void registerScreenCodec()
{
}

double tuningValue(const std::string&, double defaultValue)
{
    return defaultValue;
}

}  // namespace VyrCapture
