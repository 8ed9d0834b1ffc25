#pragma once
// Writes every state change of the capture engine under the recorder as one
// status line: "%prepared", "%running", "%paused", "%stopped" (also after an
// input error stopped the recording; once, however the recording ended), or
// "unrecognized state change" for any other state.

#include <atomic>
#include <string>

#include "VyrCapture/Source/Observer.h"

namespace Ostrel {
class Recorder;
}

class StatePrinter : public VyrCapture::Observer {
public:
    // Attaches to the recorder's engine; the recorder must outlive the printer.
    explicit StatePrinter(Ostrel::Recorder* recorder);
    // Detaches from the engine.
    ~StatePrinter() override;
    StatePrinter(const StatePrinter&) = delete;
    StatePrinter& operator=(const StatePrinter&) = delete;

    // Runs on whichever thread the engine notifies from.
    void observerUpdate() override;

    // The line printed for an engine state.
    static std::string lineForState(int state);

    // True once the engine was recording: something was recorded.
    bool sawRecording() const { return m_sawRecording; }

private:
    // Stopped, by a stop or after an input error.
    static bool isStopped(int state);

    Ostrel::Recorder* m_recorder;
    std::atomic<bool> m_sawRecording{false};
    // The engine state printed last; none (-1) at first.
    std::atomic<int> m_lastState{-1};
};
