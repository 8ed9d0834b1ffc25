// The SWF writer on a busy 1920 x 1080 screen at 10 frames per second: each
// frame a window of 800 x 500 pixels fills with new text and a small box
// moves. Reports the writer's time per frame as a ratio to zlib level 9 of the
// same changed pixels, measured on the same frames in the same run
// ("x_zlib9"), and the heap the writer holds at close (its tags, and frame
// and region buffers of a fixed size, about 42 MB at this frame size) against
// the size of the finished movie ("heap_per_movie_byte").
//
// The writer keeps up with its 10 frames per second with room to spare when
// x_zlib9 stays at 0.2 or below (about 50 ms per frame where zlib level 9
// takes 240 ms). Deflating the bitmaps at level 9 made it 1.1 to 1.2; at
// level 4 it is about 0.13, for a movie about a fifth larger.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "swf/SWFWriter.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kTextX = 300, kTextY = 200, kTextW = 800, kTextH = 500;

using Clock = std::chrono::steady_clock;

// Image (x, y) of a BGRA frame stored bottom row first.
uint32_t* at(std::vector<uint8_t>& frame, int x, int y)
{
    return reinterpret_cast<uint32_t*>(&frame[(static_cast<size_t>(kH - 1 - y) * kW + x) * 4]);
}

void fill(std::vector<uint8_t>& frame, int x0, int y0, int w, int h, uint32_t colour)
{
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            *at(frame, x, y) = colour;
}

// Lines of glyph-like ink on paper, new for every seed.
void text(std::vector<uint8_t>& frame, int x0, int y0, int w, int h, std::mt19937& rng)
{
    fill(frame, x0, y0, w, h, 0xFFFFFFFF);
    const uint32_t inks[] = {0xFF202020, 0xFF8A8A8A, 0xFFC8C8C8};
    for (int line = y0 + 4; line + 12 < y0 + h; line += 16) {
        const int end = x0 + w * static_cast<int>(40 + rng() % 60) / 100;
        for (int x = x0 + 8; x + 7 < end; x += 7) {
            if (rng() % 8 == 0)
                continue;  // a space
            for (int gy = 0; gy < 10; ++gy)
                for (int gx = 0; gx < 6; ++gx)
                    if (rng() % 2)
                        *at(frame, x + gx, line + gy) = inks[rng() % 3];
        }
    }
}

// The changed pixels as rows, as the writer stores them.
std::vector<uint8_t> changedPixels(std::vector<uint8_t>& frame)
{
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(kTextW) * kTextH * 4);
    for (int y = kTextY; y < kTextY + kTextH; ++y) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(at(frame, kTextX, y));
        out.insert(out.end(), row, row + kTextW * 4);
    }
    return out;
}

// Heap in use, large (mapped) blocks included.
size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_SwfWriterBusyScreen(benchmark::State& state)
{
    const std::string path = "/tmp/swf_bench_" + std::to_string(::getpid()) + ".swf";
    std::vector<uint8_t> frame(static_cast<size_t>(kW) * kH * 4);
    fill(frame, 0, 0, kW, kH, 0xFF3A6EA5);
    std::mt19937 rng(7);
    const size_t heapBefore = heapInUse();
    auto* writer = new CSWFWriter();
    writer->SetOutputFilename(CString(path.c_str()));
    writer->OpenFile();
    double writerSeconds = 0, zlibSeconds = 0;
    std::vector<uint8_t> compressed(compressBound(static_cast<uLong>(kTextW) * kTextH * 4));
    int n = 0;
    for (auto _ : state) {
        text(frame, kTextX, kTextY, kTextW, kTextH, rng);
        fill(frame, 100 + (n * 37) % 1600, 900, 40, 40, 0xFF000000u | (rng() & 0xFFFFFF));
        ++n;
        const std::vector<uint8_t> changed = changedPixels(frame);
        auto t0 = Clock::now();
        uLongf size = static_cast<uLongf>(compressed.size());
        compress2(compressed.data(), &size, changed.data(), static_cast<uLong>(changed.size()), 9);
        benchmark::DoNotOptimize(compressed.data());
        auto t1 = Clock::now();
        writer->ReceiveVideoFrame(frame.data(), kW, kH, 4, kW * kH * 4, 1, nullptr, 0);
        auto t2 = Clock::now();
        zlibSeconds += std::chrono::duration<double>(t1 - t0).count();
        writerSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const size_t heapAtClose = heapInUse() - heapBefore;
    writer->CloseFile(false);
    delete writer;
    struct stat info {};
    ::stat(path.c_str(), &info);
    ::unlink(path.c_str());
    state.counters["x_zlib9"] = writerSeconds / zlibSeconds;
    state.counters["heap_MB"] = double(heapAtClose) / 1e6;
    state.counters["movie_MB"] = double(info.st_size) / 1e6;
    state.counters["heap_per_movie_byte"] = info.st_size > 0 ? double(heapAtClose) / double(info.st_size) : 0.0;
}

}  // namespace

BENCHMARK(BM_SwfWriterBusyScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();
