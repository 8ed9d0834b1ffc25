#pragma once

#include <vector>

#include "foundation/Object.h"
#include "foundation/PthreadMutex.h"

namespace VyrCapture {

// A ring of retained slots between a poll side and a write side. The two
// positions advance independently; each slot's own hand-over flag says whose
// it is. Every operation holds the ring's mutex.
template <class T> class RingRWArray : public Object {
public:
    explicit RingRWArray(int n) : m_items(n > 0 ? n : 0, nullptr) {}

    ~RingRWArray() override
    {
        PthreadMutex::Lock lock(m_mutex);
        for (auto& item : m_items) {
            if (item != nullptr) {
                item->release();
                item = nullptr;
            }
        }
    }

    RingRWArray(const RingRWArray&) = delete;
    RingRWArray& operator=(const RingRWArray&) = delete;

    int size() const
    {
        PthreadMutex::Lock lock(m_mutex);
        return static_cast<int>(m_items.size());
    }

    T* at(int i) const
    {
        PthreadMutex::Lock lock(m_mutex);
        return m_items.at(static_cast<std::size_t>(i));
    }

    // Stores the item in a null entry and retains it.
    void setAt(int i, T* item)
    {
        PthreadMutex::Lock lock(m_mutex);
        T*& entry = m_items.at(static_cast<std::size_t>(i));
        if (item != nullptr) {
            item->retain();
        }
        if (entry != nullptr) {
            entry->release();
        }
        entry = item;
    }

    // The slot the poll side uses next.
    T* currentRead() const
    {
        PthreadMutex::Lock lock(m_mutex);
        return m_items.empty() ? nullptr : m_items[m_readIndex];
    }

    void stepRead()
    {
        PthreadMutex::Lock lock(m_mutex);
        if (m_items.empty()) {
            return;
        }
        m_lastRead = m_readIndex;
        m_readIndex = (m_readIndex + 1) % static_cast<int>(m_items.size());
    }

    // The slot the write side uses next; advances the write position.
    T* nextWrite()
    {
        PthreadMutex::Lock lock(m_mutex);
        if (m_items.empty()) {
            return nullptr;
        }
        T* item = m_items[m_writeIndex];
        m_writeIndex = (m_writeIndex + 1) % static_cast<int>(m_items.size());
        return item;
    }

    int lastRead() const
    {
        PthreadMutex::Lock lock(m_mutex);
        return m_lastRead;
    }

private:
    std::vector<T*> m_items;
    int m_readIndex = 0;
    int m_writeIndex = 0;
    int m_lastRead = -1;
    mutable PthreadMutex m_mutex;  // guards the items and the indices
};

}  // namespace VyrCapture
