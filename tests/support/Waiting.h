// Bounded waits for threaded tests: polling a condition until a deadline, the
// end of a child process, and a watchdog that ends the test program when a test hangs.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace OstrelTest {

// Checks the condition until it holds or `seconds` of real time have passed;
// between checks it yields the processor, or sleeps `pause` when one is given.
// Returns whether the condition held.
inline bool waitFor(const std::function<bool()>& condition, double seconds = 10.0,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(0))
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        else
            std::this_thread::yield();
    }
    return true;
}

// Waits up to `seconds` for the child process to end; true when it was
// reaped (or is no child of ours).
inline bool reapWithin(pid_t pid, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends the process (status 3) when not destroyed within `seconds`: a hang in a
// thread test must end its program rather than use up the whole suite's time,
// and a deadlocked thread cannot be joined.
class Watchdog {
public:
    Watchdog(double seconds, std::string what)
    {
        m_thread = std::thread([this, seconds, what = std::move(what)] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_done; })) {
                std::fprintf(stderr, "WATCHDOG: %s did not finish within %.1f s\n", what.c_str(), seconds);
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace OstrelTest
