// Own frame format at 1920 x 1080, 32-bit: key frames of screen-like and
// photo-like content and a delta frame with about 5% of its pixels changed in
// a few rectangles, through the run-length pass alone and with deflate level 1.
// Each benchmark reports its time per frame as a ratio to a memcpy of the whole
// frame measured in the same run ("x_memcpy").
//
// The block-JPEG pipeline's coding (changed blocks found and packed, the block
// image coded at quality 100, the payload written) of the same frames also
// reports its time and its bytes as ratios to the delta run-length coding
// with deflate of the same frame in the same run ("x_rlezlib_time",
// "x_rlezlib_bytes").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "VyrCapture/Source/BlockJPEGActorBuffer.h"
#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/JPEGActor.h"
#include "VyrCapture/Source/JPEGDirtyBlocksActor.h"
#include "VyrWriter/Source/DeltaRLEStrategy.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "platform/foundation/PixelFormats.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

using Clock = std::chrono::steady_clock;

void put(VyrImage& img, uint32_t x, uint32_t y, uint32_t v)
{
    std::memcpy(img.pixels() + (size_t(y) * kW + x) * 4, &v, 4);
}

void fillRect(VyrImage& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t v)
{
    for (uint32_t y = y0; y < std::min(y0 + h, kH); ++y)
        for (uint32_t x = x0; x < std::min(x0 + w, kW); ++x)
            put(img, x, y, v);
}

// Glyphs of a small font: 6 x 10 cells of ink, two anti-aliasing greys and
// paper, as text rendering leaves them.
struct Font {
    uint32_t glyph[48][10][6];
    Font()
    {
        std::mt19937 rng(11);
        const uint32_t shades[] = {0, 0xFF202020, 0xFF8A8A8A, 0xFFC8C8C8};
        for (auto& g : glyph)
            for (auto& row : g)
                for (auto& px : row)
                    px = shades[rng() % 6 < 3 ? 0 : 1 + rng() % 3];
    }
};

// Paragraphs of text on a window's background: ragged lines of words of
// glyphs, a blank line between paragraphs.
void drawText(VyrImage& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, std::mt19937& rng)
{
    static const Font font;
    for (uint32_t line = y0 + 6, n = 0; line + 12 < y0 + h; line += 16, ++n) {
        if (n % 6 == 5)
            continue;
        const uint32_t end = x0 + w * (40 + rng() % 61) / 100;
        uint32_t x = x0 + 8;
        while (x + 40 < end) {
            const uint32_t word = 3 + rng() % 8;
            for (uint32_t c = 0; c < word && x + 7 < x0 + w; ++c, x += 7) {
                const auto& g = font.glyph[rng() % 48];
                for (uint32_t gy = 0; gy < 10; ++gy)
                    for (uint32_t gx = 0; gx < 6; ++gx)
                        if (g[gy][gx])
                            put(img, x + gx, line + gy, g[gy][gx]);
            }
            x += 7;
        }
    }
}

// A flat desktop with a few windows of text, a menu bar and a dock.
void desktop(VyrImage& img, std::mt19937& rng)
{
    fillRect(img, 0, 0, kW, kH, 0xFF3A6EA5);
    fillRect(img, 0, 0, kW, 22, 0xFFEEEEEE);
    const uint32_t windows[][4] = {{80, 60, 900, 700}, {700, 200, 1000, 600}, {300, 500, 700, 480}};
    for (const auto& w : windows) {
        fillRect(img, w[0], w[1], w[2], w[3], 0xFFFFFFFF);
        fillRect(img, w[0], w[1], w[2], 22, 0xFFD6D6D6);
        drawText(img, w[0], w[1] + 22, w[2], w[3] - 22, rng);
    }
    fillRect(img, 400, kH - 70, 1120, 64, 0xFFCCCCCC);
}

// A photo-like background: smooth colour fields with fine noise.
void photo(VyrImage& img, std::mt19937& rng)
{
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const double fx = x / 240.0, fy = y / 190.0;
            const int n = int(rng() % 7) - 3;
            const int r = std::clamp(int(120 + 80 * std::sin(fx) * std::cos(fy * 0.7)) + n, 0, 255);
            const int g = std::clamp(int(110 + 70 * std::sin(fx * 0.6 + fy)) + n, 0, 255);
            const int b = std::clamp(int(140 + 90 * std::cos(fy * 1.3 - fx * 0.4)) + n, 0, 255);
            put(img, x, y, 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b));
        }
}

struct Frames {
    tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
    VyrImage desktopFrame{&format}, photoFrame{&format}, changedFrame{&format};
    std::vector<CGRect> changed;
    Frames()
    {
        std::mt19937 rng(2024);
        desktop(desktopFrame, rng);
        photo(photoFrame, rng);
        desktopFrame.blitOnto(&changedFrame);
        // About 5% of the pixels, in three rectangles inside the windows: new text.
        changed = {CGRectMake(100, 100, 400, 150), CGRectMake(750, 300, 300, 100), CGRectMake(320, 600, 150, 90)};
        double area = 0;
        for (const CGRect& r : changed) {
            const auto x = uint32_t(r.origin.x), y = uint32_t(r.origin.y);
            const auto w = uint32_t(r.size.width), h = uint32_t(r.size.height);
            fillRect(changedFrame, x, y, w, h, 0xFFFFFFFF);
            drawText(changedFrame, x, y, w, h, rng);
            area += double(w) * h;
        }
        benchmark::DoNotOptimize(area);
    }
};

Frames& frames()
{
    static Frames f;
    return f;
}

// Seconds of one memcpy of the whole frame, the best of several runs.
double memcpySeconds()
{
    static const double seconds = [] {
        std::vector<unsigned char> a(size_t(kW) * kH * 4, 1), b(a.size());
        double best = 1e9;
        for (int rep = 0; rep < 50; ++rep) {
            const auto t0 = Clock::now();
            std::memcpy(b.data(), a.data(), a.size());
            benchmark::DoNotOptimize(b.data());
            benchmark::ClobberMemory();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        return best;
    }();
    return seconds;
}

void report(benchmark::State& state, Clock::time_point start, size_t bytes)
{
    const double perFrame = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.counters["x_memcpy"] = perFrame / memcpySeconds();
    state.counters["out_bytes"] = double(bytes);
}

void BM_Memcpy(benchmark::State& state)
{
    std::vector<unsigned char> a(size_t(kW) * kH * 4, 1), b(a.size());
    memcpySeconds();
    const auto start = Clock::now();
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    report(state, start, a.size());
}

// One sample's payload through a strategy, as the writer calls it; the
// seconds per frame and the bytes.
struct Cost {
    double seconds;
    size_t bytes;
};

Cost strategyCost(benchmark::State* state, bool zlib, VyrImage* current, VyrImage* previous, std::vector<CGRect> rects,
                  bool key)
{
    Frames& f = frames();
    std::unique_ptr<RectCompressionStrategy> s(
        zlib ? static_cast<RectCompressionStrategy*>(DeltaRLEZlibStrategy::create()) : DeltaRLEStrategy::create());
    s->setup(&f.format);
    std::vector<unsigned char> out(s->maxPayloadLength(unsigned(rects.size()), rects.data(), kW, kH));
    size_t bytes = 0;
    auto once = [&] {
        unsigned char* p = out.data();
        s->compress(current, previous, unsigned(rects.size()), rects.data(), key, &p);
        bytes = size_t(p - out.data());
        benchmark::DoNotOptimize(p);
    };
    if (!state) {
        // The best of a few runs, for the ratios of the other benchmarks.
        double best = 1e9;
        for (int rep = 0; rep < 5; ++rep) {
            const auto t0 = Clock::now();
            once();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        return Cost{best, bytes};
    }
    memcpySeconds();
    const auto start = Clock::now();
    for (auto _ : *state)
        once();
    report(*state, start, bytes);
    return Cost{0, bytes};
}

void runStrategy(benchmark::State& state, bool zlib, VyrImage* current, VyrImage* previous, std::vector<CGRect> rects,
                 bool key)
{
    strategyCost(&state, zlib, current, previous, std::move(rects), key);
}

const std::vector<CGRect> kWhole = {CGRectMake(0, 0, kW, kH)};

// Block-JPEG coding as the dirty-blocks actor and a JPEG worker do it, one
// frame after the other on this thread. Key frames: the frame, every time.
// Delta frames: the changed rectangles back and forth between two frames
// (each direction changes the same blocks), after a key frame of the first.
void runBlockJPEG(benchmark::State& state, VyrImage* first, VyrImage* second, const std::vector<CGRect>& rects,
                  bool key, const Cost& rle)
{
    Frames& f = frames();
    using namespace VyrCapture;
    JPEGDirtyBlocksActor dirty(&f.format, key ? 1 : 1000000, 1e9f);
    JPEGActor worker;
    VyrImage* pictures[2] = {first, second ? second : first};
    std::unique_ptr<BlockJPEGActorBuffer> buffers[2];
    for (int i = 0; i < 2; ++i) {
        buffers[i].reset(new BlockJPEGActorBuffer(&f.format, CaptureBuffer::kFramePart));
        pictures[i]->blitOnto(buffers[i]->capture()->frameBuffer);
    }
    auto code = [&](int i, const std::vector<CGRect>& changed) {
        buffers[i]->capture()->frameBuffer->setDirtyRects(changed.data(), int(changed.size()));
        dirty.findDirtyBlocks(buffers[i].get());
        worker.encodeFrame(buffers[i].get());
    };
    code(0, kWhole);
    int next = key ? 0 : 1;
    size_t bytes = 0;
    memcpySeconds();
    const auto start = Clock::now();
    for (auto _ : state) {
        code(next, key ? kWhole : rects);
        bytes = buffers[next]->outputSize;
        if (!key)
            next = 1 - next;
    }
    report(state, start, bytes);
    const double perFrame = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.counters["x_rlezlib_time"] = perFrame / rle.seconds;
    state.counters["x_rlezlib_bytes"] = double(bytes) / double(rle.bytes);
}

const Cost& rleKeyDesktop()
{
    static const Cost c = strategyCost(nullptr, true, &frames().desktopFrame, nullptr, kWhole, true);
    return c;
}
const Cost& rleKeyPhoto()
{
    static const Cost c = strategyCost(nullptr, true, &frames().photoFrame, nullptr, kWhole, true);
    return c;
}
const Cost& rleDelta()
{
    static const Cost c =
        strategyCost(nullptr, true, &frames().changedFrame, &frames().desktopFrame, frames().changed, false);
    return c;
}

void BM_KeyDesktopRLE(benchmark::State& s)
{
    runStrategy(s, false, &frames().desktopFrame, nullptr, kWhole, true);
}
void BM_KeyDesktopRLEZlib(benchmark::State& s)
{
    runStrategy(s, true, &frames().desktopFrame, nullptr, kWhole, true);
}
void BM_KeyPhotoRLE(benchmark::State& s)
{
    runStrategy(s, false, &frames().photoFrame, nullptr, kWhole, true);
}
void BM_KeyPhotoRLEZlib(benchmark::State& s)
{
    runStrategy(s, true, &frames().photoFrame, nullptr, kWhole, true);
}
void BM_Delta5PercentRLE(benchmark::State& s)
{
    runStrategy(s, false, &frames().changedFrame, &frames().desktopFrame, frames().changed, false);
}
void BM_Delta5PercentRLEZlib(benchmark::State& s)
{
    runStrategy(s, true, &frames().changedFrame, &frames().desktopFrame, frames().changed, false);
}
void BM_KeyDesktopBlockJPEG(benchmark::State& s)
{
    runBlockJPEG(s, &frames().desktopFrame, nullptr, {}, true, rleKeyDesktop());
}
void BM_KeyPhotoBlockJPEG(benchmark::State& s)
{
    runBlockJPEG(s, &frames().photoFrame, nullptr, {}, true, rleKeyPhoto());
}
void BM_Delta5PercentBlockJPEG(benchmark::State& s)
{
    runBlockJPEG(s, &frames().desktopFrame, &frames().changedFrame, frames().changed, false, rleDelta());
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyDesktopRLE)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyDesktopRLEZlib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyPhotoRLE)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyPhotoRLEZlib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Delta5PercentRLE)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Delta5PercentRLEZlib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyDesktopBlockJPEG)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyPhotoBlockJPEG)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Delta5PercentBlockJPEG)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
