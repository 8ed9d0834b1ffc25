#include "VyrCapture/Source/Recorder.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "VyrCapture/Source/CaptureHandler.h"
#include "VyrCapture/Source/RecorderServices.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runloop/RunLoop.h"

namespace VyrCapture {

double s_pauseInputsTimeout = 5.0;
double s_prepareTimeout = 10.0;

namespace {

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
    explicit OperationScope(Recorder* recorder) : recorder_(recorder) { recorder_->enterOperation(); }
    ~OperationScope() { recorder_->leaveOperation(); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    Recorder* recorder_;
};

Recorder::Recorder()
    : Recorder(systemClock(), [](double seconds) { RunCurrentEventLoop(seconds); })
{
}

Recorder::Recorder(Clock* clock, EventLoopRunner runEventLoop)
    : clock_(clock), runEventLoop_(std::move(runEventLoop))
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
        PthreadMutex::Lock lock(gateMutex_);
        if (!(busy_ && owner_ == std::this_thread::get_id()))
            gateFree_.wait(lock, [this] { return !busy_; });
        busy_ = true;
        owner_ = std::this_thread::get_id();
        stopRan_ = true;
        pendingError_ = nullptr;
    }
    for (MediaInput* input : inputs_) {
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
    inputs_.push_back(input);
}

void Recorder::attachObserver(Observer* observer)
{
    observers_.attach(observer);
}

void Recorder::detachObserver(Observer* observer)
{
    observers_.detach(observer);
}

void Recorder::notify()
{
    observers_.tellAll([](Observer* observer) { observer->observerUpdate(); });
}

std::string Recorder::errorReason() const
{
    PthreadMutex::Lock lock(valuesMutex_);
    return errorReason_;
}

int Recorder::state() const
{
    PthreadMutex::Lock lock(valuesMutex_);
    return state_;
}

double Recorder::getRecordingElapsedTime()
{
    const double now = clock_->now();
    PthreadMutex::Lock lock(valuesMutex_);
    return recordedSeconds_ + (state_ == kStateCapturing ? now - startTime_ : 0.0);
}

int32_t Recorder::getNumWrittenFrames() const
{
    PthreadMutex::Lock lock(valuesMutex_);
    return writtenFrames_;
}

void Recorder::setState(int state)
{
    {
        PthreadMutex::Lock lock(valuesMutex_);
        state_ = state;
    }
    notify();
}

void Recorder::foldRunningStretch(double now)
{
    PthreadMutex::Lock lock(valuesMutex_);
    if (state_ == kStateCapturing)
        recordedSeconds_ += now - startTime_;
}

Recorder::HandlerSet Recorder::getHandlers()
{
    HandlerSet handlers;
    for (MediaInput* input : inputs_)
        input->getCaptureHandlers(&handlers);
    handlers.erase(nullptr);
    return handlers;
}

// ---- the gate ----

void Recorder::enterOperation()
{
    PthreadMutex::Lock lock(gateMutex_);
    const auto self = std::this_thread::get_id();
    if (busy_ && owner_ == self) {
        ++depth_;
    } else {
        gateFree_.wait(lock, [this] { return !busy_; });
        busy_ = true;
        owner_ = self;
        depth_ = 1;
    }
}

void Recorder::leaveOperation()
{
    // Opens the gate; called with gateMutex_ held.
    auto open = [this] {
        if (stopRan_)
            pendingError_ = nullptr;  // reported during a stop: nothing left to stop
        busy_ = false;
        depth_ = 0;
        owner_ = std::thread::id();
        gateFree_.notifyAll();
    };
    MediaInput* pending = nullptr;
    {
        PthreadMutex::Lock lock(gateMutex_);
        if (depth_ > 1) {
            --depth_;
            return;
        }
        pending = pendingError_;
        pendingError_ = nullptr;
        if (!pending || stopRan_) {
            open();
            return;
        }
    }
    // An input failed while the operation ran: stop now, still inside the
    // gate but without its lock.
    recordingingErrored(pending);
    PthreadMutex::Lock lock(gateMutex_);
    open();
}

void Recorder::setWaitingForInputs(bool waiting)
{
    PthreadMutex::Lock lock(gateMutex_);
    waitingForInputs_ = waiting;
}

bool Recorder::waitInterrupted()
{
    PthreadMutex::Lock lock(gateMutex_);
    return pendingError_ != nullptr || stopRan_;
}

// ---- life cycle ----

void Recorder::prepareRecording()
{
    OperationScope scope(this);
    {
        PthreadMutex::Lock lock(gateMutex_);
        stopRan_ = false;
        pendingError_ = nullptr;
    }
    for (MediaInput* input : inputs_)
        input->prepareCapture();

    if (!inputs_.empty()) {
        const double begin = clock_->now();
        for (;;) {
            bool prepared = true;
            for (MediaInput* input : inputs_) {
                if (input->state() != kStatePrepared) {
                    prepared = false;
                    break;
                }
            }
            std::string failed;
            for (MediaInput* input : inputs_) {
                if (input->state() == kStateFailed)
                    failed += input->name() + " ";
            }
            if (!failed.empty()) {
                throw std::runtime_error("prepare inputs failed:" + failed + "\n");
            }
            runEventLoop_(0.5);
            {
                PthreadMutex::Lock lock(gateMutex_);
                if (stopRan_)
                    throw std::runtime_error("Recording stopped while preparing");
            }
            if (prepared)
                break;
            if (clock_->now() - begin > s_prepareTimeout) {
                std::string message = "prepare inputs timeout:";
                for (MediaInput* input : inputs_) {
                    if (input->state() != kStatePrepared)
                        message += input->name() + " ";
                }
                message += "\n";
                throw std::runtime_error(message);
            }
        }
    }
    setState(0);
}

void Recorder::startRecording()
{
    OperationScope scope(this);
    {
        PthreadMutex::Lock lock(gateMutex_);
        stopRan_ = false;
        pendingError_ = nullptr;
    }
    for (CaptureHandler* handler : getHandlers())
        handler->startCapture();
    for (MediaInput* input : inputs_)
        input->startCapture();
    const double now = clock_->now();
    {
        PthreadMutex::Lock lock(valuesMutex_);
        recordedSeconds_ = 0.0;
        startTime_ = now;
        state_ = kStateCapturing;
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
    // pause that fails or is cut short leaves the times as they were.
    double recorded;
    {
        const double now = clock_->now();
        PthreadMutex::Lock lock(valuesMutex_);
        recorded = recordedSeconds_ + (now - startTime_);
    }

    std::vector<MediaInput*> paused;
    double t = 0.0;
    bool completed;
    try {
        t = pausingHandlers(recorded);
        completed = pauseInputs(t, &paused);
    } catch (...) {
        // Time-out or failure while pausing: undo the pause (handlers stop
        // queueing, inputs already paused resume) and report; the recording
        // goes on as before.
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
        throw;
    }
    if (!completed) {
        // An input failed meanwhile (its error stop runs when this operation
        // ends), or the recording was stopped from the event loop.
        return;
    }

    pauseHandlers(t);
    {
        PthreadMutex::Lock lock(valuesMutex_);
        recordedSeconds_ = recorded;
        state_ = kStatePaused;
    }
    notify();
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

bool Recorder::isReadyToPause(MediaInput* input, double t)
{
    HandlerSet handlers;
    input->getCaptureHandlers(&handlers);
    handlers.erase(nullptr);
    for (CaptureHandler* handler : handlers) {
        const double written = handler->minSecondsRecorded();
        if (t > written + handler->pauseBufferLength() && written > 0.0)
            return false;
    }
    return true;
}

bool Recorder::pauseInputs(double t, std::vector<MediaInput*>* paused)
{
    std::vector<MediaInput*> pending(inputs_);
    const double begin = clock_->now();
    struct Waiting {
        Recorder* recorder;
        explicit Waiting(Recorder* r) : recorder(r) { recorder->setWaitingForInputs(true); }
        ~Waiting() { recorder->setWaitingForInputs(false); }
    } waiting(this);
    for (;;) {
        std::vector<MediaInput*> ready;
        for (MediaInput* input : pending) {
            if (isReadyToPause(input, t)) {
                input->pauseCapture();
                paused->push_back(input);
                ready.push_back(input);
            }
        }
        for (MediaInput* input : ready)
            pending.erase(std::find(pending.begin(), pending.end(), input));

        runEventLoop_(0.1);
        if (waitInterrupted())
            return false;
        // Every input paused: done, even when the last pass came late.
        if (pending.empty())
            return true;
        if (clock_->now() - begin > s_pauseInputsTimeout)
            onPauseInputsTimeout(pending);
    }
}

void Recorder::onPauseInputsTimeout(const std::vector<MediaInput*>& pending)
{
    std::string message = "pause inputs timeout:";
    for (MediaInput* input : pending)
        message += input->name() + " ";
    message += "\n";
    throw std::runtime_error(message);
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
    for (MediaInput* input : inputs_)
        input->unpauseCapture();
    const double now = clock_->now();
    {
        PthreadMutex::Lock lock(valuesMutex_);
        startTime_ = now;
        state_ = kStateCapturing;
    }
    notify();
}

void Recorder::stopRecording()
{
    OperationScope scope(this);
    // The recording ends at this instant: the time it took the inputs to
    // reach a common end and to stop is not recorded time.
    const double stopTime = clock_->now();
    // A stop from the event loop while a pause or another stop waits for
    // the inputs stops at once.
    bool agree;
    {
        PthreadMutex::Lock lock(gateMutex_);
        agree = !stopRan_ && !waitingForInputs_;
    }
    if (agree && state() == kStateCapturing)
        endInputsTogether(stopTime);
    bool alreadyStopped;
    {
        PthreadMutex::Lock lock(gateMutex_);
        alreadyStopped = stopRan_;
        stopRan_ = true;
    }
    // A stop that came from the event loop while the inputs were brought to
    // their end has stopped the recording and told the observers already.
    if (agree && alreadyStopped)
        return;

    // Every phase runs to its end even when a step fails, so that every
    // writer still finishes its file; the first failure is raised afterwards.
    std::exception_ptr firstError;
    auto attempt = [&firstError](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
            else
                logError("stopping", std::current_exception());
        }
    };
    if (!alreadyStopped) {
        for (CaptureHandler* handler : getHandlers())
            attempt([handler] { handler->stoppingCapture(); });
        for (MediaInput* input : inputs_)
            attempt([input] { input->stopCapture(); });
        for (CaptureHandler* handler : getHandlers())
            attempt([handler] { handler->stopCapture(); });
    }

    foldRunningStretch(stopTime);
    {
        PthreadMutex::Lock lock(valuesMutex_);
        writtenFrames_ = 0;
        state_ = kStateStopped;
    }
    notify();
    if (firstError)
        std::rethrow_exception(firstError);
}

void Recorder::endInputsTogether(double stopTime)
{
    // The inputs stop one after another, and each records until it is
    // stopped: without a common end, those stopped last would record longer.
    // So the handlers first agree on the media time at which the recording
    // ends, as for a pause, and every input records up to it; the handlers
    // cut what they hold there. Should that fail or be cut short (an input
    // error, a stop from the event loop), the stop goes on with what each
    // has: the handlers write what they hold when they stop.
    double recorded;
    {
        PthreadMutex::Lock lock(valuesMutex_);
        recorded = recordedSeconds_ + (stopTime - startTime_);
    }
    double t = 0.0;
    try {
        t = pausingHandlers(recorded);
        // No handler counts what it wrote (an ordinary movie of the polling
        // screen input): there is no end to agree on, and each handler
        // writes what it holds when it stops.
        if (!(t > 0.0))
            return;
        std::vector<MediaInput*> paused;
        if (!pauseInputs(t, &paused))
            return;
    } catch (...) {
        logError("bringing the inputs to a common end", std::current_exception());
        return;
    }
    // Each handler cuts at t, also when another one cannot.
    for (CaptureHandler* handler : getHandlers()) {
        try {
            handler->pauseCapture(t);
        } catch (...) {
            logError("ending a handler's media", std::current_exception());
        }
    }
}

// ---- input errors ----

void Recorder::observerUpdate(MediaInput* input)
{
    {
        PthreadMutex::Lock lock(gateMutex_);
        if (busy_) {
            // An operation runs (on this thread or another): it handles the
            // error when it ends. The reporting thread never waits, so an
            // operation that waits for that thread cannot deadlock.
            if (!pendingError_)
                pendingError_ = input;
            return;
        }
        if (stopRan_)
            return;  // stopped already
        busy_ = true;
        owner_ = std::this_thread::get_id();
        depth_ = 1;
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
        PthreadMutex::Lock lock(gateMutex_);
        stopRan_ = true;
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
    for (MediaInput* other : inputs_) {
        if (other != input)
            attempt([other] { other->stopCapture(); });
    }
    for (CaptureHandler* handler : getHandlers())
        attempt([handler] { handler->stopCapture(); });

    foldRunningStretch(clock_->now());
    const std::string reason = input->failureReason();
    {
        PthreadMutex::Lock lock(valuesMutex_);
        writtenFrames_ = 0;
        state_ = kStateFailed;
        errorReason_ = reason.empty() ? "The recording stopped: its input \"" + input->name() + "\" failed" : reason;
    }
    attempt([this] { notify(); });
}

}  // namespace VyrCapture
