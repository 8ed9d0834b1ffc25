/*
 * Reads each thread priority from the shared settings on every call, with a fallback passed beside
 * the key.
 */
#include "VyrCapture/Source/Settings.h"
#include "foundation/Thread.h"

namespace VyrCapture {

int ThreadPriorities::screenCaptureThread()
{
    return Settings::instance()->value("screenCapturePriority", 15);
}
int ThreadPriorities::screenRLEThread()
{
    // Same key as the capture thread, so one setting moves all three screen threads together.
    return Settings::instance()->value("screenCapturePriority", 15);
}
int ThreadPriorities::screenZlibThread()
{
    return Settings::instance()->value("screenCapturePriority", 15);
}

int ThreadPriorities::systemAudioWrite()
{
    return Settings::instance()->value("systemAudioWrite", Thread::getCurrentMaxPthreadPriority());
}

int ThreadPriorities::qtAudioCallback()
{
    // One below the systemAudioWrite fallback: a maximum of 47 gives 46.
    return Settings::instance()->value("qtAudioCallback", Thread::getCurrentMaxPthreadPriority() - 1);
}

int ThreadPriorities::qtCameraCallback()
{
    return Settings::instance()->value("qtCameraCallback", 31);
}

}  // namespace VyrCapture
