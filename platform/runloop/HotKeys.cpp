#include "platform/runloop/HotKeys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdlib>

#include "platform/display/X11ConnectionLoss.h"
#include "platform/display/X11ErrorTrap.h"
#include "platform/runloop/RunLoop.h"

namespace platform {

namespace {

// The modifiers a press is matched on; lock keys are ignored.
constexpr unsigned kMatchedModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Lock-key states grabbed in addition, so that Caps Lock or Num Lock (usually
// modifier 2) do not disable the hot keys.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

KeySym keySymFor(uint32_t keyCode)
{
    switch (keyCode) {
    case HotKeys::kLeftArrowKey:
        return XK_Left;
    case HotKeys::kRightArrowKey:
        return XK_Right;
    case HotKeys::kDownArrowKey:
        return XK_Down;
    case HotKeys::kUpArrowKey:
        return XK_Up;
    default:
        return NoSymbol;
    }
}

bool xModifiersFor(uint32_t modifiers, unsigned* out)
{
    const uint32_t known = HotKeys::cmdKey | HotKeys::shiftKey | HotKeys::optionKey | HotKeys::controlKey;
    if ((modifiers & ~known) != 0)
        return false;
    unsigned x = 0;
    if (modifiers & HotKeys::cmdKey)
        x |= Mod4Mask;
    if (modifiers & HotKeys::shiftKey)
        x |= ShiftMask;
    if (modifiers & HotKeys::optionKey)
        x |= Mod1Mask;
    if (modifiers & HotKeys::controlKey)
        x |= ControlMask;
    *out = x;
    return true;
}

}  // namespace

HotKeys::HotKeys(RunLoop& loop) : m_loop(loop)
{
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0')
        open(name);
}

HotKeys::HotKeys(RunLoop& loop, const std::string& displayName) : m_loop(loop)
{
    if (!displayName.empty())
        open(displayName.c_str());
}

void HotKeys::open(const char* displayName)
{
    Display* display = XOpenDisplay(displayName);
    if (display == nullptr)
        return;
    PlatformDisplay::watchX11Connection(display);
    m_display = display;
    m_root = DefaultRootWindow(display);
    m_watch = m_loop.watchFd(ConnectionNumber(display), POLLIN, [this](int, short) { dispatchEvents(); });
}

HotKeys::~HotKeys()
{
    if (m_display == nullptr)
        return;
    m_loop.unwatchFd(m_watch);
    Display* display = static_cast<Display*>(m_display);
    if (!PlatformDisplay::x11ConnectionHungUp(display)) {
        for (const Registration& r : m_registrations) {
            for (unsigned lock : kLockVariants)
                XUngrabKey(display, static_cast<int>(r.keycode), r.modifiers | lock, m_root);
        }
    }
    PlatformDisplay::closeX11Connection(display);
}

int HotKeys::registerHotKey(uint32_t keyCode, uint32_t modifiers, Id id)
{
    if (m_display == nullptr || PlatformDisplay::x11ConnectionLost(static_cast<Display*>(m_display)))
        return -1;
    Display* display = static_cast<Display*>(m_display);
    const KeySym sym = keySymFor(keyCode);
    unsigned xModifiers = 0;
    if (sym == NoSymbol || !xModifiersFor(modifiers, &xModifiers))
        return -2;
    const KeyCode keycode = XKeysymToKeycode(display, sym);
    if (keycode == 0)
        return -2;

    // A grab another client holds fails with an error on our connection,
    // seen once the grab is synchronised.
    bool failed = false;
    {
        PlatformDisplay::ScopedX11ErrorCapture errors(display);
        XSync(display, False);
        errors.takeError();
        for (unsigned lock : kLockVariants)
            XGrabKey(display, keycode, xModifiers | lock, m_root, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        failed = errors.takeError() != 0;
    }

    if (PlatformDisplay::x11ConnectionLost(display))
        return -1;
    if (failed) {
        for (unsigned lock : kLockVariants)
            XUngrabKey(display, keycode, xModifiers | lock, m_root);
        XSync(display, False);
        return -3;
    }
    m_registrations.push_back({keycode, xModifiers, id});
    // Events that arrived during the synchronisation are already read from
    // the connection; deliver them now, as no further readiness will show.
    std::weak_ptr<int> alive = m_alive;
    m_loop.post([this, alive] {
        if (!alive.expired())
            dispatchEvents();
    });
    return 0;
}

void HotKeys::dispatchEvents()
{
    Display* display = static_cast<Display*>(m_display);
    // A server that went away leaves the descriptor ready for ever: stop
    // watching it; no hot key can come any more.
    if (PlatformDisplay::x11ConnectionHungUp(display)) {
        m_loop.unwatchFd(m_watch);
        return;
    }
    while (XPending(display) > 0 && !PlatformDisplay::x11ConnectionLost(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != KeyPress)
            continue;
        const unsigned state = event.xkey.state & kMatchedModifiers;
        for (const Registration& r : m_registrations) {
            if (r.keycode == event.xkey.keycode && r.modifiers == state) {
                if (m_handler)
                    m_handler(r.id);
                break;
            }
        }
    }
    if (PlatformDisplay::x11ConnectionLost(display))
        m_loop.unwatchFd(m_watch);
}

}  // namespace platform
