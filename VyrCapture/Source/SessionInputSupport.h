// What the inputs of a capture session (the camera and its microphones) share
// in driving their actors.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/InputState.h"
#include "platform/vantrel/Vantrel.h"

namespace VyrCapture {

// Asks an input's actor to pause and waits for its answer on `receiver`. The
// actor of a failed input has ended and will not answer, so the wait ends
// with the failure too.
inline void pauseActorAndWait(Vantrel::SimpleActor& actor, Vantrel::Receiver& receiver, const InputState& state)
{
    Vantrel::Message pause(pauseCode);
    actor.receive(&pause);
    Vantrel::Message answer;
    while (!state.failed()) {
        if (receiver.poll(&answer, 0.1) && answer.code == pausedCode)
            break;
    }
}

// Runs an input's error path for a failure reported on its actor's thread. The
// error path joins that actor, so it runs on a thread of its own; only the
// first failure starts one.
inline void runErrorPathOnItsOwnThread(std::thread& reporter, std::function<void()> errorPath)
{
    if (!reporter.joinable())
        reporter = std::thread(std::move(errorPath));
}

}  // namespace VyrCapture
