// What the inputs of a capture session (the camera and its microphones) share
// in driving their actors: one pause/stop/error lifecycle.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/InputState.h"
#include "foundation/PthreadMutex.h"
#include "libraries/vantrel/Vantrel.h"
#include "platform/camera/CaptureSession.h"
#include "platform/foundation/SystemLog.h"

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

// The lifecycle a session input shares with the others: its state; whether
// the session's callbacks may still post to its actor; pause (the actor
// answers), resume, a stop that runs once (no more posts, the session stopped,
// then the input's own actors stopped and joined); and the error path, which
// fails the input (unless it had stopped), stops it and tells its observers,
// on a thread of its own when the failure comes from the actor's thread.
class SessionInputLifecycle {
public:
    // `name` prefixes the log lines; `stopActors` quits and joins the input's
    // actors (called once, only after actorsStarted()); `notify` tells the
    // input's observers of a failure; `giveReason` gives the input the reason
    // of a failure on the actor's thread, for the user, before they are told.
    SessionInputLifecycle(std::string name, std::shared_ptr<PlatformCamera::CaptureSession> session,
                          Vantrel::SimpleActor& actor, Vantrel::Receiver& receiver, std::function<void()> stopActors,
                          std::function<void()> notify, std::function<void(const std::string&)> giveReason = nullptr)
        : m_name(std::move(name)), m_session(std::move(session)), m_actor(actor), m_receiver(receiver),
          m_stopActors(std::move(stopActors)), m_notify(std::move(notify)), m_giveReason(std::move(giveReason))
    {
    }
    ~SessionInputLifecycle() { finish(); }
    SessionInputLifecycle(const SessionInputLifecycle&) = delete;
    SessionInputLifecycle& operator=(const SessionInputLifecycle&) = delete;

    // Waits for an error path under way, then stops once: for the input's
    // destructor, before it takes its outputs from the session.
    void finish()
    {
        if (m_reporter.joinable())
            m_reporter.join();
        stopOnce();
    }

    InputState& state() { return m_state; }
    const InputState& state() const { return m_state; }

    // The actors run and the session's callbacks may post to them.
    void actorsStarted()
    {
        {
            PthreadMutex::Lock lock(m_stopMutex);
            m_actorsStarted = true;
        }
        PthreadMutex::Lock lock(m_postMutex);
        m_accepting = true;
    }
    // Runs `post` unless the input stops (false then); a stop waits for a
    // post under way, so nothing reaches the actor after it.
    bool postUnlessStopped(const std::function<void()>& post)
    {
        PthreadMutex::Lock lock(m_postMutex);
        if (!m_accepting)
            return false;
        post();
        return true;
    }

    void pause()
    {
        pauseActorAndWait(m_actor, m_receiver, m_state);
        m_state.enter(kStatePaused);
    }
    void unpause()
    {
        Vantrel::Message resume(resumeCode);
        m_actor.receive(&resume);
        m_state.enter(kStateCapturing);
    }
    void stop()
    {
        stopOnce();
        m_state.reset(kStateStopped);
    }
    // No more posts, the session stopped, the actors stopped: once, whoever
    // asks first (the stop, the error path, the destructor).
    void stopOnce()
    {
        PthreadMutex::Lock lock(m_stopMutex);
        if (m_stopped)
            return;
        m_stopped = true;
        {
            PthreadMutex::Lock posts(m_postMutex);
            m_accepting = false;
        }
        if (m_session && m_session->isRunning())
            m_session->stopRunning();
        if (m_actorsStarted && m_stopActors)
            m_stopActors();
    }

    // The error path: the input fails unless it has stopped, stops, and its
    // observers are told. Not from the actor's thread (see actorFailed).
    void errorOccured()
    {
        PlatformFoundation::SystemLog("%s::errorOccured()", m_name.c_str());
        if (!m_state.failUnlessStopped())
            return;
        stopOnce();
        if (m_notify)
            m_notify();
    }
    // A failure on the actor's thread: logged with what failed, and the error
    // path run on a thread of its own.
    void actorFailed(const char* what, const std::string& message)
    {
        PlatformFoundation::SystemLog("%s: %s: %s", m_name.c_str(), what, message.c_str());
        // The writer's own words (a full disk, say) reach the user.
        if (m_giveReason)
            m_giveReason(std::string(what) + ": " + PlatformFoundation::withoutTrailingBlanks(message));
        runErrorPathOnItsOwnThread(m_reporter, [this] { errorOccured(); });
    }

private:
    const std::string m_name;
    const std::shared_ptr<PlatformCamera::CaptureSession> m_session;
    Vantrel::SimpleActor& m_actor;
    Vantrel::Receiver& m_receiver;
    const std::function<void()> m_stopActors;
    const std::function<void()> m_notify;
    const std::function<void(const std::string&)> m_giveReason;
    InputState m_state;

    PthreadMutex m_stopMutex;  // guards m_stopped and m_actorsStarted: one stop at a time
    bool m_stopped = false;
    bool m_actorsStarted = false;
    PthreadMutex m_postMutex;  // guards m_accepting against a post under way
    bool m_accepting = false;
    std::thread m_reporter;
};

}  // namespace VyrCapture
