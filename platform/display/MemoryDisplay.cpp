/*
 * Simulates a set of screens in memory for code that normally reads a real front buffer. Tests
 * script pixels, cursor, pointer and failures through the setters, and the code under test sees
 * them through the backend calls and the readers from openFrontBuffer, which lead back into
 * read(). State is shared under m_mutex, while m_reportMutex serialises the refresh callbacks.
 * Where both are needed, m_reportMutex is taken first, and m_mutex is released before a callback
 * runs, so a receiver can query the backend.
 */
#include "platform/display/MemoryDisplay.h"

#include <algorithm>
#include <cstring>

namespace PlatformDisplay {

// Holds a display id rather than a pointer to a Screen, because adding a display can reallocate
// m_screens. The id is looked up again on each read.
class MemoryDisplay::Reader : public FrontBufferReader {
public:
    Reader(std::shared_ptr<MemoryDisplay> owner, CGDirectDisplayID display)
        : m_owner(std::move(owner)), m_display(display)
    {
    }

    bool readPixels(int x, int y, int width, int height, unsigned rowLength, PixelOrder order,
                    unsigned char* destination) override
    {
        return m_owner->read(m_display, order, x, y, width, height, rowLength, destination);
    }

private:
    std::shared_ptr<MemoryDisplay> m_owner;
    CGDirectDisplayID m_display;
};

void MemoryDisplay::addDisplay(CGDirectDisplayID id, int x, int y, unsigned width, unsigned height, uint32_t fill)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Screen screen;
    screen.description.id = id;
    screen.description.bounds = CGRectMake(static_cast<CGFloat>(x), static_cast<CGFloat>(y),
                                           static_cast<CGFloat>(width), static_cast<CGFloat>(height));
    screen.x = x;
    screen.y = y;
    screen.width = width;
    screen.height = height;
    // The cast widens the product to size_t before multiplying, so large dimensions do not wrap in
    // unsigned arithmetic.
    screen.pixels.assign(static_cast<size_t>(width) * height, fill);
    m_screens.push_back(std::move(screen));
}

void MemoryDisplay::setCaptured(CGDirectDisplayID id, bool captured)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& s : m_screens)
        if (s.description.id == id)
            s.description.captured = captured;
}

// The caller must hold m_mutex and use the result only while holding it. Right and bottom edges
// are exclusive: a display at x 100 with width 50 covers 100 to 149. Where displays overlap, the
// one added first wins.
MemoryDisplay::Screen* MemoryDisplay::screenAt(int x, int y)
{
    for (auto& s : m_screens)
        if (x >= s.x && y >= s.y && x - s.x < static_cast<int>(s.width) && y - s.y < static_cast<int>(s.height))
            return &s;
    return nullptr;
}

const MemoryDisplay::Screen* MemoryDisplay::screenAt(int x, int y) const
{
    // Casting const away is harmless here, since the other overload only searches and modifies
    // nothing.
    return const_cast<MemoryDisplay*>(this)->screenAt(x, y);
}

void MemoryDisplay::setPixel(int x, int y, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Global coordinates become a row-major index from the top-left corner. On a display at (100,
    // 0) with width 50, point (103, 2) gives 2 * 50 + 3 = 103.
    if (Screen* s = screenAt(x, y))
        s->pixels[static_cast<size_t>(y - s->y) * s->width + static_cast<size_t>(x - s->x)] = value;
}

uint32_t MemoryDisplay::pixel(int x, int y) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const Screen* s = screenAt(x, y))
        return s->pixels[static_cast<size_t>(y - s->y) * s->width + static_cast<size_t>(x - s->x)];
    return 0;
}

// The lock is taken per pixel inside setPixel, so another thread can see a half-filled rectangle.
// Holding m_mutex here as well would deadlock, as it is not recursive. Zero or negative sizes
// change nothing.
void MemoryDisplay::fillRect(int x, int y, int width, int height, uint32_t value)
{
    for (int row = y; row < y + height; ++row)
        for (int col = x; col < x + width; ++col)
            setPixel(col, row, value);
}

std::vector<MemoryDisplay::ReadRequest> MemoryDisplay::readRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
}

void MemoryDisplay::clearReadRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reads.clear();
}

bool MemoryDisplay::read(CGDirectDisplayID display, PixelOrder order, int x, int y, int width, int height,
                         unsigned rowLength, unsigned char* destination)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Logged before any check or clipping, so rejected requests appear in the log too, with the
    // values as asked.
    m_reads.push_back(ReadRequest{display, x, y, width, height, rowLength, order});
    const Screen* screen = nullptr;
    for (const auto& s : m_screens)
        if (s.description.id == display)
            screen = &s;
    if (!screen || width <= 0 || height <= 0)
        return false;
    // Clip the block to the display, in bottom-left coordinates.
    const int x0 = std::max(x, 0);
    const int y0 = std::max(y, 0);
    const int x1 = std::min(x + width, static_cast<int>(screen->width));
    const int y1 = std::min(y + height, static_cast<int>(screen->height));
    if (x0 >= x1 || y0 >= y1)
        return false;
    for (int glRow = y0; glRow < y1; ++glRow) {
        // Row glRow counted from the bottom is row (height - 1 - glRow) from the top.
        const uint32_t* source = &screen->pixels[static_cast<size_t>(screen->height - 1 - glRow) * screen->width];
        unsigned char* out =
            destination + (static_cast<size_t>(glRow - y) * rowLength + static_cast<size_t>(x0 - x)) * 4;
        for (int col = x0; col < x1; ++col, out += 4) {
            const uint32_t v = source[col] | 0xFF000000u;
            // Shifts fix the byte order whatever the host's endianness. A stored 0x00112233
            // becomes 33 22 11 FF for BGRA and FF 11 22 33 otherwise.
            if (order == PixelOrder::BGRA) {
                out[0] = static_cast<unsigned char>(v);
                out[1] = static_cast<unsigned char>(v >> 8);
                out[2] = static_cast<unsigned char>(v >> 16);
                out[3] = static_cast<unsigned char>(v >> 24);
            } else {
                out[0] = static_cast<unsigned char>(v >> 24);
                out[1] = static_cast<unsigned char>(v >> 16);
                out[2] = static_cast<unsigned char>(v >> 8);
                out[3] = static_cast<unsigned char>(v);
            }
        }
    }
    // A partly visible block also succeeds; destination pixels outside the display keep their
    // former contents.
    return true;
}

void MemoryDisplay::reportRefresh(const std::vector<CGRect>& rects)
{
    // Held across the callbacks, so a receiver must not call reportRefresh or
    // removeRefreshReceiver from within its report: this thread would wait for itself.
    std::lock_guard<std::mutex> report(m_reportMutex);
    std::vector<Receiver> receivers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied so that the callbacks run without m_mutex and registrations made meanwhile cannot
        // disturb the loop.
        receivers = m_receivers;
    }
    for (const auto& r : receivers)
        r.function(static_cast<uint32_t>(rects.size()), rects.data(), r.info);
}

void MemoryDisplay::setInitialFullReport(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_initialFullReport = enabled;
}

void MemoryDisplay::failRegistrations(bool fail)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failRegistrations = fail;
}

size_t MemoryDisplay::receiverCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receivers.size();
}

CGError MemoryDisplay::addRefreshReceiver(CGScreenRefreshCallback receiver, void* info)
{
    // Bounds are gathered under m_mutex but reported after its release, which lets the receiver
    // call back into the backend and keeps the lock order.
    std::vector<CGRect> full;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failRegistrations || !receiver)
            return kCGErrorFailure;
        m_receivers.push_back(Receiver{receiver, info});
        if (m_initialFullReport)
            for (const auto& s : m_screens)
                full.push_back(s.description.bounds);
    }
    if (!full.empty()) {
        std::lock_guard<std::mutex> report(m_reportMutex);
        receiver(static_cast<uint32_t>(full.size()), full.data(), info);
    }
    return kCGErrorSuccess;
}

CGError MemoryDisplay::removeRefreshReceiver(CGScreenRefreshCallback receiver, void* info)
{
    std::lock_guard<std::mutex> report(m_reportMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Function and info must both match. If the same pair was registered twice, one call removes
    // only the earlier entry.
    auto it = std::find_if(m_receivers.begin(), m_receivers.end(),
                           [&](const Receiver& r) { return r.function == receiver && r.info == info; });
    if (it == m_receivers.end())
        return kCGErrorIllegalArgument;
    m_receivers.erase(it);
    return kCGErrorSuccess;
}

void MemoryDisplay::setCursor(const CursorPicture& picture)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cursor = picture;
    m_seed = static_cast<int>(picture.serial);
}

void MemoryDisplay::setCursorVisible(bool visible)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_visible = visible;
}

void MemoryDisplay::setCursorDrawnInFrameBuffer(bool drawn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_drawn = drawn;
}

void MemoryDisplay::failCursorReads(int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cursorFailures = count;
}

void MemoryDisplay::changeSeedOnEveryRead(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seedChangesOnRead = enabled;
}

int MemoryDisplay::cursorReads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cursorReads;
}

void MemoryDisplay::setPointer(int x, int y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pointerX = x;
    m_pointerY = y;
}

void MemoryDisplay::failPointer(bool fail)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pointerFails = fail;
}

std::vector<DisplayDescription> MemoryDisplay::displays()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DisplayDescription> result;
    for (const auto& s : m_screens)
        result.push_back(s.description);
    return result;
}

std::unique_ptr<FrontBufferReader> MemoryDisplay::openFrontBuffer(CGDirectDisplayID display)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An unknown id gives null instead of a reader whose reads would all fail.
        if (std::none_of(m_screens.begin(), m_screens.end(),
                         [&](const Screen& s) { return s.description.id == display; }))
            return nullptr;
    }
    return std::make_unique<Reader>(shared_from_this(), display);
}

int MemoryDisplay::cursorSeed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seed;
}

bool MemoryDisplay::cursorVisible()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_visible;
}

bool MemoryDisplay::cursorDrawnInFrameBuffer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_drawn;
}

bool MemoryDisplay::currentCursor(CursorPicture& picture)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Failed attempts count as reads too, and they leave the caller's picture untouched.
    ++m_cursorReads;
    if (m_cursorFailures > 0) {
        --m_cursorFailures;
        return false;
    }
    picture = m_cursor;
    picture.serial = static_cast<uint32_t>(m_seed);
    // The seed moves after the picture is filled in, so the caller's copy is already stale: with
    // seed 5 the picture carries serial 5 and cursorSeed() then returns 6.
    if (m_seedChangesOnRead) {
        ++m_seed;
        m_cursor.serial = static_cast<uint32_t>(m_seed);
    }
    return true;
}

bool MemoryDisplay::pointerLocation(int& x, int& y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // On failure x and y keep the caller's values.
    if (m_pointerFails)
        return false;
    x = m_pointerX;
    y = m_pointerY;
    return true;
}

}  // namespace PlatformDisplay
