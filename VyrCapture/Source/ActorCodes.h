// The message codes of the engine's actors. The same number may mean one thing
// to the actor that receives it and another as an emitted code: listeners
// translate emitted codes into the receiver's codes.
#pragma once

#include "libraries/vantrel/Vantrel.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

enum ActorCode : int {
    bufferReturnCode = 0,
    captureTickCode = 1,
    frameCapturedCode = 2,
    captureIdleCode = 3,
    compressedFrameCode = 4,
    frameWrittenCode = 5,
    rleFrameCode = 6,
    rleFrameEndCode = 7,
    rleRectCode = 8,
    zlibFrameEndCode = 9,
    zlibRectCode = 10,
    zlibFrameDoneCode = 12,
    zlibWorkerQuitCode = 13,
    zlibWorkerDoneCode = 14,
    zlibStopWorkersCode = 15,
    dirtyBlocksFrameCode = 16,
    dirtyBlocksDoneCode = 17,
    jpegFrameCode = 18,
    jpegFrameDoneCode = 19,
    jpegWorkerQuitCode = 20,
    jpegWorkerDoneCode = 21,
    jpegStopWorkersCode = 22,
    cameraFrameCode = 23,
    cameraPausedCode = 24,
    cameraTickCode = 25,
    cameraStartCode = 26,
    audioStartCode = 27,
    audioBufferCode = 28,
    audioPausedCode = 29,
};

constexpr int quitCode = Vantrel::kQuitCode;
constexpr int pauseCode = Vantrel::fourCharCode("paws");
constexpr int pausedCode = Vantrel::fourCharCode("pawd");
constexpr int resumeCode = Vantrel::fourCharCode("resm");
constexpr int stretchEndCode = Vantrel::fourCharCode("strE");
constexpr int stretchStartCode = Vantrel::fourCharCode("strS");
constexpr int timerStartCode = Vantrel::kTimerStartCode;
constexpr int timerTickCode = Vantrel::kTimerTickCode;
constexpr int flushCode = Vantrel::fourCharCode("flsh");

// Codes by which a dispatcher addresses its worker i (0 to 31).
constexpr int childQuitCode(int i)
{
    return i | 0x63712020;
}
constexpr int childAddRectCode(int i)
{
    return i | 0x63722020;
}
constexpr int childAddBufferCode(int i)
{
    return i | 0x63622020;
}

// Where an actor of a screen pipeline reports a failure: the input turns it
// into its error path (state 4, observers told). Callable from any thread.
class ActorErrorSink {
public:
    virtual ~ActorErrorSink() = default;
    virtual void actorFailed(const std::string& actor, const std::string& message) = 0;
    virtual bool hasFailed() const = 0;
};

// Reports an actor's failure to its sink, or to the system log when the actor
// runs without one.
inline void reportActorFailure(ActorErrorSink* sink, const std::string& actor, const std::string& message)
{
    if (sink)
        sink->actorFailed(actor, message);
    else
        PlatformFoundation::SystemLog("%s actor failed: %s", actor.c_str(), message.c_str());
}

}  // namespace VyrCapture
