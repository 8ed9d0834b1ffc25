#pragma once
// Global hot keys on the X display: each registered key combination is
// grabbed on the root window (XGrabKey), and its presses are delivered on a
// run loop, through the display connection's descriptor.
//
// Keys and modifiers are given in the classic virtual key codes and modifier
// bits the recorder was written against: 123 left arrow, 124 right arrow,
// 125 down arrow, 126 up arrow; modifier 256 (command) is the Super key (X
// modifier 4), 512 shift, 2048 option (X modifier 1), 4096 control. A grab
// also covers the same keys with Caps Lock or Num Lock on.
//
// Without a display (no DISPLAY, or the server cannot be reached) there are
// no hot keys: registrations fail and nothing is ever delivered. The same
// holds from the moment the server goes away.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class RunLoop;

class HotKeys {
public:
    enum : uint32_t {
        kLeftArrowKey = 123,
        kRightArrowKey = 124,
        kDownArrowKey = 125,
        kUpArrowKey = 126,
    };
    enum : uint32_t {
        cmdKey = 256,
        shiftKey = 512,
        optionKey = 2048,
        controlKey = 4096,
    };

    // A registered key's identity: a four-character signature and a number.
    struct Id {
        uint32_t signature = 0;
        uint32_t id = 0;
    };
    using Handler = std::function<void(const Id&)>;

    // Connects to the display named by $DISPLAY and delivers presses on the
    // given loop.
    explicit HotKeys(RunLoop& loop);
    // Connects to the named display; an empty name means no display.
    HotKeys(RunLoop& loop, const std::string& displayName);
    ~HotKeys();
    HotKeys(const HotKeys&) = delete;
    HotKeys& operator=(const HotKeys&) = delete;

    // True when a display connection exists.
    bool available() const { return m_display != nullptr; }

    // Called on the loop's thread for every press of a registered key.
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // Grabs the key combination. Returns 0, or -1 without a display, -2 for
    // a key or modifier this layer does not know, -3 when the server refuses
    // the grab (another client holds it).
    int registerHotKey(uint32_t keyCode, uint32_t modifiers, Id id);

private:
    struct Registration {
        unsigned keycode = 0;
        unsigned modifiers = 0;
        Id id;
    };

    void open(const char* displayName);
    void dispatchEvents();

    RunLoop& m_loop;
    void* m_display = nullptr;  // Display*
    unsigned long m_root = 0;
    uint64_t m_watch = 0;
    Handler m_handler;
    std::vector<Registration> m_registrations;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // expires with the object
};

}  // namespace platform
