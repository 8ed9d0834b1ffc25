// Compression type 2: each rectangle as a delta run-length stream.
#pragma once

#include <vector>

#include "VyrWriter/Source/CompressionStrategy.h"

class DeltaRLEStrategy : public RectCompressionStrategy {
public:
    static DeltaRLEStrategy* create();

    void setup(const tagVyrImageFormat* format) override;
    const tagVyrImageFormat* imageFormat() override { return m_format; }
    int compressionType() override { return kVyDRCompressionDeltaRLE; }
    // A key frame (or no previous image) codes the rectangle without a
    // previous frame. Throws VyrException when used before setup.
    void compressRect(VyrImage* current, VyrImage* previous, const CGRect* rect, bool keyFrame, int* length,
                      void** data) override;
    size_t maxRectLength(const tagVyrRect& rect) override;

private:
    std::vector<unsigned char> m_work;
    const tagVyrImageFormat* m_format = nullptr;
};
