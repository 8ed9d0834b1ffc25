#pragma once

#include <cstdint>

#include "foundation/Object.h"

namespace VyrCapture {

// The writing end of a recording. Inputs deliver what they capture to their
// handlers; the engine recorder drives every handler through this life cycle.
// Event operations arrive on the inputs' delivery threads and the life-cycle
// operations on the recorder's thread, so every concrete handler guards its
// state with a lock of its own.
class CaptureHandler : public virtual Object {
public:
    CaptureHandler() = default;
    ~CaptureHandler() override = default;

    // Recording starts; called on every handler before any input starts.
    virtual void startCapture() = 0;
    // First stop phase, before the inputs stop.
    virtual void stoppingCapture() = 0;
    // Last stop phase, after the inputs stopped: the handler finishes its file.
    virtual void stopCapture() = 0;
    // A pause begins at the engine's recorded time `seconds`: from now on the
    // handler holds what it gets until pauseCapture. The answer is the media
    // time (seconds) it has written; 0 when it does not count its media.
    virtual double pausingCapture(double seconds) = 0;
    // The pause is complete at media time `seconds` (the recorded time the
    // pause began at): what the handler holds up to it is written, the rest
    // is left out.
    virtual void pauseCapture(double seconds) = 0;
    // Recording resumes; called on every handler before any input resumes.
    virtual void unpauseCapture() = 0;
    virtual int32_t getNumScreenFramesWritten() = 0;
    // The furthest media time written, in seconds.
    virtual double maxSecondsRecorded() const = 0;
    // The media time up to which every stream of the handler is written; 0.0
    // until something was written.
    virtual double minSecondsRecorded() const = 0;
    // Seconds of media held back (buffered, not yet written) past
    // minSecondsRecorded() in every stream of the handler: with both, the
    // handler has every stream up to their sum.
    virtual double pauseBufferLength() = 0;
};

}  // namespace VyrCapture
