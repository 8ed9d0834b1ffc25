// Loading a cursor-location stream of 10^6 records into a parameter, reported
// in records per second and as a ratio (counter "x_read") to reading the same
// file into memory, measured in the same run. A second benchmark parses the
// file with an observer that does nothing, to show the reader's own share.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NqMediaLib/src/model/LeftParameter.h"
#include "ScreenMetaDataLoader/src/MacScreenMetaDataLoader.h"
#include "VyrCapture/Source/BinaryReader.h"
#include "libraries/nqmedialib/Project.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Writes a stream of a million 16-byte records behind a 20-byte header, then times two ways to
// consume it: the loader, which builds a keyframed parameter, and the bare reader with an observer
// that only sums and counts. Both times are divided by the fastest of five plain reads of the same
// file. The file is made on first use and deleted at exit. Each benchmark checks its number of
// records, so a run that drops or merges some is reported as an error.
const int kRecords = 1000000;

// Uses the same 30/1 rate as the project and the record spacing, so that neighbouring records fall
// on neighbouring ticks.
class FixedEditRate : public NqMediaLib::ProjectEditRate {
public:
    EditRate editRate() const override { return EditRate(30, 1); }
};

// The stream file, written once per run: a header and one record per tick at
// 30 ticks a second, as a cursor-location stream.
class StreamFile {
public:
    StreamFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "loader-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_dir = pattern;
        }
        m_path = m_dir + "/cursorlocation.dat";
        // 20 + 1000000 x 16 = 16000020 bytes, all zero at first, so header bytes that are not set
        // below stay 0.
        std::vector<unsigned char> bytes(20 + static_cast<std::size_t>(kRecords) * 16);
        // Five bytes take in the literal's closing zero.
        std::memcpy(bytes.data(), "bnfh", 5);
        const int32_t version = 1;
        const double start = 787654321.0;
        std::memcpy(bytes.data() + 8, &version, 4);
        // The start time fills bytes 12 to 19, directly before the first record. Offset 12 is not
        // a multiple of 8, which is why memcpy is used and not a cast pointer.
        std::memcpy(bytes.data() + 12, &start, 8);
        for (int i = 0; i < kRecords; ++i) {
            unsigned char* record = bytes.data() + 20 + static_cast<std::size_t>(i) * 16;
            // The extra 0.1 tick keeps each time clear of a tick boundary, where rounding in so
            // large a double could move it to the tick below. Record 3 lies 3.1 ticks after the
            // start, which is tick 3 whether rounded down or to nearest. This matters because the
            // keyframe check expects one tick per record.
            const double time = start + (i + 0.1) / 30.0;
            // The coordinates wrap at different sizes, so the pairs vary: record 2000 gets x = 80
            // and y = 920.
            const float x = static_cast<float>(i % 1920);
            const float y = static_cast<float>(i % 1080);
            std::memcpy(record, &time, 8);
            std::memcpy(record + 8, &x, 4);
            std::memcpy(record + 12, &y, 4);
        }
        // The stream is flushed and closed when the constructor ends, so the file is complete
        // before path() can be called.
        std::ofstream out(m_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~StreamFile()
    {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_dir;
    std::string m_path;
};

const StreamFile& streamFile()
{
    static StreamFile file;
    return file;
}

// Seconds to read the whole file into memory with plain reads.
double readIntoMemory(const std::string& path)
{
    const auto start = SteadyClock::now();
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<unsigned char> bytes(20 + static_cast<std::size_t>(kRecords) * 16);
    std::size_t filled = 0;
    // read() may return fewer bytes than asked for, so the loop goes on from where it stopped; end
    // of file or an error ends it early.
    while (filled < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
    const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
    return elapsed.count();
}

double baseline(const std::string& path)
{
    // Starts above any real time. Taking the smallest of five drops the slower reads, such as a
    // first one that has to fill the page cache.
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        best = std::min(best, readIntoMemory(path));
    }
    return best;
}

void report(benchmark::State& state, double seconds, double base)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
    if (state.iterations() > 0 && base > 0) {
        // Time per iteration over one plain read: 2 s for 5 iterations with a 0.004 s read gives
        // 0.4 / 0.004 = 100.
        state.counters["x_read"] = seconds / static_cast<double>(state.iterations()) / base;
        state.counters["read_ms"] = base * 1e3;
    }
}

void BM_LoadCursorLocations(benchmark::State& state)
{
    const std::string& path = streamFile().path();
    const double base = baseline(path);
    auto project = NqMediaLib::Project::create(NqMediaLib::Project::EditRate(30, 1));
    auto editRate = boost::make_shared<FixedEditRate>();
    ScreenMetaDataLoader_NS::MacScreenMetaDataLoader loader;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        auto parameter = loader.loadPoints(path, "cursorLocation", project, editRate);
        benchmark::DoNotOptimize(parameter.get());
        // Only the load is summed for "x_read". The count check and the freeing of a million
        // keyframes come afterwards, with the harness's own timer paused as well.
        seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
        state.PauseTiming();
        if (parameter->numKeyFrames() != kRecords) {
            state.SkipWithError("wrong keyframe count");
        }
        parameter.reset();
        state.ResumeTiming();
    }
    report(state, seconds, base);
}
BENCHMARK(BM_LoadCursorLocations)->Unit(benchmark::kMillisecond)->Iterations(5);

class CountingObserver : public VyrCapture::BinaryReader<CGPoint>::ParseObserver {
public:
    void startTimeRead(double) override {}
    void dataRead(double time, const CGPoint& value) override
    {
        // Both the time and the value go into the sum, which is later handed to DoNotOptimize, so
        // the decoding cannot be optimised away.
        sum += time + value.x;
        ++count;
    }
    double sum = 0;
    int count = 0;
};

void BM_ParseCursorLocations(benchmark::State& state)
{
    const std::string& path = streamFile().path();
    const double base = baseline(path);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        // A new observer per iteration starts the count at 0; a shared one would fail the check
        // from the second iteration on.
        CountingObserver observer;
        VyrCapture::BinaryReader<CGPoint> reader;
        reader.parseFile(observer, path);
        benchmark::DoNotOptimize(observer.sum);
        seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
        if (observer.count != kRecords) {
            state.SkipWithError("wrong record count");
        }
    }
    report(state, seconds, base);
}
BENCHMARK(BM_ParseCursorLocations)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
