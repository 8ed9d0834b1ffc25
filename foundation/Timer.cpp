/*
 * Runs the tick loop: each pass times timerFunc(), turns its duration into skipped ticks, sleeps
 * until the next tick and then takes up a changed rate. Deadlines are worked out from the start
 * time and the tick number k, so errors of single sleeps do not add up.
 */
#include "foundation/Timer.h"

#include <cmath>
#include <string>

#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"

namespace {

// NaN fails the comparison too. The lower bound keeps the integer rate R at 1 or more, so tickTime
// never divides by zero.
bool rateAcceptable(float rate)
{
    return rate >= 1.0f && std::isfinite(rate);
}

// Time of tick k on the schedule of integer rate R and period p.
double tickTime(double start, uint64_t k, uint64_t R, double p)
{
    // At rate 2.5, R is 2 and p is 0.4, so tick 3 falls 1 + 1 x 0.4 = 1.4 s after the start.
    return start + static_cast<double>(k / R) + static_cast<double>(k % R) * p;
}

std::atomic<bool> s_rateRefusalLogged{false};

}  // namespace

Timer::Timer(float rate, int priority, int policy) : Timer(rate, priority, policy, nullptr, nullptr) {}

Timer::Timer(float rate, int priority, int policy, Clock* clock, Sleeper* sleeper)
    : Thread(priority, policy), m_rate(rate), m_clock(clock ? clock : systemClock()),
      m_sleeper(sleeper ? sleeper : systemSleeper())
{
    if (!rateAcceptable(rate))
        throw VyrException("Timer rate " + std::to_string(rate) + " is below 1 tick per second");
}

void Timer::stop()
{
    // Set before m_running is cleared: run() raises m_running and then checks this flag, so a stop
    // that comes first still ends the loop.
    m_stopRequested = true;
    m_running = false;
}

void* Timer::acceptVisitor(Visitor* visitor, void* a, void* b)
{
    return visitor->visitTimer(this, a, b);
}

void Timer::run()
{
    m_running = true;
    if (m_stopRequested)
        m_running = false;
    m_startTime = m_clock->now();
    uint64_t k = 0;

    while (m_running) {
        const float r = m_rate;
        const double p = static_cast<double>(1.0f / r);

        m_tickStartTime = m_clock->now();
        timerFunc();
        m_tickEndTime = m_clock->now();

        // A timerFunc() that took 2.5 periods gives 2 missed executions, and k then moves on by 3.
        // Values too big for uint32_t are capped, since converting them would be undefined.
        const double periods = (m_tickEndTime - m_tickStartTime) / p;
        if (!(periods > 0))
            m_missedExecutions = 0;
        else if (periods >= 4294967295.0)
            m_missedExecutions = UINT32_MAX;
        else
            m_missedExecutions = static_cast<uint32_t>(periods);

        onMissedExecutionsCalculated();

        k += static_cast<uint64_t>(m_missedExecutions) + 1;
        const uint64_t R = static_cast<uint64_t>(r);
        const double deadline = tickTime(m_startTime, k, R, p);

        const double wait = deadline - m_clock->now();
        if (wait > 0)
            m_sleeper->sleep(std::floor(wait * 1e6) / 1e6);

        if (m_rate != r) {
            if (!rateAcceptable(m_rate)) {
                if (!s_rateRefusalLogged.exchange(true))
                    PlatformFoundation::SystemLog("timer rate %g refused (below 1 tick per second); keeping %g",
                                                  static_cast<double>(m_rate), static_cast<double>(r));
                m_rate = r;
                continue;
            }
            const float r2 = m_rate;
            const uint64_t R2 = static_cast<uint64_t>(r2);
            const double p2 = static_cast<double>(1.0f / r2);
            // Lower estimate: the first tick of the deadline's whole second.
            const double elapsed = std::floor(deadline - m_startTime);
            // Starts one below that tick, which may itself be the deadline, and climbs to the last
            // tick before the deadline; the next pass adds at least 1. Going from rate 2 to 4 with
            // the deadline at 1.5 s, k2 climbs from 3 to 5, and tick 6 falls at 1.5 s.
            uint64_t k2 = 0;
            if (elapsed > 0) {
                const uint64_t first = static_cast<uint64_t>(elapsed) * R2;
                k2 = first > 0 ? first - 1 : 0;
            }
            while (tickTime(m_startTime, k2 + 1, R2, p2) < deadline)
                ++k2;
            k = k2;
        }
    }
}
