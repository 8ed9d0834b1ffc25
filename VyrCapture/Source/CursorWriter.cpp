/*
 * Writes the cursor's pictures and positions to a binary side file. The constructor opens the file
 * and fixes the frame rate, start writes the header and has to be called before the first frame,
 * and writeCursorBuffer then appends the chunks of each frame. The file is closed by the
 * destructor.
 */
#include "VyrCapture/Source/CursorWriter.h"

#include <cmath>
#include <cstring>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/CursorInput.h"

namespace VyrCapture {

namespace {

void put(FILE* file, const void* bytes, size_t size)
{
    if (file)
        std::fwrite(bytes, 1, size, file);
}

template <class T> void put(FILE* file, T value)
{
    put(file, &value, sizeof value);
}

// Drops the fraction, so 29.97 becomes 29. The negated test also sends NaN to 0, and rates too
// large for 32 bits are held at the maximum, since converting them would be undefined.
uint32_t truncatedRate(double rate)
{
    if (!(rate > 0.0))
        return 0;
    return rate >= 4294967295.0 ? 4294967295u : uint32_t(std::trunc(rate));
}

}  // namespace

CursorWriter::CursorWriter(const char* path, CursorInput* input, tagVyrRect rect)
    : m_file(path ? std::fopen(path, "w") : nullptr), m_frameRate(input ? truncatedRate(input->getFrameRate()) : 0),
      m_rect(rect)
{
}

CursorWriter::~CursorWriter()
{
    PthreadMutex::Lock lock(m_mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

void CursorWriter::start()
{
    PthreadMutex::Lock lock(m_mutex);
    put(m_file, "CRSR", 4);
    put<uint32_t>(m_file, m_frameRate);
    put<int32_t>(m_file, m_rect.x);
    put<int32_t>(m_file, m_rect.y);
    put<int32_t>(m_file, m_rect.width);
    put<int32_t>(m_file, m_rect.height);
}

void CursorWriter::writeCursorBuffer(CaptureBuffer* buffer)
{
    CursorBuffer* cursor = buffer ? buffer->cursorBuffer : nullptr;
    if (!cursor)
        return;
    // m_lastSeed starts at -1, so a first cursor with seed 0 still gets its picture written.
    if (cursor->seed != m_lastSeed) {
        PthreadMutex::Lock lock(m_mutex);
        put(m_file, "CSRI", 4);
        put<uint32_t>(m_file, cursor->width());
        put<uint32_t>(m_file, cursor->height());
        put<uint32_t>(m_file, cursor->pixelFormat());
        put<uint32_t>(m_file, cursor->bytesPerPixel());
        put<float>(m_file, float(cursor->hotSpot.x));
        put<float>(m_file, float(cursor->hotSpot.y));
        if (cursor->pixels())
            put(m_file, cursor->pixels(), cursor->byteCount());
        m_lastSeed = cursor->seed;
    }
    // The lock for the picture ended with its block, so this one is taken afresh and covers only
    // the location chunk.
    PthreadMutex::Lock lock(m_mutex);
    put(m_file, "CSRL", 4);
    put<float>(m_file, float(cursor->position.x));
    put<float>(m_file, float(cursor->position.y));
    put<int32_t>(m_file, buffer->ticks);
    put<float>(m_file, buffer->rate);
}

}  // namespace VyrCapture
