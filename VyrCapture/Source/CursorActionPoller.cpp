#include "VyrCapture/Source/CursorActionPoller.h"

namespace VyrCapture {

const CGEventType CGEVENT_MAP[4] = {kCGEventLeftMouseDown, kCGEventLeftMouseUp, kCGEventRightMouseDown,
                                    kCGEventRightMouseUp};

namespace {

// Reads every counter again, stores it as the last count and returns the
// mask of the counters that moved. The difference is unsigned, so a counter
// that wrapped still counts as moved.
int calcCountDiffsAndReset(CGEventSourceStateID stateID, uint32_t* lastCounts)
{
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
    : m_firstPoll(true), m_lastCounts(new uint32_t[4]()),
      m_eventSource(CGEventSourceCreate(kCGEventSourceStateCombinedSessionState)),
      m_sourceStateID(CGEventSourceGetSourceStateID(m_eventSource))
{
}

CursorActionPoller::~CursorActionPoller()
{
    CGEventSourceRelease(m_eventSource);
    delete[] m_lastCounts;
}

void CursorActionPoller::poll(double)
{
    int value;
    if (m_firstPoll) {
        for (int i = 0; i < 4; ++i) {
            m_lastCounts[i] = CGEventSourceCounterForEventType(m_sourceStateID, CGEVENT_MAP[i]);
        }
        m_firstPoll = false;
        value = kCursorActionFirstRecord;
    } else {
        value = calcCountDiffsAndReset(m_sourceStateID, m_lastCounts);
    }
    SlotType* slot = beginPoll();
    slot->value = value;
    endPoll(slot);
}

}  // namespace VyrCapture
