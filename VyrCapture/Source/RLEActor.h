#pragma once

#include <vector>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/KeyFrameDeterminer.h"
#include "foundation/VyrImage.h"
#include "libraries/vantrel/Vantrel.h"

namespace VyrCapture {

class CaptureBuffer;
class FrameBuffer;

// Codes each changed rectangle of a grabbed frame against the composite of
// everything grabbed before (the reference image) with the delta run-length
// codec, and sends the coded rectangles (7 per frame end, 8 per rectangle) to
// the zlib dispatcher. A key frame is one whole-frame rectangle of the
// reference image coded without a previous frame; it is coded band by band of
// rows and its bytes carry the bands' lengths, so that the zlib worker can
// deflate each band on its own and reuse the bands that have not changed
// since the key frame before.
class RLEActor : public Vantrel::SimpleActor {
public:
    RLEActor(tagVyrImageFormat* format, long keyFrameRate, float dataRatio);
    ~RLEActor() override;

    void init() override;
    void handleMessage(Vantrel::Message* message) override;
    void quit() override;

    void setErrorSink(ActorErrorSink* sink) { m_errorSink = sink; }
    const VyrImage& referenceImage() const { return m_reference; }
    // Whether frames grabbed in place (FrameBuffer::grabbedRows) can be coded:
    // when the stored bytes are blue, green and red.
    bool readsGrabbedRows() const { return m_mask == 0x00FFFFFFu; }
    // Rows per band of a key frame of the given width: at least 16, and at
    // least 64 KiB of pixels.
    static int keyFrameBandRows(uint32_t width);

private:
    void codeFrame(CaptureBuffer* buffer, bool* keyFrame);
    // Codes one changed rectangle of the grabbed frame against the reference.
    int codeDeltaRect(const FrameBuffer* frame, const CGRect& rect);
    int codeKeyFrame();
    void copyRects(const FrameBuffer* source, const std::vector<CGRect>& rects);

    VyrImage m_reference;
    DataThresholdKeyFrameDeterminer m_decider;
    unsigned m_mask;
    ActorErrorSink* m_errorSink = nullptr;
    std::vector<unsigned char> m_scratch;  // a rectangle's stream before it is handed on
};

}  // namespace VyrCapture
