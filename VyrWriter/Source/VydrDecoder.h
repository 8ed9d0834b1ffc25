// Decoding of own-format ('VyDR') movies: samples onto a frame, and the
// samples of a movie file. Samples are untrusted: a corrupt sample is reported
// and leaves the frame as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/PixelFormats.h"

namespace vydr {

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// The fields of a sample, as parsed.
struct SampleInfo {
    uint32_t frameRate = 0;
    uint32_t frameCount = 0;
    bool keyFrame = false;
    uint8_t compressionType = 0;
    std::vector<Rect> rects;
    Rect cursorRect;
    bool cursorChanged = false;
};

// The cursor as the last sprite block that carried an image left it.
struct Cursor {
    Rect rect;  // where it goes in the frame; all 0: not drawn
    uint32_t pixelFormat = 0;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // width x height x 4 bytes
};

class FrameDecoder {
public:
    // Frames of width x height 4-byte pixels in the given pixel format (32 or
    // 'BGRA' decide how 3-byte values are widened); the frame starts zeroed.
    FrameDecoder(uint32_t width, uint32_t height, uint32_t pixelFormat);

    // Applies one sample to the frame. Returns an empty string on success,
    // otherwise what is wrong with the sample; the frame and the cursor are
    // then left as they were.
    std::string decode(const uint8_t* sample, size_t size, SampleInfo* info = nullptr);

    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint32_t pixelFormat() const { return m_pixelFormat; }
    unsigned mask() const { return m_mask; }
    // Rows of width x 4 bytes, top row first.
    const std::vector<uint8_t>& frame() const { return m_frame; }
    const Cursor& cursor() const { return m_cursor; }
    // The frame with the cursor blended over it (source alpha).
    std::vector<uint8_t> frameWithCursor() const;
    // The same into a buffer the caller keeps between frames.
    void frameWithCursor(std::vector<uint8_t>* out) const;

private:
    std::string decodeDeltaRLE(const uint8_t* p, size_t size, size_t* pos, const SampleInfo& info);
    std::string decodeBlockJPEG(const uint8_t* p, size_t size, size_t* pos, const SampleInfo& info);

    uint32_t m_width, m_height, m_pixelFormat;
    unsigned m_mask;
    std::vector<uint8_t> m_frame;
    std::vector<uint8_t> m_scratch;
    std::vector<uint8_t> m_backup;
    Cursor m_cursor;
};

// One sample of a movie's 'VyDR' track.
struct MovieSample {
    std::vector<uint8_t> data;
    int64_t decodeTime = 0;  // in the media's time scale
    int64_t duration = 0;
    bool keyFrame = false;
};

// A movie file with one 'VyDR' video track, read sample by sample.
class MovieReader {
public:
    ~MovieReader();
    // Opens the movie; throws std::runtime_error with the reason.
    static std::unique_ptr<MovieReader> open(const std::string& path);

    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint32_t pixelFormat() const { return m_pixelFormat; }
    int32_t timeScale() const { return m_timeScale; }
    // The next sample; false at the end. Throws std::runtime_error on a read error.
    bool next(MovieSample* sample);
    // Goes back (or on) to the key frame at or before the decode time, so
    // that next() continues from there; false when the movie cannot seek.
    bool seek(int64_t decodeTime);

private:
    MovieReader() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    uint32_t m_width = 0, m_height = 0, m_pixelFormat = 0;
    int32_t m_timeScale = 0;
};

// Reads the pixel format code from a movie's 'VyDR' image description
// (bytes 88 to 91, big-endian); 0 when the file has none.
uint32_t readVyDRPixelFormat(const std::string& path, uint32_t* width = nullptr, uint32_t* height = nullptr);

// PNG files of 4-byte frames in pixel format 32 or 'BGRA' (colour only).
// A recorded frame holds the picture's bottom row first, so the PNG's rows
// are the frame's rows in reverse order: the picture stands upright.
// Both throw std::runtime_error on failure.
void writePNG(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pixelFormat);
// Reads a PNG as rows of RGB bytes.
std::vector<uint8_t> readPNGRGB(const std::string& path, uint32_t* width, uint32_t* height);

// Number of pixels whose colour differs by more than tolerance in any channel
// between a frame (pixel format 32 or 'BGRA', bottom row first) and upright
// RGB rows (top row first, as read from a PNG).
size_t countDifferentPixels(const uint8_t* frame, uint32_t pixelFormat, const uint8_t* rgb, uint32_t width,
                            uint32_t height, int tolerance);

}  // namespace vydr
