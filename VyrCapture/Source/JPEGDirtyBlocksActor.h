#pragma once

#include <vector>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/KeyFrameDeterminer.h"
#include "foundation/VyrImage.h"
#include "libraries/vantrel/Vantrel.h"

namespace VyrCapture {

class BlockJPEGActorBuffer;

// Finds the 16 x 16 blocks of each grabbed frame (16, a block buffer) that
// changed since the frame before, marks them in the buffer's block matrix and
// packs them into its block image; a key frame marks every block and its
// block image is the whole padded frame. Sends the buffer on (17).
//
// It keeps the composite of everything grabbed so far (current) and the same
// as of the frame before (previous), both padded to whole blocks; only the
// changed rectangles of a frame are copied into them.
class JPEGDirtyBlocksActor : public Vantrel::SimpleActor {
public:
    JPEGDirtyBlocksActor(const tagVyrImageFormat* format, long keyFrameRate, float keyFrameDataRatio);
    ~JPEGDirtyBlocksActor() override;

    void handleMessage(Vantrel::Message* message) override;
    void quit() override;

    // The work of message 16 on the caller's thread: fills the buffer's
    // matrix, block image, key-frame flag and dirty block count. Throws
    // VyrException when the frame does not match the recorded region.
    void findDirtyBlocks(BlockJPEGActorBuffer* buffer);

    void setErrorSink(ActorErrorSink* sink) { m_errorSink = sink; }
    const VyrImage& currentImage() const { return m_current; }
    const VyrImage& previousImage() const { return m_previous; }

private:
    void copyRects(const VyrImage* frame, const std::vector<CGRect>& rects, VyrImage* target);

    tagVyrImageFormat m_format;
    VyrImage m_current;
    VyrImage m_previous;
    DataThresholdKeyFrameDeterminer m_decider;
    ActorErrorSink* m_errorSink = nullptr;
};

}  // namespace VyrCapture
