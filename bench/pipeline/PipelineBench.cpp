// The default screen pipeline at 1920 x 1080 in real time: recorded-like
// frames (windows of text over a photo-like background, about 5% of the
// pixels changed per frame) grabbed at 30 and 60 frames per second, coded by
// the run-length and zlib actors and written by the own-format handler.
// Reports the CPU time per frame with the grab excluded (also as a ratio to a
// memcpy of the whole frame measured in the same run, "x_memcpy"), the bytes
// per frame, and the frames that had to carry more than one tick (those not
// right behind a key frame are counted apart). The pipeline is timed from the
// start of the recording, after its preparation; "steady_cpu_ms_per_frame"
// weighs the delta and key frames' CPU as a long recording has them.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/ActorScreenInputToDeltaRLEZlib.h"
#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CompressedCaptureBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/IgzipDeflater.h"
#include "VyrCapture/Source/RLEActor.h"
#include "VyrCapture/Source/RealTimeVyDRCapture.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "VyrWriter/Source/DeltaRLE.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "platform/display/MemoryDisplay.h"
#include "platform/foundation/PixelFormats.h"

using namespace VyrCapture;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
constexpr int kVariants = 16;
// About 5% of the frame: 480 x 216 pixels of a text window redrawn.
constexpr uint32_t kChangeW = 480, kChangeH = 216;

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds of each thread of the process by thread name (threads of one
// name summed), read through the kernel's per-thread CPU clocks.
std::map<std::string, double> threadSeconds()
{
    std::map<std::string, double> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0)
            continue;
        std::string name;
        std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm") >> name;
        // The CPU clock of thread tid (as pthread_getcpuclockid makes it).
        const clockid_t clock = clockid_t((~unsigned(tid) << 3) | 6);
        timespec t{};
        if (!name.empty() && clock_gettime(clock, &t) == 0)
            out[name] += double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    }
    closedir(dir);
    return out;
}

// The scene: a photo-like background, three windows of text, and variants of
// a block of new text for the changing part.
struct Scene {
    std::vector<uint32_t> base;
    std::vector<std::vector<uint32_t>> patches;

    Scene() : base(size_t(kW) * kH)
    {
        std::mt19937 rng(7);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const int n = int(rng() % 9) - 4;
                const int r = std::clamp(int(128 + 90 * std::sin(x / 210.0) * std::cos(y / 170.0)) + n, 0, 255);
                const int g = std::clamp(int(120 + 70 * std::sin(x / 330.0 + y / 250.0)) + n, 0, 255);
                const int b = std::clamp(int(135 + 80 * std::cos(y / 120.0 - x / 500.0)) + n, 0, 255);
                base[size_t(y) * kW + x] = 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
            }
        const uint32_t windows[][4] = {{100, 80, 820, 640}, {900, 150, 900, 560}, {400, 700, 760, 340}};
        for (const auto& w : windows)
            text(base.data(), kW, w[0], w[1], w[2], w[3], rng);
        for (int i = 0; i < kVariants; ++i) {
            std::vector<uint32_t> patch(size_t(kChangeW) * kChangeH);
            text(patch.data(), kChangeW, 0, 0, kChangeW, kChangeH, rng);
            patches.push_back(std::move(patch));
        }
    }

    // A white window with ragged lines of words set in a small font of
    // anti-aliased glyphs (ink, two greys), as text rendering leaves them.
    static void text(uint32_t* pixels, uint32_t stride, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                     std::mt19937& rng)
    {
        struct Font {
            uint32_t glyph[64][10][6];
            Font()
            {
                std::mt19937 g(3);
                const uint32_t shades[] = {0xFFFFFFFF, 0xFF1E1E1E, 0xFF7A7A7A, 0xFFC4C4C4};
                for (auto& glyph : glyph)
                    for (auto& row : glyph)
                        for (auto& px : row)
                            px = shades[g() % 6 < 3 ? 0 : 1 + g() % 3];
            }
        };
        static const Font font;
        for (uint32_t y = y0; y < y0 + h; ++y)
            std::fill(pixels + size_t(y) * stride + x0, pixels + size_t(y) * stride + x0 + w, 0xFFFFFFFFu);
        for (uint32_t line = y0 + 4; line + 12 < y0 + h; line += 16) {
            const uint32_t end = x0 + w * (45 + rng() % 55) / 100;
            for (uint32_t x = x0 + 6; x + 8 < end; x += 7) {
                if (rng() % 7 == 0)
                    continue;  // a space
                const auto& glyph = font.glyph[rng() % 64];
                for (uint32_t gy = 0; gy < 10; ++gy)
                    for (uint32_t gx = 0; gx < 6; ++gx)
                        pixels[size_t(line + gy) * stride + x + gx] = glyph[gy][gx];
            }
        }
    }
};

Scene& scene()
{
    static Scene s;
    return s;
}

// A grabber that plays the scene: the whole screen first, then one changed
// block per frame at a moving place inside the text windows. Its own CPU time
// is counted so that it can be left out.
class SceneCapture : public ScreenCapture {
public:
    SceneCapture(const tagVyrImageFormat* format, CapturePosition* position) : ScreenCapture(format, position) {}
    void captureDirtyArea(FrameBuffer*) override {}
    void manipulateMouse(CursorBuffer*) override {}
    void getTranslationMatrix(float[3][3]) override {}
    bool captureFrame(FrameBuffer* frame) override
    {
        const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const Scene& s = scene();
        uint32_t* pixels = reinterpret_cast<uint32_t*>(frame->pixels());
        if (m_grabs == 0) {
            std::memcpy(pixels, s.base.data(), s.base.size() * 4);
            const CGRect whole = CGRectMake(0, 0, kW, kH);
            frame->setDirtyRects(&whole, 1);
        } else {
            const uint32_t x = 120 + (m_grabs * 37) % 300, y = 100 + (m_grabs * 53) % 400;
            const std::vector<uint32_t>& patch = s.patches[size_t(m_grabs % kVariants)];
            for (uint32_t row = 0; row < kChangeH; ++row)
                std::memcpy(pixels + size_t(y + row) * kW + x, patch.data() + size_t(row) * kChangeW, kChangeW * 4);
            const CGRect changed = CGRectMake(x, y, kChangeW, kChangeH);
            frame->setDirtyRects(&changed, 1);
        }
        ++m_grabs;
        grabSeconds += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        return true;
    }
    std::atomic<double> grabSeconds{0.0};

private:
    uint32_t m_grabs = 0;
};

// The own-format handler, counting what passes through it.
class CountingHandler : public RealTimeVyDRCapture {
public:
    using RealTimeVyDRCapture::RealTimeVyDRCapture;
    using RealTimeVyDRCapture::videoEvent;
    void videoEvent(VideoEventIssuer* issuer, CompressedCaptureBuffer* buffer) override
    {
        // The work of frame i (grab excluded) lies between the arrival of
        // frame i - 1 and its own: its coding, and the writing of the one
        // before. Intervals that end in a key frame are counted apart.
        const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - (grabber ? grabber->grabSeconds.load() : 0.0);
        if (frames > 0) {
            if (buffer->isKeyFrame()) {
                keyCpu += cpu - lastCpu;
                ++keyIntervals;
            } else {
                deltaCpu += cpu - lastCpu;
                ++deltaIntervals;
            }
        }
        lastCpu = cpu;
        if (buffer->isKeyFrame()) {
            lastKey = frames;
            ++keyFrames;
        }
        if (buffer->captureBuffer()->ticks > 1) {
            ++multiTick;
            // With three buffers in flight, a slow key frame shows in the frame
            // grabbed three after it.
            if (frames - lastKey > 3)
                ++multiTickAwayFromKey;
        }
        bytes += buffer->size();
        ++frames;
        RealTimeVyDRCapture::videoEvent(issuer, buffer);
    }
    SceneCapture* grabber = nullptr;
    double lastCpu = 0.0;
    double deltaCpu = 0.0, keyCpu = 0.0;
    int deltaIntervals = 0, keyIntervals = 0;
    uint64_t bytes = 0;
    int frames = 0;
    int lastKey = -100;
    int keyFrames = 0;
    int multiTick = 0;
    int multiTickAwayFromKey = 0;
};

double memcpySeconds()
{
    static const double seconds = [] {
        std::vector<unsigned char> a(size_t(kW) * kH * 4, 1), b(a.size());
        double best = 1e9;
        for (int rep = 0; rep < 50; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            std::memcpy(b.data(), a.data(), a.size());
            benchmark::DoNotOptimize(b.data());
            benchmark::ClobberMemory();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    }();
    return seconds;
}

void BM_Memcpy(benchmark::State& state)
{
    std::vector<unsigned char> a(size_t(kW) * kH * 4, 1), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.counters["ms"] = memcpySeconds() * 1e3;
}

// The coding stages of the pipeline alone, on the scene's frames: a delta
// frame (the changed block at its sixth place over the composite of the five
// before) and the key frame, through the run-length coder and through
// deflate of its output (zlib's level 1 and the zlib worker's igzip), each as
// a ratio to the memcpy of a frame; and the key frame's bands deflated one by
// one, the two ways.
struct StageFrames {
    std::vector<uint32_t> previous, current;
    CGRect changed{};
    StageFrames() : previous(scene().base)
    {
        const Scene& s = scene();
        for (uint32_t grab = 1; grab <= 6; ++grab) {
            if (grab == 6)
                current = previous;
            std::vector<uint32_t>& target = grab == 6 ? current : previous;
            const uint32_t x = 120 + (grab * 37) % 300, y = 100 + (grab * 53) % 400;
            const std::vector<uint32_t>& patch = s.patches[size_t(grab % kVariants)];
            for (uint32_t row = 0; row < kChangeH; ++row)
                std::memcpy(target.data() + size_t(y + row) * kW + x, patch.data() + size_t(row) * kChangeW,
                            kChangeW * 4);
            changed = CGRectMake(x, y, kChangeW, kChangeH);
        }
    }
};

StageFrames& stageFrames()
{
    static StageFrames f;
    return f;
}

// The mask the run-length actor uses for the scene's pixel format.
constexpr unsigned kSceneMask = 0x00FFFFFFu;

// Codes the stage's frame into out (resized to the bound once); returns the length.
int codeStage(bool key, std::vector<unsigned char>& out)
{
    StageFrames& f = stageFrames();
    const int x = key ? 0 : int(f.changed.origin.x), y = key ? 0 : int(f.changed.origin.y);
    const int w = key ? int(kW) : int(kChangeW), h = key ? int(kH) : int(kChangeH);
    const size_t bound = DeltaRLE::maxStreamLength(w, h, DeltaRLE::valueBytes(kSceneMask));
    if (out.size() < bound)
        out.resize(bound);
    return DeltaRLE::compress32(key ? nullptr : f.previous.data(), f.current.data(), int(kW), int(kH), x, y, w, h,
                                out.data(), kSceneMask);
}

void reportStage(benchmark::State& state, std::chrono::steady_clock::time_point start, double bytes)
{
    const double perFrame =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
    state.counters["x_memcpy"] = perFrame / memcpySeconds();
    state.counters["out_bytes"] = bytes;
}

// A screen of four terminals printing, the scene a user records most: each
// terminal (960 x 540, dark background) scrolls up one 13-pixel line of text
// per frame, its new line printed at its foot in a 6 x 13 cell font of one
// colour without shades, and a clock box at its top right counts the frames.
// About half the screen's rows change every frame.
class ScrollingTerminals {
public:
    static constexpr int kLine = 13, kCell = 6, kTermW = int(kW) / 2, kTermH = int(kH) / 2;
    static constexpr int kLines = kTermH / kLine + 1;  // the oldest one cut by the top

    ScrollingTerminals()
    {
        // Glyphs of strokes in columns 0..4: the sides, bars across at the
        // top, middle and foot of the x-height (rows 6..10) or of the full
        // height (rows 3..10), the way a small bitmap font draws letters.
        std::mt19937 g(11);
        for (int c = 33; c < 128; ++c) {
            auto& glyph = m_font[c];
            const bool tall = (c >= '0' && c <= 'Z') || g() % 3 == 0;
            const int top = tall ? 3 : 6, bottom = 10;
            const bool left = g() % 2 == 0, right = g() % 2 == 0;
            for (int row = top; row <= bottom; ++row) {
                uint8_t bits = 0;
                if (left)
                    bits |= 0x01;
                if (right)
                    bits |= 0x10;
                glyph[row] = bits;
            }
            for (int row : {top, (top + bottom) / 2, bottom})
                if (g() % 2 == 0)
                    glyph[row] |= 0x0E;
            if (!left && !right)
                for (int row = top; row <= bottom; ++row)
                    glyph[row] |= 0x04;
        }
        for (auto& lines : m_lines)
            for (int i = 0; i < kLines; ++i)
                lines.push_back(newLine());
    }

    // One frame on: every terminal scrolls by a line and prints a new one.
    void advance()
    {
        for (auto& lines : m_lines) {
            lines.erase(lines.begin());
            lines.push_back(newLine());
        }
        ++m_frame;
    }

    void render(uint32_t* pixels) const
    {
        std::fill(pixels, pixels + size_t(kW) * kH, 0x101010u);
        for (int t = 0; t < 4; ++t) {
            const int x0 = (t % 2) * kTermW, y0 = (t / 2) * kTermH;
            const uint32_t ink = t % 2 ? 0xC0C0C0u : 0x60E060u;
            for (int i = 0; i < kLines; ++i) {
                // The newest line is the last, at the terminal's foot.
                const int top = kTermH - (kLines - i) * kLine;
                text(pixels, x0 + 4, y0, y0 + top, y0 + kTermH, m_lines[t][size_t(i)], ink, x0 + kTermW);
            }
            const int bx = x0 + kTermW - 130;
            for (int y = y0; y < y0 + kLine + 2; ++y)
                std::fill(pixels + size_t(y) * kW + bx, pixels + size_t(y) * kW + bx + 130, 0x303080u);
            const std::string clock = "frame " + std::to_string(m_frame) + " t" + std::to_string(t);
            text(pixels, bx + 4, y0, y0 + 2, y0 + kLine + 2, clock, 0xFFFFFFu, bx + 130);
        }
    }

private:
    std::string newLine()
    {
        static const char* const words[] = {"total",  "drwxr-xr-x", "-rw-r--r--", "src",      "build",     "4096",
                                            "Dec",    "15",         "02:10",      "main.cpp", "README.md", "libav",
                                            "ninja:", "[123/590]",  "ok",         "CXX"};
        std::string line;
        const int count = 4 + int(m_rng() % 10);
        for (int w = 0; w < count; ++w) {
            line += words[m_rng() % 16];
            line += ' ';
        }
        return line;
    }

    // Text in cells from (x, top), clipped to the rows [clipTop, clipBottom)
    // and the columns before clipRight.
    void text(uint32_t* pixels, int x, int clipTop, int top, int clipBottom, const std::string& s, uint32_t ink,
              int clipRight) const
    {
        for (char ch : s) {
            const auto& glyph = m_font[uint8_t(ch) & 127];
            for (int row = 0; row < kLine; ++row) {
                const int y = top + row;
                if (y < clipTop || y >= clipBottom || !glyph[row])
                    continue;
                for (int col = 0; col < kCell && x + col < clipRight; ++col)
                    if (glyph[row] >> col & 1)
                        pixels[size_t(y) * kW + size_t(x + col)] = ink;
            }
            x += kCell;
        }
    }

    uint8_t m_font[128][kLine] = {};
    std::vector<std::string> m_lines[4];
    std::mt19937 m_rng{12345};
    long m_frame = 0;
};

// The whole-frame updating coder over a sequence of the terminals' frames,
// each grabbed into fresh memory and coded against the reference it keeps up
// to date, with the caches emptied of both before each coding as they are in
// the recorder (only the coding is timed). Reports ms and bytes per frame and
// a checksum of all the streams, to compare builds byte for byte. range(0):
// 0 to leave the frames in the caches, which shows the coder's own work.
void BM_StageRunLengthTerminals(benchmark::State& state)
{
    const bool cold = state.range(0) != 0;
    ScrollingTerminals terminals;
    std::vector<uint32_t> reference(size_t(kW) * kH), grab(reference.size());
    terminals.render(reference.data());
    std::vector<unsigned char> out(DeltaRLE::maxStreamLength(int(kW), int(kH), DeltaRLE::valueBytes(kSceneMask)));
    std::vector<unsigned char> evict(size_t(64) << 20, 1);
    memcpySeconds();
    double seconds = 0.0, bytes = 0.0;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (auto _ : state) {
        state.PauseTiming();
        terminals.advance();
        terminals.render(grab.data());
        unsigned sum = 0;
        for (size_t i = 0; cold && i < evict.size(); i += 64)
            sum += evict[i];
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const int length = DeltaRLE::compress32UpdatingFrom(reference.data(), grab.data(), ptrdiff_t(kW) * 4, int(kW),
                                                            0, 0, int(kW), int(kH), out.data(), kSceneMask);
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += length;
        crc = crc32(crc, out.data(), uInt(length));
    }
    const double frames = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ms_per_frame"] = seconds / frames * 1e3;
    state.counters["bytes_per_frame"] = bytes / frames;
    state.counters["x_memcpy"] = seconds / frames / memcpySeconds();
    char label[24];
    std::snprintf(label, sizeof label, "crc32=%08lx", crc);
    state.SetLabel(label);
}

// range(0): 1 for the key frame; range(1): 1 to evict the frames from the
// caches before each coding, as they come in the pipeline (only the coding
// is timed then).
void BM_StageRunLength(benchmark::State& state)
{
    const bool key = state.range(0) != 0;
    const bool cold = state.range(1) != 0;
    std::vector<unsigned char> out;
    int length = codeStage(key, out);
    std::vector<unsigned char> evict(cold ? size_t(64) << 20 : 0);
    memcpySeconds();
    double seconds = 0.0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            for (size_t i = 0; i < evict.size(); i += 64)
                evict[i]++;
            benchmark::ClobberMemory();
            state.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        length = codeStage(key, out);
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["x_memcpy"] = seconds / double(state.iterations()) / memcpySeconds();
    state.counters["out_bytes"] = length;
    // A checksum of the stream, to compare builds byte for byte.
    char crc[16];
    std::snprintf(crc, sizeof crc, "crc32=%08lx", crc32(0L, out.data(), uInt(length)));
    state.SetLabel(crc);
}

// range(0): 1 for the key frame; range(1): 0 for zlib's level 1, 1 for the
// zlib worker's igzip.
void BM_StageDeflate(benchmark::State& state)
{
    const bool key = state.range(0) != 0;
    const bool igzip = state.range(1) != 0;
    std::vector<unsigned char> in;
    const int length = codeStage(key, in);
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&z, uLong(length)));
    IgzipDeflater deflater;
    size_t bytes = 0;
    memcpySeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (igzip) {
            std::unique_ptr<unsigned char[]> stream = deflater.deflateZlib(in.data(), size_t(length), 0, &bytes);
            benchmark::DoNotOptimize(stream.get());
        } else {
            deflateReset(&z);
            z.next_in = in.data();
            z.avail_in = uInt(length);
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, Z_FINISH);
            bytes = z.total_out;
        }
        benchmark::ClobberMemory();
    }
    reportStage(state, start, double(bytes));
    deflateEnd(&z);
}

// The key frame's bands as the zlib worker deflates them on one thread,
// each on its own into blocks that the next band's blocks can follow:
// range(0) 0 by zlib's level 1 ending each band with a sync flush, 1 by the
// worker's igzip deflater. The bands are cut as the run-length actor cuts
// them.
void BM_StageKeyFrameBands(benchmark::State& state)
{
    const bool igzip = state.range(0) != 0;
    const uint32_t bandRows = uint32_t(RLEActor::keyFrameBandRows(kW));
    std::vector<std::vector<unsigned char>> bands;
    for (uint32_t y = 0; y < kH; y += bandRows) {
        const uint32_t rows = std::min(bandRows, kH - y);
        std::vector<unsigned char> band(DeltaRLE::maxStreamLength(int(kW), int(rows), 3));
        band.resize(size_t(DeltaRLE::compress32(nullptr, stageFrames().previous.data(), int(kW), int(kH), 0, int(y),
                                                int(kW), int(rows), band.data(), kSceneMask)));
        bands.push_back(std::move(band));
    }
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    IgzipDeflater deflater;
    std::vector<std::vector<unsigned char>> out(bands.size());
    memcpySeconds();
    size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bytes = 0;
        for (size_t i = 0; i < bands.size(); ++i) {
            const std::vector<unsigned char>& band = bands[i];
            std::vector<unsigned char>& blocks = out[i];
            if (igzip) {
                deflater.deflateBlocks(band.data(), band.size(), &blocks);
            } else {
                deflateReset(&z);
                blocks.resize(deflateBound(&z, uLong(band.size())) + 16);
                z.next_in = const_cast<unsigned char*>(band.data());
                z.avail_in = uInt(band.size());
                z.next_out = blocks.data();
                z.avail_out = uInt(blocks.size());
                deflate(&z, Z_SYNC_FLUSH);
                blocks.resize(blocks.size() - z.avail_out);
            }
            bytes += blocks.size();
        }
        benchmark::ClobberMemory();
    }
    reportStage(state, start, double(bytes));
    deflateEnd(&z);
}

// range(0): frames per second; range(1): seconds recorded; range(2): frames
// between key frames.
void BM_PipelineRealTime(benchmark::State& state)
{
    const unsigned fps = unsigned(state.range(0));
    const double seconds = double(state.range(1));
    const long keyInterval = long(state.range(2));
    scene();
    memcpySeconds();
    auto display = std::make_shared<PlatformDisplay::MemoryDisplay>();
    display->addDisplay(1, 0, 0, kW, kH);
    PlatformDisplay::setBackend(display);
    char folder[] = "/tmp/ostrel-pipeline-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string movie = std::string(folder) + "/screen.mov";

    for (auto _ : state) {
        const tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
        CapturePosition* position = new CapturePosition(0, 0);
        position->retain();
        SceneCapture* grabber = new SceneCapture(&format, position);
        grabber->retain();
        CountingHandler* handler =
            new CountingHandler(movie, kW, kH, 60, 0x200000, k32BGRAPixelFormat, DeltaRLEZlibStrategy::create(), "");
        handler->retain();
        handler->grabber = grabber;
        auto* input = new ActorScreenInputToDeltaRLEZlib(grabber, nullptr, tagVyrRect{0, 0, int(kW), int(kH)}, fps,
                                                         keyInterval, 20.0f, k32BGRAPixelFormat, 4);
        input->retain();
        input->setCaptureHandler(handler);
        // The clock starts once the preparation is over (buffers and the
        // coders' blocks mapped in): what is measured is the recording.
        input->prepareCapture();
        handler->startCapture();

        const std::map<std::string, double> threads0 = threadSeconds();
        const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        input->startCapture();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::map<std::string, double> threads = threadSeconds();
        // Each thread's share of the recording, its preparation left out.
        for (auto& [name, cpuTime] : threads) {
            const auto before = threads0.find(name);
            if (before != threads0.end())
                cpuTime -= before->second;
        }
        input->stopCapture();
        const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - grabber->grabSeconds.load();
        handler->stopCapture();

        const double frames = std::max(1, handler->frames);
        const double perFrame = cpu / frames;
        state.counters["frames"] = frames;
        state.counters["cpu_ms_per_frame"] = perFrame * 1e3;
        state.counters["x_memcpy"] = perFrame / memcpySeconds();
        state.counters["delta_cpu_ms_per_frame"] =
            handler->deltaIntervals ? handler->deltaCpu / handler->deltaIntervals * 1e3 : 0.0;
        state.counters["key_cpu_ms_per_frame"] =
            handler->keyIntervals ? handler->keyCpu / handler->keyIntervals * 1e3 : 0.0;
        // A long recording's CPU per frame: one key frame in every keyInterval
        // frames, the rest deltas. A short run has more key frames in it than
        // that (its first frame is one), so its plain average is higher.
        if (handler->deltaIntervals && handler->keyIntervals) {
            const double steady = state.counters["delta_cpu_ms_per_frame"] * (1.0 - 1.0 / double(keyInterval)) +
                                  state.counters["key_cpu_ms_per_frame"] / double(keyInterval);
            if (std::fabs(steady - perFrame * 1e3) > 1e-6)
                state.counters["steady_cpu_ms_per_frame"] = steady;
        }
        state.counters["bytes_per_frame"] = double(handler->bytes) / frames;
        state.counters["multi_tick_frames"] = handler->multiTick;
        state.counters["multi_tick_away_from_key"] = handler->multiTickAwayFromKey;
        state.counters["key_frames"] = handler->keyFrames;
        // The coding threads' share (the capture thread's includes the grab).
        for (const char* name : {"capture", "rle", "zlib", "zlib-system", "handler"}) {
            const auto it = threads.find(name);
            if (it != threads.end())
                state.counters[std::string(name) + "_ms_per_frame"] = it->second / frames * 1e3;
        }
        state.counters["grab_ms_per_frame"] = grabber->grabSeconds.load() / frames * 1e3;

        input->release();
        handler->release();
        grabber->release();
        position->release();
    }
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageRunLengthTerminals)->Arg(1)->Arg(0)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageRunLength)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageRunLength)->Args({0, 1})->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageDeflate)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageKeyFrameBands)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipelineRealTime)
    ->Args({30, 6, 60})
    ->Args({60, 6, 60})
    ->Args({30, 6, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
