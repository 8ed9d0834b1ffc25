#include "VyrCapture/Source/RecorderServices.h"

#include "VyrCapture/Source/Settings.h"
#include "codec/VyrCCodec.h"

namespace VyrCapture {

void registerScreenCodec()
{
    // Registering again while registered changes nothing.
    VyrCRegisterEncoderComponent();
}

double tuningValue(const std::string& key, double defaultValue)
{
    return Settings::instance()->value(key, defaultValue);
}

}  // namespace VyrCapture
