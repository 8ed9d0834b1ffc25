#pragma once

#include "foundation/Object.h"
#include "foundation/VyrImage.h"

// A source of video frames, as a video handler sees it.
class VideoEventIssuer : public virtual Object {
public:
    ~VideoEventIssuer() override = default;

    // Row-vector transform ((x', y', 1) = (x, y, 1) x matrix) from the stored
    // frame rows to picture coordinates; the identity for rows stored top first.
    virtual void getTranslationMatrix(float matrix[3][3]) = 0;
    virtual tagVyrRect getRect() = 0;
    // Frames per second.
    virtual unsigned int getFrameRate() = 0;
    virtual unsigned long getPixelFormat() = 0;
    virtual unsigned int getBytesPerPixel() = 0;
};
