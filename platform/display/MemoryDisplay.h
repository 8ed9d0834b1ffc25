// An in-memory display backend for unit tests: displays with scripted pixels,
// refresh reports delivered on demand, a scripted cursor and mouse position,
// and a log of every front-buffer read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/display/DisplaySources.h"

namespace PlatformDisplay {

// Made with std::make_shared: its front-buffer readers keep it alive.
class MemoryDisplay : public DisplayBackend, public std::enable_shared_from_this<MemoryDisplay> {
public:
    struct ReadRequest {
        CGDirectDisplayID display;
        int x, y, width, height;  // as asked: bottom-left origin, display pixels
        unsigned rowLength;
        PixelOrder order;
    };

    MemoryDisplay() = default;

    // Adds a display of integral bounds (global coordinates) whose pixels all
    // hold `fill` (0xXXRRGGBB; the top byte is stored as given and replaced by
    // 0xFF on every read). The first display added is the main display.
    void addDisplay(CGDirectDisplayID id, int x, int y, unsigned width, unsigned height, uint32_t fill = 0);
    void setCaptured(CGDirectDisplayID id, bool captured);

    // Pixels in global coordinates; points outside every display are ignored.
    void setPixel(int x, int y, uint32_t value);
    uint32_t pixel(int x, int y) const;  // 0 outside every display
    void fillRect(int x, int y, int width, int height, uint32_t value);

    std::vector<ReadRequest> readRequests() const;
    void clearReadRequests();

    // Delivers one report to every registered receiver, on the calling thread.
    void reportRefresh(const std::vector<CGRect>& rects);
    // Whether a registration first gets a report of every display (default true,
    // as the X11 backend does).
    void setInitialFullReport(bool enabled);
    void failRegistrations(bool fail);
    size_t receiverCount() const;

    void setCursor(const CursorPicture& picture);  // the picture's serial becomes the seed
    void setCursorVisible(bool visible);
    void setCursorDrawnInFrameBuffer(bool drawn);
    // The next `count` picture reads fail.
    void failCursorReads(int count);
    // Every picture read also changes the seed (a cursor that keeps changing).
    void changeSeedOnEveryRead(bool enabled);
    int cursorReads() const;

    void setPointer(int x, int y);
    void failPointer(bool fail);

    // DisplayBackend
    std::vector<DisplayDescription> displays() override;
    std::unique_ptr<FrontBufferReader> openFrontBuffer(CGDirectDisplayID display) override;
    CGError addRefreshReceiver(CGScreenRefreshCallback receiver, void* info) override;
    CGError removeRefreshReceiver(CGScreenRefreshCallback receiver, void* info) override;
    int cursorSeed() override;
    bool cursorVisible() override;
    bool cursorDrawnInFrameBuffer() override;
    bool currentCursor(CursorPicture& picture) override;
    bool pointerLocation(int& x, int& y) override;

private:
    class Reader;
    struct Screen {
        DisplayDescription description;
        int x, y;
        unsigned width, height;
        std::vector<uint32_t> pixels;  // top row first
    };
    struct Receiver {
        CGScreenRefreshCallback function;
        void* info;
    };

    Screen* screenAt(int x, int y);
    const Screen* screenAt(int x, int y) const;
    bool read(CGDirectDisplayID display, PixelOrder order, int x, int y, int width, int height, unsigned rowLength,
              unsigned char* destination);

    mutable std::mutex m_mutex;  // guards the screens, the reads, the receivers and the settings
    std::vector<Screen> m_screens;
    std::vector<ReadRequest> m_reads;
    std::vector<Receiver> m_receivers;
    // Held while a report runs, so that removing a receiver waits for it.
    std::mutex m_reportMutex;  // held while a report runs
    bool m_initialFullReport = true;
    bool m_failRegistrations = false;
    CursorPicture m_cursor;
    int m_seed = 1;
    bool m_visible = true;
    bool m_drawn = false;
    int m_cursorFailures = 0;
    bool m_seedChangesOnRead = false;
    int m_cursorReads = 0;
    int m_pointerX = 0;
    int m_pointerY = 0;
    bool m_pointerFails = false;
};

}  // namespace PlatformDisplay
