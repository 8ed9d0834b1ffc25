// Metadata stream writes, reported as ratios to a memcpy of the same record
// bytes into a buffer, measured in the same run (counter "x_memcpy"):
// a cursor-location record, a dirty-rectangle record of one refresh of a
// 1920 x 1080 screen (16 rectangles), and a whole poll-and-write step of the
// cursor-location poller (slot hand-over included).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VyrCapture/Source/BinaryWriter.h"
#include "VyrCapture/Source/CursorLocationPoller.h"
#include "VyrCapture/Source/MouseLocationCapture.h"

using namespace VyrCapture;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Times how long BinaryWriter takes per metadata record, first from a slot that the benchmark
// fills itself and then through a poller that reads a fake mouse. Each benchmark measures its own
// baseline, a memcpy of as many bytes as its record has, so the ratios of different record sizes
// have different bases. Events are sent only between startCapture() and stopCapture(), and the
// scratch file is removed at the end.
const unsigned kRects = 16;

// Seconds per memcpy of `bytes` record bytes appended to a 16 KiB buffer.
double measureMemcpy(size_t bytes)
{
    std::vector<char> record(bytes, 0x5A);
    std::vector<char> buffer(16384);
    size_t offset = 0;
    const int rounds = 2000000;
    const auto start = SteadyClock::now();
    for (int i = 0; i < rounds; ++i) {
        // Goes back to the start when the next record would not fit. With 268-byte records 61 fit
        // (16348 bytes) and the 62nd wraps. A record must not be larger than the buffer.
        if (offset + bytes > buffer.size()) {
            offset = 0;
        }
        record[0] = static_cast<char>(i);
        std::memcpy(buffer.data() + offset, record.data(), bytes);
        offset += bytes;
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
    return elapsed.count() / rounds;
}

void reportRatio(benchmark::State& state, SteadyClock::time_point start, double baseline)
{
    const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
    if (state.iterations() > 0 && baseline > 0) {
        state.counters["x_memcpy"] = elapsed.count() / static_cast<double>(state.iterations()) / baseline;
    }
}

std::string scratchPath(const char* name)
{
    // The process id keeps two runs at the same time apart, and the name keeps the benchmarks of
    // one run apart.
    return std::string("/tmp/metadata-bench-") + std::to_string(getpid()) + "-" + name;
}

struct Tag {};

// recordBytes is not derived from the value: the caller must give the size of the record as
// written, since both the baseline and the byte throughput rest on it.
template <class T> void writeRecords(benchmark::State& state, const T& value, size_t recordBytes, const char* name)
{
    const double baseline = measureMemcpy(recordBytes);
    std::string path = scratchPath(name);
    auto* writer = new BinaryWriter<Tag, T>(path);
    writer->retain();
    writer->startCapture();
    auto* slot = new Buffer<T>();
    slot->retain();
    slot->value = value;
    const auto start = SteadyClock::now();
    for (auto _ : state) {
        // The time is changed under the slot's capture lock, and the lock is given up before the
        // writer receives the slot.
        slot->handover.lockForCapture();
        slot->time += 1.0 / 30.0;
        slot->handover.unlockFromCapture();
        writer->event(nullptr, slot);
    }
    // Taken before stopCapture(), so that the work of ending the capture is not spread over the
    // records.
    reportRatio(state, start, baseline);
    writer->stopCapture();
    slot->release();
    writer->release();
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recordBytes));
}

void BM_CursorLocationRecord(benchmark::State& state)
{
    writeRecords<CGPoint>(state, CGPointMake(960.5f, 540.25f), 16, "cursor");
}
BENCHMARK(BM_CursorLocationRecord);

void BM_DirtyRectRecord16(benchmark::State& state)
{
    std::vector<CGRect> rects;
    for (unsigned i = 0; i < kRects; ++i) {
        // With 16 rectangles neither remainder wraps: the last one starts at (1800, 1005) and
        // still ends inside the screen. They are 120 apart and 64 wide, so none overlap.
        rects.push_back(CGRectMake(static_cast<CGFloat>(i * 120 % 1920), static_cast<CGFloat>(i * 67 % 1080), 64, 48));
    }
    // The record size is 8 + 4 + 16 x 16 = 268 bytes.
    writeRecords<DirtyRectArray>(state, DirtyRectArray(kRects, rects.data()), 8 + 4 + 16 * kRects, "dirty");
}
BENCHMARK(BM_DirtyRectRecord16);

// Stands in for the real pointer. Despite the name, x moves on by 1 with each updateLocation() and
// wraps at 1920, so successive updates give different locations while y stays at 540.
class StillMouse : public MouseLocationCapture {
public:
    void updateLocation() override { m_x += 1; }
    float getMouseX() override { return static_cast<float>(m_x % 1920); }
    float getMouseY() override { return 540.0f; }
    void getMouseLocation(int* x, int* y) override
    {
        *x = m_x % 1920;
        *y = 540;
    }
    void getMouseLocation(float* x, float* y) override
    {
        *x = getMouseX();
        *y = getMouseY();
    }

private:
    int m_x = 0;
};

void BM_CursorPollAndWrite(benchmark::State& state)
{
    const double baseline = measureMemcpy(16);
    std::string path = scratchPath("poll");
    auto* writer = new BinaryWriter<CursorLocationPoller, CGPoint>(path);
    auto* poller = new CursorLocationPoller(new StillMouse);
    poller->retain();
    poller->setCaptureHandler(writer);
    writer->startCapture();
    const auto start = SteadyClock::now();
    for (auto _ : state) {
        // poll() has to come first, as it takes the location that write() then passes on.
        poller->poll(30.0);
        poller->write();
    }
    reportRatio(state, start, baseline);
    // This function holds no reference of its own on the writer, so its last use of it comes
    // before the poller is released.
    writer->stopCapture();
    poller->release();
    std::remove(path.c_str());
}
BENCHMARK(BM_CursorPollAndWrite);

}  // namespace

BENCHMARK_MAIN();
