#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "VyrCapture/Source/Poller.h"
#include "foundation/Timer.h"

namespace VyrCapture {

// A sleeper that can be woken early: a polling thread that is stopped wakes
// its sleeper at once instead of finishing the current period's sleep.
class InterruptibleSleeper : public Sleeper {
public:
    // Ends the sleeps in progress now, without affecting later ones.
    virtual void interrupt() = 0;
};

// The timer of a polling input: every tick polls each poller in list order,
// then tells each how many whole periods the tick overran. Runs at priority 15
// with SCHED_RR.
class PollingThread : public Timer {
public:
    typedef std::function<void(const std::string& message)> FailureHandler;

    // Without a sleeper the thread sleeps on the real clock's time and is
    // woken for good by stop().
    PollingThread(float rate, std::vector<Poller*>* pollers, Clock* clock = nullptr, Sleeper* sleeper = nullptr);

    // Called on the polling thread when a poll throws; the timer then stops.
    void setFailureHandler(FailureHandler handler) { m_failureHandler = std::move(handler); }

    // Stops the timer; an interruptible sleeper is woken so that the thread
    // ends without waiting for the rest of its period.
    void stop() override;

    double timerFunc() override;
    void onMissedExecutionsCalculated() override;

private:
    // Sleeps until its time or until it is interrupted; once interrupted it
    // sleeps no more (a stopped polling thread is not started again), so a
    // stop that comes just before a sleep ends it too.
    class StopSleeper : public InterruptibleSleeper {
    public:
        void sleep(double seconds) override;
        void interrupt() override;

    private:
        std::mutex m_mutex;
        std::condition_variable m_interrupted;
        bool m_stopped = false;
    };

    void failed(const std::string& message);

    StopSleeper m_ownSleeper;

    std::vector<Poller*>* m_pollers;
    FailureHandler m_failureHandler;
    // A tick whose polls failed does not complete its slots.
    bool m_failed = false;
};

}  // namespace VyrCapture
