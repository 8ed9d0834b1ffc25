// Compression type 5: samples arrive already compressed (block JPEG) and pass
// through the writer; the strategy only names the type.
#pragma once

#include "VyrWriter/Source/CompressionStrategy.h"

class BlockJPEGWriterStrategy : public RectCompressionStrategy {
public:
    static BlockJPEGWriterStrategy* create();

    void setup(const tagVyrImageFormat*) override {}
    const tagVyrImageFormat* imageFormat() override { return nullptr; }
    int compressionType() override { return kVyDRCompressionBlockJPEG; }
    // Leaves length and data untouched.
    void compressRect(VyrImage*, VyrImage*, const CGRect*, bool, int*, void**) override {}
    size_t maxRectLength(const tagVyrRect&) override { return 0; }
};
