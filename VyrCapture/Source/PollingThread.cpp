#include "VyrCapture/Source/PollingThread.h"

#include <sched.h>

#include <exception>

namespace VyrCapture {

PollingThread::PollingThread(float rate, std::vector<Poller*>* pollers, Clock* clock,
                             Sleeper* sleeper)
    : Timer(rate, 15, SCHED_RR, clock, sleeper), pollers_(pollers) {}

void PollingThread::stop() {
    Timer::stop();
    if (InterruptibleSleeper* sleeper = dynamic_cast<InterruptibleSleeper*>(m_sleeper)) {
        sleeper->interrupt();
    }
}

double PollingThread::timerFunc() {
    double now = m_clock->now();
    try {
        for (Poller* poller : *pollers_) {
            poller->poll(m_rate);
        }
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown exception");
    }
    return now;
}

void PollingThread::onMissedExecutionsCalculated() {
    if (failed_) {
        return;
    }
    try {
        for (Poller* poller : *pollers_) {
            poller->onMissedPolls(m_missedExecutions, m_rate);
        }
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown exception");
    }
}

void PollingThread::failed(const std::string& message) {
    failed_ = true;
    stop();
    if (failureHandler_) {
        failureHandler_(message);
    }
}

}  // namespace VyrCapture
