#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/KeyFrameDeterminer.h"
#include "foundation/VyrImage.h"
#include "libraries/vantrel/Vantrel.h"

namespace VyrCapture {

class CaptureBuffer;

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
    // Rows per band of a key frame of the given width: at least 16, and at
    // least 64 KiB of pixels.
    static int keyFrameBandRows(uint32_t width);

private:
    void codeFrame(CaptureBuffer* buffer, bool* keyFrame);
    // Codes one changed rectangle of the grabbed frame against the reference.
    int codeDeltaRect(const VyrImage* frame, const CGRect& rect);
    int codeKeyFrame();
    void copyRects(const VyrImage* source, const std::vector<CGRect>& rects);
    // The coding area, at least `bytes` long. It is kept from frame to frame:
    // a stream is coded into it and only its length is copied out, so that
    // no frame pays for fresh pages of the largest stream a rectangle could
    // make.
    unsigned char* scratch(size_t bytes);
    // A copy of the first `length` bytes of the coding area, for the zlib stage.
    unsigned char* takeCoded(size_t length) const;

    VyrImage m_reference;
    std::unique_ptr<unsigned char[]> m_scratch;
    size_t m_scratchBytes = 0;
    DataThresholdKeyFrameDeterminer m_decider;
    unsigned m_mask;
    ActorErrorSink* m_errorSink = nullptr;
};

}  // namespace VyrCapture
