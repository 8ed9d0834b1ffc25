// Keyframe insert and look-up of the parameter model, each beside a baseline
// measured in the same run: the same work on a bare std::map, without the
// project lock, the checks, notifications and virtual calls.
//
//   AddKeyFrameAscending   10^6 ascending addKeyFrame calls on a step point
//                          parameter (the screen-metadata loader's pattern)
//   ValueAtTimeRandom      random valueAtTime on a number parameter with 10^5
//                          keyframes, the read lock included; the "allocs"
//                          counter is the allocations per look-up (must be 0)
#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "libraries/nqmedialib/Project.h"
#include "tests/support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <vector>

using namespace NqMediaLib;

namespace {

// Sets each parameter operation beside the same work on a bare std::map: ascending inserts into an
// empty container, and interpolated look-ups at random times among existing keyframes. The
// parameters share one project, and both look-up benchmarks use the same seeded list of times, so
// they answer identical questions. No ratio is computed; the cost of the model is the difference
// between the paired rows.
constexpr long long kInserts = 1000000;
constexpr long long kKeyframes = 100000;

boost::shared_ptr<Project> benchProject()
{
    // Made on the first call and kept until exit, so creating the project is not part of any timed
    // loop.
    static boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    return project;
}

void BM_AddKeyFrameAscending_Baseline(benchmark::State& state)
{
    for (auto _ : state) {
        std::map<long long, boost::shared_ptr<KeyFrame<Point>>> map;
        // The keys ascend, so the hint at end() is right each time and an insert takes amortised
        // constant time, without a search. The map is also destroyed inside the timed loop, as the
        // parameter is in the benchmark below.
        for (long long t = 0; t < kInserts; ++t)
            map.emplace_hint(map.end(), t, boost::shared_ptr<KeyFrame<Point>>(new KeyFrame<Point>(t, Point(t, t, 0))));
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * kInserts);
}
BENCHMARK(BM_AddKeyFrameAscending_Baseline)->Unit(benchmark::kMillisecond);

void BM_AddKeyFrameAscending(benchmark::State& state)
{
    auto const project = benchProject();
    for (auto _ : state) {
        // A new parameter per iteration, so that the inserts start from empty and do not meet
        // existing keyframes.
        LeftParameter<Point> parameter(project, "cursor");
        for (long long t = 0; t < kInserts; ++t)
            parameter.addKeyFrame(t, Point(t, t, 0));
        benchmark::DoNotOptimize(parameter.numKeyFrames());
    }
    state.SetItemsProcessed(state.iterations() * kInserts);
}
BENCHMARK(BM_AddKeyFrameAscending)->Unit(benchmark::kMillisecond);

std::vector<double> randomTimes()
{
    std::mt19937_64 random(42);
    // Keyframes sit at 0, 10, up to 999990, and the upper bound is exclusive. Each time therefore
    // has a keyframe at or before it and one after it, which the baseline needs: it checks for
    // neither end of the map.
    std::uniform_real_distribution<double> time(0.0, static_cast<double>((kKeyframes - 1) * 10));
    // Drawn ahead so that the generator is not timed. The size is a power of two, so "& 4095"
    // wraps the index.
    std::vector<double> times(4096);
    for (double& t : times)
        t = time(random);
    return times;
}

void BM_ValueAtTimeRandom_Baseline(benchmark::State& state)
{
    std::map<long long, double> map;
    for (long long k = 0; k < kKeyframes; ++k)
        map.emplace_hint(map.end(), k * 10, static_cast<double>(k));
    std::vector<double> const times = randomTimes();
    std::size_t i = 0;
    for (auto _ : state) {
        double const t = times[i++ & 4095];
        // For t = 25.5 the key searched is 25, so later is 30 and earlier is 20; c is 5.5 / 10 =
        // 0.55 and the result 0.45 x 2 + 0.55 x 3 = 2.55.
        auto const later = map.upper_bound(static_cast<long long>(t));
        auto const earlier = std::prev(later);
        double const c = (t - static_cast<double>(earlier->first)) / static_cast<double>(later->first - earlier->first);
        benchmark::DoNotOptimize((1.0 - c) * earlier->second + c * later->second);
    }
}
BENCHMARK(BM_ValueAtTimeRandom_Baseline);

void BM_ValueAtTimeRandom(benchmark::State& state)
{
    auto const project = benchProject();
    boost::shared_ptr<InterpolatingParam<double>> parameter(new InterpolatingParam<double>(project, "x"));
    for (long long k = 0; k < kKeyframes; ++k)
        parameter->addKeyFrame(k * 10, static_cast<double>(k));
    std::vector<double> const times = randomTimes();
    // One look-up before counting starts, so that anything allocated only on first use does not
    // show in "allocs".
    benchmark::DoNotOptimize(parameter->valueAtTime(times[0]));
    std::size_t i = 0;
    long const before = OstrelTest::allocationCount();
    for (auto _ : state)
        benchmark::DoNotOptimize(parameter->valueAtTime(times[i++ & 4095]));
    // The growth of the allocation count over the loop, divided by the look-ups: 500 allocations
    // in 1000 look-ups would show as 0.5.
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(OstrelTest::allocationCount() - before) /
                                                  static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ValueAtTimeRandom);

}  // namespace

BENCHMARK_MAIN();
