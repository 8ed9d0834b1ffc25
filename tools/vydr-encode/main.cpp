// vydr-encode: encodes a raw frame sequence into an own-format movie and
// reports the codec's CPU time and bytes per frame, so that it can be compared
// with other encoders on the same frames.
//
//   vydr-encode --size WxH [--rate R] [--type 2|3] [--pixel-format BGRA|32]
//               [--rects FILE] [--key-frame-rate N] [--max-bytes N] [--quiet]
//               INPUT OUTPUT.mov
//
// INPUT holds frames of W x H 4-byte pixels, top row first, one after another
// (as "ffmpeg -f rawvideo -pix_fmt bgra" writes them); "-" reads standard
// input. The movie stores each frame bottom row first, as the recorder does,
// so that readers show it upright. FILE has one line per frame listing that
// frame's changed rectangles as "x,y,w,h" separated by spaces, with the origin
// at the picture's top-left corner (an empty line: nothing changed); without
// it every frame gets one rectangle over the rows that differ from the
// previous frame (the first frame: the whole frame).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VyrWriter/Source/DeltaRLEStrategy.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "VyrWriter/Source/VyDRQTWriter.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/foundation/StandardOutput.h"

namespace {

[[noreturn]] void usage(const std::string& message)
{
    std::fprintf(stderr, "vydr-encode: %s\n", message.c_str());
    std::fprintf(stderr,
                 "usage: vydr-encode --size WxH [--rate R] [--type 2|3] [--pixel-format BGRA|32] [--rects FILE] "
                 "[--key-frame-rate N] [--max-bytes N] [--quiet] INPUT OUTPUT.mov\n");
    std::exit(2);
}

long long number(const std::string& text, long long min, long long max)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || v < min || v > max)
        usage("bad number: " + text);
    return v;
}

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Rectangles of one line of the rectangles file.
std::vector<CGRect> parseRects(const std::string& line, long frame)
{
    std::vector<CGRect> rects;
    std::istringstream in(line);
    for (std::string item; in >> item;) {
        long v[4];
        if (std::sscanf(item.c_str(), "%ld,%ld,%ld,%ld", &v[0], &v[1], &v[2], &v[3]) != 4)
            usage("bad rectangle '" + item + "' for frame " + std::to_string(frame));
        rects.push_back(CGRectMake(float(v[0]), float(v[1]), float(v[2]), float(v[3])));
    }
    return rects;
}

}  // namespace

int main(int argc, char** argv)
{
    long width = 0, height = 0, keyFrameRate = 90;
    long long maxBytes = 0x200000;
    float rate = 30;
    int type = 3;
    uint32_t pixelFormat = k32BGRAPixelFormat;
    bool quiet = false;
    std::string rectsPath, input, output;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--size") {
            const std::string v = value();
            const size_t x = v.find('x');
            if (x == std::string::npos)
                usage("bad size: " + v);
            width = long(number(v.substr(0, x), 1, 32767));
            height = long(number(v.substr(x + 1), 1, 32767));
        } else if (a == "--rate") {
            rate = float(number(value(), 1, 1000));
        } else if (a == "--type") {
            type = int(number(value(), 2, 3));
        } else if (a == "--pixel-format") {
            const std::string v = value();
            if (v == "BGRA")
                pixelFormat = k32BGRAPixelFormat;
            else if (v == "32")
                pixelFormat = k32ARGBPixelFormat;
            else
                usage("pixel format must be BGRA or 32");
        } else if (a == "--rects") {
            rectsPath = value();
        } else if (a == "--key-frame-rate") {
            keyFrameRate = long(number(value(), 1, 1000000));
        } else if (a == "--max-bytes") {
            maxBytes = number(value(), 1, (1LL << 62));
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            usage("unknown option " + a);
        } else if (input.empty()) {
            input = a;
        } else if (output.empty()) {
            output = a;
        } else {
            usage("too many arguments");
        }
    }
    if (width == 0 || input.empty() || output.empty())
        usage("--size, INPUT and OUTPUT are required");

    FILE* in = input == "-" ? stdin : std::fopen(input.c_str(), "rb");
    if (!in) {
        std::fprintf(stderr, "vydr-encode: cannot open %s\n", input.c_str());
        return 2;
    }
    std::ifstream rectsFile;
    if (!rectsPath.empty()) {
        rectsFile.open(rectsPath);
        if (!rectsFile) {
            std::fprintf(stderr, "vydr-encode: cannot open %s\n", rectsPath.c_str());
            return 2;
        }
    }
    try {
        tagVyrImageFormat format{uint32_t(width), uint32_t(height), pixelFormat, 4};
        VyrImage frame(&format);
        std::vector<unsigned char> previous(frame.byteCount());
        std::vector<unsigned char> input(frame.byteCount());
        const size_t pitch = size_t(width) * 4;
        VyDRQTWriter writer(nullptr);
        writer.setCompressionStrategy(type == 2 ? static_cast<CompressionStrategy*>(DeltaRLEStrategy::create())
                                                : DeltaRLEZlibStrategy::create());
        writer.setKeyFrameRate(keyFrameRate);
        writer.setMaxBytesBetweenKeyFrames(maxBytes);
        writer.openFile(output);
        writer.writeHeader(&format);
        long n = 0;
        double totalCpu = 0;
        unsigned long long totalBytes = 0;
        for (;;) {
            const size_t got = std::fread(input.data(), 1, input.size(), in);
            if (got == 0)
                break;
            if (got != input.size()) {
                std::fprintf(stderr, "vydr-encode: input ends inside frame %ld; that partial frame is dropped\n", n);
                break;
            }
            // Top row first in, bottom row first stored.
            for (long y = 0; y < height; ++y)
                std::memcpy(frame.pixels() + size_t(height - 1 - y) * pitch, input.data() + size_t(y) * pitch, pitch);
            std::vector<CGRect> rects;
            if (rectsFile.is_open()) {
                std::string line;
                if (!std::getline(rectsFile, line))
                    line.clear();
                rects = parseRects(line, n);
                // Into the stored frame's coordinates, origin at the bottom-left corner.
                for (CGRect& r : rects)
                    r.origin.y = float(height) - r.origin.y - r.size.height;
            } else if (n == 0) {
                rects.push_back(CGRectMake(0, 0, float(width), float(height)));
            } else {
                long first = -1, last = -1;
                for (long y = 0; y < height; ++y) {
                    if (std::memcmp(frame.pixels() + size_t(y) * pitch, previous.data() + size_t(y) * pitch, pitch)) {
                        if (first < 0)
                            first = y;
                        last = y;
                    }
                }
                if (first >= 0)
                    rects.push_back(CGRectMake(0, float(first), float(width), float(last - first + 1)));
            }
            const double before = cpuSeconds();
            writer.writeFrame(1, rate, &frame, unsigned(rects.size()), rects.data(), nullptr, CGRectZero, 0);
            const double cpu = cpuSeconds() - before;
            totalCpu += cpu;
            totalBytes += writer.lastSampleLength();
            if (!quiet)
                PlatformFoundation::printStandardOutput("frame %ld: %s rects %zu bytes %zu cpu %.1f us\n", n,
                                                        writer.framesSinceKeyFrame() == 1 ? "key  " : "delta",
                                                        rects.size(), writer.lastSampleLength(), cpu * 1e6);
            std::memcpy(previous.data(), frame.pixels(), frame.byteCount());
            ++n;
        }
        writer.closeFile();
        if (in != stdin)
            std::fclose(in);
        PlatformFoundation::printStandardOutput(
            "%ld frames, %llu bytes, %.0f bytes per frame, %.1f us CPU per frame (raw frame %zu bytes)\n", n,
            totalBytes, n ? double(totalBytes) / double(n) : 0.0, n ? totalCpu * 1e6 / double(n) : 0.0,
            frame.byteCount());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vydr-encode: %s\n", e.what());
        return 2;
    }
}
