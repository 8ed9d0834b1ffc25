#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/Object.h"
#include "foundation/PthreadMutex.h"
#include "foundation/VyrImage.h"

namespace VyrCapture {

class CaptureBuffer;
class CursorInput;

// The cursor side file of a movie: a "CRSR" header with the frame rate and
// the recorded region, then per frame an image chunk ("CSRI") when the
// cursor's picture changed (its seed differs from the last one written) and
// a location chunk ("CSRL"). Numbers in the machine's byte order (little-
// endian), 32-bit integers and single-precision floats, no gaps.
//
// The results of opening and writing are not examined: a file that did not
// open makes every write do nothing.
class CursorWriter : public Object {
public:
    CursorWriter(const char* path, CursorInput* input, tagVyrRect rect);
    ~CursorWriter() override;
    CursorWriter(const CursorWriter&) = delete;
    CursorWriter& operator=(const CursorWriter&) = delete;

    // Writes the header.
    void start();
    // The chunks of one frame from its cursor part (nothing without one).
    void writeCursorBuffer(CaptureBuffer* buffer);
    void finalize() {}

    uint32_t frameRate() const { return m_frameRate; }

private:
    FILE* m_file;
    PthreadMutex m_mutex;  // guards m_file and the last cursor written
    uint32_t m_frameRate;
    tagVyrRect m_rect;
    int m_lastSeed = -1;
};

}  // namespace VyrCapture
