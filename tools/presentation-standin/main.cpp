// A stand-in presentation application: shows the slides of a deck file in an
// X11 window and answers the slide requests of the recorder's slide tracking
// in the manner of Keynote or of PowerPoint.
//
// The recorder finds applications by the name of their executable: run a
// copy (or hard link) of this program named "Keynote" or "Microsoft
// PowerPoint".
//
//   presentation-standin --deck FILE [--style keynote|powerpoint]
//                        [--version TEXT] [--playing] [--no-window]
//                        [--position X,Y]
//
// Keys in the window: Right, Space or Page Down next slide; Left or Page Up
// previous slide; F5 starts the slide show, Escape ends it; q quits.
// Commands on standard input, one a line: play, stop, next, previous,
// goto N, raise, quit. Each change is reported on standard output ("slide N",
// "playing", "stopped"); "ready" says that events are answered.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/StandardOutput.h"
#include "platform/presentation/EventTransport.h"
#include "tools/presentation-standin/StandIn.h"

namespace {

// These defaults hold for options left out of the command line. The deck has no default: parse()
// takes an empty one as missing.
struct Options {
    std::string deck;
    StandIn::Style style = StandIn::Style::PowerPoint;
    std::string version = "14.0";
    bool playing = false;
    bool window = true;
    int x = 40;
    int y = 40;
};

void usage()
{
    std::fprintf(stderr, "usage: presentation-standin --deck FILE [--style keynote|powerpoint] [--version TEXT]\n"
                         "                            [--playing] [--no-window] [--position X,Y]\n");
}

// Works from left to right, so a repeated option keeps its last value. The first word that does
// not fit ends the parsing with false, and main() then prints the usage and exits with 2.
bool parse(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // An option that needs a value but stands last fails its own test and falls through to the
        // final else, so a lone "--deck" gives false.
        const bool hasValue = i + 1 < argc;
        if (word == "--deck" && hasValue) {
            options->deck = argv[++i];
        } else if (word == "--style" && hasValue) {
            const std::string style = argv[++i];
            if (style == "keynote") {
                options->style = StandIn::Style::Keynote;
            } else if (style == "powerpoint") {
                options->style = StandIn::Style::PowerPoint;
            } else {
                return false;
            }
        } else if (word == "--version" && hasValue) {
            options->version = argv[++i];
        } else if (word == "--playing") {
            options->playing = true;
        } else if (word == "--no-window") {
            options->window = false;
        } else if (word == "--position" && hasValue) {
            // Both numbers must be read: "100,50" gives x 100 and y 50, while "100" converts one
            // number and is refused.
            if (std::sscanf(argv[++i], "%d,%d", &options->x, &options->y) != 2) {
                return false;
            }
        } else {
            return false;
        }
    }
    return !options->deck.empty();
}

// The refcon is the Presentation that main() passes to AEInstallEventHandler. Both places must
// keep to the same type, since the cast checks nothing.
OSErr answerEvent(const AppleEvent* event, AppleEvent* reply, SRefCon refcon)
{
    return static_cast<StandIn::Presentation*>(refcon)->answer(event, reply);
}

// The window that shows the current slide.
class SlideWindow {
public:
    // Keeps the presentation's address without owning it, so the presentation has to outlive the
    // window.
    SlideWindow(StandIn::Presentation* presentation, const Options& options) : m_presentation(presentation)
    {
        m_dpy = XOpenDisplay(nullptr);
        // The destructor does not run after a throw from here, and there is nothing to release
        // yet. main() reports the exception and returns 1.
        if (m_dpy == nullptr) {
            throw std::runtime_error("cannot open the X display");
        }
        const int screen = DefaultScreen(m_dpy);
        m_window = XCreateSimpleWindow(m_dpy, RootWindow(m_dpy, screen), options.x, options.y, 480, 320, 0,
                                       BlackPixel(m_dpy, screen), WhitePixel(m_dpy, screen));
        const std::string title = std::string(options.style == StandIn::Style::Keynote ? "Keynote" : "PowerPoint") +
                                  " stand-in - " + options.deck;
        XStoreName(m_dpy, m_window, title.c_str());
        // Xlib reads property data of format 32 as an array of long, even where a long has 64
        // bits, so a pid_t must not be passed directly.
        const long pid = static_cast<long>(::getpid());
        XChangeProperty(m_dpy, m_window, XInternAtom(m_dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XSelectInput(m_dpy, m_window, ExposureMask | KeyPressMask | StructureNotifyMask);
        m_gc = XCreateGC(m_dpy, m_window, 0, nullptr);
        XSetForeground(m_dpy, m_gc, BlackPixel(m_dpy, screen));
        XMapRaised(m_dpy, m_window);
        XSync(m_dpy, False);
    }
    ~SlideWindow()
    {
        // The context and the window are freed first because both calls need the open connection.
        XFreeGC(m_dpy, m_gc);
        XDestroyWindow(m_dpy, m_window);
        XCloseDisplay(m_dpy);
    }

    // For the poll() in main(). Xlib may hold events it has already read from this descriptor, so
    // handleEvents() has to empty that queue before anyone waits on it.
    int fileDescriptor() const { return ConnectionNumber(m_dpy); }

    void raise()
    {
        XRaiseWindow(m_dpy, m_window);
        XSync(m_dpy, False);
    }

    void redraw()
    {
        XClearWindow(m_dpy, m_window);
        const int number = m_presentation->current();
        const StandIn::Slide slide = m_presentation->slide(number);
        int y = 24;
        line(16, y,
             std::string(m_presentation->playing() ? "Slide " : "Not playing - slide ") + std::to_string(number) +
                 " of " + std::to_string(m_presentation->slideCount()));
        y += 28;
        for (const StandIn::Shape& shape : slide.shapes) {
            std::string text = shape.text;
            if (shape.kind == StandIn::Shape::Table) {
                text = "[table]";
            } else if (shape.kind == StandIn::Shape::Picture) {
                text = "[picture]";
            }
            // Draws one line for each part between line feeds. "a\nb" gives "a" from start 0, then
            // "b" from start 2, where find() returns npos and substr() cuts the huge length to the
            // end. An empty text takes one pass and leaves a blank line.
            for (std::size_t start = 0; start <= text.size();) {
                const std::size_t end = text.find('\n', start);
                line(shape.kind == StandIn::Shape::Title ? 16 : 32, y, text.substr(start, end - start));
                y += 18;
                if (end == std::string::npos) {
                    break;
                }
                start = end + 1;
            }
        }
        XFlush(m_dpy);
    }

    // Handles the pending X events; false when the window asks to quit.
    bool handleEvents(std::vector<std::string>* commands)
    {
        // XPending also sends buffered requests and reads what has arrived, so the queue is empty
        // when this loop ends.
        while (XPending(m_dpy) > 0) {
            XEvent event;
            XNextEvent(m_dpy, &event);
            // Expose events come in series, and a count of 0 marks the last, so one redraw serves
            // the whole series.
            if (event.type == Expose && event.xexpose.count == 0) {
                redraw();
            } else if (event.type == KeyPress) {
                // Index 0 is the key without its modifiers, so Shift+q quits too. The other keys
                // become command words, which run() treats like lines from standard input.
                const KeySym key = XLookupKeysym(&event.xkey, 0);
                if (key == XK_Right || key == XK_space || key == XK_Next) {
                    commands->push_back("next");
                } else if (key == XK_Left || key == XK_Prior) {
                    commands->push_back("previous");
                } else if (key == XK_F5) {
                    commands->push_back("play");
                } else if (key == XK_Escape) {
                    commands->push_back("stop");
                } else if (key == XK_q) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    void line(int x, int y, const std::string& text)
    {
        // The core font shows ASCII only.
        std::string shown;
        for (char c : text) {
            shown.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
        }
        XDrawString(m_dpy, m_window, m_gc, x, y, shown.data(), static_cast<int>(shown.size()));
    }

    StandIn::Presentation* m_presentation;
    Display* m_dpy = nullptr;
    Window m_window = 0;
    GC m_gc = nullptr;
};

void report(const std::string& line)
{
    PlatformFoundation::writeStandardOutputLine(line);
}

// Runs one command; false for quit.
bool run(const std::string& command, StandIn::Presentation* presentation, SlideWindow* window)
{
    int number = 0;
    if (command == "quit") {
        return false;
    }
    if (command == "play") {
        presentation->play();
        report("playing");
    } else if (command == "stop") {
        presentation->stop();
        report("stopped");
    } else if (command == "next" || command == "previous" || std::sscanf(command.c_str(), "goto %d", &number) == 1) {
        // "goto 3" has set number to 3 by now. "goto x" converts nothing and ends up as an unknown
        // command.
        if (command == "next") {
            presentation->next();
        } else if (command == "previous") {
            presentation->previous();
        } else {
            presentation->go(number);
        }
        // Asks for the slide instead of echoing the wanted number: "goto 99" in a deck of 5
        // changes nothing, and the unchanged slide is reported.
        report("slide " + std::to_string(presentation->current()));
    } else if (command == "raise") {
        if (window != nullptr) {
            window->raise();
        }
        report("raised");
    } else if (!command.empty()) {
        // Nothing has changed here, so the redraw below is skipped. An empty line reports nothing
        // but does redraw.
        report("unknown command: " + command);
        return true;
    }
    if (window != nullptr) {
        window->redraw();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        // Declared before the window and the server, so it is destroyed after them. The window and
        // the event handler both hold its address.
        StandIn::Presentation presentation(StandIn::loadDeck(options.deck), options.style, options.version);
        if (options.playing) {
            presentation.play();
        }
        std::unique_ptr<SlideWindow> window;
        if (options.window) {
            window = std::make_unique<SlideWindow>(&presentation, options);
        }
        // Installed before the server exists and before "ready" is printed, so the first event
        // already finds its handler. The wildcard covers each event ID of the core suite.
        AEInstallEventHandler(kAECoreSuite, typeWildCard, answerEvent, &presentation, false);
        PlatformPresentation::AppleEventServer server(options.style == StandIn::Style::Keynote ? FourCC("keyn") : 0);
        report("ready");
        bool readInput = true;
        std::string pending;
        for (;;) {
            // Built anew each round. Standard input has to stay last, because the read below looks
            // at fds.back().
            std::vector<pollfd> fds;
            for (int fd : server.fileDescriptors()) {
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
            if (window) {
                fds.push_back(pollfd{window->fileDescriptor(), POLLIN, 0});
            }
            if (readInput) {
                fds.push_back(pollfd{0, POLLIN, 0});
            }
            std::vector<std::string> commands;
            // Events already in Xlib's queue would not wake poll(), so they are taken out before
            // waiting.
            if (window && !window->handleEvents(&commands)) {
                break;
            }
            // Commands in hand skip the wait and run in this round. A signal that interrupts the
            // wait is no reason to end.
            if (commands.empty() && ::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                break;
            }
            server.serveWaiting();
            // Takes the events that woke poll(). Their commands precede the lines read from
            // standard input below.
            if (window && !window->handleEvents(&commands)) {
                break;
            }
            // A closed pipe may report POLLHUP without POLLIN. The read then returns 0 and input
            // is switched off, where otherwise poll() would return at once in each round.
            if (readInput && !fds.empty() && fds.back().fd == 0 && (fds.back().revents & (POLLIN | POLLHUP))) {
                char buffer[1024];
                const ssize_t n = ::read(0, buffer, sizeof(buffer));
                if (n <= 0) {
                    // Without input the program goes on until it is quit.
                    readInput = false;
                } else {
                    pending.append(buffer, static_cast<std::size_t>(n));
                }
                std::size_t end;
                // A command runs once its line feed has arrived: "next\npre" yields "next" and
                // keeps "pre" for the following read.
                while ((end = pending.find('\n')) != std::string::npos) {
                    commands.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            bool quit = false;
            // Commands after a "quit" in the same round are dropped.
            for (const std::string& command : commands) {
                if (!run(command, &presentation, window.get())) {
                    quit = true;
                    break;
                }
            }
            if (quit) {
                break;
            }
        }
        AERemoveEventHandler(kAECoreSuite, typeWildCard, answerEvent, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "presentation-standin: %s\n", e.what());
        return 1;
    }
    return 0;
}
