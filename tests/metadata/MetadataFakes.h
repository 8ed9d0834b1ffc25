#pragma once

// Fakes of the metadata tests: a mouse location that counts its reads, and a
// handler that keeps what it receives.

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "VyrCapture/Source/BinaryWriter.h"
#include "VyrCapture/Source/MouseLocationCapture.h"
#include "tests/support/IdleHandler.h"

namespace MetadataTest {

// Each updateLocation moves to (n, 2n) for the n-th read.
class CountingMouse : public VyrCapture::MouseLocationCapture {
public:
    void updateLocation() override
    {
        m_n = ++reads;
        if (onRead) {
            onRead();
        }
    }
    float getMouseX() override { return static_cast<float>(m_n); }
    float getMouseY() override { return static_cast<float>(2 * m_n); }
    void getMouseLocation(int* x, int* y) override
    {
        *x = m_n;
        *y = 2 * m_n;
    }
    void getMouseLocation(float* x, float* y) override
    {
        *x = getMouseX();
        *y = getMouseY();
    }
    std::atomic<int> reads{0};
    std::function<void()> onRead;

private:
    int m_n = 0;
};

// Keeps every record it receives; gives each slot back like the file writer.
template <class Input, class T> class KeepingHandler : public OstrelTest::IdleHandler<VyrCapture::Handler<Input, T>> {
public:
    struct Entry {
        double time;
        T value;
    };

    void event(Input*, VyrCapture::Buffer<T>* slot) override
    {
        slot->handover.lockForWriting();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(Entry{slot->time, slot->value});
        }
        if (onEvent) {
            onEvent();
        }
        slot->handover.unlockFromWriting();
    }
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    std::function<void()> onEvent;

    void addInput(Input*) override {}

private:
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

}  // namespace MetadataTest
