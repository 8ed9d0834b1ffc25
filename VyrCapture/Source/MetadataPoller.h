#pragma once

#include <atomic>

#include "VyrCapture/Source/BinaryWriter.h"
#include "VyrCapture/Source/Buffer.h"
#include "VyrCapture/Source/Poller.h"
#include "VyrCapture/Source/RingRWArray.h"
#include "foundation/Clock.h"

namespace VyrCapture {

// The slot protocol shared by the metadata pollers: a ring of two slots
// between the polling thread and the write thread.
//
// Poll step: take the slot currentRead() names, step the ring, wait until the
// slot is empty, store the value and its record time (clock minus the paused
// seconds), mark it full.
// Write step: take the slot nextWrite() names, wait until it is full; when the
// filter accepts it, hand it to the handler, which marks it empty at the end of
// its event (a Handler receives a full slot and gives it back); otherwise mark
// it empty here. A slot is given back exactly once.
// Flush step (at stop, after the polling thread ended): each slot in index
// order is waited for until empty and then marked full and closed. A closed
// slot is skipped by the write step and stays full, so the write thread wakes,
// delivers nothing twice and never waits again.
template <class Self, class T> class MetadataPoller : public Poller {
public:
    typedef Handler<Self, T> HandlerType;
    typedef Buffer<T> SlotType;

    ~MetadataPoller() override
    {
        if (m_handler != nullptr) {
            m_handler->release();
        }
        m_ring->release();
    }

    // Replaces the handler, retaining the new one.
    void setCaptureHandler(HandlerType* handler)
    {
        if (handler == m_handler) {
            return;
        }
        if (handler != nullptr) {
            handler->retain();
        }
        if (m_handler != nullptr) {
            m_handler->release();
        }
        m_handler = handler;
    }

    HandlerType* handler() const { return m_handler; }
    RingRWArray<SlotType>* ring() const { return m_ring; }

    void setTimeOffsetProvider(PollerTimeOffsetProvider* provider) override { m_provider = provider; }
    PollerTimeOffsetProvider* timeOffsetProvider() const { return m_provider; }

    // The clock of the record times (the absolute-time clock by default).
    void setClock(Clock* clock) { m_clock = clock != nullptr ? clock : systemClock(); }

    void onMissedPolls(unsigned int, double) override {}

    void write() override
    {
        SlotType* slot = m_ring->nextWrite();
        slot->handover.lockForWriting();
        if (slot->closed) {
            return;
        }
        if (m_handler != nullptr && accepts(slot->value)) {
            m_handler->event(static_cast<Self*>(this), slot);
        } else {
            slot->handover.unlockFromWriting();
        }
    }

    void flushBuffers() override
    {
        const int n = m_ring->size();
        for (int i = 0; i < n; ++i) {
            SlotType* slot = m_ring->at(i);
            slot->handover.lockForCapture();
            slot->closed = true;
            if (i == n - 1) {
                // Before the last slot is handed over: a write thread that
                // wakes on it must see the poller closed, or it would pass
                // over closed slots until this thread runs again.
                m_closed.store(true);
            }
            slot->handover.unlockFromCapture();
        }
        if (n == 0) {
            m_closed.store(true);
        }
    }

    bool isClosed() const override { return m_closed.load(); }

    CaptureHandler* captureHandler() override { return m_handler; }

protected:
    MetadataPoller() : m_ring(new RingRWArray<SlotType>(2))
    {
        m_ring->retain();
        for (int i = 0; i < m_ring->size(); ++i) {
            m_ring->setAt(i, new SlotType());
        }
    }

    // The write filter: slots whose value it refuses are not written.
    virtual bool accepts(const T&) const { return true; }

    // Poll step, first half: the next slot, waited for until empty, with its
    // record time set.
    SlotType* beginPoll()
    {
        SlotType* slot = m_ring->currentRead();
        m_ring->stepRead();
        slot->handover.lockForCapture();
        slot->time = recordTime();
        return slot;
    }

    // Poll step, second half: the slot is full and the write side may take it.
    void endPoll(SlotType* slot) { slot->handover.unlockFromCapture(); }

    double recordTime() const
    {
        double now = m_clock->now();
        return m_provider != nullptr ? now - m_provider->offset() : now;
    }

private:
    MetadataPoller(const MetadataPoller&) = delete;
    MetadataPoller& operator=(const MetadataPoller&) = delete;

    HandlerType* m_handler = nullptr;
    RingRWArray<SlotType>* m_ring;
    PollerTimeOffsetProvider* m_provider = nullptr;
    Clock* m_clock = systemClock();
    std::atomic<bool> m_closed{false};
};

}  // namespace VyrCapture
