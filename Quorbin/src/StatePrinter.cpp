#include "Quorbin/src/StatePrinter.h"

#include "Ostrel/src/mac/Recorder.h"
#include "VyrCapture/Source/Recorder.h"
#include "platform/foundation/StandardOutput.h"

StatePrinter::StatePrinter(Ostrel::Recorder* recorder) : m_recorder(recorder)
{
    if (VyrCapture::Recorder* engine = m_recorder->platformSpecRecorder())
        engine->attachObserver(this);
}

StatePrinter::~StatePrinter()
{
    if (VyrCapture::Recorder* engine = m_recorder->platformSpecRecorder())
        engine->detachObserver(this);
}

void StatePrinter::observerUpdate()
{
    VyrCapture::Recorder* engine = m_recorder->platformSpecRecorder();
    if (engine == nullptr)
        return;
    const int state = engine->state();
    if (state == VyrCapture::kStateCapturing)
        m_sawRecording = true;
    // A recording ends once: the stop that follows an input error (or an
    // input error during a stop) leaves the engine stopped again, and is not
    // printed a second time.
    const int previous = m_lastState.exchange(state);
    if (isStopped(state) && isStopped(previous))
        return;
    PlatformFoundation::writeStandardOutputLine(lineForState(state));
}

bool StatePrinter::isStopped(int state)
{
    return state == VyrCapture::kStateStopped || state == VyrCapture::kStateFailed;
}

std::string StatePrinter::lineForState(int state)
{
    switch (state) {
    case VyrCapture::kStatePrepared:
        return "%prepared";
    case VyrCapture::kStateCapturing:
        return "%running";
    case VyrCapture::kStatePaused:
        return "%paused";
    case VyrCapture::kStateStopped:
    case VyrCapture::kStateFailed:  // stopped after an input error; the recording is kept
        return "%stopped";
    default:
        return "unrecognized state change";
    }
}
