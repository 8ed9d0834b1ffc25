#pragma once

#include <cstdint>

#include "VyrCapture/Source/MetadataPoller.h"
#include "platform/display/X11Mouse.h"

namespace VyrCapture {

// The four event types whose counters the cursor-action poller reads, in bit
// order: bit i of a record stands for CGEVENT_MAP[i].
extern const CGEventType CGEVENT_MAP[4];

// Value of the first record of a recording.
const int kCursorActionFirstRecord = 16;

// Samples the session's mouse-button event counters into "cursoraction.dat".
// The first poll takes the counters as they stand and records 16; every later
// poll records a mask with bit i set when counter CGEVENT_MAP[i] moved since
// the poll before. Only non-zero values are written.
class CursorActionPoller : public MetadataPoller<CursorActionPoller, int> {
public:
    CursorActionPoller();
    ~CursorActionPoller() override;

    void poll(double rate) override;

protected:
    bool accepts(const int& value) const override { return value != 0; }

private:
    bool m_firstPoll;
    uint32_t* m_lastCounts;
    CGEventSourceRef m_eventSource;
    CGEventSourceStateID m_sourceStateID;
};

}  // namespace VyrCapture
