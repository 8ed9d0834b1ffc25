// The recorder's side of the outside event loop: the loop drives a recorder
// through NqRecorderIPC::RecorderControl, and this makes an Ostrel::Recorder
// one, so that the loop's library needs nothing of the engine.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Ostrel/src/mac/Recorder.h"
#include "libraries/recorderipc/EventLoop.h"
#include "platform/runloop/RunLoop.h"

namespace {

// Turns the loop's calls into calls on the recorder and keeps no state but the pointer, so the
// recorder must outlive this object.
class RecorderUnderLoop : public NqRecorderIPC::RecorderControl {
public:
    explicit RecorderUnderLoop(Ostrel::Recorder* recorder) : m_recorder(recorder) {}

    // Folds the recorder's State into the loop's coarser Stage: StartedPaused (0) and PausedState
    // (4) both become Paused, and Aborted (6) leaves the switch to become Other.
    Stage stage() override
    {
        switch (m_recorder->asynchState()) {
        case Ostrel::Recorder::Idle:
            return Stage::Idle;
        case Ostrel::Recorder::Prepared:
            return Stage::Prepared;
        case Ostrel::Recorder::Running:
            return Stage::Running;
        case Ostrel::Recorder::StartedPaused:
        case Ostrel::Recorder::PausedState:
            return Stage::Paused;
        case Ostrel::Recorder::Aborted:
            break;
        }
        return Stage::Other;
    }

    // The error text is filled in only on failure; on success the caller's string stays untouched.
    bool prepare(std::string& error) override
    {
        if (m_recorder->prepare())
            return true;
        error = m_recorder->lastError().value;
        return false;
    }

    // The bool results of start, pause, resume, stop and abort are dropped, since this interface
    // returns nothing for them.
    void start() override { m_recorder->start(nullptr); }
    void pause() override { m_recorder->pause(); }
    void resume() override { m_recorder->resume(); }

    double recordedSeconds() override { return m_recorder->durationSeconds(); }

    // The requested time goes in, then ms is replaced by the time of the last marker the recorder
    // lists. With none listed it returns false and ms keeps its value.
    bool addMarker(int32_t& ms) override
    {
        m_recorder->addMarker(Ostrel::Recorder::Marker{ms});
        std::vector<Ostrel::Recorder::Marker> markers;
        m_recorder->getMarkers(markers);
        if (markers.empty())
            return false;
        ms = markers.back().ms;
        return true;
    }

    void stop() override { m_recorder->stop(nullptr); }
    void abort() override { m_recorder->abort(); }

private:
    Ostrel::Recorder* m_recorder;  // not owned
};

}  // namespace

namespace NqRecorderIPC {

EventLoop* EventLoop::create(Ostrel::Recorder* recorder)
{
    return create(recorder, STDIN_FILENO, platform::RunLoop::main(), std::cerr);
}

EventLoop* EventLoop::create(Ostrel::Recorder* recorder, int inputFd, platform::RunLoop& runLoop,
                             std::ostream& diagnostics)
{
    // The loop takes over the adapter; the recorder stays with the caller.
    return create(std::make_unique<RecorderUnderLoop>(recorder), inputFd, runLoop, diagnostics);
}

}  // namespace NqRecorderIPC
