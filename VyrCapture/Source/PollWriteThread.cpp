#include "VyrCapture/Source/PollWriteThread.h"

#include <sched.h>

#include <exception>

namespace VyrCapture {

PollWriteThread::PollWriteThread(std::vector<Poller*>* pollers)
    : Thread(15, SCHED_RR), pollers_(pollers) {}

void PollWriteThread::run() {
    while (running_.load()) {
        bool allClosed = true;
        for (Poller* poller : *pollers_) {
            try {
                poller->write();
            } catch (const std::exception& e) {
                if (!failureReported_ && failureHandler_) {
                    failureReported_ = true;
                    failureHandler_(e.what());
                }
            } catch (...) {
                if (!failureReported_ && failureHandler_) {
                    failureReported_ = true;
                    failureHandler_("unknown exception");
                }
            }
            allClosed = allClosed && poller->isClosed();
        }
        if (allClosed) {
            // Stopped: every slot was written and closed.
            break;
        }
    }
}

}  // namespace VyrCapture
