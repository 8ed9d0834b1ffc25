// clock-window: an X client that shows the monotonic clock for a recording to
// be read by (see ClockPicture.h).
//
//   DISPLAY=:N clock-window LOG
//
// Maps a window at the top-left corner of the screen and draws the clock into
// it every 2 ms: the picture is drawn off screen and copied into the window
// in one request, so that the server never shows half of it, and each draw
// waits until the server has done it. Says "ready" on standard output once
// the first clock is shown. When its standard input ends it writes LOG, one
// line per draw: the clock drawn and the clock once the server had shown it
// (both in milliseconds as ClockPicture::nowMs gives them), and exits.
#include <X11/Xlib.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "tests/support/ClockPicture.h"

using OstrelTest::ClockPicture;

namespace {

// Whether standard input has ended (without waiting).
bool inputEnded()
{
    pollfd fd{0, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0)
        return false;
    char buffer[256];
    return read(0, buffer, sizeof buffer) <= 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: clock-window LOG\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "clock-window: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy, screen);
    attrs.event_mask = StructureNotifyMask;
    const Window window = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, ClockPicture::kWidth, ClockPicture::kHeight,
                                        0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(dpy, window);
    XEvent event;
    do {
        XWindowEvent(dpy, window, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    const Pixmap picture =
        XCreatePixmap(dpy, window, ClockPicture::kWidth, ClockPicture::kHeight, DefaultDepth(dpy, screen));
    GC black = XCreateGC(dpy, window, 0, nullptr);
    XSetForeground(dpy, black, BlackPixel(dpy, screen));
    GC white = XCreateGC(dpy, window, 0, nullptr);
    XSetForeground(dpy, white, WhitePixel(dpy, screen));

    std::vector<std::pair<int64_t, int64_t>> draws;
    draws.reserve(1 << 16);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        const int64_t drawn = ClockPicture::nowMs();
        const uint32_t value = uint32_t(drawn) & ClockPicture::kMask;
        for (int bit = 0; bit < ClockPicture::kBits; ++bit) {
            const bool set = ClockPicture::white(value, bit);
            const int x = bit * ClockPicture::kBlockWidth;
            XFillRectangle(dpy, picture, set ? white : black, x, 0, ClockPicture::kBlockWidth,
                           ClockPicture::kBlockHeight);
            XFillRectangle(dpy, picture, set ? black : white, x, ClockPicture::kBlockHeight, ClockPicture::kBlockWidth,
                           ClockPicture::kBlockHeight);
        }
        XCopyArea(dpy, picture, window, black, 0, 0, ClockPicture::kWidth, ClockPicture::kHeight, 0, 0);
        XSync(dpy, False);
        draws.emplace_back(drawn, ClockPicture::nowMs());
        if (draws.size() == 1) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
        if (inputEnded())
            break;
        // Every 2 ms; a draw that came late is not made up.
        next.tv_nsec += 2000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
            next = now;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    XFreeGC(dpy, black);
    XFreeGC(dpy, white);
    XFreePixmap(dpy, picture);
    XCloseDisplay(dpy);

    FILE* log = std::fopen(argv[1], "w");
    if (!log) {
        std::fprintf(stderr, "clock-window: cannot write %s\n", argv[1]);
        return 1;
    }
    for (const auto& [drawn, shown] : draws)
        std::fprintf(log, "%lld %lld\n", (long long)drawn, (long long)shown);
    return std::fclose(log) == 0 ? 0 : 1;
}
