#include "VyrCapture/Source/RecorderServices.h"

#include "VyrCapture/Source/Settings.h"

namespace VyrCapture {

void registerScreenCodec()
{
}

double tuningValue(const std::string& key, double defaultValue)
{
    return Settings::instance()->value(key, defaultValue);
}

}  // namespace VyrCapture
