#pragma once

#include "VyrCapture/Source/CaptureHandler.h"
#include "foundation/Object.h"

namespace VyrCapture {

// Tells pollers how long their polling input has been paused, so that their
// sample times leave the pauses out.
class PollerTimeOffsetProvider {
public:
    virtual ~PollerTimeOffsetProvider() = default;
    // Seconds spent paused so far.
    virtual double offset() const = 0;
};

// A source sampled by a polling input: poll() and onMissedPolls() run on the
// polling thread once per tick, write() runs over and over on the write thread,
// flushBuffers() once when the input stops, after the polling thread ended.
class Poller : public virtual Object {
public:
    ~Poller() override = default;
    virtual void setTimeOffsetProvider(PollerTimeOffsetProvider* provider) = 0;
    // Takes the current slot (waiting until it is empty) and samples into it.
    virtual void poll(double rate) = 0;
    // Called right after poll with the whole periods the poll overran.
    virtual void onMissedPolls(unsigned int missed, double rate) = 0;
    // Takes the next slot (waiting until it is full) and delivers it.
    virtual void write() = 0;
    // Releases a write side that waits for a slot that will not be filled.
    virtual void flushBuffers() = 0;
    virtual CaptureHandler* captureHandler() = 0;
    // True once flushBuffers has closed every slot: everything sampled was
    // written and write() returns at once. The write thread ends when every
    // poller is closed, so it never spins after a stop.
    virtual bool isClosed() const { return false; }
    // Told by the polling input on its own thread: true right before it ends
    // the polling thread (pause or stop), false before that thread runs again.
    // A poll that waits for something outside ends early while interrupted, so
    // that the pause or stop does not wait for it.
    virtual void setPollsInterrupted(bool) {}
};

}  // namespace VyrCapture
