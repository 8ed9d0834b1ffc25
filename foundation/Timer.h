// A thread that calls timerFunc() at a rate in ticks per second.
//
// Ticks are anchored to whole seconds since the start: with R the integer part
// of the rate and p = 1 / rate, tick k falls at start + k / R seconds (integer
// quotient) + (k mod R) x p. After each tick the timer computes how many whole
// periods timerFunc() itself took (missed executions), lets the subclass see
// it in onMissedExecutionsCalculated(), and skips that many ticks. A timer that
// is behind does not sleep until it has caught up. A subclass may change the
// rate in onMissedExecutionsCalculated(); the schedule is then re-based on the
// new rate, never earlier than the deadline already computed.
//
// Rates below 1 tick per second are refused: the constructor throws
// VyrException, and a rate lowered below 1 while running is put back to the
// previous rate (logged once).
//
// Time comes from a Clock and waits go through a Sleeper (by default the real
// ones), so tests can run the schedule on a ManualClock without sleeping.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/Clock.h"
#include "foundation/Thread.h"

class Timer : public Thread {
public:
    Timer(float rate, int priority, int policy);
    Timer(float rate, int priority, int policy, Clock* clock, Sleeper* sleeper);
    ~Timer() override = default;

    void run() override;
    void* acceptVisitor(Visitor* visitor, void* a, void* b) override;
    // Clears the running flag and returns at once; the loop ends after the
    // current tick's sleep. A stop before the loop has begun holds too.
    virtual void stop();
    // The subclass's tick; its result is the subclass's own tick time and is
    // not used by the timer.
    virtual double timerFunc() = 0;
    virtual void onMissedExecutionsCalculated() = 0;

    bool isRunning() const { return m_running.load(); }
    float rate() const { return m_rate; }
    uint32_t missedExecutions() const { return m_missedExecutions; }

protected:
    std::atomic<bool> m_running{false};
    float m_rate;
    uint32_t m_missedExecutions = 0;
    double m_startTime = 0.0;
    double m_tickStartTime = 0.0;
    double m_tickEndTime = 0.0;
    Clock* m_clock;
    Sleeper* m_sleeper;

private:
    std::atomic<bool> m_stopRequested{false};
};
