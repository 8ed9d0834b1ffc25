#include "VyrCapture/Source/DataBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace VyrCapture {

DataBuffer::DataBuffer(unsigned capacity) : capacity_(std::max(capacity, 1u))
{
    storage_ = static_cast<uint8_t*>(std::calloc(capacity_, 1));
    if (storage_ == nullptr) {
        throw std::bad_alloc();
    }
}

DataBuffer::~DataBuffer()
{
    std::free(storage_);
}

int DataBuffer::writeData(const void* src, unsigned len)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(src);
    PthreadMutex::Lock lock(lock_);
    if (len >= capacity_) {
        // Only the newest capacity bytes fit: the ring holds exactly them.
        lost_ += unread_ + (len - capacity_);
        std::memcpy(storage_, bytes + (len - capacity_), capacity_);
        readPosition_ = 0;
        writePosition_ = capacity_;
        unread_ = capacity_;
        return 0;
    }
    if (writePosition_ + len > capacity_) {
        const unsigned first = capacity_ - writePosition_;
        std::memcpy(storage_ + writePosition_, bytes, first);
        std::memcpy(storage_, bytes + first, len - first);
        writePosition_ = len - first;
    } else {
        std::memcpy(storage_ + writePosition_, bytes, len);
        writePosition_ += len;
    }
    const uint64_t unread = static_cast<uint64_t>(unread_) + len;
    if (unread > capacity_) {
        // The newest bytes overwrote the oldest unread ones: read on after them.
        const unsigned dropped = static_cast<unsigned>(unread - capacity_);
        readPosition_ += dropped;
        if (readPosition_ > capacity_) {
            readPosition_ -= capacity_;
        }
        lost_ += dropped;
        unread_ = capacity_;
    } else {
        unread_ = static_cast<unsigned>(unread);
    }
    return 0;
}

int DataBuffer::readData(void* dst, unsigned maxLen, unsigned* got)
{
    uint8_t* out = static_cast<uint8_t*>(dst);
    PthreadMutex::Lock lock(lock_);
    const unsigned n = std::min(unread_, maxLen);
    if (readPosition_ + n > capacity_) {
        const unsigned first = capacity_ - readPosition_;
        std::memcpy(out, storage_ + readPosition_, first);
        std::memcpy(out + first, storage_, n - first);
        readPosition_ = n - first;
    } else if (n > 0) {
        std::memcpy(out, storage_ + readPosition_, n);
        readPosition_ += n;
    }
    unread_ -= n;
    *got = n;
    return 0;
}

unsigned DataBuffer::bytesAvailable() const
{
    PthreadMutex::Lock lock(lock_);
    return unread_;
}

uint64_t DataBuffer::bytesLost() const
{
    PthreadMutex::Lock lock(lock_);
    return lost_;
}

}  // namespace VyrCapture
