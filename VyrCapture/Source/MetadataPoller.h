#pragma once

#include <atomic>

#include "VyrCapture/Source/BinaryWriter.h"
#include "VyrCapture/Source/Buffer.h"
#include "foundation/Clock.h"
#include "VyrCapture/Source/Poller.h"
#include "VyrCapture/Source/RingRWArray.h"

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
template <class Self, class T>
class MetadataPoller : public Poller {
public:
    typedef Handler<Self, T> HandlerType;
    typedef Buffer<T> SlotType;

    ~MetadataPoller() override {
        if (handler_ != nullptr) {
            handler_->release();
        }
        ring_->release();
    }

    // Replaces the handler, retaining the new one.
    void setCaptureHandler(HandlerType* handler) {
        if (handler == handler_) {
            return;
        }
        if (handler != nullptr) {
            handler->retain();
        }
        if (handler_ != nullptr) {
            handler_->release();
        }
        handler_ = handler;
    }

    HandlerType* handler() const { return handler_; }
    RingRWArray<SlotType>* ring() const { return ring_; }

    void setTimeOffsetProvider(PollerTimeOffsetProvider* provider) override { provider_ = provider; }
    PollerTimeOffsetProvider* timeOffsetProvider() const { return provider_; }

    // The clock of the record times (the absolute-time clock by default).
    void setClock(Clock* clock) { clock_ = clock != nullptr ? clock : systemClock(); }

    void onMissedPolls(unsigned int, double) override {}

    void write() override {
        SlotType* slot = ring_->nextWrite();
        slot->handover.lockForWriting();
        if (slot->closed) {
            return;
        }
        if (handler_ != nullptr && accepts(slot->value)) {
            handler_->event(static_cast<Self*>(this), slot);
        } else {
            slot->handover.unlockFromWriting();
        }
    }

    void flushBuffers() override {
        const int n = ring_->size();
        for (int i = 0; i < n; ++i) {
            SlotType* slot = ring_->at(i);
            slot->handover.lockForCapture();
            slot->closed = true;
            if (i == n - 1) {
                // Before the last slot is handed over: a write thread that
                // wakes on it must see the poller closed, or it would pass
                // over closed slots until this thread runs again.
                closed_.store(true);
            }
            slot->handover.unlockFromCapture();
        }
        if (n == 0) {
            closed_.store(true);
        }
    }

    bool isClosed() const override { return closed_.load(); }

    CaptureHandler* captureHandler() override { return handler_; }

protected:
    MetadataPoller() : ring_(new RingRWArray<SlotType>(2)) {
        ring_->retain();
        for (int i = 0; i < ring_->size(); ++i) {
            ring_->setAt(i, new SlotType());
        }
    }

    // The write filter: slots whose value it refuses are not written.
    virtual bool accepts(const T&) const { return true; }

    // Poll step, first half: the next slot, waited for until empty, with its
    // record time set.
    SlotType* beginPoll() {
        SlotType* slot = ring_->currentRead();
        ring_->stepRead();
        slot->handover.lockForCapture();
        slot->time = recordTime();
        return slot;
    }

    // Poll step, second half: the slot is full and the write side may take it.
    void endPoll(SlotType* slot) { slot->handover.unlockFromCapture(); }

    double recordTime() const {
        double now = clock_->now();
        return provider_ != nullptr ? now - provider_->offset() : now;
    }

private:
    MetadataPoller(const MetadataPoller&) = delete;
    MetadataPoller& operator=(const MetadataPoller&) = delete;

    HandlerType* handler_ = nullptr;
    RingRWArray<SlotType>* ring_;
    PollerTimeOffsetProvider* provider_ = nullptr;
    Clock* clock_ = systemClock();
    std::atomic<bool> closed_{false};
};

}  // namespace VyrCapture
