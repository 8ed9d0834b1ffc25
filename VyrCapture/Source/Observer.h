#pragma once

namespace VyrCapture {

// Told by the engine recorder after each change of its state.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void observerUpdate() = 0;
};

}  // namespace VyrCapture
