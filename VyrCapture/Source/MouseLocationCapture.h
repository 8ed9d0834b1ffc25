#pragma once

#include "foundation/Object.h"

namespace VyrCapture {

// A source of the mouse position in global display coordinates (origin at the
// top-left corner of the main display, y growing downwards).
class MouseLocationCapture : public virtual Object {
public:
    // The mouse location source every cursor capture and the cursor-location
    // poller use: a new CarbonMouseLocation.
    static MouseLocationCapture* create();

    ~MouseLocationCapture() override = default;

    // Reads the current position; the getters return what it read.
    virtual void updateLocation() = 0;
    virtual float getMouseX() = 0;
    virtual float getMouseY() = 0;
    virtual void getMouseLocation(int* x, int* y) = 0;
    virtual void getMouseLocation(float* x, float* y) = 0;
};

// The mouse position as the event manager gives it: two 16-bit coordinates,
// widened with their sign. A position that cannot be read keeps the last one.
class CarbonMouseLocation : public MouseLocationCapture {
public:
    CarbonMouseLocation() = default;
    ~CarbonMouseLocation() override = default;

    void updateLocation() override;
    float getMouseX() override { return static_cast<float>(m_x); }
    float getMouseY() override { return static_cast<float>(m_y); }
    void getMouseLocation(int* x, int* y) override;
    void getMouseLocation(float* x, float* y) override;

private:
    int m_x = 0;
    int m_y = 0;
};

}  // namespace VyrCapture
