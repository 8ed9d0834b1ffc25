// A recording of a busy screen by the recorder program under a private Xvfb
// of 1280x720: a terminal that prints a line every 30 ms, a clock and a
// moving pointer. At many moments the scene rests, the test grabs the screen
// itself, and the movie must show each of these pictures, in order: a
// recording that stopped following the screen shows an older picture from
// then on.
//
// OSTREL_BUSY_SCREEN_SECONDS sets how long the scene runs (default 30), so
// that the same test serves for long recordings run by hand.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VyrWriter/Source/VydrDecoder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/TempDir.h"
#include "tests/support/XTestWindow.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kWidth = 1280;
constexpr unsigned kHeight = 720;

// FNV-1a over RGB rows, top row first.
class PictureHash {
public:
    void add(uint8_t r, uint8_t g, uint8_t b)
    {
        for (uint8_t byte : {r, g, b}) {
            m_value ^= byte;
            m_value *= 1099511628211ull;
        }
    }
    uint64_t value() const { return m_value; }

private:
    uint64_t m_value = 1469598103934665603ull;
};

// A terminal printing a line every 30 ms (scrolling its window up), a clock
// window updated every second and the pointer going across the screen, all
// drawn by a thread of its own on a connection of its own.
class BusyScene {
public:
    explicit BusyScene(const std::string& displayName)
    {
        m_dpy = XOpenDisplay(displayName.c_str());
        if (m_dpy == nullptr)
            throw std::runtime_error("cannot open " + displayName);
        const int screen = DefaultScreen(m_dpy);
        const Window root = RootWindow(m_dpy, screen);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(m_dpy, screen);
        const unsigned long mask = CWOverrideRedirect | CWBackPixel;
        m_terminal = XCreateWindow(m_dpy, root, 20, 40, kTerminalWidth, kTerminalHeight, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, mask, &attributes);
        m_clock = XCreateWindow(m_dpy, root, kWidth - 260, 40, 240, 40, 0, CopyFromParent, InputOutput, CopyFromParent,
                                mask, &attributes);
        XMapWindow(m_dpy, m_terminal);
        XMapWindow(m_dpy, m_clock);
        m_gc = XCreateGC(m_dpy, m_terminal, 0, nullptr);
        XSetForeground(m_dpy, m_gc, WhitePixel(m_dpy, screen));
        XSetGraphicsExposures(m_dpy, m_gc, False);
        XSync(m_dpy, False);
        m_thread = std::thread([this] { run(); });
    }
    ~BusyScene()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
        XFreeGC(m_dpy, m_gc);
        XCloseDisplay(m_dpy);
    }

    // Returns once the scene stands still and the server has drawn all of it.
    void rest()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_resting = true;
        m_changed.wait(lock, [this] { return !m_drawing; });
        XSync(m_dpy, False);
    }
    void resume()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_resting = false;
        }
        m_changed.notify_all();
    }

private:
    static constexpr unsigned kTerminalWidth = kWidth - 300;
    static constexpr unsigned kTerminalHeight = kHeight - 80;
    static constexpr int kLineHeight = 14;

    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_drawing = false;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_stop || !m_resting; });
                if (m_stop)
                    return;
                m_drawing = true;
            }
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }

    void step()
    {
        XCopyArea(m_dpy, m_terminal, m_terminal, m_gc, 0, kLineHeight, kTerminalWidth, kTerminalHeight - kLineHeight, 0,
                  0);
        XClearArea(m_dpy, m_terminal, 0, kTerminalHeight - kLineHeight, kTerminalWidth, kLineHeight, False);
        char text[128];
        const int n = std::snprintf(text, sizeof text, "line %ld: the quick brown fox jumps over the lazy dog %08lx",
                                    m_line, (m_line * 2654435761ul) & 0xFFFFFFFFul);
        XDrawString(m_dpy, m_terminal, m_gc, 4, kTerminalHeight - 3, text, n);
        if (m_line % 33 == 0) {
            const int s = std::snprintf(text, sizeof text, "clock %02ld:%02ld", (m_line / 33) / 60, (m_line / 33) % 60);
            XClearWindow(m_dpy, m_clock);
            XDrawString(m_dpy, m_clock, m_gc, 10, 25, text, s);
        }
        m_pointerX = (m_pointerX + 7) % static_cast<int>(kWidth);
        XWarpPointer(m_dpy, None, DefaultRootWindow(m_dpy), 0, 0, 0, 0, m_pointerX, (m_pointerX * 3) % kHeight);
        XFlush(m_dpy);
        ++m_line;
    }

    ::Display* m_dpy = nullptr;
    Window m_terminal = 0;
    Window m_clock = 0;
    GC m_gc = nullptr;
    long m_line = 0;
    int m_pointerX = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_resting = false;
    bool m_drawing = false;
    bool m_stop = false;
    std::thread m_thread;
};

// The screen as the server has it (the pointer is never part of it).
uint64_t grabScreen(::Display* dpy)
{
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0;
    PictureHash hash;
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x) {
            const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            hash.add(static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p));
        }
    XDestroyImage(image);
    return hash.value();
}

// A decoded frame holds the picture's bottom row first, 'BGRA' bytes.
uint64_t hashFrame(const std::vector<uint8_t>& frame)
{
    PictureHash hash;
    for (unsigned y = 0; y < kHeight; ++y) {
        const uint8_t* row = frame.data() + static_cast<size_t>(kHeight - 1 - y) * kWidth * 4;
        for (unsigned x = 0; x < kWidth; ++x)
            hash.add(row[x * 4 + 2], row[x * 4 + 1], row[x * 4]);
    }
    return hash.value();
}

double sceneSeconds()
{
    const char* text = std::getenv("OSTREL_BUSY_SCREEN_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 30.0;
}

TEST(BusyScreenXvfb, EveryRestingPictureOfTheScreenIsInTheMovieInOrder)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    OstrelTest::XvfbServer server(kWidth, kHeight);
    OstrelTest::TempDir folder("quorbin-busy");
    const std::string dir = folder.path();
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/recovery");
    const OstrelTest::XConnection grabber(server.displayName());
    ASSERT_NE(grabber.get(), nullptr);

    std::vector<uint64_t> grabs;
    {
        BusyScene scene(server.displayName());
        const std::string quorbin = OstrelTest::builtProgram("quorbin");
        OstrelTest::ChildProcess child({quorbin, "--screen", "-w", std::to_string(kWidth), "-h",
                                        std::to_string(kHeight), "-F", "30", "-f", dir + "/out", "-n", "rec", "-b",
                                        "--recoveryDirectoryPath", dir + "/recovery"},
                                       {"DISPLAY=" + server.displayName(), "TMPDIR=" + dir});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.send("prepare\nstart\n"));
        ASSERT_TRUE(child.waitForLine("%running")) << child.output();

        // Busy for 2.5 s, then resting for 1.5 s with the grab in the middle.
        // The rest is far longer than a frame period, so that even a recorder
        // held up for a while on a loaded machine records a frame of it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sceneSeconds());
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            scene.rest();
            std::this_thread::sleep_for(std::chrono::milliseconds(750));
            grabs.push_back(grabScreen(grabber));
            std::this_thread::sleep_for(std::chrono::milliseconds(750));
            scene.resume();
        }
        ASSERT_TRUE(child.send("stop\n"));
        EXPECT_TRUE(child.waitForLine("%stopped", 120)) << child.output();
        EXPECT_EQ(child.wait(120), 0) << child.output();
    }

    // The pictures the movie rests on: the frame before each run of samples
    // that change nothing.
    std::vector<uint64_t> rests;
    std::unique_ptr<vydr::MovieReader> movie = vydr::MovieReader::open(dir + "/out/rec/screen.mov");
    ASSERT_EQ(movie->width(), kWidth);
    ASSERT_EQ(movie->height(), kHeight);
    vydr::FrameDecoder decoder(kWidth, kHeight, movie->pixelFormat());
    vydr::MovieSample sample;
    long samples = 0;
    bool changed = true;
    while (movie->next(&sample)) {
        vydr::SampleInfo info;
        ASSERT_EQ(decoder.decode(sample.data.data(), sample.data.size(), &info), "") << "sample " << samples;
        ++samples;
        if (info.rects.empty() && changed)
            rests.push_back(hashFrame(decoder.frame()));
        changed = !info.rects.empty();
    }

    size_t next = 0;
    for (size_t i = 0; i < grabs.size(); ++i) {
        size_t found = next;
        while (found < rests.size() && rests[found] != grabs[i])
            ++found;
        ASSERT_LT(found, rests.size()) << "resting picture " << i + 1 << " of " << grabs.size() << " (about "
                                       << (i + 1) * 4 << " s into the scene) is not in the movie (" << samples
                                       << " samples)";
        next = found + 1;
    }
}

}  // namespace
