#include "VyrCapture/Source/DirtyRectInput.h"

#include <atomic>

#include "foundation/PthreadMutex.h"
#include "platform/display/CGDisplay.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

struct DirtyRectInputImpl {
    DirtyRectInput* owner = nullptr;
    Buffer<DirtyRectArray>* buffer = nullptr;
    Handler<DirtyRectInput, DirtyRectArray>* handler = nullptr;
    std::atomic<int> state{kStateStopped};
    double pausedSeconds = 0.0;
    double pauseStart = 0.0;
    Clock* clock = nullptr;
    // Held while a report is handed on; `accepting` is cleared under it before
    // the callback is unregistered.
    PthreadMutex delivery;  // guards accepting and registered
    bool accepting = false;
    bool registered = false;
};

void screenRefreshCallback(unsigned int count, const CGRect* rects, void* record) {
    DirtyRectInputImpl* impl = static_cast<DirtyRectInputImpl*>(record);
    PthreadMutex::Lock lock(impl->delivery);
    if (!impl->accepting || impl->handler == nullptr) {
        return;
    }
    Buffer<DirtyRectArray>* buffer = impl->buffer;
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

DirtyRectInput::DirtyRectInput(Clock* clock) : impl_(new DirtyRectInputImpl) {
    impl_->owner = this;
    impl_->buffer = new Buffer<DirtyRectArray>();
    impl_->buffer->retain();
    impl_->clock = clock != nullptr ? clock : systemClock();
}

DirtyRectInput::~DirtyRectInput() {
    unregisterCallback();
    if (impl_->handler != nullptr) {
        impl_->handler->release();
    }
    impl_->buffer->release();
    delete impl_;
}

void DirtyRectInput::setCaptureHandler(Handler<DirtyRectInput, DirtyRectArray>* handler) {
    PthreadMutex::Lock lock(impl_->delivery);
    Object::setObject(impl_->handler, handler);
}

void DirtyRectInput::registerCallback() {
    {
        PthreadMutex::Lock lock(impl_->delivery);
        impl_->accepting = true;
    }
    if (impl_->registered) {
        return;
    }
    CGError error = CGRegisterScreenRefreshCallback(screenRefreshCallback, impl_);
    if (error != kCGErrorSuccess) {
        PlatformFoundation::SystemLog(
            "DirtyRectInput: could not register the screen refresh callback (error %d); "
            "no dirty rectangles are recorded",
            static_cast<int>(error));
        return;
    }
    impl_->registered = true;
}

void DirtyRectInput::unregisterCallback() {
    {
        PthreadMutex::Lock lock(impl_->delivery);
        impl_->accepting = false;
    }
    // Not under the delivery lock: unregistering waits for a report in progress.
    if (impl_->registered) {
        CGUnregisterScreenRefreshCallback(screenRefreshCallback, impl_);
        impl_->registered = false;
    }
}

void DirtyRectInput::prepareCapture() {
    impl_->state = kStatePrepared;
}

void DirtyRectInput::startCapture() {
    registerCallback();
    impl_->state = kStateCapturing;
}

void DirtyRectInput::pauseCapture() {
    if (impl_->state != kStateCapturing) {
        return;
    }
    impl_->pauseStart = impl_->clock->now();
    unregisterCallback();
    impl_->state = kStatePaused;
}

void DirtyRectInput::unpauseCapture() {
    if (impl_->state != kStatePaused) {
        return;
    }
    {
        PthreadMutex::Lock lock(impl_->delivery);
        impl_->pausedSeconds += impl_->clock->now() - impl_->pauseStart;
    }
    registerCallback();
    impl_->state = kStateCapturing;
}

void DirtyRectInput::stopCapture() {
    unregisterCallback();
    impl_->state = kStateStopped;
}

void DirtyRectInput::getCaptureHandlers(std::set<CaptureHandler*>* handlers) {
    if (impl_->handler != nullptr) {
        handlers->insert(impl_->handler);
    }
}

int DirtyRectInput::state() const {
    return impl_->state.load();
}

}  // namespace VyrCapture
