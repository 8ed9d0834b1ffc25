// A private X server that the display layer of this process records from.
//
//   OstrelTest::XvfbDisplay display(320, 240);  // the layer's backend reads it
//   display.exportDisplay();                     // and $DISPLAY names it
//   OstrelTest::XTestWindow window(display.displayName(), 0, 0, 320, 240);
//
// When it goes (also after a failed assertion) the layer is back on an empty
// in-memory display with the default window list, $DISPLAY is unset if it was
// exported, and then the server stops.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/display/MemoryDisplay.h"
#include "platform/display/X11Display.h"
#include "platform/display/X11Windows.h"
#include "tests/support/XvfbServer.h"

namespace OstrelTest {

class XvfbDisplay {
public:
    XvfbDisplay(unsigned width, unsigned height)
        : m_server(width, height), m_backend(std::make_shared<PlatformDisplay::X11Display>(displayName().c_str()))
    {
        PlatformDisplay::setBackend(m_backend);
    }
    ~XvfbDisplay()
    {
        PlatformDisplay::setWindowListSource(nullptr);
        PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
        if (m_exported)
            unsetenv("DISPLAY");
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Points $DISPLAY at the server too, for what opens the default display.
    void exportDisplay()
    {
        setenv("DISPLAY", displayName().c_str(), 1);
        m_exported = true;
    }

    const std::string& displayName() const { return m_server.displayName(); }
    const std::shared_ptr<PlatformDisplay::X11Display>& backend() const { return m_backend; }

private:
    XvfbServer m_server;
    std::shared_ptr<PlatformDisplay::X11Display> m_backend;
    bool m_exported = false;
};

// One private X server for a whole test program, named by $DISPLAY, so that
// every default the process opens (the display backend, the window list) goes
// to it. server() is null where Xvfb is not installed.
//
//   ::testing::Environment* const g_environment =
//       ::testing::AddGlobalTestEnvironment(new OstrelTest::XvfbEnvironment(640, 480));
class XvfbEnvironment : public ::testing::Environment {
public:
    XvfbEnvironment(unsigned width, unsigned height) : m_width(width), m_height(height) {}

    void SetUp() override
    {
        if (!XvfbServer::available())
            return;
        s_server = std::make_unique<XvfbServer>(m_width, m_height);
        setenv("DISPLAY", s_server->displayName().c_str(), 1);
    }
    void TearDown() override
    {
        // Drop the display layer's connections before the server goes.
        PlatformDisplay::setWindowListSource(nullptr);
        PlatformDisplay::setBackend(nullptr);
        s_server.reset();
    }

    static XvfbServer* server() { return s_server.get(); }

private:
    unsigned m_width;
    unsigned m_height;
    static inline std::unique_ptr<XvfbServer> s_server;
};

}  // namespace OstrelTest
