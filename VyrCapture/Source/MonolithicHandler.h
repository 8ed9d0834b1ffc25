#pragma once

#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "VyrCapture/Source/CursorCaptureHandler.h"
#include "VyrCapture/Source/VideoCaptureHandler.h"

namespace VyrCapture {

// A handler that is video, audio and cursor handler at once (the screen-movie
// writers). CaptureHandler is a virtual base of all three, so a monolithic
// handler has one life cycle and one reference count.
class MonolithicHandler : public virtual Object,
                          public VideoCaptureHandler,
                          public AudioCaptureHandler,
                          public CursorCaptureHandler {
public:
    ~MonolithicHandler() override = default;

    using AudioCaptureHandler::addInput;
    using CursorCaptureHandler::addInput;
    using VideoCaptureHandler::addInput;
};

}  // namespace VyrCapture
