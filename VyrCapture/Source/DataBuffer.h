#pragma once

#include <cstdint>

#include "foundation/PthreadMutex.h"

namespace VyrCapture {

// A byte ring between an audio callback, which writes, and a write thread,
// which reads. Every call is atomic under the ring's own lock, does one or two
// copies and allocates nothing.
//
// When the reader falls behind by more than the capacity, the oldest unread
// bytes make room: the read position moves on past them, the unread count
// stays at the capacity and the dropped bytes are counted. Bytes therefore
// never come out twice or out of order.
class DataBuffer {
public:
    // capacity bytes, zero-filled; at least 1.
    explicit DataBuffer(unsigned capacity);
    virtual ~DataBuffer();
    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;

    // Appends len bytes (of which only the last capacity bytes can be kept);
    // returns 0.
    int writeData(const void* src, unsigned len);
    // Takes the oldest min(unread, maxLen) bytes; stores that count through
    // got; returns 0.
    int readData(void* dst, unsigned maxLen, unsigned* got);
    unsigned bytesAvailable() const;
    unsigned capacity() const { return m_capacity; }
    // Bytes dropped so far to make room for newer ones.
    uint64_t bytesLost() const;

private:
    unsigned m_capacity;
    unsigned m_unread = 0;
    unsigned m_readPosition = 0;   // 0 ... capacity; the capacity itself stands for 0
    unsigned m_writePosition = 0;  // likewise
    uint8_t* m_storage;
    uint64_t m_lost = 0;
    PthreadMutex m_lock;  // guards m_unread, the positions and m_lost
};

}  // namespace VyrCapture
