/*
 * Loops over the pollers, lets each write once per pass, and turns exceptions into at most one
 * report while the loop goes on.
 */
#include "VyrCapture/Source/PollWriteThread.h"

#include <sched.h>

#include <exception>

namespace VyrCapture {

PollWriteThread::PollWriteThread(std::vector<Poller*>* pollers) : Thread(15, SCHED_RR), m_pollers(pollers) {}

void PollWriteThread::run()
{
    while (m_running.load()) {
        // Starts true, so an empty list ends the thread after its first pass.
        bool allClosed = true;
        for (Poller* poller : *m_pollers) {
            try {
                poller->write();
            } catch (const std::exception& e) {
                if (!m_failureReported && m_failureHandler) {
                    m_failureReported = true;
                    m_failureHandler(e.what());
                }
            } catch (...) {
                if (!m_failureReported && m_failureHandler) {
                    m_failureReported = true;
                    m_failureHandler("unknown exception");
                }
            }
            // Asked after a failed write too, so a poller that throws can still end the loop by
            // closing.
            allClosed = allClosed && poller->isClosed();
        }
        if (allClosed) {
            // Stopped: every slot was written and closed.
            break;
        }
    }
}

}  // namespace VyrCapture
