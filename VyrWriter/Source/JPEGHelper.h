// Baseline JPEG pictures of 4-byte pixels, in memory or in files, and their
// decoding, over the image primitives' JPEG codec. The block-JPEG screen
// pipeline codes its block images with compress; the other operations are the
// reading side of the same pictures.
//
// Colour codes are the codec's (2 RGB, 3 BGR, 7 BGRA, 8 RGBA); sampling codes
// 0 "444", 1 "422", 2 "244", 3 "411". Decoding takes the helper's own pixel
// formats: 0 RGB and 1 BGR (3 bytes), 2 RGBA and 3 BGRA (4 bytes).
//
// A picture that cannot be coded or decoded (bad parameters, a coded picture
// larger than the caller's buffer, corrupt data, a file that cannot be read
// or written) throws VyrException with the reason; nothing is written past
// a buffer's end.
#pragma once

#include <string>

class JPEGHelper {
public:
    // The helper's own pixel formats, which decoding takes.
    enum PixelFormat : int { kRGB = 0, kBGR = 1, kRGBA = 2, kBGRA = 3 };

    // Codes width x height pixels of 4 bytes (rows width x 4 bytes apart) in
    // the given colour order into buffer; returns the size of the picture.
    static int compress(unsigned char* pixels, int width, int height, int colourCode, unsigned char* buffer,
                        int capacity, int sampling, int quality);
    // The same into a file (created or truncated); returns its size.
    static int compress(unsigned char* pixels, int width, int height, int colourCode, const std::string& path,
                        int sampling, int quality);

    // Decodes a picture into a new block (new[], the caller's) of width x
    // height x bytes per pixel of format; fills width, height and the
    // block's size.
    static unsigned char* decompress(unsigned char* data, int length, int format, int* width, int* height, int* size);
    static unsigned char* decompress(const std::string& path, int format, int* width, int* height, int* size);
    // Decodes into the caller's block of capacity bytes (rows width x bytes
    // per pixel apart); a picture that would not fit is refused.
    static void decompressToBuffer(unsigned char* data, int length, unsigned char* destination, int capacity,
                                   int format, int* width, int* height);

    // "444", "422", "244", "411", or "Unknown sampling".
    static const char* strFromJSS(int sampling);

    // Bytes per pixel of a helper pixel format (0 for one that is not known)
    // and the codec colour code it decodes into.
    static int bytesPerPixelForFormat(int format);
    static int colourCodeForFormat(int format);
};
