// Scripted inputs and handlers for the engine recorder's tests. Every call is
// appended to one shared log so that tests can check order and counts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "VyrCapture/Source/CaptureHandler.h"
#include "VyrCapture/Source/MediaInput.h"

namespace enginetest {

struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    size_t count(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto& c : calls)
            n += c == call;
        return n;
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = calls;
        calls.clear();
        return out;
    }
};

class FakeHandler : public VyrCapture::CaptureHandler {
public:
    FakeHandler(CallLog* log, std::string name) : m_log(log), m_name(std::move(name)) {}

    void startCapture() override { m_log->add(m_name + ".start"); }
    void stoppingCapture() override
    {
        m_log->add(m_name + ".stopping");
        if (throwOnStopping)
            throw std::runtime_error(m_name + " cannot stop");
    }
    void stopCapture() override { m_log->add(m_name + ".stop"); }
    double pausingCapture(double seconds) override
    {
        m_log->add(m_name + ".pausing");
        lastPausingArgument = seconds;
        if (whilePausing)
            whilePausing();
        return pausingAnswer;
    }
    void pauseCapture(double seconds) override
    {
        m_log->add(m_name + ".pause");
        lastPauseArgument = seconds;
    }
    void unpauseCapture() override { m_log->add(m_name + ".unpause"); }
    int32_t getNumScreenFramesWritten() override { return 0; }
    double maxSecondsRecorded() const override { return maxSeconds < 0.0 ? minSeconds : maxSeconds; }
    double minSecondsRecorded() const override { return minSeconds; }
    double pauseBufferLength() override { return bufferLength; }

    double pausingAnswer = 0.0;
    double minSeconds = 0.0;
    double maxSeconds = -1.0;  // negative: as minSeconds
    double bufferLength = 0.0;
    double lastPausingArgument = -1.0;
    double lastPauseArgument = -1.0;
    bool throwOnStopping = false;
    // Runs inside pausingCapture (a handler that takes a while to answer).
    std::function<void()> whilePausing;

private:
    CallLog* m_log;
    std::string m_name;
};

class FakeInput : public VyrCapture::MediaInput {
public:
    FakeInput(CallLog* log, std::string name, std::vector<VyrCapture::CaptureHandler*> handlers)
        : m_log(log), m_name(std::move(name)), m_handlers(std::move(handlers))
    {
        for (auto* h : m_handlers)
            if (h)
                h->retain();
    }
    ~FakeInput() override
    {
        for (auto* h : m_handlers)
            if (h)
                h->release();
    }

    void prepareCapture() override
    {
        m_log->add(m_name + ".prepare");
        if (pumpsUntilPrepared == 0)
            m_state = 0;
    }
    // The test's event loop calls this on every pump.
    void pumped()
    {
        if (pumpsUntilPrepared > 0 && --pumpsUntilPrepared == 0 && m_state == 3)
            m_state = 0;
    }
    void startCapture() override
    {
        m_log->add(m_name + ".start");
        if (whileStarting)
            whileStarting();
        m_state = 1;
        if (failOnStart) {
            m_state = 4;
            notify();
        }
    }
    void pauseCapture() override
    {
        m_log->add(m_name + ".pause");
        m_state = 2;
    }
    void unpauseCapture() override
    {
        m_log->add(m_name + ".unpause");
        if (whileStarting)
            whileStarting();
        m_state = 1;
    }
    void stopCapture() override
    {
        m_log->add(m_name + ".stop");
        m_state = 3;
    }
    void markStart(double secondsAgo) override
    {
        if (logMarks)
            m_log->add(m_name + ".markStart");
        markedSecondsAgo.push_back(secondsAgo);
    }
    void markEnd() override
    {
        if (logMarks)
            m_log->add(m_name + ".markEnd");
    }
    void getCaptureHandlers(std::set<VyrCapture::CaptureHandler*>* handlers) override
    {
        handlers->insert(m_handlers.begin(), m_handlers.end());
    }
    int state() const override { return m_state; }
    std::string name() const override { return m_name; }

    // Fails the way a capture thread does: its reason (when it has one),
    // state 4, then the observers.
    void fail()
    {
        if (!failReason.empty())
            setFailureReason(failReason);
        m_state = 4;
        notify();
    }
    std::string notPreparedReason() const override { return notPrepared; }

    std::string failReason;   // given by fail()
    std::string notPrepared;  // why it is not prepared yet

    int pumpsUntilPrepared = 0;  // 0: prepared at once; -1: never
    bool failOnStart = false;
    bool logMarks = false;  // markStart and markEnd go into the log
    // Runs inside startCapture and unpauseCapture (an input that takes a
    // while to start).
    std::function<void()> whileStarting;
    std::vector<double> markedSecondsAgo;  // what each markStart was told
    std::atomic<int> m_state{3};

private:
    CallLog* m_log;
    std::string m_name;
    std::vector<VyrCapture::CaptureHandler*> m_handlers;
};

// Two observers in one block, so that `first` is told before `watched`
// (observers are told in pointer order): `first` holds the telling thread
// until release() (or for 200 ms: a detach may rightly wait for that call to
// end), `watched` counts the calls that reach it after detached() was said.
// Base is the observer interface, Args the arguments of its callback.
template <class Base, class... Args> struct DetachRace {
    struct First : Base {
        void observerUpdate(Args...) override
        {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::milliseconds(200), [this] { return released; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    } first;
    struct Watched : Base {
        void observerUpdate(Args...) override
        {
            if (detached)
                ++late;
        }
        std::atomic<bool> detached{false};
        std::atomic<int> late{0};
    } watched;

    // Waits until the telling thread is in `first`.
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(first.mutex);
        return first.changed.wait_for(lock, std::chrono::seconds(10), [this] { return first.entered; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(first.mutex);
            first.released = true;
        }
        first.changed.notify_all();
    }
};

}  // namespace enginetest
