#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VyrCapture/Source/InputState.h"
#include "VyrCapture/Source/MediaInput.h"
#include "VyrCapture/Source/Poller.h"
#include "foundation/Clock.h"

namespace VyrCapture {

class PollingThread;
class PollWriteThread;

// A media input that samples its pollers at a fixed rate on a polling thread
// and lets them write on a write thread. It also tells its pollers how long it
// has been paused, so that their sample times leave the pauses out.
//
// Stopping ends the polling thread, flushes every poller (which releases a
// write side that waits for a fill that will not come, without delivering
// anything again), then ends the write thread. Each pause ends the polling
// thread; the resume runs a new one whose schedule starts at that moment.
// The pollers are told that their polls are interrupted before the polling
// thread is ended, and that they are not before it runs again.
//
// A poll or write that throws makes the input fail: its state becomes 4 and
// its observers are told on the main run loop (never on the polling thread,
// which the observers' orderly stop has to join).
class PollingInput : public MediaInput, public PollerTimeOffsetProvider {
public:
    // Polls per second. The clock times the pauses and drives the polling
    // thread's schedule together with the sleeper (both real by default).
    explicit PollingInput(double rate, Clock* clock = nullptr, Sleeper* sleeper = nullptr);
    ~PollingInput() override;

    PollingInput(const PollingInput&) = delete;
    PollingInput& operator=(const PollingInput&) = delete;

    // Appends and retains the poller and gives it this input as its time
    // offset provider. The list is fixed before prepareCapture. The input
    // holds its pollers until it is destroyed, so that a builder that hands
    // them over does not have to keep them.
    void addPoller(Poller* poller);
    const std::vector<Poller*>& pollers() const { return m_pollers; }
    double pollRate() const { return m_pollRate; }

    void prepareCapture() override;
    void startCapture() override;
    void pauseCapture() override;
    void unpauseCapture() override;
    void stopCapture() override;
    void getCaptureHandlers(std::set<CaptureHandler*>* handlers) override;
    int state() const override { return m_state.get(); }
    std::string name() const override { return "PollingInput"; }

    // Seconds spent paused so far.
    double offset() const override { return m_pausedSeconds.load(); }

private:
    void makePollingThread();
    void endPollingThread();
    int startPollingThread();
    void failed(const std::string& message);

    PollingThread* m_pollingThread = nullptr;
    PollWriteThread* m_writeThread = nullptr;
    std::vector<Poller*> m_pollers;
    double m_pollRate;
    InputState m_state;
    std::atomic<double> m_pausedSeconds{0.0};
    double m_pauseStart = 0.0;
    bool m_pollingRunning = false;
    bool m_writeRunning = false;
    Clock* m_clock;
    Sleeper* m_sleeper;
    // Expires with the input, so that a failure report still queued on the
    // run loop does not reach a destroyed input.
    std::shared_ptr<int> m_alive;
};

}  // namespace VyrCapture
