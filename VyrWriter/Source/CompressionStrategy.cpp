/*
 * Packs the changed rectangles of a frame into a run of length-prefixed chunks.
 * RectCompressionStrategy writes the framing and asks its subclass, through compressRect, for the
 * bytes of each rectangle; the run-length strategy produces them from the current and previous
 * frame, and the zlib strategy deflates that result. Both return pointers into buffers of their
 * own, valid until their next call. setup must come before compressRect, and the output buffer
 * should be sized with maxPayloadLength, since compress does not know its capacity.
 */
#include "VyrWriter/Source/CompressionStrategy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VyrWriter/Source/BlockJPEGWriterStrategy.h"
#include "VyrWriter/Source/DeltaRLE.h"
#include "VyrWriter/Source/DeltaRLEStrategy.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "foundation/VyrException.h"
#include "platform/foundation/PixelFormats.h"

namespace {

// Float to int truncated toward zero, saturated to the int range (NaN gives 0).
long long truncateCoordinate(float v)
{
    // NaN is the one value unequal to itself, and it would slip through the range tests below into
    // an undefined conversion.
    if (!(v == v))
        return 0;
    // As a float this constant rounds to 2147483648, so the test catches exactly the values too
    // large for an int.
    if (v >= 2147483647.0f)
        return 2147483647LL;
    if (v <= -2147483648.0f)
        return -2147483648LL;
    return static_cast<long long>(std::trunc(v));
}

}  // namespace

tagVyrRect VyDRClipRect(const CGRect& rect, unsigned width, unsigned height)
{
    // The 64-bit type matters: both parts may be near the int limit, and their sum below must not
    // overflow.
    long long x = truncateCoordinate(rect.origin.x), y = truncateCoordinate(rect.origin.y);
    long long w = truncateCoordinate(rect.size.width), h = truncateCoordinate(rect.size.height);
    long long x0 = std::clamp(x, 0LL, (long long)width), y0 = std::clamp(y, 0LL, (long long)height);
    // The end is taken from the unclamped x, so the part outside the frame is cut off and not
    // shifted in. With x = -10, w = 30 and width 100 the result runs from 0 to 20. A start beyond
    // the frame, say 120, gives x0 = x1 = 100 and thus width 0.
    long long x1 = std::clamp(x + std::max(w, 0LL), x0, (long long)width);
    long long y1 = std::clamp(y + std::max(h, 0LL), y0, (long long)height);
    return tagVyrRect{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

unsigned VyDRPixelMask(uint32_t pixelFormat)
{
    // Each mask blanks one byte of the 32-bit pixel: the lowest for ARGB, the highest for BGRA,
    // which is where alpha falls when the pixel is read as a little-endian word.
    if (pixelFormat == k32ARGBPixelFormat)
        return 0xFFFFFF00u;
    if (pixelFormat == k32BGRAPixelFormat)
        return 0x00FFFFFFu;
    return 0;
}

CompressionStrategy* CompressionStrategy::create()
{
    return DeltaRLEZlibStrategy::create();
}

CompressionStrategy::~CompressionStrategy() = default;

size_t CompressionStrategy::maxPayloadLength(unsigned int, const CGRect*, unsigned, unsigned)
{
    return 0;
}

unsigned int RectCompressionStrategy::compress(VyrImage* current, VyrImage* previous, unsigned int count, CGRect* rects,
                                               bool keyFrame, unsigned char** out)
{
    unsigned char* o = *out;
    for (unsigned int i = 0; i < count; ++i) {
        std::memcpy(o, "DRDT", 4);
        o[4] = 0;
        o += 5;
        // Both start out empty because a strategy may leave them untouched, as the block-JPEG one
        // does; the rectangle then becomes a 9-byte chunk of length 0.
        int length = 0;
        void* data = nullptr;
        compressRect(current, previous, &rects[i], keyFrame, &length, &data);
        if (length < 0 || !data)
            length = 0;
        const uint32_t le = uint32_t(length);
        o[0] = uint8_t(le);
        o[1] = uint8_t(le >> 8);
        o[2] = uint8_t(le >> 16);
        o[3] = uint8_t(le >> 24);
        o += 4;
        // Copied at once, because the strategy reuses its buffer for the next rectangle.
        if (length > 0)
            std::memcpy(o, data, size_t(length));
        o += length;
    }
    *out = o;
    // This is the number of rectangles; the number of bytes written shows in how far *out has
    // moved.
    return count;
}

size_t RectCompressionStrategy::maxPayloadLength(unsigned int count, const CGRect* rects, unsigned width,
                                                 unsigned height)
{
    size_t total = 0;
    // 9 is the framing of one chunk: 4 letters, the zero byte and a 4-byte length. Rectangles are
    // clipped first, as compressRect does, so the bound follows the area really coded.
    for (unsigned int i = 0; i < count; ++i)
        total += 9 + maxRectLength(VyDRClipRect(rects[i], width, height));
    return total;
}

size_t RectCompressionStrategy::maxRectLength(const tagVyrRect&)
{
    return 0;
}

DeltaRLEStrategy* DeltaRLEStrategy::create()
{
    return new DeltaRLEStrategy();
}

void DeltaRLEStrategy::setup(const tagVyrImageFormat* format)
{
    // The pointer is kept, not the contents, and compressRect reads the pixel format through it.
    // The format must outlive that use.
    m_format = format;
    if (format)
        m_work.resize(DeltaRLE::maxStreamLength(int(format->width), int(format->height), 4));
}

size_t DeltaRLEStrategy::maxRectLength(const tagVyrRect& rect)
{
    return DeltaRLE::maxStreamLength(rect.width, rect.height, 4);
}

void DeltaRLEStrategy::compressRect(VyrImage* current, VyrImage* previous, const CGRect* rect, bool keyFrame,
                                    int* length, void** data)
{
    if (!m_format)
        throw VyrException("DeltaRLEStrategy used before setup");
    if (!current || !current->pixels() || current->bytesPerPixel() != 4)
        throw VyrException("DeltaRLEStrategy needs a frame of 4-byte pixels");
    const unsigned mask = VyDRPixelMask(m_format->pixelFormat);
    const tagVyrRect r = VyDRClipRect(*rect, current->width(), current->height());
    // A previous frame of another size or pixel width cannot be compared position by position, so
    // the rectangle is then coded as in a key frame, with a null previous pointer.
    const bool usable = previous && previous->pixels() && previous->width() == current->width() &&
                        previous->height() == current->height() && previous->bytesPerPixel() == 4;
    // Frames may be larger than the format given to setup, hence the check on each call. Growing
    // may move the buffer, which invalidates pointers returned earlier.
    const size_t need = DeltaRLE::maxStreamLength(r.width, r.height, DeltaRLE::valueBytes(mask));
    if (m_work.size() < need)
        m_work.resize(need);
    *length = DeltaRLE::compress32(keyFrame || !usable ? nullptr : previous->pixels(), current->pixels(),
                                   int(current->width()), int(current->height()), r.x, r.y, r.width, r.height,
                                   m_work.data(), mask);
    *data = m_work.data();
}

DeltaRLEZlibStrategy* DeltaRLEZlibStrategy::create()
{
    return new DeltaRLEZlibStrategy();
}

DeltaRLEZlibStrategy::DeltaRLEZlibStrategy() = default;

DeltaRLEZlibStrategy::~DeltaRLEZlibStrategy()
{
    if (m_zstreamReady)
        deflateEnd(&m_zstream);
}

void DeltaRLEZlibStrategy::setup(const tagVyrImageFormat* format)
{
    m_inner.setup(format);
    // The deflate state is created once and kept across later setup calls, which then just pass
    // the format on and resize the output buffer.
    if (!m_zstreamReady) {
        m_zstream = z_stream{};
        if (deflateInit2(&m_zstream, m_level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw VyrException("deflateInit2 failed");
        m_zstreamReady = true;
    }
    if (format) {
        const size_t stream = DeltaRLE::maxStreamLength(int(format->width), int(format->height), 4);
        m_output.resize(deflateBound(&m_zstream, uLong(stream)));
    }
}

size_t DeltaRLEZlibStrategy::maxRectLength(const tagVyrRect& rect)
{
    // compressBound needs no stream, so this works before setup. It assumes zlib's default window
    // and memory level, the 15 and 8 passed to deflateInit2; changing those would call for another
    // bound.
    return compressBound(uLong(m_inner.maxRectLength(rect)));
}

void DeltaRLEZlibStrategy::compressRect(VyrImage* current, VyrImage* previous, const CGRect* rect, bool keyFrame,
                                        int* length, void** data)
{
    if (!m_zstreamReady)
        throw VyrException("DeltaRLEZlibStrategy used before setup");
    int streamLength = 0;
    void* stream = nullptr;
    m_inner.compressRect(current, previous, rect, keyFrame, &streamLength, &stream);
    const uLong bound = deflateBound(&m_zstream, uLong(streamLength));
    if (m_output.size() < bound)
        m_output.resize(bound);
    // Makes each rectangle a complete zlib stream that can be inflated by itself, and sets
    // total_out back to 0, from which the length is taken below.
    deflateReset(&m_zstream);
    m_zstream.next_in = static_cast<Bytef*>(stream);
    m_zstream.avail_in = uInt(streamLength);
    m_zstream.next_out = m_output.data();
    m_zstream.avail_out = uInt(m_output.size());
    int rc;
    do {
        // With room for the full bound, Z_FINISH normally ends in one call. Z_OK means that output
        // is still pending, so the loop goes on while there is space; any end other than
        // Z_STREAM_END is an error.
        rc = deflate(&m_zstream, Z_FINISH);
    } while (rc == Z_OK && m_zstream.avail_out > 0);
    if (rc != Z_STREAM_END)
        throw VyrException("deflate failed in DeltaRLEZlibStrategy");
    *length = int(m_zstream.total_out);
    *data = m_output.data();
}

BlockJPEGWriterStrategy* BlockJPEGWriterStrategy::create()
{
    return new BlockJPEGWriterStrategy();
}
