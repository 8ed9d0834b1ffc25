#include "VyrCapture/Source/ActorScreenInput.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "VyrCapture/Source/CaptureActor.h"
#include "VyrCapture/Source/HandlerActor.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/ThreadPriorities.h"
#include "VyrCapture/Source/VideoCaptureHandler.h"
#include "foundation/Thread.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

namespace {

// The screen's tick timer, on a thread at the screen capture's priority under
// the round-robin policy, as the capture actor it drives: a tick that comes
// late makes the frame before it last two periods.
class ScreenTimer : public Vantrel::Timer {
public:
    ScreenTimer(int microseconds, Vantrel::TickClock* clock) : Vantrel::Timer(microseconds, clock) {}
    void run() override
    {
        pthread_setname_np(pthread_self(), "screen-timer");
        Thread::setCurrentPthreadScheduling(SCHED_RR, ThreadPriorities::screenCaptureThread());
        Vantrel::Timer::run();
    }
};

}  // namespace

ActorScreenInput::ActorScreenInput(ScreenCapture* screen, CursorCapture* cursor, tagVyrRect region, unsigned fps,
                                   unsigned long pixelFormat, unsigned bytesPerPixel, int bufferCount,
                                   Vantrel::TickClock* clock)
    : ActorScreenInput(new CaptureActor(screen, cursor, fps, bufferCount, clock ? clock : Vantrel::systemTickClock()),
                       new HandlerActor(nullptr), region, fps, pixelFormat, bytesPerPixel, clock)
{
}

ActorScreenInput::ActorScreenInput(CaptureActor* capture, HandlerActor* handler, tagVyrRect region, unsigned fps,
                                   unsigned long pixelFormat, unsigned bytesPerPixel, Vantrel::TickClock* clock)
{
    std::unique_ptr<CaptureActor> heldCapture(capture);
    std::unique_ptr<HandlerActor> heldHandler(handler);
    if (fps < 1)
        throw VyrException("The screen frame rate must be at least 1");
    if (!clock)
        clock = Vantrel::systemTickClock();
    m_timer = new ScreenTimer(int(1000000 / fps), clock);
    m_captureActor = heldCapture.release();
    m_handlerActor = heldHandler.release();
    m_handlerActor->setIssuer(this);
    m_format = tagVyrImageFormat{uint32_t(region.width > 0 ? region.width : 0),
                                 uint32_t(region.height > 0 ? region.height : 0), uint32_t(pixelFormat), bytesPerPixel};
    m_receiver = new Vantrel::Receiver();
    m_captureActor->setErrorSink(this);
    m_handlerActor->setErrorSink(this);
}

ActorScreenInput::~ActorScreenInput()
{
    joinReporter();
    delete m_timer;
    delete m_captureActor;
    delete m_handlerActor;
    delete m_receiver;
}

void ActorScreenInput::joinReporter()
{
    std::thread reporter;
    {
        PthreadMutex::Lock lock(m_reportMutex);
        reporter = std::move(m_reporter);
    }
    if (reporter.joinable()) {
        if (reporter.get_id() == std::this_thread::get_id())
            reporter.detach();
        else
            reporter.join();
    }
}

void ActorScreenInput::prepareCapture()
{
    if (m_running)
        return;
    m_timer->addListener(timerTickCode, m_captureActor, captureTickCode);
    m_timer->addListener(quitCode, m_captureActor, quitCode);
    connectProcessingActors(m_captureActor, frameCapturedCode, m_handlerActor, compressedFrameCode);
    m_handlerActor->addListener(frameWrittenCode, m_captureActor, bufferReturnCode);
    m_captureActor->addListener(captureIdleCode, m_receiver, pausedCode);
    m_timer->start();
    m_captureActor->start();
    m_handlerActor->start();
    startProcessingActors();
    m_running = true;
    sendBuffers(m_captureActor);
    waitUntilReady();
    m_state.enter(kStatePrepared);
}

// The preparation is the actors' first work: the capture actor maps in the
// pages of every buffer as it comes home, the coding actors theirs in init.
// The input is prepared once all of it is done, so that none of it overlaps
// the first frames of the recording; an actor that is still busy after
// "prepareTimeout" seconds makes the prepare fail (the actors run on and are
// stopped with the input).
void ActorScreenInput::waitUntilReady()
{
    std::vector<Vantrel::SimpleActor*> actors{m_captureActor, m_handlerActor};
    for (Vantrel::SimpleActor* actor : processingActors())
        actors.push_back(actor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(s_prepareTimeout);
    for (Vantrel::SimpleActor* actor : actors) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (!actor->waitIdle(left))
            throw VyrException(name() + " did not prepare: the " + actor->name() + " actor was not ready within " +
                               std::to_string(s_prepareTimeout) + " seconds");
    }
}

void ActorScreenInput::startCapture()
{
    Vantrel::Message start(timerStartCode);
    m_timer->receive(&start);
    m_state.enter(kStateCapturing);
}

void ActorScreenInput::pauseCapture()
{
    // An answer left over from a pause that timed out is not this one's.
    m_receiver->clear();
    Vantrel::Message pause(pauseCode);
    m_captureActor->receive(&pause);
    Vantrel::Message answer;
    bool paused = false;
    while (m_receiver->poll(&answer, s_pauseInputsTimeout)) {
        if (answer.code == pausedCode) {
            paused = true;
            break;
        }
    }
    if (!paused) {
        Vantrel::Message resume(resumeCode);
        m_captureActor->receive(&resume);
        throw VyrException(name() + " did not pause: frames in flight were not written in time");
    }
    m_state.enter(kStatePaused);
}

void ActorScreenInput::unpauseCapture()
{
    Vantrel::Message resume(resumeCode);
    m_captureActor->receive(&resume);
    m_state.enter(kStateCapturing);
}

void ActorScreenInput::markStart(double)
{
    m_captureActor->markStart();
}

void ActorScreenInput::markEnd()
{
    m_captureActor->markEnd();
}

void ActorScreenInput::stopCapture()
{
    stopPipeline();
    m_state.reset(kStateStopped);
}

void ActorScreenInput::stopPipeline()
{
    // The client's stop and the stop after a failure may come at once.
    PthreadMutex::Lock lock(m_stopMutex);
    if (!m_running)
        return;
    m_running = false;
    Vantrel::Message quit(quitCode);
    m_timer->receive(&quit);
    m_timer->join();
    m_captureActor->join();
    m_handlerActor->join();
    joinProcessingActors();
}

void ActorScreenInput::getCaptureHandlers(std::set<CaptureHandler*>* handlers)
{
    handlers->insert(m_handlerActor->captureHandler());
}

void ActorScreenInput::getTranslationMatrix(float[3][3]) {}

void ActorScreenInput::setCaptureHandler(VideoCaptureHandler* handler)
{
    m_handlerActor->setCaptureHandler(handler);
}

void ActorScreenInput::actorFailed(const std::string& actor, const std::string& message)
{
    PlatformFoundation::SystemLog("%s: %s actor failed: %s", name().c_str(), actor.c_str(), message.c_str());
    // The first frame may fail on an actor's thread before the operation
    // that let it run has returned: the failure (and the stop after it)
    // stands.
    PthreadMutex::Lock lock(m_reportMutex);
    if (!m_state.fail())
        return;
    setFailureReason(message);
    // The input stops its own actors (every frame in flight still comes home,
    // none is written any more), then the observers stop the recording. Both
    // join actors, so neither may run on the actor's thread that failed.
    m_reporter = std::thread([this] {
        stopPipeline();
        notify();
    });
}

}  // namespace VyrCapture
