// A busy machine for a test: one thread per core spinning at the ordinary
// priority from construction until the end of the scope, so that what the
// test checks holds while every core is taken.
//
//   OstrelTest::BusyCores busy;   // the recorder now shares every core
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace OstrelTest {

class BusyCores {
public:
    BusyCores()
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            m_threads.emplace_back([this] {
                unsigned long spins = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    ++spins;
                m_spins.fetch_add(spins, std::memory_order_relaxed);
            });
    }
    ~BusyCores()
    {
        m_stop = true;
        for (std::thread& t : m_threads)
            t.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    size_t threads() const { return m_threads.size(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long> m_spins{0};
    std::vector<std::thread> m_threads;
};

}  // namespace OstrelTest
