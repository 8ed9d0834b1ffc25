// What the SWF recording tests share: the capture options of an SWF
// recording and an engine recorder whose waits sleep.
#pragma once

#include <memory>
#include <string>

#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "foundation/Clock.h"
#include "tests/support/SleepingEventLoop.h"

namespace SwfTest {

// Output format 1 through the polling screen input at 10 frames per second,
// full frames of the region.
inline RecorderBuilder::CaptureOptions swfCaptureOptions(int x, int y, unsigned width, unsigned height,
                                                         const std::string& movie, const std::string& folder)
{
    RecorderBuilder::CaptureOptions options;
    options.screenCaptureMethod = 1;
    options.outputFormat = 1;
    options.screenThreadModel = 0;
    options.fps = 10;
    options.x = x;
    options.y = y;
    options.width = width;
    options.height = height;
    options.outputFile = movie;
    options.recoveryDirectory = folder;
    return options;
}

inline std::unique_ptr<VyrCapture::Recorder> sleepingRecorder()
{
    return std::make_unique<VyrCapture::Recorder>(systemClock(), OstrelTest::sleepForAWhile);
}

}  // namespace SwfTest
