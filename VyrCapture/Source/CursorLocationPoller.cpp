#include "VyrCapture/Source/CursorLocationPoller.h"

namespace VyrCapture {

CursorLocationPoller::CursorLocationPoller(MouseLocationCapture* capture) : capture_(nullptr) {
    Object::setObject(capture_, capture);
}

CursorLocationPoller::~CursorLocationPoller() {
    if (capture_ != nullptr) {
        capture_->release();
    }
}

void CursorLocationPoller::poll(double) {
    SlotType* slot = beginPoll();
    if (capture_ != nullptr) {
        capture_->updateLocation();
        slot->value = CGPointMake(capture_->getMouseX(), capture_->getMouseY());
    }
    endPoll(slot);
}

}  // namespace VyrCapture
