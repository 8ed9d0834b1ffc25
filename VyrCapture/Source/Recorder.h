#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/ErrorObserver.h"
#include "VyrCapture/Source/MediaInput.h"
#include "VyrCapture/Source/Observer.h"
#include "VyrCapture/Source/ObserverSet.h"
#include "foundation/Clock.h"
#include "foundation/Object.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

class CaptureHandler;

// Bound of the wait for inputs to pause (seconds); "pauseInputsTimeout".
extern double s_pauseInputsTimeout;
// Bound of the wait for inputs to prepare (seconds); "prepareTimeout".
extern double s_prepareTimeout;

// The capture engine's recording controller: owns the inputs of one recording,
// derives the handlers from them and drives both through prepare, start,
// pause, unpause and stop; measures the recorded time; turns an input's error
// into an orderly stop; tells its observers after every change of state.
//
// States: 3 stopped (also new), 0 prepared, 1 recording, 2 paused, 4 stopped
// after an input error.
//
// The client drives it from one thread. An input may report an error from any
// thread; the error stop and the client's operations are serialised, so they
// never interleave and a recording is stopped once. An error reported while an
// operation runs is handled when that operation ends (a prepare or pause wait
// ends early for it); otherwise the error stop runs on the reporting thread.
class Recorder : public Object, public ErrorObserver {
public:
    // Runs the calling thread's event loop for the given seconds.
    using EventLoopRunner = std::function<void(double seconds)>;

    // The absolute-time clock and the calling thread's run loop.
    Recorder();
    // The given clock (not owned) and event-loop runner; the waits use them.
    Recorder(Clock* clock, EventLoopRunner runEventLoop);
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Retains the input and observes its errors; for inputs that bind their
    // handlers themselves. Before prepareRecording.
    void addInput(MediaInput* input);
    // The same, then binds the handler: the handler's addInput with the input,
    // then the input's setCaptureHandler. A handler that refuses the input
    // (its addInput throws) leaves the recorder without it.
    template <class Input, class Handler> void addInput(Input* input, Handler* handler)
    {
        if (!handler)
            throw VyrException("Setting MediaInput's capture handler to NULL.");
        if (!input)
            throw VyrException("Adding a NULL input to the recorder.");
        handler->addInput(input);
        addInput(static_cast<MediaInput*>(input));
        input->setCaptureHandler(handler);
    }

    // Observers are told on the thread that changed the state (an input
    // error arrives on the input's thread). Once detachObserver returns, the
    // observer is not called any more: a detach while a notification runs on
    // another thread waits for it to end.
    void attachObserver(Observer* observer);
    void detachObserver(Observer* observer);
    // observerUpdate() on every observer.
    void notify();

    // Prepares every input and waits (pumping the event loop in half-second
    // steps) until all of them are prepared; state 0. Throws naming the inputs
    // when one fails or they are not prepared within s_prepareTimeout.
    void prepareRecording();
    // Starts every handler, then every input; state 1.
    void startRecording();
    // Only while recording; state 2. Inputs whose media has not reached the
    // pause time within s_pauseInputsTimeout are paused all the same, cut
    // where their media ends. Throws when an input or a handler fails, with
    // the recording going on as before.
    void pauseRecording();
    // Only while paused; state 1.
    void unpauseRecording();
    // The three-phase stop; state 3. Allowed in every state. A running
    // recording is first brought to one end, agreed as for a pause, so that
    // every input's media ends at the same time.
    void stopRecording();

    int state() const;
    // Why the recording stopped after an input error (state 4): the input's
    // own reason; empty before any error.
    std::string errorReason() const;
    // The inputs added so far.
    size_t inputCount() const { return m_inputs.size(); }
    // The inputs added so far, in the order they were added.
    const std::vector<MediaInput*>& inputs() const { return m_inputs; }
    bool isRecording() const { return state() == kStateCapturing; }
    // Recorded seconds, with the running stretch while recording.
    double getRecordingElapsedTime();
    int32_t getNumWrittenFrames() const;

    // An input reports that it failed.
    void observerUpdate(MediaInput* input) override;

private:
    class OperationScope;
    using HandlerSet = std::set<CaptureHandler*>;

    HandlerSet getHandlers();
    // markEnd() on every input, once the handlers hold what comes.
    void markEnds();
    // pausingCapture(recorded) on every handler: the largest answer, at
    // least 0.
    double pausingHandlers(double recorded);
    // pauseCapture(t) on every handler.
    void pauseHandlers(double t);
    bool isReadyToPause(MediaInput* input, double t);
    // The time up to which every stream the input's handlers write has its
    // media (infinity for none).
    double reachedTime(MediaInput* input);
    // False when the wait was cut short (see waitInterrupted).
    // Inputs it paused are added to `paused`. Past s_pauseInputsTimeout the
    // inputs still waiting are paused as they are, with one line naming them
    // and the `ending` ("pause" or "stop") they did not reach.
    bool holdInputsAt(double t, std::vector<MediaInput*>* paused, const char* ending);
    // How far the input's media is short of t, and why when the input knows
    // (its sound server went away: then `%audioDropped`, once a recording),
    // for the line of a pause or stop that went ahead without it.
    std::string lateness(MediaInput* input, double t);
    // Says once a recording that the input's media has ended and that a
    // pause or stop (`ending`) at t goes ahead without it.
    void sayEnded(MediaInput* input, double t, const char* ending);
    void recordingingErrored(MediaInput* input);
    void setState(int state);
    // Folds the running stretch, up to `now`, into the recorded seconds when
    // recording.
    void foldRunningStretch(double now);
    // Before a stop of a running recording: every input records up to one
    // media time, agreed as for a pause, so that all files end together.
    void endInputsTogether(double stopTime);
    // An input error was reported on the waiting thread, or the recording was
    // stopped from the event loop that the wait runs.
    bool waitInterrupted();
    void setWaitingForInputs(bool waiting);

    // Gate: one operation (client's or error stop) at a time.
    void enterOperation();
    void leaveOperation();

    std::vector<MediaInput*> m_inputs;
    ObserverSet<Observer> m_observers;
    Clock* m_clock;
    EventLoopRunner m_runEventLoop;

    mutable PthreadMutex m_valuesMutex;  // guards the values below
    int32_t m_writtenFrames = 0;
    double m_startTime = 0.0;
    double m_recordedSeconds = 0.0;
    int m_state = kStateStopped;
    std::string m_errorReason;

    PthreadMutex m_gateMutex;     // guards the gate's fields below
    PthreadCondition m_gateFree;  // the gate was left
    bool m_busy = false;
    int m_depth = 0;
    std::thread::id m_owner;
    bool m_stopRan = false;           // a stop ran since the last prepare or start
    bool m_waitingForInputs = false;  // a pause or a stop waits for the inputs to reach its time
    MediaInput* m_pendingError = nullptr;
    // `%audioDropped` was printed for this recording; only within an
    // operation.
    bool m_droppedSaid = false;
    // The inputs whose media ended that sayEnded named.
    std::set<MediaInput*> m_endedSaid;
};

}  // namespace VyrCapture
