#pragma once
// The recorder's outside event loop: lets a supervising process drive one
// recorder over the recorder's standard input, one command word a line:
//
//   prepare, start, pause, resume, stop, abort, marker
//
// The replies are the recorder's "%" status lines on standard output, which
// the recorder program prints; this loop prints only the answer to "marker",
// "%marker MS" with the marker's recorded time in milliseconds, and
// diagnostics on standard error. The loop ends after "stop", "abort" or the end of the input (a
// running or paused recording is stopped first), after stop(), or once the
// exit condition answers true.
//
// The input is read by a watch on a run loop, which only queues the commands:
// the recorder's prepare pumps the same run loop while it waits, and a
// command must never run inside it. The queued commands run between the wait
// function's steps, on the thread that called run(); a command read while a
// wait step runs the run loop ends that run at once, so that it is carried
// out without waiting for the rest of the step. A marker gets the recorded
// time of the moment its line was read.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace Ostrel {
class Recorder;
}

namespace platform {
class RunLoop;
}

namespace NqRecorderIPC {

// What the loop drives: the operations of a recorder that the command words
// map to. The loop sees the recorder only through this; the recorder's own side
// provides it (EventLoop::create(Ostrel::Recorder*) is defined beside the
// recorder).
class RecorderControl {
public:
    // Where the recorder stands: nothing prepared, prepared and not started,
    // started and running, started and paused, or any other state (ended,
    // aborted).
    enum class Stage { Idle, Prepared, Running, Paused, Other };

    virtual ~RecorderControl() = default;
    virtual Stage stage() = 0;
    // False when the recorder could not prepare; error then says why.
    virtual bool prepare(std::string& error) = 0;
    virtual void start() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // The recorded time so far, in seconds (pauses left out).
    virtual double recordedSeconds() = 0;
    // Sets a marker at recorded time ms; false when the recorder kept none.
    // ms is then the recorded time of the marker it kept.
    virtual bool addMarker(int32_t& ms) = 0;
    virtual void stop() = 0;
    virtual void abort() = 0;
};

// One wait step of the loop; the program paces the loop with it (for example
// by running its own event loop for a while).
class EventLoopWaitFunction {
public:
    virtual ~EventLoopWaitFunction() = default;
    virtual void execute() = 0;
};

// Asked after every command the loop carries out and before every wait
// step; true ends the loop.
class EventLoopExitCondition {
public:
    virtual ~EventLoopExitCondition() = default;
    virtual bool canExit() = 0;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;

    // Blocks until the loop ends. Without a wait function each turn runs the
    // run loop for half a second, or until a command is read.
    virtual void run() = 0;
    // Neither is owned; both must outlive run().
    virtual void setWaitFunction(EventLoopWaitFunction* waitFunction) = 0;
    virtual void setExitCondition(EventLoopExitCondition* exitCondition) = 0;
    // Ends run() after the current step. Any thread.
    virtual void stop() = 0;
    // Ends the input here, as its end does: the commands read so far still
    // run, then a running or paused recording is stopped and a prepared one
    // aborted, and the loop ends. For a supervising process that went away or
    // asked the recorder to end (by a signal) while the input stays open. On
    // the thread of the run loop.
    virtual void endInput() = 0;

    // A loop over the process's standard input and main run loop, driving
    // the recorder (not owned). The caller owns the loop.
    static EventLoop* create(Ostrel::Recorder* recorder);
    // The same over the given input descriptor (not closed) and run loop,
    // with diagnostics on the given stream.
    static EventLoop* create(Ostrel::Recorder* recorder, int inputFd, platform::RunLoop& runLoop,
                             std::ostream& diagnostics);
    // The loop itself, driving what the recorder's side hands it (owned by
    // the loop).
    static EventLoop* create(std::unique_ptr<RecorderControl> recorder, int inputFd, platform::RunLoop& runLoop,
                             std::ostream& diagnostics);
};

}  // namespace NqRecorderIPC
