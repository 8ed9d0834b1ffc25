#pragma once

// A private X server for integration tests.
//
// XvfbServer starts "Xvfb -displayfd <fd> -screen 0 WxHx24 -nolisten tcp",
// lets the server pick a free display number itself, waits until it accepts
// connections and stops it (SIGTERM, then SIGKILL) when destroyed. It keeps one
// connection open meanwhile, so the server never resets between clients. No test
// ever touches a display it did not start this way.
//
//   OstrelTest::XvfbServer server(1280, 1024);
//   Display* dpy = XOpenDisplay(server.displayName().c_str());

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace OstrelTest {

class XvfbServer {
public:
    struct Options {
        unsigned width = 1280;
        unsigned height = 1024;
        unsigned depth = 24;
        // Further arguments appended to the command line (e.g. "+extension", "RANDR").
        std::vector<std::string> extraArguments;
        // How long to wait for the server to announce its display.
        double startTimeoutSeconds = 20.0;
    };

    // Starts the server; throws std::runtime_error when it cannot be started.
    XvfbServer(unsigned width = 1280, unsigned height = 1024);
    explicit XvfbServer(const Options& options);
    ~XvfbServer();

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // The display name to pass to XOpenDisplay, e.g. ":7".
    const std::string& displayName() const { return m_displayName; }
    int displayNumber() const { return m_displayNumber; }
    pid_t pid() const { return m_pid; }
    unsigned width() const { return m_options.width; }
    unsigned height() const { return m_options.height; }

    // Stops the server now (also done by the destructor).
    void stop();

    // True when an Xvfb program can be found on the PATH.
    static bool available();

private:
    void start();

    Options m_options;
    pid_t m_pid = -1;
    int m_displayNumber = -1;
    void* m_keeper = nullptr;  // a connection held open so that the server never resets
    std::string m_displayName;
};

}  // namespace OstrelTest
