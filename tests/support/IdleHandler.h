// A base for test handlers whose recording life cycle does nothing.
#pragma once

#include <cstdint>

#include "VyrCapture/Source/CaptureHandler.h"

namespace OstrelTest {

// Derives from the handler interface a test handler implements and answers
// every life-cycle call of VyrCapture::CaptureHandler with nothing done and
// nothing written; the test handler overrides only what it checks.
//
//   class FrameKeeper : public OstrelTest::IdleHandler<VyrCapture::MonolithicHandler> { ... };
template <class HandlerInterface>
class IdleHandler : public HandlerInterface {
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

}  // namespace OstrelTest
