// Compression type 3: each rectangle's delta run-length stream, deflated
// (level 1, window bits 15, memory level 8, default strategy). One zlib stream
// is kept and reset per rectangle.
#pragma once

#include <vector>

#include <zlib.h>

#include "VyrWriter/Source/DeltaRLEStrategy.h"

class DeltaRLEZlibStrategy : public RectCompressionStrategy {
public:
    static DeltaRLEZlibStrategy* create();

    DeltaRLEZlibStrategy();
    ~DeltaRLEZlibStrategy() override;
    DeltaRLEZlibStrategy(const DeltaRLEZlibStrategy&) = delete;
    DeltaRLEZlibStrategy& operator=(const DeltaRLEZlibStrategy&) = delete;

    void setup(const tagVyrImageFormat* format) override;
    const tagVyrImageFormat* imageFormat() override { return m_inner.imageFormat(); }
    int compressionType() override { return kVyDRCompressionDeltaRLEZlib; }
    // Throws VyrException when deflate fails.
    void compressRect(VyrImage* current, VyrImage* previous, const CGRect* rect, bool keyFrame, int* length,
                      void** data) override;
    size_t maxRectLength(const tagVyrRect& rect) override;

private:
    DeltaRLEStrategy m_inner;
    std::vector<unsigned char> m_output;
    int m_level = 1;
    z_stream m_zstream{};
    bool m_zstreamReady = false;
};
