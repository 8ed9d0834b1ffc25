#pragma once

// Small X11 helpers for integration tests: a connection closed by its holder,
// and a window on its own connection that can be painted with a known
// pattern, moved, and given a cursor. This header
// brings in <X11/Xlib.h> and its macros (None, Bool, Status, True, False);
// include it after headers that use those names.

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace OstrelTest {

// A deterministic colour (0xRRGGBB) for pixel (x, y) of a test pattern: every
// row and column differs, so flips and offsets show.
uint32_t testPatternPixel(int x, int y);

// A two-colour cursor picture for XTestWindow::setBitmapCursor.
struct BitmapCursor {
    unsigned width = 0;
    unsigned height = 0;
    // width * height entries, row by row: `source` picks the foreground where
    // `mask` is set; where `mask` is clear the pixel is transparent.
    std::vector<bool> source;
    std::vector<bool> mask;
    uint32_t foreground = 0xFFFFFF;  // 0xRRGGBB
    uint32_t background = 0x000000;  // 0xRRGGBB
    unsigned hotX = 0;
    unsigned hotY = 0;
};

// An own connection to displayName, closed when the holder goes (also after a
// failed assertion). It stands for its Display* in Xlib calls; that is null
// when the display cannot be opened.
//
//   OstrelTest::XConnection dpy(server.displayName());
//   ASSERT_NE(dpy.get(), nullptr);
//   XSync(dpy, False);
class XConnection {
public:
    explicit XConnection(const std::string& displayName) : m_dpy(XOpenDisplay(displayName.c_str())) {}
    ~XConnection()
    {
        if (m_dpy != nullptr)
            XCloseDisplay(m_dpy);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    ::Display* get() const { return m_dpy; }
    operator ::Display*() const { return m_dpy; }

private:
    ::Display* m_dpy;
};

class XTestWindow {
public:
    // Opens its own connection to displayName and maps an override-redirect
    // window at (x, y) of width x height in root coordinates. Throws
    // std::runtime_error when the display cannot be opened.
    XTestWindow(const std::string& displayName, int x, int y, unsigned width, unsigned height);
    ~XTestWindow();

    XTestWindow(const XTestWindow&) = delete;
    XTestWindow& operator=(const XTestWindow&) = delete;

    ::Display* display() const { return m_dpy; }
    ::Window window() const { return m_window; }
    unsigned width() const { return m_width; }
    unsigned height() const { return m_height; }

    // Paints every pixel with rgbAt(column, row) (0xRRGGBB) and waits until the
    // server has done it.
    void paint(const std::function<uint32_t(int x, int y)>& rgbAt);
    void paintPattern() { paint(testPatternPixel); }
    void fill(uint32_t rgb);
    // Fills a rectangle of the window (window coordinates).
    void fillRect(int x, int y, unsigned width, unsigned height, uint32_t rgb);

    void move(int x, int y);

    // Defines the window's cursor and warps the pointer to window point (x, y)
    // so that the cursor becomes the current one.
    void setBitmapCursor(const BitmapCursor& cursor);
    void warpPointer(int x, int y);

    // Round trip to the server: everything asked so far has been done.
    void sync();

private:
    ::Display* m_dpy = nullptr;
    ::Window m_window = 0;
    ::Cursor m_cursor = 0;
    unsigned m_width = 0;
    unsigned m_height = 0;
};

}  // namespace OstrelTest
