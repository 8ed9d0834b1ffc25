#pragma once

#include <set>
#include <string>

#include "VyrCapture/Source/ErrorObserver.h"
#include "VyrCapture/Source/ObserverSet.h"
#include "foundation/Object.h"
#include "foundation/PthreadMutex.h"

namespace VyrCapture {

class CaptureHandler;

// Input states, shared by inputs, handlers and the engine recorder.
enum : int {
    kStatePrepared = 0,
    kStateCapturing = 1,
    kStatePaused = 2,
    kStateStopped = 3,
    kStateFailed = 4,
};

// Every source of a recording: a fixed life cycle, a small integer state, a
// name, and the handlers it delivers to.
class MediaInput : public virtual Object {
public:
    MediaInput() = default;
    // Drops the observers without telling them.
    ~MediaInput() override = default;

    virtual void prepareCapture() = 0;
    virtual void startCapture() = 0;
    virtual void pauseCapture() = 0;
    virtual void unpauseCapture() = 0;
    virtual void stopCapture() = 0;
    // The instants the recorder counts as the start of a stretch of
    // recording and as its end (before any input pauses or stops). The call
    // to markStart comes once every input started or resumed; the recording
    // started `secondsAgo` before it, as the first input started (0 for a
    // resumed stretch, which counts from the call). An input whose media
    // arrives late and in blocks cuts what it delivers there; others ignore
    // them.
    virtual void markStart(double secondsAgo) { (void)secondsAgo; }
    virtual void markEnd() {}
    // Adds the handlers this input delivers to.
    virtual void getCaptureHandlers(std::set<CaptureHandler*>* handlers) = 0;
    virtual int state() const = 0;
    virtual std::string name() const = 0;
    // Why the input's media stopped coming, when it knows that it will not
    // come (its sound server went away); empty otherwise.
    virtual std::string whyMediaEnded() const { return std::string(); }
    // The input's media is handed on late, and what is still to come is on
    // its way (a sound stream that runs): a handler of it that has recorded
    // nothing yet waits for it at a pause or stop as one that has.
    virtual bool mediaOnItsWay() const { return false; }

    // A second attach of the same observer changes nothing. Once
    // detachObserver returns, the observer is not called any more: a detach
    // while the input tells its observers on another thread waits for that.
    void attachObserver(ErrorObserver* observer);
    void detachObserver(ErrorObserver* observer);
    // Calls observerUpdate(this) on every observer, on the calling thread.
    // Inputs call it after they set state 4.
    void notify();

    // Why the input failed, for the user; empty when it did not say.
    std::string failureReason() const;
    // Why the input is not prepared yet, for the user when the prepare gives
    // up waiting for it; empty when it cannot tell.
    virtual std::string notPreparedReason() const { return std::string(); }

protected:
    // Inputs give the reason before they tell their observers.
    void setFailureReason(const std::string& reason);

    // Used by the classic screen input only; the others keep their own state.
    bool capturing = false;

private:
    ObserverSet<ErrorObserver> m_observers;
    mutable PthreadMutex m_reasonMutex;  // guards m_failureReason
    std::string m_failureReason;
};

}  // namespace VyrCapture
