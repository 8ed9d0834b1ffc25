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
        : server_(width, height), backend_(std::make_shared<PlatformDisplay::X11Display>(displayName().c_str()))
    {
        PlatformDisplay::setBackend(backend_);
    }
    ~XvfbDisplay()
    {
        PlatformDisplay::setWindowListSource(nullptr);
        PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
        if (exported_)
            unsetenv("DISPLAY");
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Points $DISPLAY at the server too, for what opens the default display.
    void exportDisplay()
    {
        setenv("DISPLAY", displayName().c_str(), 1);
        exported_ = true;
    }

    const std::string& displayName() const { return server_.displayName(); }
    const std::shared_ptr<PlatformDisplay::X11Display>& backend() const { return backend_; }

private:
    XvfbServer server_;
    std::shared_ptr<PlatformDisplay::X11Display> backend_;
    bool exported_ = false;
};

// One private X server for a whole test program, named by $DISPLAY, so that
// every default the process opens (the display backend, the window list) goes
// to it. server() is null where Xvfb is not installed.
//
//   ::testing::Environment* const g_environment =
//       ::testing::AddGlobalTestEnvironment(new OstrelTest::XvfbEnvironment(640, 480));
class XvfbEnvironment : public ::testing::Environment {
public:
    XvfbEnvironment(unsigned width, unsigned height) : width_(width), height_(height) {}

    void SetUp() override
    {
        if (!XvfbServer::available())
            return;
        server_ = std::make_unique<XvfbServer>(width_, height_);
        setenv("DISPLAY", server_->displayName().c_str(), 1);
    }
    void TearDown() override
    {
        // Drop the display layer's connections before the server goes.
        PlatformDisplay::setWindowListSource(nullptr);
        PlatformDisplay::setBackend(nullptr);
        server_.reset();
    }

    static XvfbServer* server() { return server_.get(); }

private:
    unsigned width_;
    unsigned height_;
    static inline std::unique_ptr<XvfbServer> server_;
};

}  // namespace OstrelTest
