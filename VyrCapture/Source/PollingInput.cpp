/*
 * Runs two threads over one list of pollers: the polling thread fills their slots at the set rate
 * and the write thread empties them. prepareCapture builds both threads, startCapture runs them,
 * and a pause ends just the polling thread while the write thread goes on and waits for the next
 * fill. stopCapture ends polling first, flushes the pollers and then joins the write thread. The
 * failure handlers of both threads meet in failed(), which posts the notification to the main run
 * loop.
 */
#include "VyrCapture/Source/PollingInput.h"

#include "VyrCapture/Source/PollWriteThread.h"
#include "VyrCapture/Source/PollingThread.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runloop/RunLoop.h"

namespace VyrCapture {

PollingInput::PollingInput(double rate, Clock* clock, Sleeper* sleeper)
    : m_pollRate(rate), m_clock(clock != nullptr ? clock : systemClock()), m_sleeper(sleeper),
      m_alive(std::make_shared<int>(0))
{
}

PollingInput::~PollingInput()
{
    // Expires first, so that a failure raised by a thread while it is being ended below is logged
    // but no longer calls into this object.
    m_alive.reset();
    // An input destroyed while running is stopped first, so that no thread
    // outlives the list it walks.
    if (m_pollingRunning || m_writeRunning) {
        try {
            stopCapture();
        } catch (...) {
        }
    }
    if (m_pollingThread != nullptr) {
        m_pollingThread->release();
        m_pollingThread = nullptr;
    }
    if (m_writeThread != nullptr) {
        m_writeThread->release();
        m_writeThread = nullptr;
    }
    for (Poller* poller : m_pollers) {
        poller->release();
    }
}

void PollingInput::addPoller(Poller* poller)
{
    if (poller == nullptr) {
        return;
    }
    poller->retain();
    m_pollers.push_back(poller);
    poller->setTimeOffsetProvider(this);
}

void PollingInput::makePollingThread()
{
    PollingThread* thread = new PollingThread(static_cast<float>(m_pollRate), &m_pollers, m_clock, m_sleeper);
    std::weak_ptr<int> alive = m_alive;
    thread->setFailureHandler([this, alive](const std::string& message) {
        PlatformFoundation::SystemLog("PollingInput: poll failed: %s", message.c_str());
        if (!alive.expired()) {
            failed(message);
        }
    });
    Object::setObject(m_pollingThread, static_cast<PollingThread*>(thread));
}

int PollingInput::startPollingThread()
{
    // Cleared before the start, or the new thread's first poll could still find itself interrupted
    // and end early.
    for (Poller* poller : m_pollers) {
        poller->setPollsInterrupted(false);
    }
    return m_pollingThread->start();
}

void PollingInput::endPollingThread()
{
    if (m_pollingThread != nullptr && m_pollingRunning) {
        // Told before the join: a poll that waits for something outside would otherwise hold up
        // the join until that arrives.
        for (Poller* poller : m_pollers) {
            poller->setPollsInterrupted(true);
        }
        m_pollingThread->stop();
        m_pollingThread->join();
        m_pollingRunning = false;
    }
}

void PollingInput::failed(const std::string& reason)
{
    if (!m_state.fail()) {
        return;
    }
    setFailureReason(reason);
    std::weak_ptr<int> alive = m_alive;
    platform::RunLoop::main().post([this, alive] {
        if (!alive.expired()) {
            notify();
        }
    });
}

void PollingInput::prepareCapture()
{
    if (m_pollingRunning || m_writeRunning) {
        return;
    }
    makePollingThread();
    PollWriteThread* writer = new PollWriteThread(&m_pollers);
    std::weak_ptr<int> alive = m_alive;
    writer->setFailureHandler([this, alive](const std::string& message) {
        PlatformFoundation::SystemLog("PollingInput: write failed: %s", message.c_str());
        if (!alive.expired()) {
            failed(message);
        }
    });
    Object::setObject(m_writeThread, writer);
    m_pausedSeconds = 0.0;
    m_state.reset(kStatePrepared);
}

void PollingInput::startCapture()
{
    if (m_pollingThread == nullptr || m_writeThread == nullptr) {
        throw VyrException("PollingInput: start before prepare");
    }
    if (m_pollingRunning || m_writeRunning) {
        return;
    }
    int rc = startPollingThread();
    if (rc != 0) {
        throw SetupException("PollingInput: could not start the polling thread", rc);
    }
    // Set as soon as the thread runs, because endPollingThread does nothing without it and the
    // failure path below relies on that call.
    m_pollingRunning = true;
    m_writeThread->setRunning(true);
    rc = m_writeThread->start();
    if (rc != 0) {
        m_writeThread->setRunning(false);
        endPollingThread();
        throw SetupException("PollingInput: could not start the write thread", rc);
    }
    m_writeRunning = true;
    m_state.enter(kStateCapturing);
}

void PollingInput::pauseCapture()
{
    if (m_state.get() != kStateCapturing) {
        return;
    }
    // Taken before the join, so the time the polling thread needs to end counts as paused too.
    m_pauseStart = m_clock->now();
    endPollingThread();
    m_state.enter(kStatePaused);
}

void PollingInput::unpauseCapture()
{
    if (m_state.get() != kStatePaused) {
        return;
    }
    // With a pause from clock time 10 to 14 this adds 4 seconds; a second one from 20 to 23 makes
    // it 7. Stored before the new thread starts, so its first sample already leaves out the whole
    // pause.
    m_pausedSeconds = m_pausedSeconds.load() + (m_clock->now() - m_pauseStart);
    // A new run of the polling thread, whose schedule restarts now.
    makePollingThread();
    int rc = startPollingThread();
    if (rc != 0) {
        throw SetupException("PollingInput: could not restart the polling thread", rc);
    }
    m_pollingRunning = true;
    m_state.enter(kStateCapturing);
}

void PollingInput::stopCapture()
{
    // The flush marks slots full itself, so no poll may be filling them any more.
    endPollingThread();
    if (m_pollingThread != nullptr) {
        m_pollingThread->release();
        m_pollingThread = nullptr;
    }
    if (m_writeThread != nullptr) {
        if (m_writeRunning) {
            // Every slot filled so far is written before its flush completes;
            // once every poller is closed the write thread ends its pass and
            // leaves (clearing the flag covers a list without pollers).
            for (Poller* poller : m_pollers) {
                poller->flushBuffers();
            }
            m_writeThread->setRunning(false);
            m_writeThread->join();
            m_writeRunning = false;
        }
        m_writeThread->release();
        m_writeThread = nullptr;
    }
    // Both threads are gone now, so a new startCapture throws until prepareCapture has built
    // others.
    m_state.reset(kStateStopped);
}

void PollingInput::getCaptureHandlers(std::set<CaptureHandler*>* handlers)
{
    for (Poller* poller : m_pollers) {
        CaptureHandler* handler = poller->captureHandler();
        if (handler != nullptr) {
            // A handler shared by several pollers appears once, as the set drops duplicates.
            handlers->insert(handler);
        }
    }
}

}  // namespace VyrCapture
