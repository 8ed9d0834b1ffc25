/*
 * Polls each poller once per timer tick and then passes on the count of missed periods. An
 * exception in either step stops the timer through failed(), which then reports the message on
 * this same thread.
 */
#include "VyrCapture/Source/PollingThread.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace VyrCapture {

PollingThread::PollingThread(float rate, std::vector<Poller*>* pollers, Clock* clock, Sleeper* sleeper)
    : Timer(rate, 15, SCHED_RR, clock, sleeper), m_pollers(pollers)
{
    // A pause or a stop ends the thread at once, not at its next tick: at
    // one tick a second that would be most of a second.
    if (!sleeper)
        m_sleeper = &m_ownSleeper;
}

void PollingThread::StopSleeper::sleep(double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A negative time is taken as zero.
    m_interrupted.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)), [this] { return m_stopped; });
}

void PollingThread::StopSleeper::interrupt()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_interrupted.notify_all();
}

void PollingThread::stop()
{
    // Stopped before the sleeper is woken, so that the woken thread finds the timer already
    // stopped.
    Timer::stop();
    if (InterruptibleSleeper* sleeper = dynamic_cast<InterruptibleSleeper*>(m_sleeper)) {
        sleeper->interrupt();
    }
}

double PollingThread::timerFunc()
{
    // Taken before the polls, so the value returned is the tick's start and leaves out the time
    // the polls took.
    double now = m_clock->now();
    try {
        // The first throw ends the pass; pollers later in the list are not polled in this tick.
        for (Poller* poller : *m_pollers) {
            poller->poll(m_rate);
        }
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown exception");
    }
    return now;
}

void PollingThread::onMissedExecutionsCalculated()
{
    if (m_failed) {
        return;
    }
    try {
        for (Poller* poller : *m_pollers) {
            poller->onMissedPolls(m_missedExecutions, m_rate);
        }
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown exception");
    }
}

void PollingThread::failed(const std::string& message)
{
    m_failed = true;
    stop();
    if (m_failureHandler) {
        m_failureHandler(message);
    }
}

}  // namespace VyrCapture
