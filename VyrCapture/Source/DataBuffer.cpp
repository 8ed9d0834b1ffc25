/*
 * Passes bytes from a writer to a reader through a fixed ring. Both positions run from 0 to the
 * capacity and wrap by splitting a copy in two, while m_unread tells a full ring from an empty
 * one, since the positions are equal in both cases. A write never waits or fails for lack of room;
 * it pushes out the oldest unread bytes and adds them to m_lost.
 */
#include "VyrCapture/Source/DataBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace VyrCapture {

DataBuffer::DataBuffer(unsigned capacity) : m_capacity(std::max(capacity, 1u))
{
    m_storage = static_cast<uint8_t*>(std::calloc(m_capacity, 1));
    if (m_storage == nullptr) {
        throw std::bad_alloc();
    }
}

DataBuffer::~DataBuffer()
{
    std::free(m_storage);
}

int DataBuffer::writeData(const void* src, unsigned len)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(src);
    PthreadMutex::Lock lock(m_lock);
    if (len >= m_capacity) {
        // Only the newest capacity bytes fit: the ring holds exactly them.
        m_lost += m_unread + (len - m_capacity);
        std::memcpy(m_storage, bytes + (len - m_capacity), m_capacity);
        m_readPosition = 0;
        m_writePosition = m_capacity;
        m_unread = m_capacity;
        return 0;
    }
    // With capacity 8, position 6 and 5 bytes, 2 go to the end and 3 to the start, leaving the
    // position at 3.
    if (m_writePosition + len > m_capacity) {
        const unsigned first = m_capacity - m_writePosition;
        std::memcpy(m_storage + m_writePosition, bytes, first);
        std::memcpy(m_storage, bytes + first, len - first);
        m_writePosition = len - first;
    } else {
        std::memcpy(m_storage + m_writePosition, bytes, len);
        m_writePosition += len;
    }
    // Summed in 64 bits so that the count cannot wrap before it is compared.
    const uint64_t unread = static_cast<uint64_t>(m_unread) + len;
    if (unread > m_capacity) {
        // The newest bytes overwrote the oldest unread ones: read on after them.
        const unsigned dropped = static_cast<unsigned>(unread - m_capacity);
        m_readPosition += dropped;
        // With capacity 8, position 7 and 3 bytes dropped, 10 becomes 2. A result equal to the
        // capacity may stay, as the next copy then starts at 0.
        if (m_readPosition > m_capacity) {
            m_readPosition -= m_capacity;
        }
        m_lost += dropped;
        m_unread = m_capacity;
    } else {
        m_unread = static_cast<unsigned>(unread);
    }
    return 0;
}

int DataBuffer::readData(void* dst, unsigned maxLen, unsigned* got)
{
    uint8_t* out = static_cast<uint8_t*>(dst);
    PthreadMutex::Lock lock(m_lock);
    // An empty ring gives 0 bytes and still returns 0, so the caller has to look at got.
    const unsigned n = std::min(m_unread, maxLen);
    if (m_readPosition + n > m_capacity) {
        const unsigned first = m_capacity - m_readPosition;
        std::memcpy(out, m_storage + m_readPosition, first);
        std::memcpy(out + first, m_storage, n - first);
        m_readPosition = n - first;
    } else if (n > 0) {
        std::memcpy(out, m_storage + m_readPosition, n);
        m_readPosition += n;
    }
    m_unread -= n;
    *got = n;
    return 0;
}

unsigned DataBuffer::bytesAvailable() const
{
    PthreadMutex::Lock lock(m_lock);
    // A later write can only raise this count or leave it, so a sole reader can count on at least
    // this many bytes.
    return m_unread;
}

uint64_t DataBuffer::bytesLost() const
{
    PthreadMutex::Lock lock(m_lock);
    return m_lost;
}

}  // namespace VyrCapture
