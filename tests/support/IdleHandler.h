// A base for test handlers whose recording life cycle does nothing.
#pragma once

#include <cstdint>

#include "VyrCapture/Source/CaptureHandler.h"
#include "VyrCapture/Source/MonolithicHandler.h"

namespace OstrelTest {

// Derives from the handler interface a test handler implements and answers
// every life-cycle call of VyrCapture::CaptureHandler with nothing done and
// nothing written; the test handler overrides only what it checks.
//
//   class FrameKeeper : public OstrelTest::IdleHandler<VyrCapture::MonolithicHandler> { ... };
template <class HandlerInterface> class IdleHandler : public HandlerInterface {
public:
    void startCapture() override {}
    void stoppingCapture() override {}
    void stopCapture() override {}
    double pausingCapture(double) override { return 0.0; }
    void pauseCapture(double) override {}
    void unpauseCapture() override {}
    int32_t getNumScreenFramesWritten() override { return 0; }
    double maxSecondsRecorded() const override { return 0.0; }
    double minSecondsRecorded() const override { return 0.0; }
    double pauseBufferLength() override { return 0.0; }
};

// A screen writer for tests that look only at the frames: it takes every other
// event of a monolithic handler and drops it. The test writer overrides
// videoEvent(VideoEventIssuer*, CaptureBuffer*) and, where it keeps them, the
// screen inputs it is given.
class IdleScreenWriter : public IdleHandler<VyrCapture::MonolithicHandler> {
public:
    void addInput(::VideoEventIssuer*) override {}
    void videoEvent(::VideoEventIssuer*, VyrCapture::CompressedCaptureBuffer*) override {}
    void videoEvent(::VideoEventIssuer*, unsigned char*, long, long, ImageDescription**) override {}
    void videoEvent(::VideoEventIssuer*, CVPixelBufferRef, long long, long long, long, unsigned long,
                    ICMCompressionFrameOptionsRef) override
    {
    }
    void addInput(VyrCapture::AudioInput*) override {}
    void audioEvent(VyrCapture::AudioInput*, short*, unsigned int, SoundDescription**) override {}
    void audioEvent(VyrCapture::AudioInput*, short*, unsigned int, long*, long, long, SoundDescription**) override {}
    void cursorEvent(VyrCapture::CursorInput*, VyrCapture::CaptureBuffer*) override {}
    void mouseEvent(VyrCapture::MouseEvent*) override {}
    void addInput(VyrCapture::CursorInput*) override {}
};

}  // namespace OstrelTest
