/*
 * Both deciders answer from counters that only encodedFrame moves, so asking twice gives the same
 * answer and each coded frame must be reported once.
 */
#include "VyrCapture/Source/KeyFrameDeterminer.h"

DataThresholdKeyFrameDeterminer::DataThresholdKeyFrameDeterminer(int maxInterval, float dataRatio, int width,
                                                                 int height)
    : KeyFrameDeterminer(width, height), m_maxInterval(maxInterval), m_dataRatio(dataRatio)
{
}

bool DataThresholdKeyFrameDeterminer::nextFrameIsKeyFrame(CGRect*, int) const
{
    // With maxInterval 30 and a key frame at 0, frame 30 is the next at the latest. With a ratio
    // of 0.5 and a key frame of 1000 bytes, 501 delta bytes bring it forward, 500 do not.
    return m_frameCount == 0 || m_frameCount - m_lastKeyFrame >= m_maxInterval ||
           static_cast<float>(m_bytesSinceKeyFrame) > static_cast<float>(m_lastKeyFrameSize) * m_dataRatio;
}

void DataThresholdKeyFrameDeterminer::encodedFrame(bool keyFrame, int bytes)
{
    if (keyFrame) {
        m_lastKeyFrame = m_frameCount;
        m_lastKeyFrameSize = bytes;
        m_bytesSinceKeyFrame = 0;
    } else {
        m_bytesSinceKeyFrame += bytes;
    }
    ++m_frameCount;
}

ConstantRateKeyFrameDeterminer::ConstantRateKeyFrameDeterminer(int interval, int width, int height)
    : KeyFrameDeterminer(width, height), m_interval(interval > 0 ? interval : 1)
{
}

bool ConstantRateKeyFrameDeterminer::nextFrameIsKeyFrame(CGRect*, int) const
{
    return m_frameCount % m_interval == 0;
}

void ConstantRateKeyFrameDeterminer::encodedFrame(bool, int)
{
    ++m_frameCount;
}
