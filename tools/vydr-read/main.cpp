// vydr-read: decodes an own-format movie back into frames.
//
//   vydr-read MOVIE [--png DIR] [--compare DIR] [--frames LIST] [--raw FILE]
//             [--cursor] [--tolerance N] [--quiet]
//
// Lists every sample (decode time, duration, key flag, compression type,
// rectangles, bytes). --png writes the chosen frames as DIR/frame-NNNNN.png,
// upright, --compare checks them against the PNG files of that name in DIR,
// --raw writes the chosen decoded frames as raw 4-byte pixels as the movie
// stores them (bottom row first). LIST is "all"
// (default) or numbers and ranges such as 0,5,10-12. A corrupt sample is
// reported and skipped. Exit status: 0 success, 1 corrupt samples or
// differing frames, 2 usage or file errors.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>

#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/foundation/StandardOutput.h"

namespace {

struct Options {
    std::string movie, pngDir, compareDir, raw;
    std::set<long> frames;
    bool allFrames = true, cursor = false, quiet = false;
    int tolerance = 0;
};

[[noreturn]] void usage(const std::string& message)
{
    std::fprintf(stderr, "vydr-read: %s\n", message.c_str());
    std::fprintf(stderr, "usage: vydr-read MOVIE [--png DIR] [--compare DIR] [--frames LIST] [--raw FILE] [--cursor] "
                         "[--tolerance N] [--quiet]\n");
    std::exit(2);
}

long number(const std::string& text, long max = LONG_MAX)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || v < 0 || v > max)
        usage("bad number: " + text);
    return v;
}

void parseFrames(const std::string& list, Options* o)
{
    if (list == "all")
        return;
    o->allFrames = false;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t dash = item.find('-');
        const long a = number(item.substr(0, dash));
        const long b = dash == std::string::npos ? a : number(item.substr(dash + 1));
        if (b < a || b - a > 10000000)
            usage("bad frame range: " + item);
        for (long i = a;; ++i) {  // stops at b without stepping past the largest number
            o->frames.insert(i);
            if (i == b)
                break;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

std::string frameName(const std::string& dir, long index)
{
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%05ld.png", index);
    return dir + name;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--png") {
            o.pngDir = value();
        } else if (a == "--compare") {
            o.compareDir = value();
        } else if (a == "--frames") {
            parseFrames(value(), &o);
        } else if (a == "--raw") {
            o.raw = value();
        } else if (a == "--cursor") {
            o.cursor = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--tolerance") {
            o.tolerance = int(number(value(), INT_MAX));
        } else if (!a.empty() && a[0] == '-') {
            usage("unknown option " + a);
        } else if (o.movie.empty()) {
            o.movie = a;
        } else {
            usage("more than one movie given");
        }
    }
    if (o.movie.empty())
        usage("no movie given");

    FILE* raw = nullptr;
    try {
        auto reader = vydr::MovieReader::open(o.movie);
        vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
        if (!o.raw.empty() && !(raw = std::fopen(o.raw.c_str(), "wb")))
            throw std::runtime_error("cannot create " + o.raw);
        PlatformFoundation::printStandardOutput("movie %s: %ux%u, pixel format 0x%08x, time scale %d\n",
                                                o.movie.c_str(), reader->width(), reader->height(),
                                                reader->pixelFormat(), reader->timeScale());
        long index = 0, corrupt = 0, differing = 0;
        vydr::MovieSample sample;
        while (reader->next(&sample)) {
            vydr::SampleInfo info;
            const std::string error = decoder.decode(sample.data.data(), sample.data.size(), &info);
            if (!error.empty()) {
                ++corrupt;
                PlatformFoundation::printStandardOutput("sample %ld: corrupt, skipped: %s\n", index, error.c_str());
            } else if (!o.quiet) {
                PlatformFoundation::printStandardOutput(
                    "sample %ld: time %lld duration %lld %s type %u rects %zu bytes %zu%s\n", index,
                    (long long)sample.decodeTime, (long long)sample.duration, info.keyFrame ? "key" : "delta",
                    unsigned(info.compressionType), info.rects.size(), sample.data.size(),
                    info.cursorChanged ? " cursor" : "");
            }
            const bool chosen = o.allFrames || o.frames.count(index);
            if (chosen && (!o.pngDir.empty() || !o.compareDir.empty() || raw)) {
                const std::vector<uint8_t> frame = o.cursor ? decoder.frameWithCursor() : decoder.frame();
                if (!o.pngDir.empty())
                    vydr::writePNG(frameName(o.pngDir, index), frame.data(), decoder.width(), decoder.height(),
                                   decoder.pixelFormat());
                if (raw && std::fwrite(frame.data(), 1, frame.size(), raw) != frame.size())
                    throw std::runtime_error("cannot write " + o.raw);
                if (!o.compareDir.empty()) {
                    uint32_t w = 0, h = 0;
                    const auto rgb = vydr::readPNGRGB(frameName(o.compareDir, index), &w, &h);
                    const size_t diff = w == decoder.width() && h == decoder.height()
                                            ? vydr::countDifferentPixels(frame.data(), decoder.pixelFormat(),
                                                                         rgb.data(), w, h, o.tolerance)
                                            : size_t(decoder.width()) * decoder.height();
                    if (diff) {
                        ++differing;
                        PlatformFoundation::printStandardOutput("frame %ld: %zu pixels differ from the reference\n",
                                                                index, diff);
                    }
                }
            }
            ++index;
        }
        if (raw) {
            const int rc = std::fclose(raw);
            raw = nullptr;
            if (rc != 0)
                throw std::runtime_error("cannot write " + o.raw);
        }
        PlatformFoundation::printStandardOutput("%ld samples, %ld corrupt, %ld frames differing\n", index, corrupt,
                                                differing);
        return corrupt || differing ? 1 : 0;
    } catch (const std::exception& e) {
        if (raw)
            std::fclose(raw);
        std::fprintf(stderr, "vydr-read: %s\n", e.what());
        return 2;
    }
}
