#pragma once

namespace VyrCapture {

class MediaInput;

// Told when an input fails (the input has set its state to 4).
class ErrorObserver {
public:
    virtual ~ErrorObserver() = default;
    virtual void observerUpdate(MediaInput* input) = 0;
};

}  // namespace VyrCapture
