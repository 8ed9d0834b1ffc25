#include "platform/recorderipc/EventLoop.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <iostream>
#include <cstring>
#include <string>
#include <vector>

#include "Ostrel/src/mac/Recorder.h"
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

class InputEventLoop : public EventLoop {
public:
    InputEventLoop(Ostrel::Recorder* recorder, int inputFd, platform::RunLoop& runLoop, std::ostream& diagnostics)
        : recorder_(recorder), inputFd_(inputFd), runLoop_(runLoop), diagnostics_(diagnostics)
    {
    }

    ~InputEventLoop() override { unwatch(); }

    void run() override
    {
        stopRequested_ = false;
        if (!inputEnded_ && watch_ == 0) {
            watch_ = runLoop_.watchFd(inputFd_, POLLIN, [this](int, short) { readInput(); });
        }
        while (!turn()) {
            if (waitFunction_)
                waitFunction_->execute();
            else
                runLoop_.runFor(0.5);
            if (stopRequested_)
                break;
        }
        unwatch();
    }

    void setWaitFunction(EventLoopWaitFunction* waitFunction) override { waitFunction_ = waitFunction; }
    void setExitCondition(EventLoopExitCondition* exitCondition) override { exitCondition_ = exitCondition; }
    void stop() override { stopRequested_ = true; }
    void setStatusOutput(std::function<void(const std::string&)> output) override
    {
        statusOutput_ = std::move(output);
    }
    void endInput() override
    {
        if (inputEnded_)
            return;
        unwatch();
        // A line still being written is no command.
        partial_.clear();
        queue_.push_back({Command::EndOfInput, std::string()});
        inputEnded_ = true;
    }

private:
    enum class Command { Line, EndOfInput };
    struct Entry {
        Command kind;
        std::string word;
    };

    void unwatch()
    {
        if (watch_ != 0) {
            runLoop_.unwatchFd(watch_);
            watch_ = 0;
        }
    }

    // Called by the run loop when the input is readable: one read, which
    // cannot block, then every complete line is queued.
    void readInput()
    {
        char chunk[1024];
        ssize_t n = ::read(inputFd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            diagnostics_ << "quorbin: reading commands failed: " << std::strerror(errno) << std::endl;
            n = 0;
        }
        if (n == 0) {
            if (!partial_.empty() && !discarding_)
                queue_.push_back({Command::Line, partial_});
            partial_.clear();
            queue_.push_back({Command::EndOfInput, std::string()});
            inputEnded_ = true;
            unwatch();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\n') {
                if (!discarding_)
                    queue_.push_back({Command::Line, partial_});
                partial_.clear();
                discarding_ = false;
            } else if (!discarding_) {
                partial_.push_back(c);
                if (partial_.size() > kMaxLineLength) {
                    diagnostics_ << "quorbin: command line too long, ignored" << std::endl;
                    partial_.clear();
                    discarding_ = true;
                }
            }
        }
    }

    // Runs the queued commands in order, asking the exit condition after
    // each of them (a failed prepare must not be followed by a start) and
    // once more when none is left. True when the loop ends.
    bool turn()
    {
        for (;;) {
            bool ran = false;
            bool ended = false;
            if (!queue_.empty()) {
                Entry entry = std::move(queue_.front());
                queue_.pop_front();
                ran = true;
                if (entry.kind == Command::EndOfInput) {
                    guarded("end of input", [this] { stopUnfinishedRecording(); });
                    ended = true;
                } else {
                    const std::string word = trimmed(entry.word);
                    if (word.empty())
                        continue;
                    ended = runCommand(word);
                }
            }
            if (stopRequested_)
                return true;
            // Asked also after a final command, so that it sees the outcome.
            if (exitCondition_ && exitCondition_->canExit())
                return true;
            if (ended)
                return true;
            if (!ran)
                return false;
        }
    }

    // True when the command ends the loop.
    bool runCommand(const std::string& word)
    {
        if (word == "prepare") {
            // One recorder prepares one recording: a second prepare would
            // fail on the folder the first one made and leave that
            // recording unfinished.
            if (recorder_->asynchState() != Ostrel::Recorder::Idle) {
                diagnostics_ << "quorbin: prepare ignored: the recorder was prepared already" << std::endl;
                return false;
            }
            guarded(word, [this] {
                if (!recorder_->prepare())
                    diagnostics_ << "quorbin: prepare failed: " << recorder_->lastError().value << std::endl;
            });
        } else if (word == "start") {
            // A recorder that was never prepared (or whose recording already
            // ended after an input error) has nothing to record: starting it
            // would report a recording that writes nothing.
            if (recorder_->asynchState() == Ostrel::Recorder::Idle) {
                diagnostics_ << "quorbin: start ignored: the recorder was not prepared" << std::endl;
                return false;
            }
            guarded(word, [this] { recorder_->start(nullptr); });
        } else if (word == "pause") {
            guarded(word, [this] { recorder_->pause(); });
        } else if (word == "resume") {
            guarded(word, [this] { recorder_->resume(); });
        } else if (word == "marker") {
            // A marker means a moment of a recording: the supervisor learns its
            // recorded time and keeps it.
            const Ostrel::Recorder::State state = recorder_->asynchState();
            if (state != Ostrel::Recorder::Running && state != Ostrel::Recorder::PausedState &&
                state != Ostrel::Recorder::StartedPaused) {
                diagnostics_ << "quorbin: marker ignored: nothing is being recorded" << std::endl;
                return false;
            }
            guarded(word, [this] {
                recorder_->addMarker();
                std::vector<Ostrel::Recorder::Marker> markers;
                recorder_->getMarkers(markers);
                if (!markers.empty())
                    status("%marker " + std::to_string(markers.back().ms));
            });
        } else if (word == "stop") {
            guarded(word, [this] { recorder_->stop(nullptr); });
            return true;
        } else if (word == "abort") {
            guarded(word, [this] { recorder_->abort(); });
            return true;
        } else {
            diagnostics_ << "quorbin: unknown command \"" << word << "\" ignored" << std::endl;
        }
        return false;
    }

    // The input ended: a recording that runs or is paused is stopped, so that
    // what was recorded is kept; one that was prepared but never started
    // holds nothing and is aborted, so that no unfinished movie stays behind.
    void stopUnfinishedRecording()
    {
        switch (recorder_->asynchState()) {
        case Ostrel::Recorder::Prepared:
            recorder_->abort();
            break;
        case Ostrel::Recorder::StartedPaused:
        case Ostrel::Recorder::Running:
        case Ostrel::Recorder::PausedState:
            recorder_->stop(nullptr);
            break;
        default:
            break;
        }
    }

    void status(const std::string& line)
    {
        if (statusOutput_)
            statusOutput_(line);
        else
            std::cout << line << std::endl;
    }

    template <class F>
    void guarded(const std::string& what, F&& f)
    {
        try {
            f();
        } catch (const std::exception& e) {
            diagnostics_ << "quorbin: " << what << " failed: " << e.what() << std::endl;
        } catch (...) {
            diagnostics_ << "quorbin: " << what << " failed" << std::endl;
        }
    }

    Ostrel::Recorder* recorder_;
    int inputFd_;
    platform::RunLoop& runLoop_;
    std::ostream& diagnostics_;
    EventLoopWaitFunction* waitFunction_ = nullptr;
    EventLoopExitCondition* exitCondition_ = nullptr;
    std::atomic<bool> stopRequested_{false};
    platform::RunLoop::Id watch_ = 0;
    bool inputEnded_ = false;
    bool discarding_ = false;
    std::string partial_;
    std::deque<Entry> queue_;
    std::function<void(const std::string&)> statusOutput_;
};

}  // namespace

EventLoop* EventLoop::create(Ostrel::Recorder* recorder)
{
    return create(recorder, STDIN_FILENO, platform::RunLoop::main(), std::cerr);
}

EventLoop* EventLoop::create(Ostrel::Recorder* recorder, int inputFd, platform::RunLoop& runLoop,
                             std::ostream& diagnostics)
{
    return new InputEventLoop(recorder, inputFd, runLoop, diagnostics);
}

}  // namespace NqRecorderIPC
