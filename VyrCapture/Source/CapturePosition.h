#pragma once

#include "foundation/Position.h"

namespace VyrCapture {

class MouseLocationCapture;

// Where the recorded region lies: its top-left corner in global display
// coordinates, fixed at construction unless a position callback supplies it.
class CapturePosition : public Position {
public:
    typedef void (*PositionCallback)(double* x, double* y, void* info);

    CapturePosition() = default;
    CapturePosition(double x, double y) : Position(x, y) {}
    ~CapturePosition() override;

    // With a callback the callback fills x and y; otherwise the stored values.
    void getPosition(double* x, double* y) override;
    // As above, truncated toward zero.
    void getPosition(int* x, int* y) override;
    virtual void setPositionCallback(PositionCallback callback, void* info);
    // Stores and retains the location; the previous one is released.
    virtual void setMouseLocationCapture(MouseLocationCapture* location);

    MouseLocationCapture* mouseLocationCapture() const { return m_mouseLocation; }

private:
    MouseLocationCapture* m_mouseLocation = nullptr;
    PositionCallback m_positionCallback = nullptr;
    void* m_callbackInfo = nullptr;
};

}  // namespace VyrCapture
