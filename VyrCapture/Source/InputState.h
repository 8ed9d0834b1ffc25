#pragma once

#include <atomic>

#include "VyrCapture/Source/MediaInput.h"

namespace VyrCapture {

// An input's state, read by the engine and changed both by the operation that
// drives the input and by the input's own threads when they fail. A failure
// stands: entering another state keeps it, and only the first failure is
// reported. Prepare and stop begin a new stage and set their state outright.
class InputState {
public:
    int get() const { return m_state.load(); }
    bool failed() const { return get() == kStateFailed; }

    // Enters `state` unless the input has failed meanwhile (a thread of the
    // input may fail on its first tick, while the start is still going on).
    // Returns whether the state was entered.
    bool enter(int state)
    {
        int current = m_state.load();
        while (current != kStateFailed) {
            if (m_state.compare_exchange_weak(current, state))
                return true;
        }
        return false;
    }
    // Enters `to` only when the state is `from`.
    bool replace(int from, int to) { return m_state.compare_exchange_strong(from, to); }
    // Sets the state whatever it was.
    void reset(int state) { m_state.store(state); }

    // Makes the input fail; true only for the first failure, the one to report.
    bool fail() { return m_state.exchange(kStateFailed) != kStateFailed; }
    // As fail(), but a stopped input does not fail (a device that goes away
    // after the recording ended).
    bool failUnlessStopped()
    {
        int current = m_state.load();
        while (current != kStateFailed && current != kStateStopped) {
            if (m_state.compare_exchange_weak(current, kStateFailed))
                return true;
        }
        return false;
    }

private:
    std::atomic<int> m_state{kStateStopped};
};

}  // namespace VyrCapture
