// vydr-read: decodes an own-format movie back into frames.
//
//   vydr-read MOVIE [--png DIR] [--compare DIR] [--frames LIST] [--raw FILE]
//             [--cursor] [--tolerance N] [--quiet]
//   vydr-read --help
//
// Lists every sample (decode time, duration, key flag, compression type,
// rectangles, bytes). --png writes the chosen frames as DIR/frame-NNNNN.png,
// upright (DIR is made when missing), --compare checks them against the PNG
// files of that name in DIR, --raw writes the chosen decoded frames as raw
// 4-byte pixels as the movie stores them (bottom row first). LIST is "all"
// (default) or numbers and ranges such as 0,5,10-12; a frame the movie does
// not have is an error. A corrupt sample is reported and skipped. Exit
// status: 0 success, 1 corrupt samples or differing frames, 2 usage or file
// errors, or frames asked for that the movie does not have.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/foundation/StandardOutput.h"

namespace {

// Reads a movie sample by sample through one decoder and lists, exports or compares the resulting
// frames. Arguments are collected into an Options value first; bad ones end the process there,
// before any file is opened. After that, failures travel as exceptions to the handler at the end
// of main, which turns them into exit status 2. The running sample index ties the steps together:
// it selects the chosen frames, names the PNG files and, once the movie is read through, serves as
// the frame count against which the requested numbers are checked.
struct Options {
    std::string movie, pngDir, compareDir, raw;
    // Being a sorted set, it drops duplicates from overlapping ranges, and missingFrames relies on
    // its order to find runs of neighbouring numbers.
    std::set<long> frames;
    bool allFrames = true, cursor = false, quiet = false;
    int tolerance = 0;
};

const char* const kUsage = "usage: vydr-read MOVIE [--png DIR] [--compare DIR] [--frames LIST] [--raw FILE] [--cursor] "
                           "[--tolerance N] [--quiet]\n";

// Never returns, so callers need no error path. std::exit does not unwind main's locals, so call
// this only while arguments are parsed, before the raw file is open.
[[noreturn]] void usage(const std::string& message)
{
    std::fprintf(stderr, "vydr-read: %s\n", message.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

[[noreturn]] void help()
{
    PlatformFoundation::printStandardOutput(
        "%s"
        "Decodes a screen movie of the recorder and lists its samples (decode time, duration,\n"
        "key or delta frame, compression type, rectangles, bytes).\n"
        "  --png DIR        write the chosen frames as DIR/frame-NNNNN.png, upright (DIR is made\n"
        "                   when missing)\n"
        "  --compare DIR    compare the chosen frames with the PNG files of those names in DIR\n"
        "  --frames LIST    the chosen frames: all (the default) or numbers and ranges counted\n"
        "                   from 0, such as 0,5,10-12\n"
        "  --raw FILE       write the chosen frames to FILE as raw 4-byte pixels, bottom row first\n"
        "  --cursor         draw the recorded cursor into the frames\n"
        "  --tolerance N    how far a colour value may differ in --compare (default 0)\n"
        "  --quiet          list no samples, only the totals\n"
        "  --help           show this help\n"
        "Exit status: 0 success, 1 corrupt samples or differing frames, 2 usage or file errors,\n"
        "or frames asked for that the movie does not have.\n",
        kUsage);
    std::exit(0);
}

// Accepts a whole decimal number from 0 to max and ends the program otherwise. Empty text is
// tested separately because strtol reports it as 0 without an error, and *end catches trailing
// characters, as in "12x".
long number(const std::string& text, long max = LONG_MAX)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || v < 0 || v > max)
        usage("bad number: " + text);
    return v;
}

// Adds the numbers of a comma-separated list to o->frames. Empty items, as in "0,,5" or "5,",
// reach number() as empty text and are refused.
void parseFrames(const std::string& list, Options* o)
{
    if (list == "all")
        return;
    o->allFrames = false;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // For "10-12" the dash is at 2, giving a = 10 and b = 12. Without a dash, npos makes
        // substr take the whole item. "-5" leaves an empty first number, and "1-2-3" leaves "2-3"
        // as the second; both are refused.
        const size_t dash = item.find('-');
        const long a = number(item.substr(0, dash));
        const long b = dash == std::string::npos ? a : number(item.substr(dash + 1));
        // Limits the size of the set built from one item. Both ends are non-negative, so the
        // subtraction cannot overflow.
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

// The chosen frames from `count` on (which the movie does not have), as
// numbers and ranges; a long list is cut short.
std::string missingFrames(const std::set<long>& frames, long count, size_t* missing)
{
    std::string text;
    int ranges = 0;
    *missing = 0;
    // With frames {3, 7, 8, 9} and a count of 8, lower_bound starts at 8, the run grows to 9, and
    // the result is "8-9" with *missing = 2.
    for (auto it = frames.lower_bound(count); it != frames.end();) {
        const long first = *it;
        long last = first;
        // The end test must come first. It guards the dereference, and since the set is sorted,
        // last + 1 is only computed when a larger number follows, so it cannot overflow.
        for (++it; it != frames.end() && *it == last + 1; ++it)
            ++last;
        *missing += size_t(last - first) + 1;
        // The ninth run ends the text after eight printed ones. *missing is then only a lower
        // bound, which is enough for the caller, who tells apart none, one and more.
        if (++ranges > 8) {
            text += ", ...";
            break;
        }
        if (!text.empty())
            text += ", ";
        text += std::to_string(first);
        if (last != first)
            text += "-" + std::to_string(last);
    }
    return text;
}

// Makes the PNG folder (and the folders above it) when missing.
void makeFolder(const std::string& dir)
{
    std::error_code error;
    // The error_code form reports failure without throwing, so the message below can name the
    // folder and its purpose.
    std::filesystem::create_directories(dir, error);
    if (error)
        throw std::runtime_error("cannot make the folder " + dir + " for the PNG frames: " + error.message());
    if (!std::filesystem::is_directory(dir))
        throw std::runtime_error("cannot write the PNG frames into " + dir + ": it is not a folder");
}

// Pads to at least five digits: index 7 gives "/frame-00007.png", while 123456 keeps all six. The
// buffer also holds a 19-digit index.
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
        // Takes the next argument and advances the loop's own i, so the value is not parsed again
        // as an option. It is taken as it stands, even when it starts with a dash.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            help();
        } else if (a == "--png") {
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
            // The INT_MAX limit makes the narrowing to int lossless.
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

    // Declared outside the try block so that the handler can close it.
    FILE* raw = nullptr;
    try {
        auto reader = vydr::MovieReader::open(o.movie);
        vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
        // Opening with "wb" empties an existing file, so this waits until the movie has been
        // opened. Binary mode keeps pixel bytes from being translated as line ends.
        if (!o.raw.empty() && !(raw = std::fopen(o.raw.c_str(), "wb")))
            throw std::runtime_error("cannot create " + o.raw);
        if (!o.pngDir.empty())
            makeFolder(o.pngDir);
        PlatformFoundation::printStandardOutput("movie %s: %ux%u, pixel format 0x%08x, time scale %d\n",
                                                o.movie.c_str(), reader->width(), reader->height(),
                                                reader->pixelFormat(), reader->timeScale());
        long index = 0, corrupt = 0, differing = 0;
        vydr::MovieSample sample;
        // Every sample goes through the same decoder, chosen or not, because a delta frame builds
        // on the frames before it.
        while (reader->next(&sample)) {
            vydr::SampleInfo info;
            const std::string error = decoder.decode(sample.data.data(), sample.data.size(), &info);
            // An empty string means success. Corrupt samples are reported even with --quiet, and
            // the index still advances past them, so later frames keep their numbers.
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
                    // Pixels are compared only when both sizes match, since the reference buffer
                    // is read with the same dimensions. Otherwise the whole frame counts as
                    // different: 640 by 480 gives 307200. The size_t conversion comes before the
                    // multiplication to avoid 32-bit overflow.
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
            // Closing flushes buffered data, so a full disk may show up only here. raw is cleared
            // before the throw, or the handler would close it a second time.
            const int rc = std::fclose(raw);
            raw = nullptr;
            if (rc != 0)
                throw std::runtime_error("cannot write " + o.raw);
        }
        PlatformFoundation::printStandardOutput("%ld samples, %ld corrupt, %ld frames differing\n", index, corrupt,
                                                differing);
        size_t missing = 0;
        // index now equals the number of samples read, so requested numbers from index upwards do
        // not exist. Frames that do exist have already been written or compared.
        const std::string absent = o.allFrames ? std::string() : missingFrames(o.frames, index, &missing);
        if (missing != 0) {
            const std::string has =
                index == 0   ? "it has no frames"
                : index == 1 ? "it has 1 frame, 0"
                             : "it has " + std::to_string(index) + " frames, 0 to " + std::to_string(index - 1);
            std::fprintf(stderr, "vydr-read: %s has no frame%s %s (%s)\n", o.movie.c_str(), missing == 1 ? "" : "s",
                         absent.c_str(), has.c_str());
            // Takes precedence over status 1, even if corrupt samples or differences were also
            // found.
            return 2;
        }
        return corrupt || differing ? 1 : 0;
    } catch (const std::exception& e) {
        if (raw)
            std::fclose(raw);
        std::fprintf(stderr, "vydr-read: %s\n", e.what());
        return 2;
    }
}
