#include "Quorbin/src/Program.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>

#include "Ostrel/src/mac/Recorder.h"
#include "Ostrel/src/mac/RecorderErrorFile.h"
#include "Ostrel/src/mac/RecorderSettings.h"
#include "Ostrel/src/mac/RecordingChecks.h"
#include "Ostrel/src/mac/RecoveryFolderLock.h"
#include "Quorbin/src/Options.h"
#include "Quorbin/src/StatePrinter.h"
#include "Quorbin/src/TerminationSignals.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runloop/RunLoop.h"

int s_returnState = 0;

namespace {

// The hot keys' signature, "htk1".
constexpr uint32_t kHotKeySignature = FourCC("htk1");
enum : uint32_t { kPauseHotKey = 1, kUnpauseHotKey = 2, kStopHotKey = 3 };

platform::RunLoop& loopOf(const Quorbin::ProgramHooks& hooks)
{
    return hooks.runLoop != nullptr ? *hooks.runLoop : platform::RunLoop::main();
}

pid_t parentOf(const Quorbin::ProgramHooks& hooks)
{
    return hooks.parentProcessId ? hooks.parentProcessId() : ::getppid();
}

bool hasRecorded(const Ostrel::Recorder& recorder)
{
    const Ostrel::Recorder::State state = recorder.asynchState();
    return state == Ostrel::Recorder::Running || state == Ostrel::Recorder::PausedState;
}

// Runs one recorder operation that ends a recording. A failure (a writer
// that cannot finish its file on a full disk, say) is written on standard
// error; the run still reports its outcome through its exit code and error
// file.
template <class Operation> void runReportingFailure(const char* what, Operation&& operation)
{
    try {
        operation();
    } catch (const std::exception& e) {
        std::cerr << "quorbin: " << what << " failed: " << PlatformFoundation::withoutTrailingBlanks(e.what())
                  << std::endl;
    } catch (...) {
        std::cerr << "quorbin: " << what << " failed" << std::endl;
    }
}

// An error file left by an earlier run would be taken for this run's.
void removeOwnErrorFile()
{
    const std::string path = Ostrel::recorderErrorFilePath();
    struct stat info;
    // Only a file of this user: the folder may be shared.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
        ::unlink(path.c_str());
}

// What a second Ctrl+C, which ends the process at once, leaves unfinished:
// each movie of the recording, without its header, and how to rebuild it.
std::vector<Quorbin::TerminationSignals::ForcedEndNote> forcedEndNotes(const Ostrel::RecorderSettings& settings)
{
    std::vector<Quorbin::TerminationSignals::ForcedEndNote> notes;
    const std::string folder =
        PlatformFoundation::appendPathComponent(settings.outputPath().value, settings.zelvorFileName().value);
    const std::string recovery = settings.recoveryDirectoryPath().value;
    const struct {
        const char* kind;
        bool recorded;
    } movies[] = {{"screen", settings.screenSettings() != nullptr}, {"camera", !settings.cameraSettings().empty()}};
    for (const auto& movie : movies) {
        if (!movie.recorded)
            continue;
        const std::string path = PlatformFoundation::appendPathComponent(folder, std::string(movie.kind) + ".mov");
        std::string text =
            std::string("quorbin: the ") + movie.kind + " movie " + Ostrel::absolutePath(path) + " may lack its header";
        // The command stands on a line of its own, so that it can be pasted
        // as printed.
        if (recovery.empty()) {
            text += "; nothing can rebuild it: it was recorded without a recovery folder\n";
        } else {
            text += "; the command below rebuilds it (the next recording into the recovery folder moves the recovery "
                    "file first and says where):\n" +
                    Ostrel::movieRebuildCommand(
                        PlatformFoundation::appendPathComponent(recovery, std::string(movie.kind) + ".bif"), path) +
                    "\n";
        }
        notes.push_back({path, text});
    }
    return notes;
}

// The notes said by a forced end while the recording runs.
class ForcedEndNotes {
public:
    explicit ForcedEndNotes(const std::vector<Quorbin::TerminationSignals::ForcedEndNote>& notes)
    {
        Quorbin::TerminationSignals::setForcedEndNotes(&notes);
    }
    ~ForcedEndNotes() { Quorbin::TerminationSignals::setForcedEndNotes(nullptr); }
    ForcedEndNotes(const ForcedEndNotes&) = delete;
    ForcedEndNotes& operator=(const ForcedEndNotes&) = delete;
};

// The folders whose disks the recording fills: the output folder and the
// folder of the recovery and metadata files (the shared folder when there is
// no recovery folder and the screen, with its metadata, is recorded).
std::vector<std::string> watchedFolders(const Ostrel::RecorderSettings& settings)
{
    std::vector<std::string> folders{settings.outputPath().value};
    if (!settings.recoveryDirectoryPath().empty()) {
        folders.push_back(settings.recoveryDirectoryPath().value);
    } else if (settings.screenSettings() != nullptr) {
        RecorderBuilder::CaptureOptions options;
        options.recoveryDirectory.clear();
        folders.push_back(RecorderBuilder::metaDataFolder(options));
    }
    return folders;
}

// Low disk space, in either mode. What was recorded is kept: a running or
// paused recording is stopped; only a recorder that recorded nothing is
// aborted. Exit code 31 and the error file tell the supervisor.
void handleLowSpace(Ostrel::Recorder& recorder)
{
    if (!s_lowSpaceNote.empty())
        std::cerr << "quorbin: " << TimerHelper::lowSpaceNoteNow() << std::endl;
    const Ostrel::Recorder::State state = recorder.asynchState();
    if (state == Ostrel::Recorder::Running || state == Ostrel::Recorder::PausedState) {
        s_returnState = Quorbin::kRecorderErrorExitCode;
        PlatformFoundation::writeStandardOutputLine("No free space - true to recorder stop");
        runReportingFailure("stop", [&recorder] { recorder.stop(nullptr); });
        // What the kept recording lacks (a stream that found no room, say)
        // and where its data still is follows the disk.
        writeProgramErrorFile(RecorderErrorVariant::StoppedNoSpace, recorder.lastError().value);
    } else {
        PlatformFoundation::writeStandardOutputLine("No free space - true to abort loop");
        // Idle (never prepared, or stopped after an input error, whose
        // recording stays) and aborted recorders are left as they are.
        if (state == Ostrel::Recorder::Prepared || state == Ostrel::Recorder::StartedPaused)
            runReportingFailure("abort", [&recorder] { recorder.abort(); });
        s_returnState = Quorbin::kRecorderErrorExitCode;
        // A recording that stopped by itself after an error (a writer found
        // the disk full) was kept: its reason is not replaced.
        const Ostrel::string error = recorder.lastError();
        if (state == Ostrel::Recorder::Idle && !error.empty())
            writeProgramErrorFile(RecorderErrorVariant::StoppedNoSpace, error.value);
        else
            writeProgramErrorFile(RecorderErrorVariant::NoSpaceToRecord);
    }
}

void runCommandLineMode(Ostrel::Recorder& recorder, const Quorbin::ProgramHooks& hooks,
                        Quorbin::TerminationSignals& signals, std::function<void()>& endRecording)
{
    platform::RunLoop& loop = loopOf(hooks);
    // A signal ends the recording as the stop hot key does.
    endRecording = [&loop] { loop.quit(); };
    // A negative number of seconds sets no time: the hot key ends the
    // recording.
    PlatformFoundation::writeStandardOutputLine(
        arg_commandLine > 0 ? "Command line activated, recording for " + std::to_string(arg_commandLine) + " seconds."
                            : std::string("Command line activated, recording until Super+Up."));
    // A recording that could not be prepared is not started: nothing would
    // be recorded. Its end is reported as in the event-loop mode (exit code
    // 30), and the recorder's own error file stays.
    bool prepared = false;
    bool threw = true;
    runReportingFailure("prepare", [&recorder, &prepared, &threw] {
        prepared = recorder.prepare();
        threw = false;
    });
    if (!prepared) {
        // A prepare that threw has said why already.
        if (!threw)
            std::cerr << "quorbin: prepare failed: " << recorder.lastError().value << std::endl;
        if (s_returnState == 0)
            s_returnState = Quorbin::kAbortedExitCode;
        return;
    }
    if (signals.received() != 0) {
        // Asked to end before anything was recorded.
        runReportingFailure("abort", [&recorder] { recorder.abort(); });
        if (s_returnState == 0)
            s_returnState = Quorbin::kAbortedExitCode;
        return;
    }
    if (s_noFreeSpace) {
        // The disk ran low while the recording was being prepared.
        handleLowSpace(recorder);
        return;
    }
    std::unique_ptr<platform::HotKeys> hotKeys =
        hooks.makeHotKeys ? hooks.makeHotKeys(loop) : std::make_unique<platform::HotKeys>(loop);
    const bool haveHotKeys = initializeStopHotKey(*hotKeys, loop);
    if (!haveHotKeys && arg_commandLine <= 0) {
        // Nothing would end the recording: it would stop as it starts and
        // hold nothing. It is not started, and what its prepare made is
        // removed again.
        std::cerr << "quorbin: no hot keys (no display) and no recording time: nothing is recorded" << std::endl;
        runReportingFailure("abort", [&recorder] { recorder.abort(); });
        if (s_returnState == 0)
            s_returnState = Quorbin::kAbortedExitCode;
        return;
    }
    recorder.start(nullptr);

    // A positive number of seconds also ends the recording by itself, so that
    // a recording without hot keys (no display) or without a user ends.
    platform::RunLoop::Id timer = 0;
    if (arg_commandLine > 0)
        timer = loop.addTimer(static_cast<double>(arg_commandLine), 0.0, [&loop] { loop.quit(); });
    // A recording that stopped by itself after an input error (the display
    // went away, say) records nothing more, and no hot key may ever come
    // again: the run ends once the recorder reports an error, as in the
    // event-loop mode, instead of waiting for ever. Low disk space ends it
    // as in the event-loop mode: stopped and kept.
    const platform::RunLoop::Id errorWatch = loop.addTimer(0.5, 0.5, [&recorder, &loop] {
        if (s_noFreeSpace) {
            loop.quit();
        } else if (!recorder.lastError().empty()) {
            std::cerr << "quorbin: the recording stopped after an error" << std::endl;
            loop.quit();
        }
    });
    // A signal that came while it started stops it at once below.
    if (signals.received() == 0)
        loop.run();
    loop.removeTimer(errorWatch);
    if (timer != 0)
        loop.removeTimer(timer);
    hotKeys.reset();
    if (s_noFreeSpace) {
        handleLowSpace(recorder);
        return;
    }
    // A stop whose writers cannot finish leaves its reason as the recorder's
    // last error, which the end of the run reports (exit code 31 and the
    // error file) as in the event-loop mode.
    runReportingFailure("stop", [&recorder] { recorder.stop(nullptr); });
}

void runEventLoopMode(Ostrel::Recorder& recorder, const Quorbin::ProgramHooks& hooks, pid_t startParent,
                      Quorbin::TerminationSignals& signals, std::function<void()>& endRecording)
{
    platform::RunLoop& loop = loopOf(hooks);
    std::unique_ptr<NqRecorderIPC::EventLoop> eventLoop(
        NqRecorderIPC::EventLoop::create(&recorder, hooks.commandInputFd, loop, std::cerr));
    // A signal (the supervisor's death sends one) ends the recording as the
    // end of the input does.
    NqRecorderIPC::EventLoop* events = eventLoop.get();
    endRecording = [events] { events->endInput(); };
    if (signals.received() != 0)
        events->endInput();
    CarbonWaitFunction waitFunction(&recorder, eventLoop.get(), startParent, hooks);
    FileFinishedExitCondition exitCondition(&recorder);
    eventLoop->setWaitFunction(&waitFunction);
    eventLoop->setExitCondition(&exitCondition);
    eventLoop->run();
}

}  // namespace

namespace Quorbin {

int runProgram(int argc, char** argv, const ProgramHooks& hooks)
{
    s_returnState = 0;
    s_noFreeSpace = false;
    s_lowSpaceNote.clear();
    s_lowSpacePath.clear();
    arg_commandLine = 0;
    const pid_t startParent = parentOf(hooks);

    // Every run, also one that ends on its command line, leaves no earlier
    // run's error file to be taken for its own.
    removeOwnErrorFile();
    Ostrel::RecorderSettings settings;
    bool record = false;
    try {
        record = parseArgs(argc, argv, settings);
    } catch (const std::exception& e) {
        // The supervisor reads why this run did not record.
        Ostrel::RecorderError error;
        error.localizedError = Ostrel::localizedString("Unable to Record");
        error.localizedRecovery = std::string("The command line was refused: ") + e.what();
        std::string reason;
        if (!Ostrel::writeRecorderErrorFile(error, &reason))
            std::cerr << "quorbin: cannot write the recorder error file: " << reason << std::endl;
        throw;
    }
    if (!record)
        return s_returnState;

    // A disk that is low already is refused at prepare, as the watch would
    // stop the recording at once.
    settings.minimumFreeMiB = TimerHelper::kMinimumFreeMiB;
    std::unique_ptr<Ostrel::Recorder> recorder(hooks.buildRecorder());
    {
        StatePrinter printer(recorder.get());
        recorder->setup(settings);
        TimerHelper diskWatch(watchedFolders(settings), loopOf(hooks), hooks.freeSpace);
        std::function<void()> endRecording;
        const std::vector<TerminationSignals::ForcedEndNote> notes = forcedEndNotes(settings);
        TerminationSignals signals(loopOf(hooks), [&endRecording](int signal) {
            std::cerr << "quorbin: " << TerminationSignals::name(signal) << " received: ending the recording"
                      << std::endl;
            if (endRecording)
                endRecording();
        });
        try {
            // Said until the recording has ended.
            const ForcedEndNotes forcedEnd(notes);
            if (arg_commandLine != 0) {
                runCommandLineMode(*recorder, hooks, signals, endRecording);
            } else {
                if (hooks.parentDeathSignal) {
                    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                }
                runEventLoopMode(*recorder, hooks, startParent, signals, endRecording);
            }
            endRecording = nullptr;
        } catch (...) {
            endRecording = nullptr;
            // Keep what was recorded before the failure goes on.
            try {
                if (hasRecorded(*recorder))
                    recorder->stop(nullptr);
            } catch (...) {
            }
            throw;
        }
        const Ostrel::string error = recorder->lastError();
        if (!error.empty() && s_returnState == 0) {
            s_returnState = kRecorderErrorExitCode;
            writeProgramErrorFile(RecorderErrorVariant::DataMissing, error.value);
        }
        // A run that recorded nothing (never prepared, never started) is
        // not reported as done.
        if (s_returnState == 0 && !printer.sawRecording()) {
            std::cerr << "quorbin: nothing was recorded" << std::endl;
            s_returnState = kAbortedExitCode;
        }
    }
    return s_returnState;
}

}  // namespace Quorbin

CarbonWaitFunction::CarbonWaitFunction(Ostrel::Recorder* recorder, NqRecorderIPC::EventLoop* loop)
    : CarbonWaitFunction(recorder, loop, ::getppid(), Quorbin::ProgramHooks())
{
}

CarbonWaitFunction::CarbonWaitFunction(Ostrel::Recorder* recorder, NqRecorderIPC::EventLoop* loop, pid_t startParent,
                                       const Quorbin::ProgramHooks& hooks)
    : m_recorder(recorder), m_loop(loop), m_startParent(startParent), m_runLoop(loopOf(hooks)),
      m_parentProcessId(hooks.parentProcessId ? hooks.parentProcessId : [] { return ::getppid(); }),
      m_terminate(hooks.terminate ? hooks.terminate : [] { ::kill(::getpid(), SIGTERM); })
{
}

void CarbonWaitFunction::execute()
{
    // A parent that went away leaves the process to another one: its id
    // changes (to the init process or to a sub-reaper).
    if (m_parentProcessId() != m_startParent) {
        // Once: the process's end then follows the recording's orderly end.
        if (!m_parentGone) {
            m_parentGone = true;
            m_terminate();
        }
        m_runLoop.runFor(0.5);
        return;
    }
    if (s_noFreeSpace) {
        handleLowSpace(*m_recorder);
        m_loop->stop();
    } else if (!m_recorder->lastError().empty()) {
        PlatformFoundation::writeStandardOutputLine("Error occurred in Recorder");
        // The supervisor learns why the recording ended (a full disk, say,
        // or a movie to rebuild from its recovery file); a failed prepare
        // has written its own.
        if (m_recorder->asynchState() != Ostrel::Recorder::Aborted)
            writeProgramErrorFile(RecorderErrorVariant::DataMissing, m_recorder->lastError().value);
        s_returnState = Quorbin::kRecorderErrorExitCode;
        m_loop->stop();
    }
    m_runLoop.runFor(0.5);
}

bool FileFinishedExitCondition::canExit()
{
    if (m_recorder->asynchState() == Ostrel::Recorder::Aborted && s_returnState == 0)
        s_returnState = Quorbin::kAbortedExitCode;
    return m_recorder->IsStopping();
}

bool initializeStopHotKey(platform::HotKeys& hotKeys, platform::RunLoop& loop)
{
    if (!hotKeys.available())
        return false;
    hotKeys.setHandler([&loop](const platform::HotKeys::Id& id) { hotKeyHandler(id, loop); });
    // A key that cannot be grabbed simply never fires.
    hotKeys.registerHotKey(platform::HotKeys::kLeftArrowKey, platform::HotKeys::cmdKey,
                           {kHotKeySignature, kPauseHotKey});
    hotKeys.registerHotKey(platform::HotKeys::kRightArrowKey, platform::HotKeys::cmdKey,
                           {kHotKeySignature, kUnpauseHotKey});
    hotKeys.registerHotKey(platform::HotKeys::kUpArrowKey, platform::HotKeys::cmdKey, {kHotKeySignature, kStopHotKey});
    return true;
}

void hotKeyHandler(const platform::HotKeys::Id& id, platform::RunLoop& loop)
{
    if (id.signature != kHotKeySignature)
        return;
    switch (id.id) {
    case kPauseHotKey:
        PlatformFoundation::writeStandardOutputLine("pause");
        break;
    case kUnpauseHotKey:
        PlatformFoundation::writeStandardOutputLine("unpause");
        break;
    case kStopHotKey:
        loop.quit();
        break;
    default:
        break;
    }
}

void writeProgramErrorFile(RecorderErrorVariant variant, const std::string& recorderError)
{
    // A recording that stopped because an input found its disk full stopped
    // for want of space, whichever input noticed first.
    if (variant == RecorderErrorVariant::DataMissing && Ostrel::saysDiskFull(recorderError))
        variant = RecorderErrorVariant::StoppedNoSpace;
    Ostrel::RecorderError error;
    switch (variant) {
    case RecorderErrorVariant::StoppedNoSpace:
        error.errorCode = Ostrel::kNoFreeSpaceErrorCode;
        error.localizedError = Ostrel::localizedString("Vexlar Stopped Recording");
        error.localizedRecovery = Ostrel::localizedString(
            "You do not have any remaining disk space. Delete some files or choose a new default location to save "
            "the recordings in the Preferences dialog.");
        break;
    case RecorderErrorVariant::NoSpaceToRecord:
        error.errorCode = Ostrel::kNoFreeSpaceErrorCode;
        error.localizedError = Ostrel::localizedString("Unable to Record");
        error.localizedRecovery = Ostrel::localizedString(
            "You do not have enough free disk space to record. Delete some files or choose a new default location "
            "to save the recordings in the Preferences dialog.");
        break;
    case RecorderErrorVariant::DataMissing:
        error.localizedError = Ostrel::localizedString("Recording Data Missing");
        error.localizedRecovery = recorderError;
        break;
    }
    // Which disk ran low, after the fixed text; then what the stopped
    // recording lacks.
    if (variant != RecorderErrorVariant::DataMissing && !s_lowSpaceNote.empty())
        error.localizedRecovery = *error.localizedRecovery + " " + TimerHelper::lowSpaceNoteNow();
    if (variant == RecorderErrorVariant::StoppedNoSpace && !recorderError.empty())
        error.localizedRecovery = *error.localizedRecovery + " " + recorderError;
    std::string reason;
    if (!Ostrel::writeRecorderErrorFile(error, &reason))
        std::cerr << "quorbin: cannot write the recorder error file: " << reason << std::endl;
}
