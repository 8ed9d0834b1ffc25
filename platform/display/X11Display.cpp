#include "platform/display/X11Display.h"

#include "platform/display/X11ConnectionLoss.h"
#include "platform/display/X11ErrorTrap.h"
#include "platform/foundation/SystemLog.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace PlatformDisplay {

namespace {

// ---------------------------------------------------------------------------
// X errors. Xlib's default handler ends the process; errors on the backend's
// own connections are recorded instead and the failing call reports failure.
// Errors on other connections go to whatever handler was installed before.
// A connection whose server went away is marked lost (X11ConnectionLoss.h):
// every call below checks it first and fails without touching Xlib.

// These live until the process ends (never destroyed), so that backends torn
// down late during exit still find them.
// Opening and closing connections is serialised: Xlib keeps process-wide state.
std::mutex& openMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

::Display* openConnection(const std::string& name)
{
    std::lock_guard<std::mutex> open(openMutex());
    ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy)
        return nullptr;
    watchX11Connection(dpy);
    captureX11Errors(dpy);
    return dpy;
}

void closeConnection(::Display* dpy)
{
    if (!dpy)
        return;
    std::lock_guard<std::mutex> open(openMutex());
    closeX11Connection(dpy);
    releaseX11Errors(dpy);
}

double monotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// How long a reading of the monitors serves the per-frame calls: a change of
// the monitor layout (rare, and announced by no event) reaches the pointer
// positions and change reports within this time.
constexpr double kMonitorsMaxAge = 0.5;

// Takes the error recorded for dpy since the last call (0: none).
int takeError(::Display* dpy)
{
    return takeX11Error(dpy);
}

// ---------------------------------------------------------------------------
// Displays

struct Monitor {
    DisplayDescription description;  // global coordinates
    int rootX, rootY;                // top-left corner in root coordinates
    unsigned width, height;
};

// True when the server offers RandR 1.5 monitors.
bool hasMonitors(::Display* dpy)
{
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XRRQueryExtension(dpy, &eventBase, &errorBase) && XRRQueryVersion(dpy, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 5));
}

std::vector<Monitor> queryMonitors(::Display* dpy, bool randrMonitors)
{
    std::vector<Monitor> monitors;
    const int screen = DefaultScreen(dpy);
    const ::Window root = RootWindow(dpy, screen);
    int mainIndex = 0;

    if (randrMonitors) {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &count);
        for (int i = 0; info && i < count; ++i) {
            if (info[i].width <= 0 || info[i].height <= 0)
                continue;
            Monitor m{};
            // The monitor's name atom is stable across queries and never 0.
            m.description.id = static_cast<CGDirectDisplayID>(info[i].name ? info[i].name : i + 1);
            m.rootX = info[i].x;
            m.rootY = info[i].y;
            m.width = static_cast<unsigned>(info[i].width);
            m.height = static_cast<unsigned>(info[i].height);
            if (info[i].primary)
                mainIndex = static_cast<int>(monitors.size());
            monitors.push_back(m);
        }
        if (info)
            XRRFreeMonitors(info);
    }
    if (x11ConnectionLost(dpy))
        return {};
    if (monitors.empty() && XineramaIsActive(dpy)) {
        int count = 0;
        XineramaScreenInfo* info = XineramaQueryScreens(dpy, &count);
        for (int i = 0; info && i < count; ++i) {
            Monitor m{};
            m.description.id = static_cast<CGDirectDisplayID>(info[i].screen_number + 1);
            m.rootX = info[i].x_org;
            m.rootY = info[i].y_org;
            m.width = static_cast<unsigned>(info[i].width);
            m.height = static_cast<unsigned>(info[i].height);
            monitors.push_back(m);
        }
        if (info)
            XFree(info);
    }
    if (x11ConnectionLost(dpy))
        return {};
    if (monitors.empty()) {
        Monitor m{};
        m.description.id = 1;
        m.rootX = 0;
        m.rootY = 0;
        m.width = static_cast<unsigned>(DisplayWidth(dpy, screen));
        m.height = static_cast<unsigned>(DisplayHeight(dpy, screen));
        monitors.push_back(m);
    }
    if (mainIndex != 0)
        std::rotate(monitors.begin(), monitors.begin() + mainIndex, monitors.begin() + mainIndex + 1);
    const int originX = monitors.front().rootX;
    const int originY = monitors.front().rootY;
    for (auto& m : monitors)
        m.description.bounds =
            CGRectMake(static_cast<CGFloat>(m.rootX - originX), static_cast<CGFloat>(m.rootY - originY),
                       static_cast<CGFloat>(m.width), static_cast<CGFloat>(m.height));
    return monitors;
}

// ---------------------------------------------------------------------------
// Pixel conversion: rows of X pixels into 4-byte pixels with alpha 0xFF.

inline int maskShift(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

inline uint32_t maskedChannel(unsigned long pixel, unsigned long mask, int shift)
{
    if (!mask)
        return 0;
    const unsigned long max = mask >> shift;
    const unsigned long value = (pixel & mask) >> shift;
    return static_cast<uint32_t>(max == 255 ? value : (value * 255 + max / 2) / max);
}

struct PixelLayout {
    bool standard = false;  // 32 bits per pixel, 0x??RRGGBB words in host order
    unsigned long redMask = 0, greenMask = 0, blueMask = 0;
    int redShift = 0, greenShift = 0, blueShift = 0;
};

PixelLayout layoutOf(const XImage* image)
{
    PixelLayout layout;
    layout.redMask = image->red_mask;
    layout.greenMask = image->green_mask;
    layout.blueMask = image->blue_mask;
    layout.redShift = maskShift(layout.redMask);
    layout.greenShift = maskShift(layout.greenMask);
    layout.blueShift = maskShift(layout.blueMask);
    layout.standard = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && layout.redMask == 0xFF0000 &&
                      layout.greenMask == 0xFF00 && layout.blueMask == 0xFF;
    return layout;
}

// Converts `rows` rows of `width` pixels of image (top row first) into
// destination, bottom row first, rows rowLength pixels apart.
void convertRows(XImage* image, const PixelLayout& layout, int width, int rows, PixelOrder order,
                 unsigned char* destination, unsigned rowLength)
{
    for (int r = 0; r < rows; ++r) {
        uint32_t* out = reinterpret_cast<uint32_t*>(destination + static_cast<size_t>(rows - 1 - r) * rowLength * 4);
        if (layout.standard) {
            const uint32_t* in = reinterpret_cast<const uint32_t*>(
                image->data + static_cast<size_t>(r) * static_cast<size_t>(image->bytes_per_line));
            if (order == PixelOrder::BGRA) {
                int c = 0;
#if defined(__SSE2__)
                // Four pixels at a time: the compiler leaves this loop
                // scalar, since the rows might overlap as far as it knows.
                const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
                for (; c + 4 <= width; c += 4)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c),
                                     _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + c)), alpha));
#endif
                for (; c < width; ++c)
                    out[c] = in[c] | 0xFF000000u;
            } else {
                for (int c = 0; c < width; ++c)
                    out[c] = __builtin_bswap32(in[c] | 0xFF000000u);
            }
            continue;
        }
        for (int c = 0; c < width; ++c) {
            const unsigned long p = XGetPixel(image, c, r);
            const uint32_t rgb = (maskedChannel(p, layout.redMask, layout.redShift) << 16) |
                                 (maskedChannel(p, layout.greenMask, layout.greenShift) << 8) |
                                 maskedChannel(p, layout.blueMask, layout.blueShift);
            const uint32_t v = rgb | 0xFF000000u;
            out[c] = order == PixelOrder::BGRA ? v : __builtin_bswap32(v);
        }
    }
}

// ---------------------------------------------------------------------------
// Shared-memory images

// An image at the screen's depth whose pixels live in a shared-memory segment
// attached on one connection: the server writes what XShmGetImage reads
// straight into it. The segment is marked for removal once attached, so it
// goes away when both sides detached.
class SharedImage {
public:
    // The image of the given size, or null when the connection cannot share
    // memory with the server.
    static std::unique_ptr<SharedImage> create(::Display* dpy, unsigned width, unsigned height)
    {
        if (x11ConnectionLost(dpy) || !XShmQueryExtension(dpy) || x11ConnectionLost(dpy))
            return nullptr;
        std::unique_ptr<SharedImage> shared(new SharedImage(dpy));
        const int screen = DefaultScreen(dpy);
        shared->m_image =
            XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap,
                            nullptr, &shared->m_shm, width, height);
        if (!shared->m_image)
            return nullptr;
        const size_t size = static_cast<size_t>(shared->m_image->bytes_per_line) * shared->m_image->height;
        shared->m_shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shared->m_shm.shmid < 0)
            return nullptr;
        char* const address = static_cast<char*>(shmat(shared->m_shm.shmid, nullptr, 0));
        if (address == reinterpret_cast<char*>(-1)) {
            shmctl(shared->m_shm.shmid, IPC_RMID, nullptr);
            return nullptr;
        }
        shared->m_shm.shmaddr = address;
        shared->m_shm.readOnly = False;
        shared->m_image->data = address;
        shared->m_size = size;
        takeError(dpy);
        const Status attached = XShmAttach(dpy, &shared->m_shm);
        if (!x11ConnectionLost(dpy))
            XSync(dpy, False);
        shmctl(shared->m_shm.shmid, IPC_RMID, nullptr);
        if (!attached || takeError(dpy) || x11ConnectionLost(dpy))
            return nullptr;
        shared->m_attached = true;
        return shared;
    }

    ~SharedImage()
    {
        if (m_attached && !x11ConnectionHungUp(m_dpy)) {
            XShmDetach(m_dpy, &m_shm);
            XSync(m_dpy, False);
        }
        if (m_image) {
            m_image->data = nullptr;
            XDestroyImage(m_image);
        }
        if (m_shm.shmaddr)
            shmdt(m_shm.shmaddr);
    }
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    XImage* image() const { return m_image; }
    char* data() const { return m_shm.shmaddr; }
    size_t size() const { return m_size; }

private:
    explicit SharedImage(::Display* dpy) : m_dpy(dpy) {}

    ::Display* m_dpy;
    XShmSegmentInfo m_shm{};
    XImage* m_image = nullptr;
    size_t m_size = 0;
    bool m_attached = false;
};

// ---------------------------------------------------------------------------
// Front-buffer reader

class X11FrontBuffer : public FrontBufferReader {
public:
    X11FrontBuffer(::Display* dpy, const Monitor& monitor) : m_dpy(dpy), m_monitor(monitor)
    {
        const int screen = DefaultScreen(m_dpy);
        m_root = RootWindow(m_dpy, screen);
        attachSharedMemory();
    }

    ~X11FrontBuffer() override
    {
        // Detached before the connection closes.
        m_image = nullptr;
        m_shared.reset();
        closeConnection(m_dpy);
    }

    bool lost() const override { return x11ConnectionHungUp(m_dpy); }

    bool readPixels(int x, int y, int width, int height, unsigned rowLength, PixelOrder order,
                    unsigned char* destination) override
    {
        if (!destination || width <= 0 || height <= 0 || x11ConnectionLost(m_dpy))
            return false;
        const int x0 = std::max(x, 0);
        const int y0 = std::max(y, 0);
        const int x1 = std::min(x + width, static_cast<int>(m_monitor.width));
        const int y1 = std::min(y + height, static_cast<int>(m_monitor.height));
        if (x0 >= x1 || y0 >= y1)
            return false;
        const int w = x1 - x0;
        const int h = y1 - y0;
        const int rootX = m_monitor.rootX + x0;
        const int rootY = m_monitor.rootY + static_cast<int>(m_monitor.height) - y1;
        unsigned char* out = destination + (static_cast<size_t>(y0 - y) * rowLength + static_cast<size_t>(x0 - x)) * 4;

        if (m_image) {
            m_image->width = w;
            m_image->height = h;
            // The server pads each row it writes into the segment to the
            // format's scanline pad (rows of odd width on 16-bit screens).
            const int pad = m_image->bitmap_pad > 0 ? m_image->bitmap_pad : 32;
            m_image->bytes_per_line = (w * m_image->bits_per_pixel + pad - 1) / pad * (pad / 8);
            takeError(m_dpy);
            const Status ok = XShmGetImage(m_dpy, m_root, m_image, rootX, rootY, AllPlanes);
            if (!ok || takeError(m_dpy))
                return false;
            convertRows(m_image, m_layout, w, h, order, out, rowLength);
            return true;
        }
        takeError(m_dpy);
        XImage* image = XGetImage(m_dpy, m_root, rootX, rootY, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  AllPlanes, ZPixmap);
        if (takeError(m_dpy) || !image) {
            if (image)
                XDestroyImage(image);
            return false;
        }
        convertRows(image, layoutOf(image), w, h, order, out, rowLength);
        XDestroyImage(image);
        return true;
    }

    std::unique_ptr<GrabSurface> createSurface(unsigned width, unsigned height) override
    {
        // In place only where the server's pixels already are the surface's
        // layout and shared memory works.
        if (!m_image || !m_layout.standard || width == 0 || height == 0 || x11ConnectionLost(m_dpy))
            return nullptr;
        auto surface = std::make_unique<Surface>();
        surface->shared = SharedImage::create(m_dpy, width, height);
        const XImage* const image = surface->shared ? surface->shared->image() : nullptr;
        if (!image || image->bits_per_pixel != 32 || image->bytes_per_line != static_cast<int>(width) * 4)
            return nullptr;
        char* const address = surface->shared->data();
        const size_t size = surface->shared->size();
        // Every page is written now (the segment starts zeroed), so that the
        // recording's first grabs do not wait for pages to be mapped in.
        std::memset(address, 0, size);
        surface->width = width;
        surface->height = height;
        // The server writes rows top-down: the block's bottom row is the
        // segment's last.
        surface->pitch = -static_cast<ptrdiff_t>(width) * 4;
        surface->bottomRow = reinterpret_cast<unsigned char*>(address) + static_cast<size_t>(height - 1) * width * 4;
        // The server maps the segment's pages in on its side at its first
        // write into each: one grab of the whole surface does that now. Left
        // to the recording, the first grab into each surface costs the server
        // several times a later one, and a server starved by a busy machine
        // then answers the recording's first frames late. The surface is
        // zeroed again afterwards, as it started.
        readRows(*surface, 0, 0, 0, static_cast<int>(height));
        std::memset(address, 0, size);
        return surface;
    }

    bool readRows(GrabSurface& target, int x, int y, int firstRow, int rows) override
    {
        Surface* surface = dynamic_cast<Surface*>(&target);
        if (!surface || !surface->shared || rows <= 0 || firstRow < 0 ||
            firstRow + rows > static_cast<int>(surface->height) || x11ConnectionLost(m_dpy))
            return false;
        const int w = static_cast<int>(surface->width);
        // The band in display rows counted from the bottom, and its top row
        // in the segment (top-down).
        const int bottom = y + firstRow;
        const int top = bottom + rows;
        const int segmentRow = static_cast<int>(surface->height) - firstRow - rows;
        char* const base = surface->shared->data() + static_cast<size_t>(segmentRow) * static_cast<size_t>(w) * 4;
        if (x >= 0 && x + w <= static_cast<int>(m_monitor.width) && bottom >= 0 &&
            top <= static_cast<int>(m_monitor.height)) {
            // The server writes the band straight into its place.
            XImage* image = surface->shared->image();
            image->width = w;
            image->height = rows;
            image->bytes_per_line = w * 4;
            image->data = base;
            takeError(m_dpy);
            const Status ok = XShmGetImage(m_dpy, m_root, image, m_monitor.rootX + x,
                                           m_monitor.rootY + static_cast<int>(m_monitor.height) - top, AllPlanes);
            image->data = surface->shared->data();
            return ok && !takeError(m_dpy);
        }
        // A block partly off the display: the part on it is read through the
        // reader's own segment and copied into place.
        const int x0 = std::max(x, 0), x1 = std::min(x + w, static_cast<int>(m_monitor.width));
        const int y0 = std::max(bottom, 0), y1 = std::min(top, static_cast<int>(m_monitor.height));
        if (x0 >= x1 || y0 >= y1)
            return false;
        const int cw = x1 - x0, ch = y1 - y0;
        m_image->width = cw;
        m_image->height = ch;
        m_image->bytes_per_line = cw * 4;
        takeError(m_dpy);
        const Status ok = XShmGetImage(m_dpy, m_root, m_image, m_monitor.rootX + x0,
                                       m_monitor.rootY + static_cast<int>(m_monitor.height) - y1, AllPlanes);
        if (!ok || takeError(m_dpy))
            return false;
        for (int r = 0; r < ch; ++r)
            std::memcpy(base + (static_cast<size_t>(top - y1 + r) * w + static_cast<size_t>(x0 - x)) * 4,
                        m_image->data + static_cast<size_t>(r) * static_cast<size_t>(cw) * 4,
                        static_cast<size_t>(cw) * 4);
        return true;
    }

private:
    // A shared segment of the surface's size attached on the reader's
    // connection; the server writes grabbed rows straight into it.
    // A surface the server writes grabbed rows straight into.
    struct Surface : GrabSurface {
        std::unique_ptr<SharedImage> shared;
    };

    void attachSharedMemory()
    {
        m_shared = SharedImage::create(m_dpy, m_monitor.width, m_monitor.height);
        if (!m_shared)
            return;
        m_image = m_shared->image();
        const size_t size = m_shared->size();
        m_layout = layoutOf(m_image);
        // One read of the whole monitor now maps the segment's pages in on
        // both sides, so that the recording's first grab is as quick as
        // the others.
        takeError(m_dpy);
        XShmGetImage(m_dpy, m_root, m_image, m_monitor.rootX, m_monitor.rootY, AllPlanes);
        takeError(m_dpy);
        volatile const char* pages = m_shared->data();
        char sum = 0;
        for (size_t i = 0; i < size; i += 4096)
            sum = char(sum + pages[i]);
        (void)sum;
    }

    ::Display* m_dpy;
    ::Window m_root = 0;
    Monitor m_monitor;
    std::unique_ptr<SharedImage> m_shared;
    // The shared image's, or null without shared memory.
    XImage* m_image = nullptr;
    PixelLayout m_layout;
};

}  // namespace

// ---------------------------------------------------------------------------

struct X11Display::Impl {
    std::string name;

    // Queries, cursor and pointer share one connection.
    std::mutex queryMutex;  // guards the query connection and what is read through it
    ::Display* query = nullptr;
    ::Window root = 0;
    bool fixes = false;
    int fixesEventBase = 0;
    bool randrMonitors = false;
    int seed = 1;
    std::vector<Monitor> monitors;

    // Refresh reports: their own connection and thread.
    struct Receiver {
        CGScreenRefreshCallback function;
        void* info;
        Damage damage;
        // Whether the server has answered the damage object's creation; the
        // reporting thread asks, so that registering waits for no round trip.
        bool confirmed = false;
    };
    std::mutex lifecycleMutex;  // starting and stopping the thread
    std::mutex damageMutex;     // the damage connection and the receivers
    ::Display* damageConnection = nullptr;
    XserverRegion damageRegion = 0;
    int damageEventBase = 0;
    std::vector<Receiver> receivers;
    std::thread damageThread;
    int wakePipe[2] = {-1, -1};
    bool stopping = false;
    RefreshWaitHook waitHook;  // guarded by damageMutex

    void pumpQueryEvents();
    const std::vector<Monitor>& currentMonitors();
    // The monitors as read within the last kMonitorsMaxAge seconds, for the
    // calls made for every frame and every pointer sample, which need only
    // the main monitor's corner: its round trip is saved.
    const std::vector<Monitor>& recentMonitors();
    double monitorsReadAt = -1e300;  // monotonic seconds; guarded by queryMutex
    // Both run with lifecycleMutex held.
    bool startDamageThread();
    void stopDamageThread();
    void damageLoop();
    void dispatchDamage(const XDamageNotifyEvent& event);
    // With damageMutex held, on the reporting thread.
    void confirmReceivers();
    void wake();
};

void X11Display::Impl::pumpQueryEvents()
{
    while (!x11ConnectionLost(query) && XPending(query) && !x11ConnectionLost(query)) {
        XEvent event;
        XNextEvent(query, &event);
        if (fixes && event.type == fixesEventBase + XFixesCursorNotify)
            seed = static_cast<int>(reinterpret_cast<XFixesCursorNotifyEvent*>(&event)->cursor_serial);
    }
}

const std::vector<Monitor>& X11Display::Impl::currentMonitors()
{
    // Asked every time (one short round trip): monitor changes send no event.
    // Without a server the last answer stays.
    if (x11ConnectionLost(query))
        return monitors;
    std::vector<Monitor> fresh = queryMonitors(query, randrMonitors);
    if (!x11ConnectionLost(query)) {
        monitors = std::move(fresh);
        monitorsReadAt = monotonicSeconds();
    }
    return monitors;
}

const std::vector<Monitor>& X11Display::Impl::recentMonitors()
{
    const double age = monotonicSeconds() - monitorsReadAt;
    if (age >= 0.0 && age < kMonitorsMaxAge)
        return monitors;
    return currentMonitors();
}

X11Display::X11Display(const char* displayName) : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    if (displayName && *displayName)
        d.name = displayName;
    else if (const char* env = std::getenv("DISPLAY"))
        d.name = env;
    if (d.name.empty())
        return;
    d.query = openConnection(d.name);
    if (!d.query)
        return;
    d.root = DefaultRootWindow(d.query);
    int errorBase = 0;
    if (XFixesQueryExtension(d.query, &d.fixesEventBase, &errorBase)) {
        d.fixes = true;
        XFixesSelectCursorInput(d.query, d.root, XFixesDisplayCursorNotifyMask);
        if (XFixesCursorImage* image = XFixesGetCursorImage(d.query)) {
            d.seed = static_cast<int>(image->cursor_serial);
            XFree(image);
        }
    }
    d.randrMonitors = hasMonitors(d.query);
    XSync(d.query, False);
    takeError(d.query);
}

X11Display::~X11Display()
{
    Impl& d = *m_impl;
    {
        std::lock_guard<std::mutex> lifecycle(d.lifecycleMutex);
        {
            std::lock_guard<std::mutex> lock(d.damageMutex);
            if (d.damageConnection && !x11ConnectionHungUp(d.damageConnection))
                for (auto& r : d.receivers)
                    XDamageDestroy(d.damageConnection, r.damage);
            d.receivers.clear();
        }
        d.stopDamageThread();
    }
    closeConnection(d.query);
}

bool X11Display::available() const
{
    return m_impl->query != nullptr;
}

const std::string& X11Display::displayName() const
{
    return m_impl->name;
}

std::vector<DisplayDescription> X11Display::displays()
{
    Impl& d = *m_impl;
    std::vector<DisplayDescription> result;
    if (!d.query)
        return result;
    std::lock_guard<std::mutex> lock(d.queryMutex);
    if (x11ConnectionLost(d.query))
        return result;
    for (const auto& m : d.currentMonitors())
        result.push_back(m.description);
    return result;
}

std::unique_ptr<FrontBufferReader> X11Display::openFrontBuffer(CGDirectDisplayID display)
{
    Impl& d = *m_impl;
    if (!d.query)
        return nullptr;
    Monitor monitor{};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(d.queryMutex);
        if (x11ConnectionLost(d.query))
            return nullptr;
        for (const auto& m : d.currentMonitors())
            if (m.description.id == display) {
                monitor = m;
                found = true;
            }
    }
    if (!found)
        return nullptr;
    ::Display* connection = openConnection(d.name);
    if (!connection)
        return nullptr;
    return std::make_unique<X11FrontBuffer>(connection, monitor);
}

// ---------------------------------------------------------------------------
// Refresh reports

namespace {
// Longest wait of the refresh thread before it looks at its connection again.
constexpr int kRefreshSafetyPollMs = 1000;
}  // namespace

void X11Display::setRefreshWaitHook(RefreshWaitHook hook)
{
    std::lock_guard<std::mutex> lock(m_impl->damageMutex);
    m_impl->waitHook = std::move(hook);
}

void X11Display::Impl::wake()
{
    if (wakePipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(wakePipe[1], &byte, 1);
        (void)ignored;
    }
}

bool X11Display::Impl::startDamageThread()
{
    if (damageConnection)
        return true;
    ::Display* connection = openConnection(name);
    if (!connection)
        return false;
    int errorBase = 0, fixesEvent = 0, fixesError = 0;
    if (!XDamageQueryExtension(connection, &damageEventBase, &errorBase) ||
        !XFixesQueryExtension(connection, &fixesEvent, &fixesError) || x11ConnectionLost(connection)) {
        closeConnection(connection);
        return false;
    }
    int major = 0, minor = 0;
    XDamageQueryVersion(connection, &major, &minor);
    XFixesQueryVersion(connection, &major, &minor);
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeConnection(connection);
        return false;
    }
    // The region every report's damage is taken into, made once.
    damageRegion = XFixesCreateRegion(connection, nullptr, 0);
    if (x11ConnectionLost(connection)) {
        close(wakePipe[0]);
        close(wakePipe[1]);
        wakePipe[0] = wakePipe[1] = -1;
        closeConnection(connection);
        return false;
    }
    damageConnection = connection;
    stopping = false;
    damageThread = std::thread([this] { damageLoop(); });
    return true;
}

void X11Display::Impl::stopDamageThread()
{
    if (!damageConnection)
        return;
    {
        std::lock_guard<std::mutex> lock(damageMutex);
        stopping = true;
    }
    wake();
    if (damageThread.joinable())
        damageThread.join();
    if (!x11ConnectionHungUp(damageConnection))
        XFixesDestroyRegion(damageConnection, damageRegion);
    damageRegion = 0;
    closeConnection(damageConnection);
    damageConnection = nullptr;
    close(wakePipe[0]);
    close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

void X11Display::Impl::dispatchDamage(const XDamageNotifyEvent& event)
{
    auto it =
        std::find_if(receivers.begin(), receivers.end(), [&](const Receiver& r) { return r.damage == event.damage; });
    if (it == receivers.end())
        return;
    // The damage is moved into the thread's one region (which it replaces)
    // and read from there.
    XDamageSubtract(damageConnection, it->damage, None, damageRegion);
    int count = 0;
    XRectangle* boxes = XFixesFetchRegion(damageConnection, damageRegion, &count);
    if (takeError(damageConnection) || x11ConnectionLost(damageConnection)) {
        if (boxes)
            XFree(boxes);
        return;
    }
    // Root coordinates to global ones: the main display's corner is the origin.
    int originX = 0, originY = 0;
    {
        std::lock_guard<std::mutex> lock(queryMutex);
        const auto& ms = recentMonitors();
        if (!ms.empty()) {
            originX = ms.front().rootX;
            originY = ms.front().rootY;
        }
    }
    std::vector<CGRect> rects;
    rects.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        rects.push_back(CGRectMake(static_cast<CGFloat>(boxes[i].x - originX),
                                   static_cast<CGFloat>(boxes[i].y - originY), static_cast<CGFloat>(boxes[i].width),
                                   static_cast<CGFloat>(boxes[i].height)));
    if (boxes)
        XFree(boxes);
    if (!rects.empty())
        it->function(static_cast<uint32_t>(rects.size()), rects.data(), it->info);
}

void X11Display::Impl::confirmReceivers()
{
    if (std::all_of(receivers.begin(), receivers.end(), [](const Receiver& r) { return r.confirmed; }))
        return;
    XSync(damageConnection, False);
    if (x11ConnectionLost(damageConnection))
        return;
    // Refused damage objects (the server ran out of resources) report
    // nothing: their receivers are dropped.
    if (takeError(damageConnection)) {
        PlatformFoundation::SystemLog("The X server refused to report screen changes");
        receivers.erase(
            std::remove_if(receivers.begin(), receivers.end(), [](const Receiver& r) { return !r.confirmed; }),
            receivers.end());
    }
    for (Receiver& r : receivers)
        r.confirmed = true;
}

void X11Display::Impl::damageLoop()
{
    const int xfd = ConnectionNumber(damageConnection);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(damageMutex);
            if (stopping || x11ConnectionLost(damageConnection))
                return;
            confirmReceivers();
            // XPending sends what is queued and takes what the server sent.
            while (XPending(damageConnection) && !x11ConnectionLost(damageConnection)) {
                XEvent event;
                XNextEvent(damageConnection, &event);
                if (event.type == damageEventBase + XDamageNotify)
                    dispatchDamage(*reinterpret_cast<XDamageNotifyEvent*>(&event));
                if (x11ConnectionLost(damageConnection))
                    return;
            }
            if (x11ConnectionLost(damageConnection))
                return;
            if (waitHook)
                waitHook(damageConnection);
            // Xlib calls that talk to the server (a flush among them) also
            // read the events that arrived meanwhile into Xlib's own queue,
            // where waiting on the socket never sees them. The server
            // notifies a damage object only once until its damage is taken,
            // so such an event left behind would end the reports for good:
            // the recording would freeze. Wait only with nothing queued.
            if (XEventsQueued(damageConnection, QueuedAlready) > 0)
                continue;
        }
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        // The time-out is a safety net: a look at the connection every second
        // answers any event that still slipped past the socket.
        const int r = poll(fds, 2, kRefreshSafetyPollMs);
        if (r < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            char buf[64];
            while (read(wakePipe[0], buf, sizeof buf) > 0) {
            }
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            // The server went away: no more reports.
            markX11ConnectionLost(damageConnection);
            return;
        }
    }
}

CGError X11Display::addRefreshReceiver(CGScreenRefreshCallback receiver, void* info)
{
    Impl& d = *m_impl;
    if (!receiver)
        return kCGErrorIllegalArgument;
    if (!d.query)
        return kCGErrorCannotComplete;
    std::lock_guard<std::mutex> lifecycle(d.lifecycleMutex);
    if (!d.startDamageThread())
        return kCGErrorCannotComplete;
    {
        std::lock_guard<std::mutex> lock(d.damageMutex);
        if (x11ConnectionLost(d.damageConnection))
            return kCGErrorCannotComplete;
        takeError(d.damageConnection);
        // A new damage object starts with the whole screen damaged, so the
        // receiver's first report covers every display.
        // The reporting thread learns whether the server took it (a round
        // trip the caller does not wait for: registering at the start of a
        // recording must be quick).
        const Damage damage =
            XDamageCreate(d.damageConnection, DefaultRootWindow(d.damageConnection), XDamageReportNonEmpty);
        if (!x11ConnectionLost(d.damageConnection))
            XFlush(d.damageConnection);
        if (!damage || x11ConnectionLost(d.damageConnection))
            return kCGErrorFailure;
        d.receivers.push_back(Impl::Receiver{receiver, info, damage, false});
    }
    d.wake();
    return kCGErrorSuccess;
}

CGError X11Display::removeRefreshReceiver(CGScreenRefreshCallback receiver, void* info)
{
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> lifecycle(d.lifecycleMutex);
    if (!d.damageConnection)
        return kCGErrorIllegalArgument;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(d.damageMutex);
        auto it = std::find_if(d.receivers.begin(), d.receivers.end(),
                               [&](const Impl::Receiver& r) { return r.function == receiver && r.info == info; });
        if (it == d.receivers.end())
            return kCGErrorIllegalArgument;
        if (!x11ConnectionHungUp(d.damageConnection)) {
            XDamageDestroy(d.damageConnection, it->damage);
            XFlush(d.damageConnection);
        }
        d.receivers.erase(it);
        last = d.receivers.empty();
    }
    // The thread and its connection go with the last receiver.
    if (last)
        d.stopDamageThread();
    return kCGErrorSuccess;
}

// ---------------------------------------------------------------------------
// Cursor and pointer

int X11Display::cursorSeed()
{
    Impl& d = *m_impl;
    if (!d.query)
        return 0;
    std::lock_guard<std::mutex> lock(d.queryMutex);
    // Without a server the last seed stays.
    d.pumpQueryEvents();
    return d.seed;
}

bool X11Display::cursorVisible()
{
    // The core protocol has no way to ask whether the cursor is hidden.
    return m_impl->query != nullptr;
}

bool X11Display::cursorDrawnInFrameBuffer()
{
    // Reads of the root window never contain the cursor.
    return false;
}

bool X11Display::currentCursor(CursorPicture& picture)
{
    Impl& d = *m_impl;
    if (!d.query || !d.fixes)
        return false;
    std::lock_guard<std::mutex> lock(d.queryMutex);
    if (x11ConnectionLost(d.query))
        return false;
    takeError(d.query);
    XFixesCursorImage* image = XFixesGetCursorImage(d.query);
    if (takeError(d.query) || !image || x11ConnectionLost(d.query)) {
        if (image)
            XFree(image);
        return false;
    }
    picture.width = image->width;
    picture.height = image->height;
    picture.rowWords = image->width;
    picture.hotX = image->xhot;
    picture.hotY = image->yhot;
    picture.serial = static_cast<uint32_t>(image->cursor_serial);
    const size_t count = static_cast<size_t>(image->width) * image->height;
    picture.argb.resize(count);
    // The pixels come as longs, sign-extended on 64-bit systems: keep 32 bits.
    for (size_t i = 0; i < count; ++i)
        picture.argb[i] = static_cast<uint32_t>(image->pixels[i] & 0xFFFFFFFFul);
    XFree(image);
    return true;
}

bool X11Display::pointerLocation(int& x, int& y)
{
    Impl& d = *m_impl;
    if (!d.query)
        return false;
    std::lock_guard<std::mutex> lock(d.queryMutex);
    ::Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (x11ConnectionLost(d.query))
        return false;
    takeError(d.query);
    if (!XQueryPointer(d.query, d.root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) ||
        takeError(d.query) || x11ConnectionLost(d.query))
        return false;
    const auto& monitors = d.recentMonitors();
    x = rootX - (monitors.empty() ? 0 : monitors.front().rootX);
    y = rootY - (monitors.empty() ? 0 : monitors.front().rootY);
    return true;
}

}  // namespace PlatformDisplay
