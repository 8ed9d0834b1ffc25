// The JPEG sample codec of the image primitives layer: a baseline encoder and
// a decoder of 8-bit pictures with 3 or 4 channels, reading from and writing
// to memory or file streams. Backed by libjpeg-turbo.
//
// Encoding: SetSource, SetDestination, SetParams, WriteHeader, WriteData; the
// destination's position is then the size of the picture. Decoding:
// SetSource, ReadHeader, SetDestination, ReadData. Every operation returns a
// status; after a failure, error() says what went wrong.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ipp/ipptypes.h"

// Colour orders of pictures and of the coded image.
enum JPEGColour : int {
    kJPEGColourUnknown = 0,
    kJPEGColourGray = 1,
    kJPEGColourRGB = 2,
    kJPEGColourBGR = 3,
    kJPEGColourYCbCr = 4,
    kJPEGColourBGRA = 7,
    kJPEGColourRGBA = 8,
};

// Chroma sampling of the coded image (horizontal x vertical factors of the
// luma against the chroma).
enum JPEGSampling : int {
    kJPEGSampling444 = 0,
    kJPEGSampling422 = 1,
    kJPEGSampling244 = 2,  // not supported by this codec
    kJPEGSampling411 = 3,
};

enum JPEGMode : int {
    kJPEGModeBaseline = 1,
};

enum JPEGStatus : int {
    kJPEGOK = 0,
    kJPEGErrParams = -1,    // a parameter out of range or not supported
    kJPEGErrBuffer = -2,    // the output does not fit its buffer
    kJPEGErrFile = -3,      // a file cannot be opened, read or written
    kJPEGErrData = -4,      // the coded data is not a picture this codec reads
    kJPEGErrOrder = -5,     // an operation before the one it needs
    kJPEGErrInternal = -6,  // the coder failed
};

// Where an encoder writes.
class JPEGOutput {
public:
    virtual ~JPEGOutput() = default;
    virtual JPEGStatus write(const Ipp8u* data, size_t length) = 0;
    // Bytes written so far.
    virtual size_t position() const = 0;
};

// A caller's block of `capacity` bytes; a write that would pass its end is
// refused and writes nothing.
class JPEGMemoryOutput : public JPEGOutput {
public:
    JPEGMemoryOutput(Ipp8u* buffer, size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}
    JPEGStatus write(const Ipp8u* data, size_t length) override;
    size_t position() const override { return m_position; }

private:
    Ipp8u* m_buffer;
    size_t m_capacity;
    size_t m_position = 0;
};

// A file, created (or truncated) by open.
class JPEGFileOutput : public JPEGOutput {
public:
    ~JPEGFileOutput() override;
    JPEGStatus open(const std::string& path);
    // Flushes and closes; a failed flush is kJPEGErrFile.
    JPEGStatus close();
    JPEGStatus write(const Ipp8u* data, size_t length) override;
    size_t position() const override { return m_position; }

private:
    FILE* m_file = nullptr;
    size_t m_position = 0;
};

// Where a decoder reads: the whole coded picture.
class JPEGInput {
public:
    virtual ~JPEGInput() = default;
    virtual const Ipp8u* data() const = 0;
    virtual size_t size() const = 0;
};

class JPEGMemoryInput : public JPEGInput {
public:
    JPEGMemoryInput(const Ipp8u* data, size_t size) : m_data(data), m_size(size) {}
    const Ipp8u* data() const override { return m_data; }
    size_t size() const override { return m_size; }

private:
    const Ipp8u* m_data;
    size_t m_size;
};

class JPEGFileInput : public JPEGInput {
public:
    // Reads the whole file.
    JPEGStatus open(const std::string& path);
    const Ipp8u* data() const override { return m_bytes.data(); }
    size_t size() const override { return m_bytes.size(); }

private:
    std::vector<Ipp8u> m_bytes;
};

class CJPEGEncoder {
public:
    CJPEGEncoder() = default;
    CJPEGEncoder(const CJPEGEncoder&) = delete;
    CJPEGEncoder& operator=(const CJPEGEncoder&) = delete;

    // The picture: `size` pixels of `channels` bytes (3 or 4), rows `step`
    // bytes apart, in colour order `colour` (RGB, BGR with 3 channels; RGBA,
    // BGRA with 4), full sampling (0) and 8-bit precision.
    JPEGStatus SetSource(const Ipp8u* pixels, int step, IppiSize size, int channels, int colour, int sampling,
                         int precision);
    JPEGStatus SetDestination(JPEGOutput* output);
    // Baseline mode, YCbCr, sampling 444, 422 or 411, no restart interval
    // (0), no Huffman optimisation (0), quality 1 to 100.
    JPEGStatus SetParams(int mode, int colour, int sampling, int restartInterval, int huffmanOptimise, int quality);
    // Checks that source, destination and parameters go together.
    JPEGStatus WriteHeader();
    // Codes the picture and writes all of it to the destination.
    JPEGStatus WriteData();

    const std::string& error() const { return m_error; }

private:
    JPEGStatus fail(JPEGStatus status, const std::string& message);

    const Ipp8u* m_pixels = nullptr;
    int m_step = 0;
    IppiSize m_size{0, 0};
    int m_pixelFormat = -1;
    JPEGOutput* m_output = nullptr;
    int m_subsampling = -1;
    int m_quality = 0;
    bool m_headerDone = false;
    std::string m_error;
};

class CJPEGDecoder {
public:
    CJPEGDecoder() = default;
    CJPEGDecoder(const CJPEGDecoder&) = delete;
    CJPEGDecoder& operator=(const CJPEGDecoder&) = delete;

    JPEGStatus SetSource(JPEGInput* input);
    // The picture's size, its channels (1 or 3), colour (gray or YCbCr),
    // sampling (444, 422, 244, 411, or -1 for any other) and precision (8).
    JPEGStatus ReadHeader(int* width, int* height, int* channels, int* colour, int* sampling, int* precision);
    // Where the picture goes: `size` must be the picture's size; rows `step`
    // bytes apart; `channels` and `colour` as for the encoder's source.
    JPEGStatus SetDestination(Ipp8u* pixels, int step, IppiSize size, int channels, int colour, int sampling,
                              int precision);
    JPEGStatus ReadData();

    const std::string& error() const { return m_error; }

private:
    JPEGStatus fail(JPEGStatus status, const std::string& message);

    JPEGInput* m_input = nullptr;
    int m_width = 0;
    int m_height = 0;
    bool m_headerRead = false;
    Ipp8u* m_pixels = nullptr;
    int m_step = 0;
    int m_pixelFormat = -1;
    std::string m_error;
};
