/*
 * Codes 4-byte pixels to JPEG and decodes them back, with codec objects that live for one call.
 * Both compress overloads run through encode and differ in the output they hand it. The three
 * reading calls run through decode, which reads the header first and then asks a callback for a
 * block of the size it found; that callback is where each caller applies its own size limit. Codec
 * steps go through check, so the first failing step ends the operation with an exception.
 */
#include "VyrWriter/Source/JPEGHelper.h"

#include <memory>

#include "foundation/VyrException.h"
#include "platform/ipp/JPEGCodec.h"

namespace {

void check(JPEGStatus status, const std::string& what, const std::string& error)
{
    if (status != kJPEGOK)
        throw VyrException("JPEG " + what + ": " + (error.empty() ? "failed" : error));
}

void encode(unsigned char* pixels, int width, int height, int colourCode, JPEGOutput* output, int sampling, int quality)
{
    // The row step is passed to the codec as an int, so width * 4 must fit one: 536870911 pixels
    // give 2147483644 and pass, 536870912 give 2147483648 and are refused.
    if (width < 1 || height < 1 || size_t(width) * 4 > size_t(0x7FFFFFFF))
        throw VyrException("JPEG encoding: picture size " + std::to_string(width) + "x" + std::to_string(height) +
                           " out of range");
    CJPEGEncoder encoder;
    // The source is described as full-resolution 4-channel pixels; the caller's sampling applies
    // only to the coded picture, in SetParams.
    check(encoder.SetSource(pixels, width * 4, IppiSize{width, height}, 4, colourCode, kJPEGSampling444, 8), "encoding",
          encoder.error());
    check(encoder.SetDestination(output), "encoding", encoder.error());
    check(encoder.SetParams(kJPEGModeBaseline, kJPEGColourYCbCr, sampling, 0, 0, quality), "encoding", encoder.error());
    check(encoder.WriteHeader(), "encoding", encoder.error());
    check(encoder.WriteData(), "encoding", encoder.error());
}

// Decodes the input into a block that `allocate` gives for the picture's size
// (and that must hold it).
template <class Allocate>
unsigned char* decode(JPEGInput* input, int format, int* width, int* height, Allocate allocate)
{
    const int bytesPerPixel = JPEGHelper::bytesPerPixelForFormat(format);
    if (bytesPerPixel == 0)
        throw VyrException("JPEG decoding: unknown pixel format " + std::to_string(format));
    CJPEGDecoder decoder;
    check(decoder.SetSource(input), "decoding", decoder.error());
    int w = 0, h = 0, channels = 0, colour = 0, sampling = 0, precision = 0;
    check(decoder.ReadHeader(&w, &h, &channels, &colour, &sampling, &precision), "decoding", decoder.error());
    const size_t step = size_t(w) * size_t(bytesPerPixel);
    // The block can be sized only now, after the header: a 100 x 50 picture in a 3-byte format
    // asks for 300 * 50 = 15000 bytes. A throw from allocate stops the work before the codec has a
    // destination.
    unsigned char* pixels = allocate(step * size_t(h));
    check(decoder.SetDestination(pixels, int(step), IppiSize{w, h}, bytesPerPixel,
                                 JPEGHelper::colourCodeForFormat(format), kJPEGSampling444, 8),
          "decoding", decoder.error());
    // The caller's width and height are set only after this succeeds, so a failed decode leaves
    // them as they were.
    check(decoder.ReadData(), "decoding", decoder.error());
    *width = w;
    *height = h;
    return pixels;
}

unsigned char* decodeNew(JPEGInput* input, int format, int* width, int* height, int* size)
{
    // Owns the block until the release at the end, so an exception from a later decoding step
    // frees it.
    std::unique_ptr<unsigned char[]> block;
    size_t bytes = 0;
    int w = 0, h = 0;
    decode(input, format, &w, &h, [&](size_t n) {
        // The size goes back to the caller as an int.
        if (n > size_t(0x7FFFFFFF))
            throw VyrException("JPEG decoding: picture too large");
        block.reset(new unsigned char[n]);
        bytes = n;
        return block.get();
    });
    *width = w;
    *height = h;
    *size = int(bytes);
    return block.release();
}

}  // namespace

int JPEGHelper::compress(unsigned char* pixels, int width, int height, int colourCode, unsigned char* buffer,
                         int capacity, int sampling, int quality)
{
    // A negative capacity becomes 0; cast straight to size_t it would turn into a huge limit.
    JPEGMemoryOutput output(buffer, capacity > 0 ? size_t(capacity) : 0);
    encode(pixels, width, height, colourCode, &output, sampling, quality);
    return int(output.position());
}

int JPEGHelper::compress(unsigned char* pixels, int width, int height, int colourCode, const std::string& path,
                         int sampling, int quality)
{
    JPEGFileOutput output;
    check(output.open(path), "encoding", "cannot create " + path);
    encode(pixels, width, height, colourCode, &output, sampling, quality);
    const size_t size = output.position();
    check(output.close(), "encoding", "cannot write " + path);
    return int(size);
}

unsigned char* JPEGHelper::decompress(unsigned char* data, int length, int format, int* width, int* height, int* size)
{
    JPEGMemoryInput input(data, length > 0 ? size_t(length) : 0);
    return decodeNew(&input, format, width, height, size);
}

unsigned char* JPEGHelper::decompress(const std::string& path, int format, int* width, int* height, int* size)
{
    JPEGFileInput input;
    check(input.open(path), "decoding", "cannot read " + path);
    return decodeNew(&input, format, width, height, size);
}

void JPEGHelper::decompressToBuffer(unsigned char* data, int length, unsigned char* destination, int capacity,
                                    int format, int* width, int* height)
{
    JPEGMemoryInput input(data, length > 0 ? size_t(length) : 0);
    decode(&input, format, width, height, [&](size_t n) {
        // The sign is tested first, since a negative capacity cast to size_t would let nearly
        // every picture through.
        if (capacity < 0 || n > size_t(capacity))
            throw VyrException("JPEG decoding: the picture of " + std::to_string(n) + " bytes does not fit " +
                               std::to_string(capacity) + " bytes");
        return destination;
    });
}

const char* JPEGHelper::strFromJSS(int sampling)
{
    switch (sampling) {
    case 0:
        return "444";
    case 1:
        return "422";
    case 2:
        return "244";
    case 3:
        return "411";
    default:
        return "Unknown sampling";
    }
}

int JPEGHelper::bytesPerPixelForFormat(int format)
{
    switch (format) {
    case kRGB:
    case kBGR:
        return 3;
    case kRGBA:
    case kBGRA:
        return 4;
    default:
        return 0;
    }
}

int JPEGHelper::colourCodeForFormat(int format)
{
    switch (format) {
    case kRGB:
        return kJPEGColourRGB;
    case kBGR:
        return kJPEGColourBGR;
    case kBGRA:
        return kJPEGColourBGRA;
    // Takes in kRGBA and also unknown formats; decode has already refused the latter through
    // bytesPerPixelForFormat.
    default:
        return kJPEGColourRGBA;
    }
}
