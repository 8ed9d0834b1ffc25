#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "VyrCapture/Source/Poller.h"
#include "foundation/Thread.h"

namespace VyrCapture {

// Lets every poller write what it sampled: passes over the list, calling
// write() on each poller in order, until running is cleared or every poller
// is closed by the stop's flush. There is no sleep: each write waits on its
// own slot. Runs at priority 15 with SCHED_RR.
//
// The owner sets running before it starts the thread (not the thread itself
// when it begins), so a stop that comes before the thread got going holds.
class PollWriteThread : public Thread {
public:
    typedef std::function<void(const std::string& message)> FailureHandler;

    explicit PollWriteThread(std::vector<Poller*>* pollers);

    void run() override;

    bool running() const { return m_running.load(); }
    void setRunning(bool running) { m_running.store(running); }

    // Called on the write thread when a write throws; the thread goes on so
    // that the polling side never waits for a slot no one empties.
    void setFailureHandler(FailureHandler handler) { m_failureHandler = std::move(handler); }

private:
    std::vector<Poller*>* m_pollers;
    std::atomic<bool> m_running{false};
    FailureHandler m_failureHandler;
    bool m_failureReported = false;
};

}  // namespace VyrCapture
