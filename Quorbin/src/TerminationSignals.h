#pragma once
// The signals that ask the recorder program to end (SIGTERM, also sent when
// the supervising process dies; SIGINT, Ctrl+C in a terminal; SIGHUP, the
// terminal went away). Without a handler each of them would end the process
// at once and leave an unreadable movie behind; with this watch the first one
// is only noted and shows up on a run loop, where the program ends the
// recording in order and keeps it. A second SIGINT ends the process at once
// (an impatient Ctrl+C); further SIGTERMs and SIGHUPs change nothing, since a
// supervisor may send one while its own death sends another.

#include <functional>
#include <string>
#include <vector>

#include "platform/runloop/RunLoop.h"

namespace Quorbin {

class TerminationSignals {
public:
    // Installs the handlers and watches for the first signal on the loop;
    // `onSignal` then runs on the loop's thread with the signal's number,
    // once. Throws std::system_error when the handlers cannot be installed.
    TerminationSignals(platform::RunLoop& loop, std::function<void(int signal)> onSignal);
    // Restores the dispositions found at construction.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The first signal that arrived; 0 while none did.
    int received() const;

    // "SIGTERM" and the like.
    static const char* name(int signal);

    // What a second SIGINT, which ends the process at once, leaves
    // unfinished: the handler writes each note's text on standard error when
    // its file exists then, after a line that says the process ends. The
    // notes must stay as they are until they are replaced (an empty list
    // says nothing more).
    struct ForcedEndNote {
        std::string file;
        std::string text;  // whole lines, each with its line end
    };
    static void setForcedEndNotes(const std::vector<ForcedEndNote>* notes);

private:
    void readSignal();

    platform::RunLoop& m_loop;
    std::function<void(int)> m_onSignal;
    platform::RunLoop::Id m_watch = 0;
    int m_received = 0;
};

}  // namespace Quorbin
