// Screen grabs at 1920 x 1080 from a private Xvfb, reported as ratios to a
// memcpy of the same frame measured in the same run (counter "x_memcpy").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "platform/display/MemoryDisplay.h"
#include "platform/display/X11Display.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/support/XTestWindow.h"
#include "tests/support/XvfbServer.h"

namespace {

// Starts a private X server of the frame's size, makes it the display backend, paints a window
// over the whole screen and times grabs from it. Each benchmark divides its wall time per
// iteration by a memcpy time that main() measures beforehand. BM_MemcpyFrame runs that same copy
// inside the harness, so its ratio should lie near 1 and shows how steady the baseline is. The
// set-up order in main() is fixed, since each step uses the one before it.
constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 4;

double memcpySecondsPerFrame = 0.0;

// Seconds per memcpy of one frame, the baseline of every ratio.
double measureMemcpy()
{
    std::vector<unsigned char> source(kFrameBytes, 0x5A), target(kFrameBytes);
    // One untimed copy, so that the rounds start with warm caches.
    std::memcpy(target.data(), source.data(), kFrameBytes);
    const int rounds = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        source[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / rounds;
}

using Clock = std::chrono::steady_clock;

// Wall time per iteration over the memcpy baseline.
void reportRatio(benchmark::State& state, Clock::time_point start)
{
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    // With no iterations or no baseline the counter is left out, which avoids a division by zero.
    // For example, 2 s over 100 iterations with a 0.004 s memcpy gives 0.02 / 0.004 = 5.
    if (state.iterations() > 0 && memcpySecondsPerFrame > 0)
        state.counters["x_memcpy"] = elapsed.count() / static_cast<double>(state.iterations()) / memcpySecondsPerFrame;
}

// Holds one reference on each object it makes, from constructor to destructor. A copy of this
// struct would release the same pointers a second time, so each grab benchmark makes its own and
// does not pass it by value.
struct Grabber {
    Grabber()
    {
        format = tagVyrImageFormat{kWidth, kHeight, k32BGRAPixelFormat, 4};
        position = new VyrCapture::CapturePosition(0, 0);
        position->retain();
        capture = new VyrCapture::FullFrameCapture(&format, position);
        capture->retain();
        frame = new VyrCapture::FrameBuffer(&format);
        frame->retain();
    }
    ~Grabber()
    {
        // Released in the reverse order of creation; the capture was made with the position, so
        // the position goes last.
        frame->release();
        capture->release();
        position->release();
    }
    tagVyrImageFormat format;
    VyrCapture::CapturePosition* position;
    VyrCapture::FullFrameCapture* capture;
    VyrCapture::FrameBuffer* frame;
};

void BM_MemcpyFrame(benchmark::State& state)
{
    std::vector<unsigned char> source(kFrameBytes, 0x5A), target(kFrameBytes);
    const auto start = Clock::now();
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    reportRatio(state, start);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFrameBytes));
}

void BM_WholeRegionGrab(benchmark::State& state)
{
    Grabber g;
    // The clock starts after the Grabber is built, so allocating the frame and the capture object
    // is not counted.
    const auto start = Clock::now();
    for (auto _ : state) {
        g.capture->captureFrame(g.frame);
        benchmark::DoNotOptimize(g.frame->pixels());
    }
    reportRatio(state, start);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFrameBytes));
}

// A few changed rectangles per frame, as a dirty-rectangle grab reads them.
void BM_FewRectanglesGrab(benchmark::State& state)
{
    Grabber g;
    // The five rectangles lie inside the screen and cover 97536 pixels, about 4.7 % of the frame.
    // The ratio is still taken against a memcpy of the whole frame.
    const CGRect rects[] = {CGRectMake(100, 100, 64, 24), CGRectMake(800, 400, 320, 200),
                            CGRectMake(1500, 900, 100, 100), CGRectMake(10, 1000, 400, 40),
                            CGRectMake(960, 20, 200, 30)};
    const auto start = Clock::now();
    for (auto _ : state) {
        for (const CGRect& r : rects)
            g.capture->captureScreenRectToBuffer(g.frame->pixels(), r);
        benchmark::DoNotOptimize(g.frame->pixels());
    }
    reportRatio(state, start);
}

}  // namespace

BENCHMARK(BM_MemcpyFrame)->UseRealTime()->Unit(benchmark::kMillisecond);
// Wall time matters here because the X server is another process, and its CPU time would not show
// up in this one's.
BENCHMARK(BM_WholeRegionGrab)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FewRectanglesGrab)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::unique_ptr<OstrelTest::XvfbServer> server;
    try {
        // The pointer is declared outside the try block so that the server lives until main()
        // returns; if the start fails, the message is printed and the exit code is 1.
        server = std::make_unique<OstrelTest::XvfbServer>(kWidth, kHeight);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "display_bench: %s\n", e.what());
        return 1;
    }
    auto backend = std::make_shared<PlatformDisplay::X11Display>(server->displayName().c_str());
    PlatformDisplay::setBackend(backend);
    {
        // The inner block destroys the window while the server is still running and before the
        // backend is replaced.
        OstrelTest::XTestWindow scene(server->displayName(), 0, 0, kWidth, kHeight);
        scene.paintPattern();
        memcpySecondsPerFrame = measureMemcpy();
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    // The local pointer still holds the X11 backend after this. Locals die in reverse order, so
    // that reference is dropped before the server object is destroyed.
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
    return 0;
}
