/*
 * Shows a window on an X display over a connection of its own and puts known pixels or a cursor
 * into it. The constructor returns only once the window is mapped, so drawing can follow at once.
 * Drawing, moving, cursor and pointer calls end in sync(), so the server has handled them before
 * the caller goes on. Colours are 0xRRGGBB numbers used as raw pixel values, which needs a visual
 * with that channel layout; only the cursor converts them.
 */
#include "tests/support/XTestWindow.h"

#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace OstrelTest {

// At (10, 3) red is 73, green 18 and blue (10 ^ 3) * 3 = 27, giving 0x49121B; larger sums wrap at
// 256.
uint32_t testPatternPixel(int x, int y)
{
    const uint32_t r = static_cast<uint32_t>(x * 7 + y) & 0xFF;
    const uint32_t g = static_cast<uint32_t>(y * 5 + 3) & 0xFF;
    const uint32_t b = static_cast<uint32_t>((x ^ y) * 3) & 0xFF;
    return (r << 16) | (g << 8) | b;
}

XTestWindow::XTestWindow(const std::string& displayName, int x, int y, unsigned width, unsigned height)
    : m_width(width), m_height(height)
{
    m_dpy = XOpenDisplay(displayName.c_str());
    if (!m_dpy)
        throw std::runtime_error("XTestWindow: cannot open display " + displayName);
    const int screen = DefaultScreen(m_dpy);
    XSetWindowAttributes attrs{};
    // Keeps a window manager from placing or framing the window, so it stays at the x, y asked
    // for.
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(m_dpy, screen);
    attrs.event_mask = StructureNotifyMask | ExposureMask;
    m_window = XCreateWindow(m_dpy, RootWindow(m_dpy, screen), x, y, width, height, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(m_dpy, m_window);
    XEvent event;
    // Drawing into a window not yet mapped is lost, so wait for MapNotify; other structure events
    // read here are dropped.
    do {
        XWindowEvent(m_dpy, m_window, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    sync();
}

XTestWindow::~XTestWindow()
{
    if (!m_dpy)
        return;
    if (m_cursor)
        XFreeCursor(m_dpy, m_cursor);
    XDestroyWindow(m_dpy, m_window);
    XCloseDisplay(m_dpy);
}

void XTestWindow::sync()
{
    XSync(m_dpy, False);
}

void XTestWindow::paint(const std::function<uint32_t(int, int)>& rgbAt)
{
    const int screen = DefaultScreen(m_dpy);
    Visual* visual = DefaultVisual(m_dpy, screen);
    const int depth = DefaultDepth(m_dpy, screen);
    // XDestroyImage frees the data with free().
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(m_width) * m_height * 4));
    // The image uses `data` without copying it, and owns it only once this call succeeds.
    XImage* image = XCreateImage(m_dpy, visual, depth, ZPixmap, 0, data, m_width, m_height, 32, 0);
    if (!image) {
        std::free(data);
        throw std::runtime_error("XTestWindow: XCreateImage failed");
    }
    for (unsigned row = 0; row < m_height; ++row)
        for (unsigned col = 0; col < m_width; ++col)
            XPutPixel(image, static_cast<int>(col), static_cast<int>(row),
                      rgbAt(static_cast<int>(col), static_cast<int>(row)));
    GC gc = XCreateGC(m_dpy, m_window, 0, nullptr);
    XPutImage(m_dpy, m_window, gc, image, 0, 0, 0, 0, m_width, m_height);
    XFreeGC(m_dpy, gc);
    XDestroyImage(image);
    sync();
}

void XTestWindow::fill(uint32_t rgb)
{
    fillRect(0, 0, m_width, m_height, rgb);
}

void XTestWindow::fillRect(int x, int y, unsigned width, unsigned height, uint32_t rgb)
{
    GC gc = XCreateGC(m_dpy, m_window, 0, nullptr);
    XSetForeground(m_dpy, gc, rgb);
    XFillRectangle(m_dpy, m_window, gc, x, y, width, height);
    XFreeGC(m_dpy, gc);
    sync();
}

void XTestWindow::move(int x, int y)
{
    XMoveWindow(m_dpy, m_window, x, y);
    sync();
}

void XTestWindow::setBitmapCursor(const BitmapCursor& c)
{
    // Rows start on a whole byte: width 10 takes (10 + 7) / 8 = 2 bytes, and column 9 is bit 1 of
    // the second.
    const unsigned bytesPerRow = (c.width + 7) / 8;
    std::vector<char> source(bytesPerRow * c.height, 0);
    std::vector<char> mask(bytesPerRow * c.height, 0);
    for (unsigned row = 0; row < c.height; ++row)
        for (unsigned col = 0; col < c.width; ++col) {
            const size_t i = static_cast<size_t>(row) * c.width + col;
            const char bit = static_cast<char>(1 << (col % 8));  // LSB first bitmaps
            if (c.source[i])
                source[row * bytesPerRow + col / 8] |= bit;
            if (c.mask[i])
                mask[row * bytesPerRow + col / 8] |= bit;
        }
    Pixmap sourcePixmap = XCreateBitmapFromData(m_dpy, m_window, source.data(), c.width, c.height);
    Pixmap maskPixmap = XCreateBitmapFromData(m_dpy, m_window, mask.data(), c.width, c.height);
    auto toColor = [](uint32_t rgb) {
        XColor color{};
        // XColor channels have 16 bits; times 257 repeats the byte, so 0x80 becomes 0x8080 and
        // 0xFF the full 0xFFFF.
        color.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
        color.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
        color.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
        color.flags = DoRed | DoGreen | DoBlue;
        return color;
    };
    XColor fg = toColor(c.foreground);
    XColor bg = toColor(c.background);
    Cursor cursor = XCreatePixmapCursor(m_dpy, sourcePixmap, maskPixmap, &fg, &bg, c.hotX, c.hotY);
    XFreePixmap(m_dpy, sourcePixmap);
    XFreePixmap(m_dpy, maskPixmap);
    XDefineCursor(m_dpy, m_window, cursor);
    // The old cursor is freed only after the new one has replaced it on the window.
    if (m_cursor)
        XFreeCursor(m_dpy, m_cursor);
    m_cursor = cursor;
    sync();
}

void XTestWindow::warpPointer(int x, int y)
{
    // With no source window the pointer moves from wherever it is; x, y count from this window's
    // top-left corner.
    XWarpPointer(m_dpy, None, m_window, 0, 0, 0, 0, x, y);
    sync();
}

}  // namespace OstrelTest
