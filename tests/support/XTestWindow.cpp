#include "tests/support/XTestWindow.h"

#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace OstrelTest {

uint32_t testPatternPixel(int x, int y)
{
    const uint32_t r = static_cast<uint32_t>(x * 7 + y) & 0xFF;
    const uint32_t g = static_cast<uint32_t>(y * 5 + 3) & 0xFF;
    const uint32_t b = static_cast<uint32_t>((x ^ y) * 3) & 0xFF;
    return (r << 16) | (g << 8) | b;
}

XTestWindow::XTestWindow(const std::string& displayName, int x, int y, unsigned width,
                         unsigned height)
    : width_(width), height_(height)
{
    dpy_ = XOpenDisplay(displayName.c_str());
    if (!dpy_)
        throw std::runtime_error("XTestWindow: cannot open display " + displayName);
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy_, screen);
    attrs.event_mask = StructureNotifyMask | ExposureMask;
    window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), x, y, width, height, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(dpy_, window_);
    XEvent event;
    do {
        XWindowEvent(dpy_, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    sync();
}

XTestWindow::~XTestWindow()
{
    if (!dpy_)
        return;
    if (cursor_)
        XFreeCursor(dpy_, cursor_);
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
}

void XTestWindow::sync()
{
    XSync(dpy_, False);
}

void XTestWindow::paint(const std::function<uint32_t(int, int)>& rgbAt)
{
    const int screen = DefaultScreen(dpy_);
    Visual* visual = DefaultVisual(dpy_, screen);
    const int depth = DefaultDepth(dpy_, screen);
    // XDestroyImage frees the data with free().
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(width_) * height_ * 4));
    XImage* image = XCreateImage(dpy_, visual, depth, ZPixmap, 0, data, width_, height_, 32, 0);
    if (!image) {
        std::free(data);
        throw std::runtime_error("XTestWindow: XCreateImage failed");
    }
    for (unsigned row = 0; row < height_; ++row)
        for (unsigned col = 0; col < width_; ++col)
            XPutPixel(image, static_cast<int>(col), static_cast<int>(row),
                      rgbAt(static_cast<int>(col), static_cast<int>(row)));
    GC gc = XCreateGC(dpy_, window_, 0, nullptr);
    XPutImage(dpy_, window_, gc, image, 0, 0, 0, 0, width_, height_);
    XFreeGC(dpy_, gc);
    XDestroyImage(image);
    sync();
}

void XTestWindow::fill(uint32_t rgb)
{
    fillRect(0, 0, width_, height_, rgb);
}

void XTestWindow::fillRect(int x, int y, unsigned width, unsigned height, uint32_t rgb)
{
    GC gc = XCreateGC(dpy_, window_, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, window_, gc, x, y, width, height);
    XFreeGC(dpy_, gc);
    sync();
}

void XTestWindow::move(int x, int y)
{
    XMoveWindow(dpy_, window_, x, y);
    sync();
}

void XTestWindow::setBitmapCursor(const BitmapCursor& c)
{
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
    Pixmap sourcePixmap =
        XCreateBitmapFromData(dpy_, window_, source.data(), c.width, c.height);
    Pixmap maskPixmap = XCreateBitmapFromData(dpy_, window_, mask.data(), c.width, c.height);
    auto toColor = [](uint32_t rgb) {
        XColor color{};
        color.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
        color.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
        color.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
        color.flags = DoRed | DoGreen | DoBlue;
        return color;
    };
    XColor fg = toColor(c.foreground);
    XColor bg = toColor(c.background);
    Cursor cursor =
        XCreatePixmapCursor(dpy_, sourcePixmap, maskPixmap, &fg, &bg, c.hotX, c.hotY);
    XFreePixmap(dpy_, sourcePixmap);
    XFreePixmap(dpy_, maskPixmap);
    XDefineCursor(dpy_, window_, cursor);
    if (cursor_)
        XFreeCursor(dpy_, cursor_);
    cursor_ = cursor;
    sync();
}

void XTestWindow::warpPointer(int x, int y)
{
    XWarpPointer(dpy_, None, window_, 0, 0, 0, 0, x, y);
    sync();
}

}  // namespace OstrelTest
