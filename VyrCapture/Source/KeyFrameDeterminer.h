#pragma once

#include "platform/foundation/CGGeometry.h"

// Decides which frames of a screen pipeline are key frames. The rectangles of
// the next frame are passed in but neither decider looks at them.
class KeyFrameDeterminer {
public:
    KeyFrameDeterminer(int width, int height) : m_width(width), m_height(height) {}
    virtual ~KeyFrameDeterminer() = default;

    virtual bool nextFrameIsKeyFrame(CGRect* rects, int count) const = 0;
    // The frame was coded as a key frame or not, in that many bytes.
    virtual void encodedFrame(bool keyFrame, int bytes) = 0;

    void incrementFrameCount() { ++m_frameCount; }
    int frameCount() const { return m_frameCount; }
    int width() const { return m_width; }
    int height() const { return m_height; }

protected:
    int m_frameCount = 0;
    int m_width;
    int m_height;
};

// A key frame at the start, at least every maxInterval frames, and earlier
// once the delta frames since the last key frame have produced more than
// dataRatio times its size.
class DataThresholdKeyFrameDeterminer : public KeyFrameDeterminer {
public:
    DataThresholdKeyFrameDeterminer(int maxInterval, float dataRatio, int width, int height);

    bool nextFrameIsKeyFrame(CGRect* rects, int count) const override;
    void encodedFrame(bool keyFrame, int bytes) override;

private:
    int m_maxInterval;
    int m_lastKeyFrame = 0;
    int m_lastKeyFrameSize = 0;
    long long m_bytesSinceKeyFrame = 0;
    float m_dataRatio;
};

// A key frame every interval frames.
class ConstantRateKeyFrameDeterminer : public KeyFrameDeterminer {
public:
    ConstantRateKeyFrameDeterminer(int interval, int width, int height);

    bool nextFrameIsKeyFrame(CGRect* rects, int count) const override;
    void encodedFrame(bool keyFrame, int bytes) override;

private:
    int m_interval;
};
