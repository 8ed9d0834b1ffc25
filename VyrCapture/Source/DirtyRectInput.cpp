/*
 * Turns each screen-refresh report into one timed record while capturing. The callback fills the
 * single buffer, stamps it with the clock less the time spent paused, and passes it to the handler
 * before returning. Starting and unpausing register the callback; pausing, stopping and
 * destruction unregister it. The delivery lock keeps a report apart from changes to the handler,
 * the accepting flag and the paused time.
 */
#include "VyrCapture/Source/DirtyRectInput.h"

#include "VyrCapture/Source/InputState.h"
#include "foundation/PthreadMutex.h"
#include "platform/display/CGDisplay.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

// This record is the pointer registered with the callback, so it has to stay alive until the
// callback is unregistered.
struct DirtyRectInputImpl {
    DirtyRectInput* owner = nullptr;
    Buffer<DirtyRectArray>* buffer = nullptr;
    Handler<DirtyRectInput, DirtyRectArray>* handler = nullptr;
    InputState state;
    double pausedSeconds = 0.0;
    double pauseStart = 0.0;
    Clock* clock = nullptr;
    // Held while a report is handed on; `accepting` is cleared under it before
    // the callback is unregistered.
    PthreadMutex delivery;  // guards accepting and registered
    bool accepting = false;
    bool registered = false;
};

void screenRefreshCallback(unsigned int count, const CGRect* rects, void* record)
{
    DirtyRectInputImpl* impl = static_cast<DirtyRectInputImpl*>(record);
    PthreadMutex::Lock lock(impl->delivery);
    // A report can still come in after accepting was cleared but before the callback is
    // unregistered; it is dropped here.
    if (!impl->accepting || impl->handler == nullptr) {
        return;
    }
    Buffer<DirtyRectArray>* buffer = impl->buffer;
    // The slot is held for capture while it is filled and for writing while the handler has it, so
    // the two locks must be taken in this order.
    buffer->handover.lockForCapture();
    buffer->value.assign(count, rects);
    buffer->time = impl->clock->now() - impl->pausedSeconds;
    buffer->handover.unlockFromCapture();
    buffer->handover.lockForWriting();
    impl->handler->event(impl->owner, buffer);
    // The handler gives the slot back; one that did not is not waited for at
    // the next report. Only this callback uses the buffer, so this is no race.
    if (buffer->handover.isFull()) {
        buffer->handover.unlockFromWriting();
    }
}

DirtyRectInput::DirtyRectInput(Clock* clock) : m_impl(new DirtyRectInputImpl)
{
    m_impl->owner = this;
    m_impl->buffer = new Buffer<DirtyRectArray>();
    m_impl->buffer->retain();
    m_impl->clock = clock != nullptr ? clock : systemClock();
}

DirtyRectInput::~DirtyRectInput()
{
    // Comes first because a report still in progress uses the handler, the buffer and the record
    // released below.
    unregisterCallback();
    if (m_impl->handler != nullptr) {
        m_impl->handler->release();
    }
    m_impl->buffer->release();
    delete m_impl;
}

void DirtyRectInput::setCaptureHandler(Handler<DirtyRectInput, DirtyRectArray>* handler)
{
    // Keeps a running report from using the old handler while it is being replaced.
    PthreadMutex::Lock lock(m_impl->delivery);
    Object::setObject(m_impl->handler, handler);
}

void DirtyRectInput::registerCallback()
{
    {
        PthreadMutex::Lock lock(m_impl->delivery);
        // Set before registering, as the first report may arrive at once and would otherwise be
        // dropped.
        m_impl->accepting = true;
    }
    if (m_impl->registered) {
        return;
    }
    CGError error = CGRegisterScreenRefreshCallback(screenRefreshCallback, m_impl);
    if (error != kCGErrorSuccess) {
        PlatformFoundation::SystemLog("DirtyRectInput: could not register the screen refresh callback (error %d); "
                                      "no dirty rectangles are recorded",
                                      static_cast<int>(error));
        // The capture goes on without records. Since registered stays false, the next
        // registerCallback tries again.
        return;
    }
    m_impl->registered = true;
}

void DirtyRectInput::unregisterCallback()
{
    {
        PthreadMutex::Lock lock(m_impl->delivery);
        m_impl->accepting = false;
    }
    // Not under the delivery lock: unregistering waits for a report in progress.
    if (m_impl->registered) {
        CGUnregisterScreenRefreshCallback(screenRefreshCallback, m_impl);
        m_impl->registered = false;
    }
}

void DirtyRectInput::prepareCapture()
{
    m_impl->state.reset(kStatePrepared);
}

void DirtyRectInput::startCapture()
{
    registerCallback();
    m_impl->state.enter(kStateCapturing);
}

void DirtyRectInput::pauseCapture()
{
    // A second pause must not overwrite pauseStart, or the first part of the pause would be
    // counted as recorded time.
    if (m_impl->state.get() != kStateCapturing) {
        return;
    }
    m_impl->pauseStart = m_impl->clock->now();
    unregisterCallback();
    m_impl->state.enter(kStatePaused);
}

void DirtyRectInput::unpauseCapture()
{
    if (m_impl->state.get() != kStatePaused) {
        return;
    }
    {
        PthreadMutex::Lock lock(m_impl->delivery);
        // Added under the lock because the callback reads it, and before registering so that the
        // first new record already leaves the pause out. Paused at 10 and resumed at 14, a report
        // at 20 is stamped 16.
        m_impl->pausedSeconds += m_impl->clock->now() - m_impl->pauseStart;
    }
    registerCallback();
    m_impl->state.enter(kStateCapturing);
}

void DirtyRectInput::stopCapture()
{
    // Reports end before the state changes, so none is delivered once the state reads stopped.
    unregisterCallback();
    m_impl->state.reset(kStateStopped);
}

void DirtyRectInput::getCaptureHandlers(std::set<CaptureHandler*>* handlers)
{
    if (m_impl->handler != nullptr) {
        handlers->insert(m_impl->handler);
    }
}

int DirtyRectInput::state() const
{
    return m_impl->state.get();
}

}  // namespace VyrCapture
