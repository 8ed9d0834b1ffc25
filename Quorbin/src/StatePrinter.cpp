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
    if (state == 1)
        m_sawRecording = true;
    PlatformFoundation::writeStandardOutputLine(lineForState(state));
}

std::string StatePrinter::lineForState(int state)
{
    switch (state) {
    case 0:
        return "%prepared";
    case 1:
        return "%running";
    case 2:
        return "%paused";
    case 3:
    case 4:  // stopped after an input error; the recording is kept
        return "%stopped";
    default:
        return "unrecognized state change";
    }
}
