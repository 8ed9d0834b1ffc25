#include "VyrCapture/Source/Recorder.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/CaptureHandler.h"
#include "VyrCapture/Source/RecorderServices.h"
#include "VyrCapture/Source/StatusLine.h"
#include "foundation/FirstFailure.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runloop/RunLoop.h"

namespace VyrCapture {

double s_pauseInputsTimeout = 5.0;
double s_prepareTimeout = 10.0;

namespace {

// How long a pause or a stop runs the event loop between two looks at
// whether its inputs reached their time: short beside the half second a
// pause may take, so that pauses that come in quick succession do not
// queue up behind each other's waits.
constexpr double kPauseWaitStep = 0.01;

void logError(const char* where, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        PlatformFoundation::SystemLog("VyrCapture::Recorder: %s: %s", where, e.what());
    } catch (...) {
        PlatformFoundation::SystemLog("VyrCapture::Recorder: %s: unknown error", where);
    }
}

}  // namespace

// Holds the recorder's gate for one operation. The outermost scope of a
// thread runs an error stop that was reported on that thread meanwhile.
class Recorder::OperationScope {
public:
    explicit OperationScope(Recorder* recorder) : m_recorder(recorder) { m_recorder->enterOperation(); }
    ~OperationScope() { m_recorder->leaveOperation(); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    Recorder* m_recorder;
};

Recorder::Recorder() : Recorder(systemClock(), [](double seconds) { RunCurrentEventLoop(seconds); }) {}

Recorder::Recorder(Clock* clock, EventLoopRunner runEventLoop) : m_clock(clock), m_runEventLoop(std::move(runEventLoop))
{
    registerScreenCodec();
    s_pauseInputsTimeout = tuningValue("pauseInputsTimeout", s_pauseInputsTimeout);
    s_prepareTimeout = tuningValue("prepareTimeout", s_prepareTimeout);
}

Recorder::~Recorder()
{
    {
        // Let an error stop that runs on an input's thread finish; reports
        // that arrive from now on are dropped.
        PthreadMutex::Lock lock(m_gateMutex);
        if (!(m_busy && m_owner == std::this_thread::get_id()))
            m_gateFree.wait(lock, [this] { return !m_busy; });
        m_busy = true;
        m_owner = std::this_thread::get_id();
        m_stopRan = true;
        m_pendingError = nullptr;
    }
    for (MediaInput* input : m_inputs) {
        input->detachObserver(this);
        input->release();
    }
}

void Recorder::addInput(MediaInput* input)
{
    if (!input)
        throw VyrException("Adding a NULL input to the recorder.");
    input->retain();
    input->attachObserver(this);
    m_inputs.push_back(input);
}

void Recorder::attachObserver(Observer* observer)
{
    m_observers.attach(observer);
}

void Recorder::detachObserver(Observer* observer)
{
    m_observers.detach(observer);
}

void Recorder::notify()
{
    m_observers.tellAll([](Observer* observer) { observer->observerUpdate(); });
}

std::string Recorder::errorReason() const
{
    PthreadMutex::Lock lock(m_valuesMutex);
    return m_errorReason;
}

int Recorder::state() const
{
    PthreadMutex::Lock lock(m_valuesMutex);
    return m_state;
}

double Recorder::getRecordingElapsedTime()
{
    const double now = m_clock->now();
    PthreadMutex::Lock lock(m_valuesMutex);
    return m_recordedSeconds + (m_state == kStateCapturing ? now - m_startTime : 0.0);
}

int32_t Recorder::getNumWrittenFrames() const
{
    PthreadMutex::Lock lock(m_valuesMutex);
    return m_writtenFrames;
}

void Recorder::setState(int state)
{
    {
        PthreadMutex::Lock lock(m_valuesMutex);
        m_state = state;
    }
    notify();
}

void Recorder::foldRunningStretch(double now)
{
    PthreadMutex::Lock lock(m_valuesMutex);
    if (m_state == kStateCapturing)
        m_recordedSeconds += now - m_startTime;
}

Recorder::HandlerSet Recorder::getHandlers()
{
    HandlerSet handlers;
    for (MediaInput* input : m_inputs)
        input->getCaptureHandlers(&handlers);
    handlers.erase(nullptr);
    return handlers;
}

// ---- the gate ----

void Recorder::enterOperation()
{
    PthreadMutex::Lock lock(m_gateMutex);
    const auto self = std::this_thread::get_id();
    if (m_busy && m_owner == self) {
        ++m_depth;
    } else {
        m_gateFree.wait(lock, [this] { return !m_busy; });
        m_busy = true;
        m_owner = self;
        m_depth = 1;
    }
}

void Recorder::leaveOperation()
{
    // Opens the gate; called with m_gateMutex held.
    auto open = [this] {
        if (m_stopRan)
            m_pendingError = nullptr;  // reported during a stop: nothing left to stop
        m_busy = false;
        m_depth = 0;
        m_owner = std::thread::id();
        m_gateFree.notifyAll();
    };
    MediaInput* pending = nullptr;
    {
        PthreadMutex::Lock lock(m_gateMutex);
        if (m_depth > 1) {
            --m_depth;
            return;
        }
        pending = m_pendingError;
        m_pendingError = nullptr;
        if (!pending || m_stopRan) {
            open();
            return;
        }
    }
    // An input failed while the operation ran: stop now, still inside the
    // gate but without its lock.
    recordingingErrored(pending);
    PthreadMutex::Lock lock(m_gateMutex);
    open();
}

void Recorder::setWaitingForInputs(bool waiting)
{
    PthreadMutex::Lock lock(m_gateMutex);
    m_waitingForInputs = waiting;
}

bool Recorder::waitInterrupted()
{
    PthreadMutex::Lock lock(m_gateMutex);
    return m_pendingError != nullptr || m_stopRan;
}

// ---- life cycle ----

void Recorder::prepareRecording()
{
    OperationScope scope(this);
    {
        PthreadMutex::Lock lock(m_gateMutex);
        m_stopRan = false;
        m_pendingError = nullptr;
    }
    m_droppedSaid = false;
    m_endedSaid.clear();
    for (MediaInput* input : m_inputs)
        input->prepareCapture();

    if (!m_inputs.empty()) {
        // A prepare that fails has recorded nothing: an input's report of
        // its failure (now or once the prepare gave up on it) is not an error
        // stop of a recording, and the prepare's error names the input with
        // its reason.
        const auto fail = [this](const std::string& message) {
            {
                PthreadMutex::Lock lock(m_gateMutex);
                m_stopRan = true;
            }
            throw std::runtime_error(message);
        };
        const auto named = [](MediaInput* input, const std::string& reason) {
            return input->name() + (reason.empty() ? std::string() : " (" + reason + ")") + " ";
        };
        const double begin = m_clock->now();
        for (;;) {
            bool prepared = true;
            for (MediaInput* input : m_inputs) {
                if (input->state() != kStatePrepared) {
                    prepared = false;
                    break;
                }
            }
            std::string failed;
            for (MediaInput* input : m_inputs) {
                if (input->state() == kStateFailed)
                    failed += named(input, input->failureReason());
            }
            if (!failed.empty()) {
                fail("prepare inputs failed:" + failed + "\n");
            }
            m_runEventLoop(0.5);
            {
                PthreadMutex::Lock lock(m_gateMutex);
                if (m_stopRan)
                    throw std::runtime_error("Recording stopped while preparing");
            }
            if (prepared)
                break;
            if (m_clock->now() - begin > s_prepareTimeout) {
                std::string message = "prepare inputs timeout:";
                for (MediaInput* input : m_inputs) {
                    if (input->state() != kStatePrepared) {
                        const std::string reason = input->failureReason();
                        message += named(input, reason.empty() ? input->notPreparedReason() : reason);
                    }
                }
                message += "\n";
                fail(message);
            }
        }
    }
    setState(0);
}

void Recorder::startRecording()
{
    OperationScope scope(this);
    {
        PthreadMutex::Lock lock(m_gateMutex);
        m_stopRan = false;
        m_pendingError = nullptr;
    }
    for (CaptureHandler* handler : getHandlers())
        handler->startCapture();
    // The recording starts as the first input starts: the screen's frames
    // count from there, and so do the recorded time and the sound of inputs
    // that take a while to start.
    const double begin = m_clock->now();
    for (MediaInput* input : m_inputs)
        input->startCapture();
    const double started = m_clock->now() - begin;
    for (MediaInput* input : m_inputs)
        input->markStart(started);
    {
        PthreadMutex::Lock lock(m_valuesMutex);
        m_recordedSeconds = 0.0;
        m_startTime = begin;
        m_state = kStateCapturing;
    }
    notify();
}

void Recorder::pauseRecording()
{
    OperationScope scope(this);
    const int current = state();
    if (current == 2)
        throw std::runtime_error("Trying to pause when already paused");
    if (current != 1)
        throw std::runtime_error("Trying to pause when not recording");

    // The running stretch is folded in when the pause completes, so that a
    // pause that fails or is cut short leaves the times as they were. Every
    // handler is cut at the recorded time of this instant: a handler whose
    // media ran ahead (sound handed on in blocks) or that takes a while to
    // answer must not carry the others past the moment the pause was asked
    // for, nor away from the recorded time that markers and streams keep.
    double recorded;
    {
        const double now = m_clock->now();
        PthreadMutex::Lock lock(m_valuesMutex);
        recorded = m_recordedSeconds + (now - m_startTime);
    }

    std::vector<MediaInput*> paused;
    bool completed;
    try {
        pausingHandlers(recorded);
        markEnds();
        completed = holdInputsAt(recorded, &paused, "pause");
    } catch (...) {
        // A failure while pausing: undo the pause (handlers stop queueing,
        // inputs already paused resume) and report; the recording goes on
        // as before.
        for (CaptureHandler* handler : getHandlers()) {
            try {
                handler->unpauseCapture();
            } catch (...) {
                logError("undoing a pause", std::current_exception());
            }
        }
        for (MediaInput* input : paused) {
            try {
                input->unpauseCapture();
            } catch (...) {
                logError("undoing a pause", std::current_exception());
            }
        }
        // The stretch goes on from where it began: its end is taken back.
        double began;
        {
            const double now = m_clock->now();
            PthreadMutex::Lock lock(m_valuesMutex);
            began = now - m_startTime;
        }
        for (MediaInput* input : m_inputs)
            input->markStart(began);
        throw;
    }
    if (!completed) {
        // An input failed meanwhile (its error stop runs when this operation
        // ends), or the recording was stopped from the event loop.
        return;
    }

    pauseHandlers(recorded);
    {
        PthreadMutex::Lock lock(m_valuesMutex);
        m_recordedSeconds = recorded;
        m_state = kStatePaused;
    }
    notify();
}

void Recorder::markEnds()
{
    // The handlers hold what comes from here on: what an input sends as soon
    // as its end is marked (the screen's word that it has grabbed all it
    // will) finds them pausing.
    for (MediaInput* input : m_inputs)
        input->markEnd();
}

double Recorder::pausingHandlers(double recorded)
{
    double t = 0.0;
    for (CaptureHandler* handler : getHandlers())
        t = std::max(t, handler->pausingCapture(recorded));
    return t;
}

void Recorder::pauseHandlers(double t)
{
    for (CaptureHandler* handler : getHandlers())
        handler->pauseCapture(t);
}

double Recorder::reachedTime(MediaInput* input)
{
    HandlerSet handlers;
    input->getCaptureHandlers(&handlers);
    handlers.erase(nullptr);
    double reached = std::numeric_limits<double>::infinity();
    for (CaptureHandler* handler : handlers)
        reached = std::min(reached, handler->minSecondsRecorded() + handler->pauseBufferLength());
    return reached;
}

bool Recorder::isReadyToPause(MediaInput* input, double t)
{
    HandlerSet handlers;
    input->getCaptureHandlers(&handlers);
    handlers.erase(nullptr);
    // A handler that has recorded nothing yet holds nothing back, unless
    // the input's media is on its way (sound that a sound server hands on
    // in blocks); one that has holds the input until every stream it writes
    // reaches t, also a stream that has nothing yet (a microphone whose first
    // sound is late).
    const bool onItsWay = input->mediaOnItsWay();
    for (CaptureHandler* handler : handlers) {
        const double written = handler->minSecondsRecorded();
        if (t > written + handler->pauseBufferLength() && (handler->maxSecondsRecorded() > 0.0 || onItsWay))
            return false;
    }
    return true;
}

std::string Recorder::lateness(MediaInput* input, double t)
{
    const double reached = std::min(t, reachedTime(input));
    char text[64];
    std::snprintf(text, sizeof text, " (%.2f s short", std::max(t - reached, 0.0));
    std::string said = text;
    const std::string why = input->whyMediaEnded();
    if (!why.empty()) {
        said += ": " + why;
        // Sound taken away, not merely late: said once on the status line.
        if (!m_droppedSaid) {
            m_droppedSaid = true;
            printStatusLine("audioDropped");
        }
    }
    return said + ")";
}

void Recorder::sayEnded(MediaInput* input, double t, const char* ending)
{
    // Once a recording for each input: every later pause and the stop go
    // ahead without it in the same way.
    if (!m_endedSaid.insert(input).second)
        return;
    PlatformFoundation::SystemLog("The %s at %.3f s goes ahead without waiting for the input %s%s: it is %s where "
                                  "its media ends, and its sound from there on is silence",
                                  ending, t, input->name().c_str(), lateness(input, t).c_str(),
                                  std::string(ending) == "stop" ? "stopped" : "paused");
}

bool Recorder::holdInputsAt(double t, std::vector<MediaInput*>* paused, const char* ending)
{
    std::vector<MediaInput*> pending(m_inputs);
    const double begin = m_clock->now();
    struct Waiting {
        Recorder* recorder;
        explicit Waiting(Recorder* r) : recorder(r) { recorder->setWaitingForInputs(true); }
        ~Waiting() { recorder->setWaitingForInputs(false); }
    } waiting(this);
    for (;;) {
        std::vector<MediaInput*> ready;
        for (MediaInput* input : pending) {
            // An input whose media has ended (its sound server went away)
            // has nothing more to wait for: its handlers make up the rest
            // with silence. What it is short of is said, also when nothing
            // of it had come yet (a server that hands sound on in long
            // blocks went away before the first).
            const bool ended = !input->whyMediaEnded().empty();
            if (ended && t > reachedTime(input))
                sayEnded(input, t, ending);
            if (ended || isReadyToPause(input, t)) {
                input->pauseCapture();
                paused->push_back(input);
                ready.push_back(input);
            }
        }
        for (MediaInput* input : ready)
            pending.erase(std::find(pending.begin(), pending.end(), input));
        // Every input paused: done at once, the pause is answered as soon as
        // it can be.
        if (pending.empty())
            return !waitInterrupted();

        m_runEventLoop(kPauseWaitStep);
        if (waitInterrupted())
            return false;
        if (m_clock->now() - begin > s_pauseInputsTimeout) {
            // An input whose media does not reach the pause time within the
            // time-out (a sound stream that stalled and lost what it
            // captured meanwhile, or whose sound server went away) pauses all
            // the same: its handlers cut it where its media ends and make up
            // the rest with silence, and at a pause the next stretch makes up
            // what ran ahead. Undoing the pause would record what was meant to
            // be left out and leave the recording running while the client
            // believes it paused; at the stop, the files keep the recording's
            // length.
            std::string names;
            bool sound = false;
            for (MediaInput* input : pending) {
                names += " " + input->name() + lateness(input, t);
                sound = sound || dynamic_cast<AudioInput*>(input) != nullptr;
            }
            const std::string silence = std::string(", and sound missing up to the ") + ending + " is silence";
            PlatformFoundation::SystemLog("The %s did not reach the %s time of %.3f s within %g s for the "
                                          "input(s)%s: they are %s where their media ends%s",
                                          ending, ending, t, s_pauseInputsTimeout, names.c_str(),
                                          std::string(ending) == "stop" ? "stopped" : "paused",
                                          sound ? silence.c_str() : "");
            for (MediaInput* input : pending) {
                input->pauseCapture();
                paused->push_back(input);
            }
            return true;
        }
    }
}

void Recorder::unpauseRecording()
{
    OperationScope scope(this);
    const int current = state();
    if (current == 1)
        throw std::runtime_error("Trying to unpause when already running");
    if (current != 2)
        throw std::runtime_error("Trying to unpause when not paused");

    for (CaptureHandler* handler : getHandlers())
        handler->unpauseCapture();
    for (MediaInput* input : m_inputs)
        input->unpauseCapture();
    // A resumed stretch counts from once every input resumed: a sound stream
    // stopped for the pause has nothing from before it started again.
    const double now = m_clock->now();
    for (MediaInput* input : m_inputs)
        input->markStart(0.0);
    {
        PthreadMutex::Lock lock(m_valuesMutex);
        m_startTime = now;
        m_state = kStateCapturing;
    }
    notify();
}

void Recorder::stopRecording()
{
    OperationScope scope(this);
    // The recording ends at this instant: the time it took the inputs to
    // reach a common end and to stop is not recorded time.
    const double stopTime = m_clock->now();
    const bool running = state() == kStateCapturing;
    // A stop from the event loop while a pause or another stop waits for
    // the inputs stops at once.
    bool agree;
    {
        PthreadMutex::Lock lock(m_gateMutex);
        agree = !m_stopRan && !m_waitingForInputs;
    }
    if (agree && running)
        endInputsTogether(stopTime);
    else if (running)
        markEnds();
    bool alreadyStopped;
    {
        PthreadMutex::Lock lock(m_gateMutex);
        alreadyStopped = m_stopRan;
        m_stopRan = true;
    }
    // A stop that came from the event loop while the inputs were brought to
    // their end has stopped the recording and told the observers already.
    if (agree && alreadyStopped)
        return;

    // Every phase runs to its end even when a step fails, so that every
    // writer still finishes its file; the first failure is raised afterwards.
    FirstFailure steps([](const std::exception_ptr& later) { logError("stopping", later); });
    if (!alreadyStopped) {
        for (CaptureHandler* handler : getHandlers())
            steps.attempt([handler] { handler->stoppingCapture(); });
        for (MediaInput* input : m_inputs)
            steps.attempt([input] { input->stopCapture(); });
        for (CaptureHandler* handler : getHandlers())
            steps.attempt([handler] { handler->stopCapture(); });
    }

    foldRunningStretch(stopTime);
    {
        PthreadMutex::Lock lock(m_valuesMutex);
        m_writtenFrames = 0;
        m_state = kStateStopped;
    }
    notify();
    steps.rethrow();
}

void Recorder::endInputsTogether(double stopTime)
{
    // The inputs stop one after another, and each records until it is
    // stopped: without a common end, those stopped last would record longer.
    // So the handlers first agree on the media time at which the recording
    // ends, as for a pause, and every input records up to it; the handlers
    // cut what they hold there. An input that does not get there within the
    // pause time-out (a sound server that stalled or went away) is stopped
    // where its media ends and its handlers make the rest up with silence, as
    // at a pause, so that every file keeps the recording's length. Should the
    // agreement fail or be cut short (an input error, a stop from the event
    // loop), the stop goes on with what each has: the handlers write what
    // they hold when they stop.
    // Every handler is cut at the recorded time of the stop's instant, as at
    // a pause.
    double recorded;
    {
        PthreadMutex::Lock lock(m_valuesMutex);
        recorded = m_recordedSeconds + (stopTime - m_startTime);
    }
    double counted = 0.0;
    std::exception_ptr pausingFailed;
    try {
        counted = pausingHandlers(recorded);
    } catch (...) {
        pausingFailed = std::current_exception();
    }
    markEnds();
    try {
        if (pausingFailed)
            std::rethrow_exception(pausingFailed);
        // No handler counts what it wrote (an ordinary movie of the polling
        // screen input): there is no end to agree on, and each handler
        // writes what it holds when it stops.
        if (!(counted > 0.0))
            return;
        std::vector<MediaInput*> paused;
        if (!holdInputsAt(recorded, &paused, "stop"))
            return;
    } catch (...) {
        logError("bringing the inputs to a common end", std::current_exception());
        return;
    }
    // Each handler cuts at the recorded time, also when another one cannot.
    for (CaptureHandler* handler : getHandlers()) {
        try {
            handler->pauseCapture(recorded);
        } catch (...) {
            logError("ending a handler's media", std::current_exception());
        }
    }
}

// ---- input errors ----

void Recorder::observerUpdate(MediaInput* input)
{
    {
        PthreadMutex::Lock lock(m_gateMutex);
        if (m_busy) {
            // An operation runs (on this thread or another): it handles the
            // error when it ends. The reporting thread never waits, so an
            // operation that waits for that thread cannot deadlock.
            if (!m_pendingError)
                m_pendingError = input;
            return;
        }
        if (m_stopRan)
            return;  // stopped already
        m_busy = true;
        m_owner = std::this_thread::get_id();
        m_depth = 1;
    }
    struct Leave {
        Recorder* recorder;
        ~Leave() { recorder->leaveOperation(); }
    } leave{this};
    recordingingErrored(input);
}

void Recorder::recordingingErrored(MediaInput* input)
{
    {
        PthreadMutex::Lock lock(m_gateMutex);
        m_stopRan = true;
    }
    // Everything that still runs is stopped in order; a failing step is
    // logged and the rest still runs, so that every writer closes its file.
    auto attempt = [](auto&& step) {
        try {
            step();
        } catch (...) {
            logError("stopping after an input error", std::current_exception());
        }
    };
    for (CaptureHandler* handler : getHandlers())
        attempt([handler] { handler->stoppingCapture(); });
    for (MediaInput* other : m_inputs) {
        if (other != input)
            attempt([other] { other->stopCapture(); });
    }
    for (CaptureHandler* handler : getHandlers())
        attempt([handler] { handler->stopCapture(); });

    foldRunningStretch(m_clock->now());
    const std::string reason = input->failureReason();
    {
        PthreadMutex::Lock lock(m_valuesMutex);
        m_writtenFrames = 0;
        m_state = kStateFailed;
        m_errorReason = reason.empty() ? "The recording stopped: its input \"" + input->name() + "\" failed" : reason;
    }
    attempt([this] { notify(); });
}

}  // namespace VyrCapture
