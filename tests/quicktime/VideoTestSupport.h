// Helpers of the video movie tests: test frames, decoding a movie back with
// ffmpeg, packets and frames as ffprobe reads them.
#pragma once

#include "QtTestSupport.h"

#include "platform/foundation/CVPixelBuffer.h"
#include "tests/support/MovieProbe.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace qttest {

// A BGRA frame: a gradient that moves with n and a white 8 x 8 block at
// x = 4 n (wrapping), so that every frame differs.
inline std::vector<uint8_t> testFrame(int width, int height, int n)
{
    std::vector<uint8_t> f(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &f[(size_t(y) * size_t(width) + size_t(x)) * 4];
            p[0] = uint8_t(x * 4 + n * 3);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t(128 + x - y);
            p[3] = 0xFF;
            int bx = (4 * n) % std::max(1, width - 8);
            if (x >= bx && x < bx + 8 && y >= 8 && y < 16)
                p[0] = p[1] = p[2] = 0xFF;
        }
    }
    return f;
}

// A pixel buffer over a copy of the bytes (released by the caller).
inline CVPixelBufferRef pixelBuffer(const std::vector<uint8_t>& bytes, int width, int height, OSType format)
{
    void* block = std::malloc(bytes.size());
    std::memcpy(block, bytes.data(), bytes.size());
    CVPixelBufferRef b = nullptr;
    CVPixelBufferCreateWithBytes(
        nullptr, size_t(width), size_t(height), format, block, size_t(width) * 4,
        [](void*, const void* base) { std::free(const_cast<void*>(base)); }, nullptr, nullptr, &b);
    return b;
}

// Every frame of the movie's first video stream as BGRA, in display order,
// without frames repeated or dropped for a constant rate. inputOptions go
// before the input (for example "-noautorotate ": the stored rows, without
// the track matrix applied).
inline std::vector<std::vector<uint8_t>> decodeFrames(const std::string& path, int width, int height,
                                                      const std::string& inputOptions = std::string())
{
    std::string bytes = run("ffmpeg -v error " + inputOptions + "-i '" + path +
                            "' -map 0:v:0 -fps_mode passthrough -f rawvideo "
                            "-pix_fmt bgra -");
    std::vector<std::vector<uint8_t>> frames;
    size_t size = size_t(width) * size_t(height) * 4;
    for (size_t p = 0; p + size <= bytes.size(); p += size)
        frames.emplace_back(bytes.begin() + long(p), bytes.begin() + long(p + size));
    return frames;
}

// Mean absolute difference of the colour bytes (alpha left out).
inline double colourError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4)
        for (int c = 0; c < 3; ++c, ++n)
            sum += std::abs(int(a[i + size_t(c)]) - int(b[i + size_t(c)]));
    return sum / double(n);
}

struct ProbedPacket {
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    int64_t pos = 0;
    int64_t size = 0;
    bool key = false;
};

// The packets of a stream in file (decode) order.
inline std::vector<ProbedPacket> probePackets(const std::string& path, const std::string& stream = "v:0")
{
    std::string out = run("ffprobe -v error -select_streams " + stream +
                          " -show_entries packet=pts,dts,duration,pos,size,flags -of csv=p=0 '" + path + "'");
    std::vector<ProbedPacket> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string v;
        while (std::getline(fields, v, ','))
            f.push_back(v);
        if (f.size() < 6)
            continue;
        ProbedPacket p;
        p.pts = std::atoll(f[0].c_str());
        p.dts = std::atoll(f[1].c_str());
        p.duration = std::atoll(f[2].c_str());
        p.size = std::atoll(f[3].c_str());
        p.pos = std::atoll(f[4].c_str());
        p.key = f[5].find('K') != std::string::npos;
        packets.push_back(p);
    }
    return packets;
}

using OstrelTest::streamDuration;

}  // namespace qttest
