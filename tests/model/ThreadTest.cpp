// Readers on several threads read a parameter while holding the project's read
// lock, taking it again inside (valueAtTime, the interpolating parameter's
// sub-parameter, an iterator and its end iterators), while a writer submits
// edits to the project. A watchdog fails the test if anything hangs.
#include "ModelTestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

// Adds or removes one keyframe of the parameter as a project command.
class ToggleKeyFrame : public Command {
public:
    ToggleKeyFrame(boost::shared_ptr<InterpolatingParam<double>> p, long long time) : m_p(std::move(p)), m_time(time) {}
    ToggleKeyFrame* clone() const override { return new ToggleKeyFrame(*this); }
    bool execute(CommandHandler*) override
    {
        if (m_p->hasKeyFrameAtTime(m_time))
            m_p->removeKeyFrame(m_time);
        else
            m_p->addKeyFrame(m_time, 1.0);
        return true;
    }
    bool unexecute(CommandHandler* h) override { return execute(h); }
    void xmlName(XMLOptions&) const override {}
    void xmlAttributes(XMLOptions&) const override {}
    void xmlBody(XMLOptions&, int) const override {}

private:
    boost::shared_ptr<InterpolatingParam<double>> m_p;
    long long m_time;
};

}  // namespace

TEST_F(ModelTest, ReadersWithNestedReadLocksNeverDeadlockWithAWriter)
{
    auto p = numbers();
    for (long long t = 0; t <= 1000; t += 10)
        p->addKeyFrame(t, static_cast<double>(t));

    std::packaged_task<void()> work([&] {
        std::atomic<bool> stop{false};
        std::atomic<long> reads{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&, r] {
                long i = r;
                while (!stop.load()) {
                    ReadWriteMutex::ScopedReadLock outer(project->mutex());
                    double const t = static_cast<double>((i * 7919) % 1000) + 0.5;
                    double const v = p->valueAtTime(t);
                    EXPECT_TRUE(v >= 0.0 && v <= 1000.0) << t << " " << v;
                    long n = 0;
                    for (auto it = p->begin(); it != p->end(); ++it)
                        ++n;
                    EXPECT_GE(n, 101);
                    ++i;
                    ++reads;
                }
            });
        for (int i = 0; i < 300; ++i)
            project->submitCommand(boost::shared_ptr<Command>(new ToggleKeyFrame(p, 5 + 10 * (i % 50))));
        while (reads.load() < 200)
            std::this_thread::yield();
        stop = true;
        for (auto& reader : readers)
            reader.join();
    });
    std::future<void> done = work.get_future();
    std::thread runner(std::move(work));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock detected by the watchdog\n");
        std::_Exit(3);
    }
    runner.join();
    done.get();
    EXPECT_EQ(p->numKeyFrames(), 101);
}

// The first uses of a shared interpolator on several threads at once make one
// instance.
TEST(SharedInterpolaters, FirstUseOnManyThreadsMakesOneInstance)
{
    std::vector<boost::shared_ptr<Interpolater<Color>>> seen(8);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < static_cast<int>(seen.size()))
                std::this_thread::yield();
            std::istringstream code("eioe");
            code >> seen[i];
        });
    for (auto& thread : threads)
        thread.join();
    for (auto const& interpolater : seen)
        EXPECT_EQ(interpolater.get(), EaseInOutDoubleExponentialSigmoidInterpolater<Color>::getInstance().get());
}
