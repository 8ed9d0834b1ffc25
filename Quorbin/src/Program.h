#pragma once
// The recorder program's run: reads the command line, builds and sets up one
// recorder, prints its state changes, watches the free disk space and runs
// one recording, either by itself (command-line mode, ended by a hot key or
// after the given seconds) or under the outside event loop driven over
// standard input (event-loop mode). The outcome reaches the supervising
// process through the exit code, the recorder error file and the lines on
// standard output.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "Quorbin/src/TimerHelper.h"
#include "libraries/recorderipc/EventLoop.h"
#include "platform/runloop/HotKeys.h"

namespace Ostrel {
class Recorder;
}

namespace platform {
class RunLoop;
}

// The exit code: 0, Quorbin::kAbortedExitCode (30, the recording was
// aborted) or Quorbin::kRecorderErrorExitCode (31, low disk space or a
// recorder error).
extern int s_returnState;

namespace Quorbin {

// What the run is built on; the defaults are the real ones. Tests replace
// them to drive the program with a fake recorder and a fake clock.
struct ProgramHooks {
    // Makes the recorder; the program owns it. Required.
    std::function<Ostrel::Recorder*()> buildRecorder;
    // The run loop of the program's waits, timers, hot keys and commands;
    // null: the main run loop.
    platform::RunLoop* runLoop = nullptr;
    // Free space of the output folder's file system; empty: statvfs.
    TimerHelper::FreeSpaceFunction freeSpace;
    // The parent process id; empty: getppid.
    std::function<pid_t()> parentProcessId;
    // Called once when the parent is gone; empty: SIGTERM to itself, which
    // ends the recording in order as any SIGTERM does.
    std::function<void()> terminate;
    // Also ask the kernel for SIGTERM when the parent dies (event-loop mode).
    bool parentDeathSignal = true;
    // The event loop's commands; standard input by default.
    int commandInputFd = 0;
    // Makes the command-line mode's hot keys; empty: on the display that
    // $DISPLAY names.
    std::function<std::unique_ptr<platform::HotKeys>(platform::RunLoop&)> makeHotKeys;
};

// The whole run; returns the exit code. Throws what the option library
// throws for a command line it rejects (before any recorder is built).
int runProgram(int argc, char** argv, const ProgramHooks& hooks);

// The exit code for a command line the option library rejected, after its
// message was written on standard error.
constexpr int kBadCommandLineExitCode = 2;
// The recording was aborted, its prepare failed, or nothing was recorded.
constexpr int kAbortedExitCode = 30;
// Low disk space, or the recorder reported an error.
constexpr int kRecorderErrorExitCode = 31;

}  // namespace Quorbin

// One wait step of the event-loop mode: ends the recording when the parent
// is gone, acts on low disk space and on recorder errors, then runs the event
// loop for half a second (a command read on standard input ends that run at
// once).
class CarbonWaitFunction : public NqRecorderIPC::EventLoopWaitFunction {
public:
    CarbonWaitFunction(Ostrel::Recorder* recorder, NqRecorderIPC::EventLoop* loop);
    // With the parent process id seen at start and the program's seams.
    CarbonWaitFunction(Ostrel::Recorder* recorder, NqRecorderIPC::EventLoop* loop, pid_t startParent,
                       const Quorbin::ProgramHooks& hooks);
    void execute() override;

private:
    Ostrel::Recorder* m_recorder;
    NqRecorderIPC::EventLoop* m_loop;
    pid_t m_startParent;
    platform::RunLoop& m_runLoop;
    std::function<pid_t()> m_parentProcessId;
    std::function<void()> m_terminate;
    bool m_parentGone = false;
};

// The event loop may end once the recorder is stopping; an aborted recorder
// (or one whose prepare failed) gives exit code 30 unless a code is set.
class FileFinishedExitCondition : public NqRecorderIPC::EventLoopExitCondition {
public:
    explicit FileFinishedExitCondition(Ostrel::Recorder* recorder) : m_recorder(recorder) {}
    bool canExit() override;

private:
    Ostrel::Recorder* m_recorder;
};

// The hot keys of the command-line mode: Super+Left prints "pause",
// Super+Right "unpause", Super+Up ends the run loop. Returns false when there
// is no display to take hot keys from.
bool initializeStopHotKey(platform::HotKeys& hotKeys, platform::RunLoop& loop);
void hotKeyHandler(const platform::HotKeys::Id& id, platform::RunLoop& loop);

// The three recorder error files this program writes. The recorder's error
// text is the recovery text of DataMissing, and follows the disk in
// StoppedNoSpace (what the kept recording lacks).
enum class RecorderErrorVariant { StoppedNoSpace, NoSpaceToRecord, DataMissing };
void writeProgramErrorFile(RecorderErrorVariant variant, const std::string& recorderError = std::string());
