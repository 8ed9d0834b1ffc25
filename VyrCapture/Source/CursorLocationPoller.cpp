/*
 * Records the mouse position once per poll: takes a slot from the base class, updates the location
 * source, stores its coordinates in the slot and hands the slot back.
 */
#include "VyrCapture/Source/CursorLocationPoller.h"

namespace VyrCapture {

CursorLocationPoller::CursorLocationPoller(MouseLocationCapture* capture) : m_capture(nullptr)
{
    Object::setObject(m_capture, capture);
}

CursorLocationPoller::~CursorLocationPoller()
{
    if (m_capture != nullptr) {
        m_capture->release();
    }
}

void CursorLocationPoller::poll(double)
{
    SlotType* slot = beginPoll();
    if (m_capture != nullptr) {
        m_capture->updateLocation();
        slot->value = CGPointMake(m_capture->getMouseX(), m_capture->getMouseY());
    }
    endPoll(slot);
}

}  // namespace VyrCapture
