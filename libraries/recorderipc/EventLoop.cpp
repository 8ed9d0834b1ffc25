#include "libraries/recorderipc/EventLoop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/foundation/StandardOutput.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runloop/RunLoop.h"

namespace NqRecorderIPC {

namespace {

// A line longer than this is not a command; it is dropped up to its end.
constexpr std::size_t kMaxLineLength = 4096;

std::string trimmed(const std::string& text)
{
    const char* space = " \t\r\n\f\v";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// A line that is no command, as a diagnostic shows it: control characters,
// quotes, backslashes and bytes outside ASCII escaped, and cut to
// kShownLength characters of its text, so that junk on the input neither
// reaches a terminal raw nor floods the diagnostics.
constexpr std::size_t kShownLength = 80;

std::string shown(const std::string& text)
{
    static const char* const hex = "0123456789abcdef";
    std::string result;
    std::size_t taken = 0;
    for (; taken < text.size() && taken < kShownLength; ++taken) {
        const unsigned char c = static_cast<unsigned char>(text[taken]);
        if (c == '"' || c == '\\') {
            result += '\\';
            result += static_cast<char>(c);
        } else if (c == '\t') {
            result += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            result += "\\x";
            result += hex[c >> 4];
            result += hex[c & 15];
        } else {
            result += static_cast<char>(c);
        }
    }
    if (taken < text.size())
        result += "...";
    return result;
}

class InputEventLoop : public EventLoop {
public:
    InputEventLoop(std::unique_ptr<RecorderControl> recorder, int inputFd, platform::RunLoop& runLoop,
                   std::ostream& diagnostics)
        : m_recorder(std::move(recorder)), m_inputFd(inputFd), m_runLoop(runLoop), m_diagnostics(diagnostics)
    {
    }

    ~InputEventLoop() override { unwatch(); }

    void run() override
    {
        m_stopRequested = false;
        if (!m_inputEnded && m_watch == 0) {
            m_watch = m_runLoop.watchFd(m_inputFd, POLLIN, [this](int, short) { readInput(); });
        }
        while (!turn()) {
            {
                // A command read during the step ends the step's run of the
                // run loop (not a deeper one), so that it is carried out at
                // once.
                WaitStep step(m_waitDepth, m_runLoop.depth() + 1);
                if (m_waitFunction)
                    m_waitFunction->execute();
                else
                    m_runLoop.runFor(0.5);
            }
            if (m_stopRequested)
                break;
        }
        unwatch();
    }

    void setWaitFunction(EventLoopWaitFunction* waitFunction) override { m_waitFunction = waitFunction; }
    void setExitCondition(EventLoopExitCondition* exitCondition) override { m_exitCondition = exitCondition; }
    void stop() override { m_stopRequested = true; }
    void endInput() override
    {
        if (m_inputEnded)
            return;
        unwatch();
        // A line still being written is no command.
        m_partial.clear();
        m_queue.push_back({Command::EndOfInput, std::string(), m_runLoop.now()});
        m_inputEnded = true;
        wakeWaitStep();
    }

private:
    enum class Command { Line, EndOfInput };
    struct Entry {
        Command kind;
        std::string word;
        double readAt = 0.0;  // run-loop seconds at which the line was read
    };

    struct WaitStep {
        int& depth;
        WaitStep(int& d, int value) : depth(d) { depth = value; }
        ~WaitStep() { depth = 0; }
    };

    // Ends the wait step's run of the run loop when that run is the one
    // going on: a run nested in it belongs to whoever started it.
    void wakeWaitStep()
    {
        if (m_waitDepth != 0 && m_runLoop.depth() == m_waitDepth)
            m_runLoop.quit();
    }

    void unwatch()
    {
        if (m_watch != 0) {
            m_runLoop.unwatchFd(m_watch);
            m_watch = 0;
        }
    }

    // Called by the run loop when the input is readable: one read, which
    // cannot block, then every complete line is queued.
    void readInput()
    {
        char chunk[1024];
        ssize_t n = ::read(m_inputFd, chunk, sizeof chunk);
        const double readAt = m_runLoop.now();
        const std::size_t queued = m_queue.size();
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            m_diagnostics << "quorbin: reading commands failed: " << std::strerror(errno) << std::endl;
            n = 0;
        }
        if (n == 0) {
            if (!m_partial.empty() && !m_discarding)
                m_queue.push_back({Command::Line, m_partial, readAt});
            m_partial.clear();
            m_queue.push_back({Command::EndOfInput, std::string(), readAt});
            m_inputEnded = true;
            unwatch();
            wakeWaitStep();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\n') {
                if (!m_discarding)
                    m_queue.push_back({Command::Line, m_partial, readAt});
                m_partial.clear();
                m_discarding = false;
            } else if (!m_discarding) {
                m_partial.push_back(c);
                if (m_partial.size() > kMaxLineLength) {
                    m_diagnostics << "quorbin: command line too long, ignored" << std::endl;
                    m_partial.clear();
                    m_discarding = true;
                }
            }
        }
        if (m_queue.size() != queued)
            wakeWaitStep();
    }

    // Runs the queued commands in order, asking the exit condition after
    // each of them (a failed prepare must not be followed by a start) and
    // once more when none is left. True when the loop ends.
    bool turn()
    {
        for (;;) {
            bool ran = false;
            bool ended = false;
            if (!m_queue.empty()) {
                Entry entry = std::move(m_queue.front());
                m_queue.pop_front();
                ran = true;
                if (entry.kind == Command::EndOfInput) {
                    guarded("end of input", [this] { stopUnfinishedRecording(); });
                    ended = true;
                } else {
                    const std::string word = trimmed(entry.word);
                    if (word.empty())
                        continue;
                    ended = runCommand(word, entry.readAt);
                }
                m_lastCommandEnd = m_runLoop.now();
            }
            if (m_stopRequested)
                return true;
            // Asked also after a final command, so that it sees the outcome.
            if (m_exitCondition && m_exitCondition->canExit())
                return true;
            if (ended)
                return true;
            if (!ran)
                return false;
        }
    }

    // True when the command ends the loop.
    bool runCommand(const std::string& word, double readAt)
    {
        if (word == "prepare") {
            // One recorder prepares one recording: a second prepare would
            // fail on the folder the first one made and leave that
            // recording unfinished.
            if (m_recorder->stage() != RecorderControl::Stage::Idle) {
                m_diagnostics << "quorbin: prepare ignored: the recorder was prepared already" << std::endl;
                return false;
            }
            guarded(word, [this] {
                std::string error;
                if (!m_recorder->prepare(error))
                    m_diagnostics << "quorbin: prepare failed: " << error << std::endl;
            });
        } else if (word == "start") {
            // A recorder that was never prepared (or whose recording already
            // ended after an input error) has nothing to record: starting it
            // would report a recording that writes nothing.
            if (m_recorder->stage() == RecorderControl::Stage::Idle) {
                m_diagnostics << "quorbin: start ignored: the recorder was not prepared" << std::endl;
                return false;
            }
            // A recording that was started already keeps running as it is:
            // a second start would report it as started again.
            const RecorderControl::Stage stage = m_recorder->stage();
            if (stage == RecorderControl::Stage::Running || stage == RecorderControl::Stage::Paused) {
                m_diagnostics << "quorbin: start ignored: the recording was started already" << std::endl;
                return false;
            }
            guarded(word, [this] { m_recorder->start(); });
        } else if (word == "pause") {
            guarded(word, [this] { m_recorder->pause(); });
        } else if (word == "resume") {
            guarded(word, [this] { m_recorder->resume(); });
        } else if (word == "marker") {
            // A marker means a moment of a recording: the supervisor learns its
            // recorded time and keeps it.
            const RecorderControl::Stage stage = m_recorder->stage();
            if (stage != RecorderControl::Stage::Running && stage != RecorderControl::Stage::Paused) {
                m_diagnostics << "quorbin: marker ignored: nothing is being recorded" << std::endl;
                return false;
            }
            guarded(word, [this, stage, readAt] {
                int32_t ms = markerTime(stage, readAt);
                if (m_recorder->addMarker(ms))
                    status("%marker " + std::to_string(ms));
            });
        } else if (word == "stop") {
            guarded(word, [this] { m_recorder->stop(); });
            return true;
        } else if (word == "abort") {
            guarded(word, [this] { m_recorder->abort(); });
            return true;
        } else {
            m_diagnostics << "quorbin: unknown command \"" << shown(word) << "\" ignored" << std::endl;
        }
        return false;
    }

    // The recorded time, in milliseconds, at the moment a marker's line was
    // read, or at the end of the command before it when the line waited for
    // that command: the recording has run without a break since then (only
    // commands pause it), so the time it ran on is taken off. A paused
    // recording's time stands still. The time is cut to whole milliseconds
    // once, at the end, so a marker is never put a millisecond early.
    int32_t markerTime(RecorderControl::Stage stage, double readAt)
    {
        double ms = m_recorder->recordedSeconds() * 1000.0;
        if (stage == RecorderControl::Stage::Running)
            ms -= (m_runLoop.now() - std::max(readAt, m_lastCommandEnd)) * 1000.0;
        return ms > 0.0 ? static_cast<int32_t>(std::min(std::floor(ms), 2147483647.0)) : 0;
    }

    // The input ended: a recording that runs or is paused is stopped, so that
    // what was recorded is kept; one that was prepared but never started
    // holds nothing and is aborted, so that no unfinished movie stays behind.
    void stopUnfinishedRecording()
    {
        switch (m_recorder->stage()) {
        case RecorderControl::Stage::Prepared:
            m_recorder->abort();
            break;
        case RecorderControl::Stage::Running:
        case RecorderControl::Stage::Paused:
            m_recorder->stop();
            break;
        case RecorderControl::Stage::Idle:
        case RecorderControl::Stage::Other:
            break;
        }
    }

    void status(const std::string& line) { PlatformFoundation::writeStandardOutputLine(line); }

    template <class F> void guarded(const std::string& what, F&& f)
    {
        try {
            f();
        } catch (const std::exception& e) {
            m_diagnostics << "quorbin: " << what << " failed: " << PlatformFoundation::withoutTrailingBlanks(e.what())
                          << std::endl;
        } catch (...) {
            m_diagnostics << "quorbin: " << what << " failed" << std::endl;
        }
    }

    std::unique_ptr<RecorderControl> m_recorder;
    int m_inputFd;
    platform::RunLoop& m_runLoop;
    std::ostream& m_diagnostics;
    EventLoopWaitFunction* m_waitFunction = nullptr;
    EventLoopExitCondition* m_exitCondition = nullptr;
    std::atomic<bool> m_stopRequested{false};
    platform::RunLoop::Id m_watch = 0;
    bool m_inputEnded = false;
    bool m_discarding = false;
    std::string m_partial;
    std::deque<Entry> m_queue;
    // The run-loop depth of the wait step's own run while a step runs, 0
    // otherwise.
    int m_waitDepth = 0;
    double m_lastCommandEnd = 0.0;
};

}  // namespace

EventLoop* EventLoop::create(std::unique_ptr<RecorderControl> recorder, int inputFd, platform::RunLoop& runLoop,
                             std::ostream& diagnostics)
{
    return new InputEventLoop(std::move(recorder), inputFd, runLoop, diagnostics);
}

}  // namespace NqRecorderIPC
