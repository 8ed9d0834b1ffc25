#pragma once

#include "VyrCapture/Source/CaptureHandler.h"
#include "VyrCapture/Source/PlatformMediaTypes.h"
#include "VyrCapture/Source/VideoEventIssuer.h"

namespace VyrCapture {

class CaptureBuffer;
class CompressedCaptureBuffer;

// A handler that takes video frames.
class VideoCaptureHandler : public virtual CaptureHandler {
public:
    ~VideoCaptureHandler() override = default;

    // A video source is bound to the handler.
    virtual void addInput(VideoEventIssuer* issuer) = 0;
    // One captured frame with its cursor (polling screen path).
    virtual void videoEvent(VideoEventIssuer* issuer, CaptureBuffer* buffer) = 0;
    // One frame already compressed by the actor pipeline.
    virtual void videoEvent(VideoEventIssuer* issuer, CompressedCaptureBuffer* buffer) = 0;
    // One compressed sample with its image description; `a` and `b` are passed
    // on to the video track's sample write.
    virtual void videoEvent(VideoEventIssuer* issuer, unsigned char* data, long a, long b,
                            ImageDescription** description) = 0;
    // One pixel buffer for the handler to compress.
    virtual void videoEvent(VideoEventIssuer* issuer, CVPixelBufferRef pixels, long long time, long long duration,
                            long timeScale, unsigned long flags, ICMCompressionFrameOptionsRef options) = 0;
};

}  // namespace VyrCapture
