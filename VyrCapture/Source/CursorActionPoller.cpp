#include "VyrCapture/Source/CursorActionPoller.h"

namespace VyrCapture {

const CGEventType CGEVENT_MAP[4] = {kCGEventLeftMouseDown, kCGEventLeftMouseUp,
                                    kCGEventRightMouseDown, kCGEventRightMouseUp};

namespace {

// Reads every counter again, stores it as the last count and returns the
// mask of the counters that moved. The difference is unsigned, so a counter
// that wrapped still counts as moved.
int calcCountDiffsAndReset(CGEventSourceStateID stateID, uint32_t* lastCounts) {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t count = CGEventSourceCounterForEventType(stateID, CGEVENT_MAP[i]);
        if (count - lastCounts[i] != 0) {
            value |= 1 << i;
        }
        lastCounts[i] = count;
    }
    return value;
}

}  // namespace

CursorActionPoller::CursorActionPoller()
    : firstPoll_(true),
      lastCounts_(new uint32_t[4]()),
      eventSource_(CGEventSourceCreate(kCGEventSourceStateCombinedSessionState)),
      sourceStateID_(CGEventSourceGetSourceStateID(eventSource_)) {}

CursorActionPoller::~CursorActionPoller() {
    CGEventSourceRelease(eventSource_);
    delete[] lastCounts_;
}

void CursorActionPoller::poll(double) {
    int value;
    if (firstPoll_) {
        for (int i = 0; i < 4; ++i) {
            lastCounts_[i] = CGEventSourceCounterForEventType(sourceStateID_, CGEVENT_MAP[i]);
        }
        firstPoll_ = false;
        value = kCursorActionFirstRecord;
    } else {
        value = calcCountDiffsAndReset(sourceStateID_, lastCounts_);
    }
    SlotType* slot = beginPoll();
    slot->value = value;
    endPoll(slot);
}

}  // namespace VyrCapture
