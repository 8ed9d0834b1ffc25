// Sound input devices of the capture sessions.
#include "platform/camera/CaptureDevices.h"

namespace PlatformCamera {

std::shared_ptr<InputDevice> makeSoundInputDevice(const std::string&)
{
    return nullptr;
}

}  // namespace PlatformCamera
