#pragma once

#include <vector>

#include "foundation/Object.h"
#include "foundation/PthreadMutex.h"

namespace VyrCapture {

// A ring of retained slots between a poll side and a write side. The two
// positions advance independently; each slot's own hand-over flag says whose
// it is. Every operation holds the ring's mutex.
template <class T>
class RingRWArray : public Object {
public:
    explicit RingRWArray(int n) : items_(n > 0 ? n : 0, nullptr) {}

    ~RingRWArray() override {
        PthreadMutex::Lock lock(mutex_);
        for (auto& item : items_) {
            if (item != nullptr) {
                item->release();
                item = nullptr;
            }
        }
    }

    RingRWArray(const RingRWArray&) = delete;
    RingRWArray& operator=(const RingRWArray&) = delete;

    int size() const {
        PthreadMutex::Lock lock(mutex_);
        return static_cast<int>(items_.size());
    }

    T* at(int i) const {
        PthreadMutex::Lock lock(mutex_);
        return items_.at(static_cast<std::size_t>(i));
    }

    // Stores the item in a null entry and retains it.
    void setAt(int i, T* item) {
        PthreadMutex::Lock lock(mutex_);
        T*& entry = items_.at(static_cast<std::size_t>(i));
        if (item != nullptr) {
            item->retain();
        }
        if (entry != nullptr) {
            entry->release();
        }
        entry = item;
    }

    // The slot the poll side uses next.
    T* currentRead() const {
        PthreadMutex::Lock lock(mutex_);
        return items_.empty() ? nullptr : items_[readIndex_];
    }

    void stepRead() {
        PthreadMutex::Lock lock(mutex_);
        if (items_.empty()) {
            return;
        }
        lastRead_ = readIndex_;
        readIndex_ = (readIndex_ + 1) % static_cast<int>(items_.size());
    }

    // The slot the write side uses next; advances the write position.
    T* nextWrite() {
        PthreadMutex::Lock lock(mutex_);
        if (items_.empty()) {
            return nullptr;
        }
        T* item = items_[writeIndex_];
        writeIndex_ = (writeIndex_ + 1) % static_cast<int>(items_.size());
        return item;
    }

    int lastRead() const {
        PthreadMutex::Lock lock(mutex_);
        return lastRead_;
    }

private:
    std::vector<T*> items_;
    int readIndex_ = 0;
    int writeIndex_ = 0;
    int lastRead_ = -1;
    mutable PthreadMutex mutex_;  // guards the items and the indices
};

}  // namespace VyrCapture
