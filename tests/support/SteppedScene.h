// A screen that changes in known steps, for recordings read back frame by
// frame: a gradient fills the screen, then step k paints a rectangle of its own
// colour. No two rectangles overlap, so every grab sees the scene after a whole
// number of steps, and a frame of the recorded region is one of its states.
//
// This header brings in <X11/Xlib.h> through XTestWindow.h; include it after
// headers that use the Xlib macro names.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "tests/support/XTestWindow.h"

namespace OstrelTest {

struct SceneRect {
    int x, y, w, h;  // root coordinates
    uint32_t rgb;    // 0xRRGGBB
};

class SteppedScene {
public:
    // The recorded region (root coordinates), the number of steps and the
    // rectangle step k paints.
    SteppedScene(int x, int y, int width, int height, int steps, std::function<SceneRect(int k)> step)
        : m_step(std::move(step))
    {
        for (int done = 0; done <= steps; ++done)
            m_states.push_back(regionAfter(x, y, width, height, done));
    }

    // The colour of screen pixel (x, y) before the first step.
    static uint32_t background(int x, int y)
    {
        return uint32_t(x / 3 & 0xFF) << 16 | uint32_t(y / 2 & 0xFF) << 8 | uint32_t((x + y) / 5 & 0xFF);
    }

    int steps() const { return int(m_states.size()) - 1; }
    SceneRect step(int k) const { return m_step(k); }

    // `screen` is a window over the whole screen at (0, 0).
    void paintBackground(XTestWindow& screen) const { screen.paint(background); }
    // Paints step k and returns once the server has drawn it.
    void paintStep(XTestWindow& screen, int k) const
    {
        const SceneRect s = m_step(k);
        screen.fillRect(s.x, s.y, unsigned(s.w), unsigned(s.h), s.rgb);
        screen.sync();
    }

    // The region as the recorder stores it (bottom row first, BGRA bytes)
    // after the first `done` steps.
    const std::vector<uint8_t>& state(int done) const { return m_states[size_t(done)]; }

    // The first state from `from` on that `frame` shows with no colour
    // channel more than `tolerance` off (alpha is not compared), or -1. The
    // largest difference of that match goes to *difference.
    int match(const std::vector<uint8_t>& frame, int from, int tolerance = 0, int* difference = nullptr) const
    {
        for (int k = from; k <= steps(); ++k) {
            const std::vector<uint8_t>& expected = m_states[size_t(k)];
            if (frame.size() != expected.size())
                continue;
            int largest = 0;
            for (size_t i = 0; i < frame.size() && largest <= tolerance; ++i)
                if (i % 4 != 3)
                    largest = std::max(largest, std::abs(int(frame[i]) - int(expected[i])));
            if (largest <= tolerance) {
                if (difference != nullptr)
                    *difference = largest;
                return k;
            }
        }
        return -1;
    }

private:
    std::vector<uint8_t> regionAfter(int x0, int y0, int width, int height, int done) const
    {
        std::vector<uint8_t> f(size_t(width) * size_t(height) * 4);
        for (int row = 0; row < height; ++row) {
            const int y = y0 + height - 1 - row;
            for (int col = 0; col < width; ++col) {
                const int x = x0 + col;
                uint32_t rgb = background(x, y);
                for (int k = 0; k < done; ++k) {
                    const SceneRect s = m_step(k);
                    if (x >= s.x && x < s.x + s.w && y >= s.y && y < s.y + s.h)
                        rgb = s.rgb;
                }
                uint8_t* p = &f[(size_t(row) * size_t(width) + size_t(col)) * 4];
                p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = 0xFF;
            }
        }
        return f;
    }

    std::function<SceneRect(int)> m_step;
    std::vector<std::vector<uint8_t>> m_states;
};

}  // namespace OstrelTest
