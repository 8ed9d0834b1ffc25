// The recorder program's run with a fake recorder behind the recording API:
// exit codes, recorder error files and standard output of the two modes, the
// disk-space watch and the parent-death check. Time is a fake clock that the
// run loop's waits move.

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeRecorder.h"
#include "Quorbin/src/Options.h"
#include "Quorbin/src/Program.h"
#include "Quorbin/src/StatePrinter.h"
#include "Quorbin/src/TerminationSignals.h"
#include "Quorbin/src/TimerHelper.h"
#include "VyrCapture/Source/MediaInput.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/StandardOutputCapture.h"
#include "tests/support/TempDir.h"

namespace {

using QuorbinTest::FakeRecorder;
using QuorbinTest::FakeRecorderLog;
using QuorbinTest::FakeRecorderScript;

// Runs the program's main function inside the test process and compares what a run leaves behind:
// exit code, printed lines, the calls its recorder got and the error file in TMPDIR. A RunPlan
// goes into the fixture's run(), which feeds the commands through a pipe, turns the rest of the
// plan into ProgramHooks and gives back a RunResult. The event-loop table and the single tests
// vary the plan or adjust the hooks just before the start. The tests share process-wide state,
// namely TMPDIR, the buffer of std::cerr and the flag s_noFreeSpace, so whoever changes it has to
// put it back. The last tests use the state printer and the disk watch directly, without run().
constexpr uint64_t kMiB = 1048576;

// The recorder error file as read back with libplist: key -> text or number.
using ErrorFile = std::map<std::string, std::string>;

// A missing file gives nullopt, while a file that is there but is no property-list dictionary
// gives a map with one marker key. A test that expects no file therefore also fails on a damaged
// one.
std::optional<ErrorFile> readErrorFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string xml = bytes.str();
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    // A null root means that the text did not parse. The whole text goes into the result, so a
    // failing comparison prints what was really in the file.
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        if (root)
            plist_free(root);
        return ErrorFile{{"<unreadable>", xml}};
    }
    ErrorFile result;
    plist_dict_iter it = nullptr;
    // The iterator is allocated by libplist and belongs to the caller, who frees it after the
    // loop, apart from the tree itself.
    plist_dict_new_iter(root, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // The key is a fresh copy that the loop frees in each round; the value still belongs to
        // root and must not be freed here. After the last entry the key stays null, which ends the
        // loop.
        plist_dict_next_item(root, it, &key, &value);
        if (key == nullptr)
            break;
        if (plist_get_node_type(value) == PLIST_STRING) {
            char* text = nullptr;
            // libplist hands out a copy of the string, so it is freed once the map has its own.
            plist_get_string_val(value, &text);
            result[key] = text;
            free(text);
        } else if (plist_get_node_type(value) == PLIST_UINT) {
            uint64_t n = 0;
            plist_get_uint_val(value, &n);
            // The mark keeps a number apart from a string with the same digits: an integer 1 reads
            // back as "#1", a string 1 as "1". An expected "#1" thus checks the type of the entry
            // too.
            result[key] = "#" + std::to_string(n);
        } else {
            result[key] = "<other>";
        }
        free(key);
    }
    free(it);
    plist_free(root);
    return result;
}

// Empty lines are kept as empty strings, and a last line without a line break still counts. Empty
// text gives an empty list, which is what the cases that expect no output compare with.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// What one call of run() brings back. The log is filled through a pointer while the program runs;
// the error file is read after the program has returned, so it shows the final state of the
// folder.
struct RunResult {
    int exitCode = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;  // what the program wrote on standard error
    FakeRecorderLog log;
    std::optional<ErrorFile> errorFile;
    double seconds = 0.0;  // fake time the run took
};

// The defaults describe a run that nothing disturbs: ample disk space, a parent that stays the
// same and an input that ends after its commands. A test changes just the part it is about.
struct RunPlan {
    std::vector<std::string> args;
    std::string input;       // written to the command input before the run
    bool closeInput = true;  // end of input after it
    FakeRecorderScript script;
    // nullopt stands for free space that cannot be read, which is a different case from a full
    // disk.
    std::optional<uint64_t> freeBytes = 10000 * kMiB;
    std::vector<pid_t> parents{4242};  // successive answers; the last repeats
};

// Gives each test its own temporary folder, where the error file lands, and a run loop whose time
// stands still until the loop waits. Tests call run() as often as they need; the folder and the
// loop are shared by the runs of one test, while the clock starts again with each.
class QuorbinProgram : public testing::Test {
protected:
    void SetUp() override
    {
        m_tmpDir = m_folder.path();
        // getenv points into the environment, which the setenv below changes, so the old value is
        // copied before that.
        const char* old = getenv("TMPDIR");
        if (old)
            m_oldTmp = old;
        setenv("TMPDIR", m_tmpDir.c_str(), 1);
        m_loop = std::make_unique<platform::RunLoop>([this] { return m_now; },
                                                     [this](struct pollfd* fds, nfds_t n, int timeout) {
                                                         // The real descriptors are asked, but without
                                                         // waiting, so commands in the pipe reach the program
                                                         // as usual while no real time is spent.
                                                         int ready = ::poll(fds, n, 0);
                                                         // Ready descriptors, and errors, are returned before
                                                         // the clock moves: commands that are already in the
                                                         // pipe are read without any fake time passing. Time
                                                         // advances in this function only when nothing is
                                                         // ready.
                                                         if (ready != 0)
                                                             return ready;
                                                         // A wait of 250 ms moves the clock by 0.25 s. A wait
                                                         // without a limit (negative) moves it by a whole
                                                         // second, so that a run with nothing left to wait
                                                         // for still gets to the limit below.
                                                         m_now += timeout < 0 ? 1.0 : timeout / 1000.0;
                                                         // Since no wait really blocks, a run that never ends
                                                         // would spin for good. One hour of fake time is
                                                         // above the 3000 s that the longest recordings here
                                                         // ask for.
                                                         if (m_now > kStart + 3600.0)
                                                             throw std::runtime_error("the run never ended");
                                                         return 0;
                                                     });
    }

    // A variable that was not set is removed again rather than set to an empty text, which
    // programs can tell apart; the optional keeps the two cases distinct.
    void TearDown() override
    {
        if (m_oldTmp)
            setenv("TMPDIR", m_oldTmp->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    std::string errorFilePath() const { return m_tmpDir + "/recorderError.txt"; }

    // Turns a plan into the hooks the program runs with. The plan is copied into them, but the log
    // is held by pointer, so it has to outlive the recorder that writes to it.
    Quorbin::ProgramHooks hooksFor(const RunPlan& plan, FakeRecorderLog* log, int inputFd)
    {
        Quorbin::ProgramHooks hooks;
        // The program takes over the recorder made here and deletes it; the event-loop table
        // checks that through the log's `deleted`.
        hooks.buildRecorder = [plan, log] { return new FakeRecorder(plan.script, log); };
        hooks.runLoop = m_loop.get();
        hooks.freeSpace = [plan](const std::string&) { return plan.freeBytes; };
        // The list and the position are held by shared pointers, so copies of the hook go on
        // counting together instead of each starting again at the first answer.
        auto parents = std::make_shared<std::vector<pid_t>>(plan.parents);
        auto next = std::make_shared<size_t>(0);
        hooks.parentProcessId = [parents, next] {
            // The position is capped at the last entry: {4242, 4242, 1} answers 4242, 4242, 1, 1
            // and so on. The list needs at least one entry, as size() - 1 would wrap around for an
            // empty one.
            pid_t p = (*parents)[std::min(*next, parents->size() - 1)];
            ++*next;
            return p;
        };
        // Fails a test in which the program believes its parent has gone though the plan did not
        // say so. The parent-death tests take this hook out.
        hooks.terminate = [] { FAIL() << "the parent did not change"; };
        hooks.parentDeathSignal = false;
        hooks.commandInputFd = inputFd;
        hooks.makeHotKeys = [](platform::RunLoop& loop) { return std::make_unique<platform::HotKeys>(loop, ""); };
        return hooks;
    }

    // Plays one plan from start to end. `adjust` is called on the finished hooks, so what it sets
    // replaces what came from the plan. If the program throws, the exception goes on to the test
    // and there is no result to look at.
    RunResult run(const RunPlan& plan, const std::function<void(Quorbin::ProgramHooks&)>& adjust = nullptr)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // All commands are written before anyone reads them, so they have to fit into the pipe's
        // buffer; a longer input would block here for good. The commands of these tests are a few
        // dozen bytes.
        EXPECT_EQ(write(fds[1], plan.input.data(), plan.input.size()), static_cast<ssize_t>(plan.input.size()));
        // With the write end closed, the program sees the end of its input after the last command.
        // With it open, something else has to end the run: a signal, low space, an error or the
        // recording time.
        if (plan.closeInput) {
            close(fds[1]);
            // Marks the write end as closed, so that it is not closed a second time after the run,
            // when the number could belong to another descriptor.
            fds[1] = -1;
        }
        RunResult result;
        Quorbin::ProgramHooks hooks = hooksFor(plan, &result.log, fds[0]);
        if (adjust)
            adjust(hooks);
        // Owns the text that argv points into. The list must not grow once the pointers have been
        // taken, since its strings could then move.
        std::vector<std::string> words{"quorbin"};
        words.insert(words.end(), plan.args.begin(), plan.args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        // The list ends with a null pointer that the count leaves out, as for main.
        argv.push_back(nullptr);

        std::string out;
        std::ostringstream err;
        {
            // Takes the standard output for this block only. Its text has to be fetched before the
            // block ends, which is why `out` is declared outside.
            OstrelTest::StandardOutputCapture output;
            // Catches what goes through std::cerr. Text written straight to the standard error
            // descriptor passes by and does not show up in `err`.
            std::streambuf* const standardError = std::cerr.rdbuf(err.rdbuf());
            // Every run starts at the same fake time, so a second run in one test does not inherit
            // the seconds, or the nearness to the limit, of the first.
            m_now = kStart;
            try {
                result.exitCode = Quorbin::runProgram(static_cast<int>(words.size()), argv.data(), hooks);
            } catch (...) {
                // `err` is destroyed while the exception leaves this function, and std::cerr would
                // keep pointing to its buffer. The tests of refused command lines come through
                // here.
                std::cerr.rdbuf(standardError);
                throw;
            }
            std::cerr.rdbuf(standardError);
            result.seconds = m_now - kStart;
            out = output.text();
        }
        result.err = linesOf(err.str());
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
        result.out = linesOf(out);
        result.errorFile = readErrorFile(errorFilePath());
        return result;
    }

    static constexpr double kStart = 1000.0;
    OstrelTest::TempDir m_folder{"quorbin-program"};
    std::string m_tmpDir;
    std::optional<std::string> m_oldTmp;
    double m_now = kStart;
    // Its two callbacks read and move m_now through `this`. As the last member it is destroyed
    // first, while the clock is still there.
    std::unique_ptr<platform::RunLoop> m_loop;
};

// The fixed texts name the disk that ran low after them.
const char* const kLowOutputDisk = " The disk that holds /rec/out/ has 299.9 MiB free; a recording needs 300 MiB.";
// Expected when the low space ended a recording that had begun: it is stopped and kept. The disk's
// sentence comes after the fixed text.
const ErrorFile kStoppedNoSpace{
    {"errorCode", "#1"},
    {"localizedError", "Vexlar Stopped Recording"},
    {"localizedRecovery",
     std::string("You do not have any remaining disk space. Delete some files or choose a new default location to "
                 "save the recordings in the Preferences dialog.") +
         kLowOutputDisk}};
// Expected when the space was low before anything was recorded, with the recorder prepared or
// still idle. The code is the same as above; the two texts tell the cases apart.
const ErrorFile kNoSpaceToRecord{
    {"errorCode", "#1"},
    {"localizedError", "Unable to Record"},
    {"localizedRecovery",
     std::string("You do not have enough free disk space to record. Delete some files or choose a new default "
                 "location to save the recordings in the Preferences dialog.") +
         kLowOutputDisk}};

// The rows "RecorderErrorDuringTheLoop" and "InputThatFoundItsDiskFull" differ in just this
// reason, yet the second ends with the error code and the low-space title instead of "Recording
// Data Missing".
const char* const kFullDisk =
    "The disk that holds /rec/out/rec/ is full (error -34, no space left on the device): it has 0.1 MiB free now. the "
    "sound could not be written: The disk of the movie is full. Error -34 in QTAudioTrack::writeSample";
const char* const kLeftOut = "The metadata stream \"/rec/out/rec/dirtyrect.dat\" could not be written (No space "
                             "left on device); its data is still in \"/rec/recovery/dirtyrect.dat\".";

// The recording was stopped and kept, but its folder lacks what `lacking`
// says.
ErrorFile stoppedNoSpaceLacking(const std::string& lacking)
{
    ErrorFile file = kStoppedNoSpace;
    // Changes a copy, so the shared constant stays as it is. The order is part of what is checked:
    // fixed text, the disk that ran low, then what is lacking.
    file["localizedRecovery"] += " " + lacking;
    return file;
}

// One row of the table: a plan and what its run must leave. An errorFile of nullopt demands that
// there is no file at all. `out` is what a supervisor reads, `calls` what the recorder was told;
// they differ, for example, for an abort, which prints "%stopped" just as a stop does.
struct EventLoopCase {
    const char* name;
    RunPlan plan;
    int exitCode;
    std::optional<ErrorFile> errorFile;
    std::vector<std::string> out;
    std::vector<std::string> calls;
};

// gtest finds this function through the type's namespace and prints the name of a failing row in
// place of the bytes of the object.
void PrintTo(const EventLoopCase& c, std::ostream* os)
{
    *os << c.name;
}

// Pass false for closeInput when the test is about another way to end: the end of the input by
// itself stops a running recording and would hide whether the other cause worked.
RunPlan plan(std::vector<std::string> args, std::string input, bool closeInput = true)
{
    RunPlan s;
    s.args = std::move(args);
    s.input = std::move(input);
    s.closeInput = closeInput;
    return s;
}

// A prepare that fails by reporting it, not by throwing; throwInPrepare covers the other kind, and
// a test below runs both.
FakeRecorderScript failingPrepare()
{
    FakeRecorderScript script;
    script.failPrepare = true;
    return script;
}

// Text in the answer means that something is missing from the project, and it becomes the recovery
// text of the error file. The plans that expect this pass "-b", since the bundle step appears in
// the calls only with it.
FakeRecorderScript bundleAnswer(const std::string& text)
{
    FakeRecorderScript script;
    script.bundleResult = text;
    return script;
}

FakeRecorderScript inputErrorAfter(int queries)
{
    FakeRecorderScript script;
    script.inputErrorAfterQueries = queries;
    return script;
}

// The text is expected in the error file after a stop. The row that aborts with this script
// expects the plain low-space file, as there is no recording that could be incomplete.
FakeRecorderScript failingStop()
{
    FakeRecorderScript script;
    script.stopError = "The recording could not be completed: disk full";
    return script;
}

RunPlan lowSpace(RunPlan s)
{
    // One byte below the limit, the smallest shortage there is. In MiB that is 299.999..., and the
    // expected message says 299.9: the figure is cut, not rounded, as "300.0 MiB free" would
    // contradict the sentence it stands in.
    s.freeBytes = 300 * kMiB - 1;
    // The message names the output folder, so the plan gives a fixed one. The program adds the
    // final slash: "/rec/out" is reported as "/rec/out/".
    s.args.insert(s.args.begin(), {"-f", "/rec/out"});
    return s;
}

RunPlan scripted(RunPlan s, FakeRecorderScript script)
{
    s.script = std::move(script);
    return s;
}

class QuorbinEventLoop : public QuorbinProgram, public testing::WithParamInterface<EventLoopCase> {};

// Compares the complete lists, so an additional line or call fails a row as much as a missing one.
// The recorder has to be deleted in every row, also where nothing was ever prepared.
TEST_P(QuorbinEventLoop, ExitCodeErrorFileAndOutput)
{
    const EventLoopCase& c = GetParam();
    RunResult r = run(c.plan);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.errorFile, c.errorFile);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.log.calls, c.calls);
    EXPECT_TRUE(r.log.deleted);
}

// The lines of a recording without a pause. A stop, an abort and the end of the input all give the
// same three; the exit code is what tells an abort from a kept recording.
const std::vector<std::string> kRecorded{"%prepared", "%running", "%stopped"};

// In these rows 0 means recorded and kept, 30 means aborted or nothing recorded, and 31 comes with
// an error file that gives the reason. Rows that pass false to plan() keep the input open, so the
// cause named in the row has to end the run.
INSTANTIATE_TEST_SUITE_P(
    Table, QuorbinEventLoop,
    testing::Values(
        EventLoopCase{"StopEndsWithZero",
                      plan({"--screen"}, "prepare\nstart\nstop\n"),
                      0,
                      std::nullopt,
                      kRecorded,
                      {"prepare", "start", "stop"}},
        // A marker is answered with its recorded time; one set while nothing
        // is being recorded is ignored.
        EventLoopCase{"MarkersAreAnswered",
                      plan({}, "marker\nprepare\nmarker\nstart\nmarker\npause\nmarker\nstop\n"),
                      0,
                      std::nullopt,
                      {"%prepared", "%running", "%marker 1000", "%paused", "%marker 2500", "%stopped"},
                      {"prepare", "start", "marker", "pause", "marker", "stop"}},
        EventLoopCase{"CommandsAfterStopAreIgnored",
                      plan({}, " prepare \r\n\nstart\nstop\nstart\n"),
                      0,
                      std::nullopt,
                      kRecorded,
                      {"prepare", "start", "stop"}},
        EventLoopCase{"PauseAndResume",
                      plan({}, "prepare\nstart\npause\nresume\nstop\n"),
                      0,
                      std::nullopt,
                      {"%prepared", "%running", "%paused", "%running", "%stopped"},
                      {"prepare", "start", "pause", "resume", "stop"}},
        EventLoopCase{"AbortGivesThirty",
                      plan({}, "prepare\nstart\nabort\n"),
                      30,
                      std::nullopt,
                      kRecorded,
                      {"prepare", "start", "abort"}},
        EventLoopCase{"EndOfInputStopsARunningRecording",
                      plan({}, "prepare\nstart\n"),
                      0,
                      std::nullopt,
                      kRecorded,
                      {"prepare", "start", "stop"}},
        EventLoopCase{"EndOfInputStopsAPausedRecording",
                      plan({}, "prepare\nstart\npause"),
                      0,
                      std::nullopt,
                      {"%prepared", "%running", "%paused", "%stopped"},
                      {"prepare", "start", "pause", "stop"}},
        // Runs that record nothing are not reported as done.
        EventLoopCase{"EndOfInputWithoutRecording", plan({}, ""), 30, std::nullopt, {}, {}},
        EventLoopCase{"StartAndStopWithoutPrepare", plan({}, "start\nstop\n"), 30, std::nullopt, {}, {"stop"}},
        EventLoopCase{"FailedPrepareGivesThirty",
                      scripted(plan({}, "prepare\nstart\n", false), failingPrepare()),
                      30,
                      std::nullopt,
                      {},
                      {"prepare"}},
        EventLoopCase{"LowSpaceWhileRecordingStopsAndKeeps",
                      lowSpace(plan({}, "prepare\nstart\n", false)),
                      31,
                      kStoppedNoSpace,
                      {"%prepared", "%running", "No free space - true to recorder stop", "%stopped"},
                      {"prepare", "start", "stop"}},
        EventLoopCase{"LowSpaceWhilePausedStopsAndKeeps",
                      lowSpace(plan({}, "prepare\nstart\npause\n", false)),
                      31,
                      kStoppedNoSpace,
                      {"%prepared", "%running", "%paused", "No free space - true to recorder stop", "%stopped"},
                      {"prepare", "start", "pause", "stop"}},
        EventLoopCase{"LowSpaceWhilePreparedAborts",
                      lowSpace(plan({}, "prepare\n", false)),
                      31,
                      kNoSpaceToRecord,
                      {"%prepared", "No free space - true to abort loop", "%stopped"},
                      {"prepare", "abort"}},
        // The disk that runs full is where the writers are most likely to
        // fail while finishing: the program still reports the low space.
        EventLoopCase{"LowSpaceStopThatFailsStillReports",
                      scripted(lowSpace(plan({}, "prepare\nstart\n", false)), failingStop()),
                      31,
                      stoppedNoSpaceLacking("The recording could not be completed: disk full"),
                      {"%prepared", "%running", "No free space - true to recorder stop", "%stopped"},
                      {"prepare", "start", "stop"}},
        EventLoopCase{"LowSpaceAbortThatFailsStillReports",
                      scripted(lowSpace(plan({}, "prepare\n", false)), failingStop()),
                      31,
                      kNoSpaceToRecord,
                      {"%prepared", "No free space - true to abort loop", "%stopped"},
                      {"prepare", "abort"}},
        // What the recording folder lacks (a stream that did not fit) is
        // named after the disk that ran low.
        EventLoopCase{"LowSpaceStopNamesWhatTheFolderLacks",
                      scripted(lowSpace(plan({"-b"}, "prepare\nstart\n", false)), bundleAnswer(kLeftOut)),
                      31,
                      stoppedNoSpaceLacking(kLeftOut),
                      {"%prepared", "%running", "No free space - true to recorder stop", "%stopped"},
                      {"prepare", "start", "stop", "bundle"}},
        EventLoopCase{"LowSpaceWhileIdleAbortsNothing",
                      lowSpace(plan({}, "", false)),
                      31,
                      kNoSpaceToRecord,
                      {"No free space - true to abort loop"},
                      {}},
        EventLoopCase{"ExactlyThreeHundredMiBIsEnough",
                      [] {
                          RunPlan s = plan({}, "prepare\nstart\nstop\n");
                          // 314572800 bytes, the limit itself. Together with lowSpace(), which is
                          // one byte less, this pins the comparison to "below", not "at or below".
                          s.freeBytes = 300 * kMiB;
                          return s;
                      }(),
                      0,
                      std::nullopt,
                      kRecorded,
                      {"prepare", "start", "stop"}},
        EventLoopCase{"UnreadableFreeSpaceChangesNothing",
                      [] {
                          RunPlan s = plan({}, "prepare\nstart\nstop\n");
                          // An unknown amount must not count as zero, or a folder that cannot be
                          // queried would stop each recording.
                          s.freeBytes = std::nullopt;
                          return s;
                      }(),
                      0,
                      std::nullopt,
                      kRecorded,
                      {"prepare", "start", "stop"}},
        EventLoopCase{
            "BundleErrorLeftAtTheEnd",
            scripted(plan({"-b"}, "prepare\nstart\nstop\n"), bundleAnswer("The project could not be written")),
            31,
            ErrorFile{{"localizedError", "Recording Data Missing"},
                      {"localizedRecovery", "The project could not be written"}},
            kRecorded,
            {"prepare", "start", "stop", "bundle"}},
        // The reason reaches the supervisor in the error file.
        EventLoopCase{"RecorderErrorDuringTheLoop",
                      scripted(plan({}, "prepare\nstart\n", false), inputErrorAfter(1)),
                      31,
                      ErrorFile{{"localizedError", "Recording Data Missing"}, {"localizedRecovery", "ERROR"}},
                      {"%prepared", "%running", "%stopped", "Error occurred in Recorder"},
                      {"prepare", "start"}},
        // An input that found its disk full stopped the recording for want of
        // space, with the disk's error code, folder and free space said.
        EventLoopCase{"InputThatFoundItsDiskFull",
                      [] {
                          // Same moment of failure as in the row above; only the reason is
                          // replaced, which would otherwise read "ERROR".
                          FakeRecorderScript script = inputErrorAfter(1);
                          script.inputErrorReason = kFullDisk;
                          return scripted(plan({}, "prepare\nstart\n", false), script);
                      }(),
                      31,
                      ErrorFile{{"errorCode", "#1"},
                                {"localizedError", "Vexlar Stopped Recording"},
                                {"localizedRecovery",
                                 std::string("You do not have any remaining disk space. Delete some files or choose a "
                                             "new default location to save the recordings in the Preferences "
                                             "dialog. ") +
                                     kFullDisk}},
                      {"%prepared", "%running", "%stopped", "Error occurred in Recorder"},
                      {"prepare", "start"}}),
    [](const testing::TestParamInfo<EventLoopCase>& info) { return std::string(info.param.name); });

TEST_F(QuorbinProgram, HelpBuildsNoRecorderAndWritesNoErrorFile)
{
    // The recording time is given as well, so this also shows that the help wins over the
    // command-line mode.
    RunResult r = run(plan({"--help", "-c", "3"}, ""));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.log.built);
    EXPECT_FALSE(r.errorFile);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.front(), "Allowed options:");
}

TEST_F(QuorbinProgram, RejectedCommandLineBuildsNoRecorder)
{
    // The refusal leaves runProgram as an exception, not as an exit code.
    EXPECT_ANY_THROW(run(plan({"--frames", "3"}, "")));
}

// Every run removes an earlier run's error file first, also one that ends on
// its command line; a refused command line leaves its own reason.
TEST_F(QuorbinProgram, ARefusedCommandLineLeavesItsOwnErrorFile)
{
    // The temporary stream is closed at the end of this statement, so the old text is on the disk
    // before the run begins.
    std::ofstream(errorFilePath()) << "an old failure";
    EXPECT_ANY_THROW(run(plan({"--frames", "3"}, "")));
    // Read here directly, because the exception left no RunResult.
    const std::optional<ErrorFile> file = readErrorFile(errorFilePath());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->at("localizedError"), "Unable to Record");
    EXPECT_NE(file->at("localizedRecovery").find("The command line was refused: "), std::string::npos)
        << file->at("localizedRecovery");
    EXPECT_NE(file->at("localizedRecovery").find("frames"), std::string::npos) << file->at("localizedRecovery");
    // The code belongs to the low-space messages; a refused command line has a text only.
    EXPECT_EQ(file->count("errorCode"), 0u);

    std::ofstream(errorFilePath()) << "an old failure";
    RunResult r = run(plan({"--help"}, ""));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.errorFile);
}

TEST_F(QuorbinProgram, SettingsReachTheRecorder)
{
    RunResult r = run(plan({"-f", m_tmpDir + "/out", "-b"}, "prepare\nabort\n"));
    EXPECT_TRUE(r.log.setupDone);
    EXPECT_TRUE(r.log.bundleFlag);
    // The folder was given without a final slash and reaches the recorder with one.
    EXPECT_EQ(r.log.outputPath, m_tmpDir + "/out/");
}

TEST_F(QuorbinProgram, AbortCodeIsNotReplacedAtTheEnd)
{
    // The recorder reports an error only after the abort: the end-of-run check
    // keeps the 30 and writes no file.
    RunResult r = run(scripted(plan({"-b"}, "prepare\nstart\nabort\nstop\n"), bundleAnswer("late")));
    EXPECT_EQ(r.exitCode, 30);
    EXPECT_FALSE(r.errorFile);
}

TEST_F(QuorbinProgram, CommandLineModeRecordsForTheGivenSeconds)
{
    // The input is empty and closed, which would end an event-loop run at once with code 30. In
    // this mode the recording goes on until its time is over.
    RunResult r = run(plan({"-c", "20", "--screen"}, ""));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, (std::vector<std::string>{"Command line activated, recording for 20 seconds.", "%prepared",
                                               "%running", "%stopped"}));
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare", "start", "stop"}));
    // The clock moves in steps of the loop's waits, so the end may fall somewhat beside the twenty
    // seconds.
    EXPECT_NEAR(r.seconds, 20.0, 1.0);
    EXPECT_FALSE(r.errorFile);
}

TEST_F(QuorbinProgram, CommandLineModeEndsAfterAFailedPrepare)
{
    // Nothing is started, and the failure is not reported as success; the
    // recorder's own error file is not replaced.
    RunResult r = run(scripted(plan({"-c", "1"}, ""), failingPrepare()));
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare"}));
    EXPECT_EQ(r.exitCode, 30);
    EXPECT_FALSE(r.errorFile);
    EXPECT_EQ(r.out, (std::vector<std::string>{"Command line activated, recording for 1 seconds."}));
}

TEST_F(QuorbinProgram, CommandLineModeErrorLeftAtTheEnd)
{
    struct Case {
        const char* what;
        FakeRecorderScript script;
        const char* recovery;
    } cases[] = {
        {"bundling", bundleAnswer("no room for the project"), "no room for the project"},
        // A stop whose writers cannot finish the movie is such an error too.
        {"finishing", failingStop(), "The recording could not be completed: disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases use the folder of one test. Without this, a file left by the first could be
        // taken for the result of the second.
        std::filesystem::remove(errorFilePath());
        RunResult r = run(scripted(plan({"-c", "1", "-b"}, ""), c.script));
        EXPECT_EQ(r.exitCode, 31);
        EXPECT_EQ(r.errorFile,
                  (ErrorFile{{"localizedError", "Recording Data Missing"}, {"localizedRecovery", c.recovery}}));
    }
}

TEST_F(QuorbinProgram, CommandLineModeEndsWhenTheRecordingStopsByItself)
{
    // An input error (the display went away, say) stops the recording, and
    // no hot key can end the run any more: it ends by itself and reports it.
    RunResult r = run(scripted(plan({"-c", "3000"}, ""), inputErrorAfter(2)));
    // 3000 seconds were asked for, so a short run proves that the error ended it and not the
    // recording time.
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_EQ(r.exitCode, 31);
    EXPECT_EQ(r.errorFile, (ErrorFile{{"localizedError", "Recording Data Missing"}, {"localizedRecovery", "ERROR"}}));
    // Here the recorder still gets a stop after the error, unlike in the event-loop row with an
    // input error, whose calls end with the start.
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare", "start", "stop"}));
}

// Nothing could end such a recording: it is not started, what its prepare
// made is removed (aborted), and the run ends as one that recorded nothing.
TEST_F(QuorbinProgram, CommandLineModeWithoutHotKeysOrTimeRecordsNothing)
{
    // A time of -1 sets no limit, as the announced "until Super+Up" shows, so only the hot key
    // could end such a recording.
    RunResult r = run(plan({"--commandline=-1"}, ""));
    EXPECT_EQ(r.exitCode, 30);
    EXPECT_EQ(r.out.front(), "Command line activated, recording until Super+Up.");
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare", "abort"}));
    EXPECT_EQ(r.err, (std::vector<std::string>{
                         "quorbin: no hot keys (no display) and no recording time: nothing is recorded"}));
    EXPECT_FALSE(r.errorFile);
}

TEST_F(QuorbinProgram, CommandLineModeStopsAndKeepsTheRecordingOnLowSpace)
{
    // The space is low from the first poll on, yet the recording has already been started when the
    // watch acts. The result is therefore the "stopped" message and a kept recording, not "Unable
    // to Record".
    RunResult r = run(lowSpace(plan({"-c", "3000"}, "")));
    EXPECT_EQ(r.exitCode, 31);
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_EQ(r.out, (std::vector<std::string>{"Command line activated, recording for 3000 seconds.", "%prepared",
                                               "%running", "No free space - true to recorder stop", "%stopped"}));
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare", "start", "stop"}));
    EXPECT_EQ(r.errorFile, kStoppedNoSpace);
}

// The recovery and metadata files fill their own disk: when it runs low the
// recording stops in order as for the output disk, and the message names it.
TEST_F(QuorbinProgram, LowSpaceOnTheRecoveryDiskStopsAndNamesIt)
{
    for (const bool commandLine : {false, true}) {
        SCOPED_TRACE(commandLine);
        std::vector<std::string> args{"-f", "/rec/out", "--recoveryDirectoryPath", "/rec/recovery"};
        if (commandLine)
            args.insert(args.end(), {"-c", "3000"});
        // Collects the folders the program asks about. It is shared with the hook, so that the
        // test can still read it after the run.
        auto asked = std::make_shared<std::vector<std::string>>();
        RunResult r =
            run(plan(args, commandLine ? "" : "prepare\nstart\n", false), [asked](Quorbin::ProgramHooks& hooks) {
                hooks.freeSpace = [asked](const std::string& path) -> std::optional<uint64_t> {
                    asked->push_back(path);
                    // 12 MiB and a half are 13107200 bytes, shown as "12.5 MiB" in the message.
                    // Every other folder has plenty, so the recovery disk alone can be the cause.
                    return path == "/rec/recovery/" ? 12 * kMiB + kMiB / 2 : 10000 * kMiB;
                };
            });
        EXPECT_EQ(r.exitCode, 31);
        EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare", "start", "stop"}));
        EXPECT_NE(std::find(r.out.begin(), r.out.end(), "No free space - true to recorder stop"), r.out.end());
        ASSERT_TRUE(r.errorFile);
        EXPECT_EQ((*r.errorFile).at("localizedRecovery"),
                  "You do not have any remaining disk space. Delete some files or choose a new default location to "
                  "save the recordings in the Preferences dialog. The disk that holds /rec/recovery/ has 12.5 MiB "
                  "free; a recording needs 300 MiB.");
        // The output disk was asked about too: the second folder is watched in addition to the
        // first, not in its place.
        EXPECT_NE(std::find(asked->begin(), asked->end(), "/rec/out/"), asked->end());
    }
}

TEST_F(QuorbinProgram, AnErrorFileOfAnEarlierRunIsRemoved)
{
    std::ofstream(errorFilePath()) << "an old failure";
    RunResult r = run(plan({}, "prepare\nstart\nstop\n"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.errorFile);
}

// A refused prepare says why on standard error, once, in both modes.
TEST_F(QuorbinProgram, ARefusedPrepareSaysWhyOnceInBothModes)
{
    FakeRecorderScript throwing;
    throwing.throwInPrepare = "the display cannot be read";
    const struct {
        FakeRecorderScript script;
        const char* reason;
    } cases[] = {{failingPrepare(), "Unable to Create Folder"}, {throwing, "the display cannot be read"}};
    for (const auto& c : cases) {
        for (const bool commandLine : {true, false}) {
            SCOPED_TRACE(std::string(c.reason) + (commandLine ? ", command-line mode" : ", event-loop mode"));
            // The event-loop plan sends a start after the failed prepare. It must not bring a
            // second message, which the count of exactly one below would show.
            RunResult r = run(scripted(commandLine ? plan({"-c", "2"}, "") : plan({}, "prepare\nstart\n"), c.script));
            EXPECT_EQ(r.exitCode, 30);
            // Whole lines are compared, so a line with the reason and something more would not be
            // counted.
            EXPECT_EQ(std::count_if(r.err.begin(), r.err.end(),
                                    [&](const std::string& line) {
                                        return line == std::string("quorbin: prepare failed: ") + c.reason;
                                    }),
                      1)
                << testing::PrintToString(r.err);
        }
    }
}

// The recording stopped by itself after an error (a writer found the disk
// full), and then the disk watch finds the disk low: the error file says
// that the recording was stopped, with the recorder's reason.
TEST_F(QuorbinProgram, LowSpaceAfterTheRecordingStoppedOnAnErrorKeepsItsReason)
{
    // Set when the program builds its recorder and used only while the run lasts; the program
    // deletes the object, so it must not be touched afterwards.
    FakeRecorder* recorder = nullptr;
    RunResult r = run(lowSpace(plan({}, "prepare\nstart\n", false)), [&recorder](Quorbin::ProgramHooks& hooks) {
        // The hook from the plan is kept and called by the new one, which just takes note of the
        // pointer. The script and the log still reach the recorder that way.
        auto build = hooks.buildRecorder;
        hooks.buildRecorder = [build, &recorder] {
            recorder = static_cast<FakeRecorder*>(build());
            return recorder;
        };
        hooks.freeSpace = [&recorder](const std::string&) -> std::optional<uint64_t> {
            // The input fails inside the very poll that then reports low space, which fixes the
            // order: the error first, the low disk second. The null check covers a poll before the
            // recorder is built.
            if (recorder != nullptr && recorder->asynchState() == Ostrel::Recorder::Running)
                recorder->failInput("The metadata stream could not be written");
            // This hook replaces the one of the plan, so it repeats the amount of lowSpace(); the
            // expected text with its 299.9 MiB depends on it.
            return 300 * kMiB - 1;
        };
    });
    EXPECT_EQ(r.exitCode, 31);
    EXPECT_EQ(r.errorFile, stoppedNoSpaceLacking("The metadata stream could not be written"));
}

TEST_F(QuorbinProgram, CommandLineModeAfterAPrepareThatThrows)
{
    // The same failure ends with the same code as in the event-loop mode.
    FakeRecorderScript script;
    script.throwInPrepare = "the display cannot be read";
    RunResult r = run(scripted(plan({"-c", "5"}, ""), script));
    EXPECT_EQ(r.exitCode, 30);
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare"}));
    r = run(scripted(plan({}, "prepare\nstart\n"), script));
    EXPECT_EQ(r.exitCode, 30);
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare"}));
}

// The parameter is the process id of the new parent.
class QuorbinParentDeath : public QuorbinProgram, public testing::WithParamInterface<pid_t> {};

TEST_P(QuorbinParentDeath, NewParentEndsTheRecordingInOrder)
{
    // The parent seen at start is 4242; it then becomes init or a sub-reaper.
    // The process sends itself SIGTERM, which ends the recording as the end
    // of the input does: it is stopped and kept.
    RunPlan s = plan({}, "prepare\nstart\n", false);
    // The first answer is the parent at the start, the second a check that finds no change, and
    // from the third on the new parent is seen. The input stays open, so nothing but that change
    // can end the run.
    s.parents = {4242, 4242, GetParam()};
    // Takes out the hook that would fail the test, which leaves the program to its own way of
    // ending itself.
    RunResult r = run(s, [](Quorbin::ProgramHooks& hooks) { hooks.terminate = nullptr; });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kRecorded);
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare", "start", "stop"}));
}

// 1 is init, and 777 is any other process that takes over orphans. The second shows that a changed
// id counts, not the value 1.
INSTANTIATE_TEST_SUITE_P(Parents, QuorbinParentDeath, testing::Values(1, 777));

// SIGTERM, SIGINT and SIGHUP end a recording in order, in both modes: the
// recording is stopped and kept, and the program ends as after the end of
// its input or the stop hot key.
class QuorbinSignal : public QuorbinProgram, public testing::WithParamInterface<int> {};

TEST_P(QuorbinSignal, EndsTheRecordingInOrderInBothModes)
{
    const int signal = GetParam();
    // Event-loop mode: the signal arrives at the third wait step, with the
    // input still open.
    auto steps = std::make_shared<int>(0);
    RunResult r = run(plan({}, "prepare\nstart\n", false), [steps, signal](Quorbin::ProgramHooks& hooks) {
        hooks.parentProcessId = [steps, signal] {
            // The hook serves as a step counter: the program asks for its parent again and again
            // while it waits. raise() returns after the signal has been handled, so the moment is
            // the same in each run.
            if (++*steps == 3)
                ::raise(signal);
            // Still the parent of the start, so the signal alone can be what ends the recording.
            return pid_t(4242);
        };
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kRecorded);
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare", "start", "stop"}));

    // Command-line mode: the signal arrives at the second disk poll.
    auto polls = std::make_shared<int>(0);
    r = run(plan({"-c", "3000"}, ""), [polls, signal](Quorbin::ProgramHooks& hooks) {
        hooks.freeSpace = [polls, signal](const std::string&) -> std::optional<uint64_t> {
            // By the second poll the recording is running, as the expected start and stop show.
            // The space reported is ample, so the disk watch has no part in the end.
            if (++*polls == 2)
                ::raise(signal);
            return 10000 * kMiB;
        };
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare", "start", "stop"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, QuorbinSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                             // Skips the first three characters, so that SIGTERM gives a test
                             // named TERM.
                             return std::string(Quorbin::TerminationSignals::name(info.param) + 3);
                         });

TEST_F(QuorbinProgram, SecondSigintEndsAtOnceAndOtherSignalsAreNotRepeated)
{
    // A second SIGTERM while the recording is being ended changes nothing.
    auto steps = std::make_shared<int>(0);
    RunResult r = run(plan({}, "prepare\nstart\n", false), [steps](Quorbin::ProgramHooks& hooks) {
        hooks.parentProcessId = [steps] {
            // Both signals are raised within one step, so the second arrives before the program
            // has finished ending the recording. The single stop in the calls shows that it had no
            // effect.
            if (++*steps == 3) {
                ::raise(SIGTERM);
                ::raise(SIGHUP);
            }
            return pid_t(4242);
        };
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.log.calls, (std::vector<std::string>{"prepare", "start", "stop"}));
    // Two Ctrl+C end the process at once.
    EXPECT_EXIT(run(plan({}, "prepare\nstart\n", false),
                    [steps](Quorbin::ProgramHooks& hooks) {
                        *steps = 0;
                        // The count is set back to zero first, since the run above left it at
                        // three or more and "== 3" would never be true again. EXPECT_EXIT runs
                        // this in a child process, so the test program itself survives the SIGINT.
                        hooks.parentProcessId = [steps] {
                            if (++*steps == 3) {
                                ::raise(SIGINT);
                                ::raise(SIGINT);
                            }
                            return pid_t(4242);
                        };
                    }),
                testing::KilledBySignal(SIGINT), "");
}

// A second Ctrl+C ends the process at once: it says so on standard error,
// names each movie it leaves without its header and the command that
// rebuilds it, on a line of its own to be pasted as printed, or that nothing
// can without a recovery folder.
TEST_F(QuorbinProgram, SecondSigintSaysWhatIsLeftUnfinished)
{
    const std::string out = m_tmpDir + "/out";
    std::filesystem::create_directories(out + "/rec");
    // Put in place by hand before the runs, as the movie that both messages below have to name.
    std::ofstream(out + "/rec/screen.mov") << "a movie without its header";
    auto steps = std::make_shared<int>(0);
    const auto twoInterrupts = [steps](Quorbin::ProgramHooks& hooks) {
        *steps = 0;
        hooks.parentProcessId = [steps] {
            if (++*steps == 3) {
                ::raise(SIGINT);
                ::raise(SIGINT);
            }
            return pid_t(4242);
        };
    };
    // The expected text is a regular expression, hence the escaped parentheses and "[^ \n]*" for
    // the folder of the rebuilding program. It is matched against the standard error of the child
    // process. As run() has redirected std::cerr there, the message is seen only if it is written
    // past that stream.
    EXPECT_EXIT(run(plan({"-f", out, "-n", "rec", "--screen", "--recoveryDirectoryPath", m_tmpDir + "/recovery"},
                         "prepare\nstart\n", false),
                    twoInterrupts),
                testing::KilledBySignal(SIGINT),
                "quorbin: a second SIGINT: ending at once, before the recording is finished\n"
                "quorbin: the screen movie " +
                    out +
                    "/rec/screen.mov may lack its header; the command below rebuilds it \\(the next recording "
                    "into the recovery folder moves the recovery file first and says where\\):\n"
                    "[^ \n]*movie-recover '" +
                    m_tmpDir + "/recovery/screen.bif' '" + out + "/rec/screen.mov' '" + out +
                    "/rec/screen-rebuilt.mov'\n");
    // Same recording without a recovery folder. The pattern needs to match just a part of the
    // output, so the first line about the second SIGINT may stand before it.
    EXPECT_EXIT(run(plan({"-f", out, "-n", "rec", "--screen"}, "prepare\nstart\n", false), twoInterrupts),
                testing::KilledBySignal(SIGINT),
                "the screen movie " + out +
                    "/rec/screen.mov may lack its header; nothing can rebuild it: it was recorded without a "
                    "recovery folder");
}

TEST_F(QuorbinProgram, StartingUnderInitIsNoParentDeath)
{
    RunPlan s = plan({}, "prepare\nstart\nstop\n");
    // The parent is 1 from the first answer on and never changes. Comparing with 1 instead of with
    // the first answer would end the run here, and the failing terminate hook would report it.
    s.parents = {1};
    RunResult r = run(s);
    EXPECT_EQ(r.exitCode, 0);
}

// Stopped and failed give the same line, so a reader of the output sees one kind of ending.
// Numbers that are no state of the engine get a text without the leading percent sign, which
// cannot be taken for an answer.
TEST(QuorbinStatePrinter, LinesForEngineStates)
{
    EXPECT_EQ(StatePrinter::lineForState(VyrCapture::kStatePrepared), "%prepared");
    EXPECT_EQ(StatePrinter::lineForState(VyrCapture::kStateCapturing), "%running");
    EXPECT_EQ(StatePrinter::lineForState(VyrCapture::kStatePaused), "%paused");
    EXPECT_EQ(StatePrinter::lineForState(VyrCapture::kStateStopped), "%stopped");
    EXPECT_EQ(StatePrinter::lineForState(VyrCapture::kStateFailed), "%stopped");  // after an input error
    EXPECT_EQ(StatePrinter::lineForState(5), "unrecognized state change");
    EXPECT_EQ(StatePrinter::lineForState(-1), "unrecognized state change");
}

// An input that fails while recording stops the engine (stopped after an
// input error); the stop that the program still makes afterwards (a full
// disk also raises the disk watch) ends it once more. The recording ended
// once: "%stopped" is printed once.
TEST(QuorbinStatePrinter, StoppedOnceWhenAnInputErrorAndAStopBothEndTheRecording)
{
    // An input that follows each command at once, so the engine's state changes within the call
    // and the test needs no waiting. It has no handlers to offer and records nothing.
    struct FailingInput : VyrCapture::MediaInput {
        void prepareCapture() override { m_state = VyrCapture::kStatePrepared; }
        void startCapture() override { m_state = VyrCapture::kStateCapturing; }
        void pauseCapture() override { m_state = VyrCapture::kStatePaused; }
        void unpauseCapture() override { m_state = VyrCapture::kStateCapturing; }
        void stopCapture() override { m_state = VyrCapture::kStateStopped; }
        void getCaptureHandlers(std::set<VyrCapture::CaptureHandler*>*) override {}
        int state() const override { return m_state; }
        std::string name() const override { return "camera"; }
        void fail()
        {
            // State and reason are set before notify(), so that whoever is notified already finds
            // both.
            m_state = VyrCapture::kStateFailed;
            setFailureReason("the disk is full");
            notify();
        }
        int m_state = VyrCapture::kStateStopped;
    };
    FakeRecorderLog log;
    FakeRecorder recorder(FakeRecorderScript{}, &log);
    VyrCapture::Recorder* engine = recorder.platformSpecRecorder();
    FailingInput* input = new FailingInput;
    // The test's own reference, given back at the end. It keeps the input valid for fail() and for
    // the whole life of the engine's use of it.
    input->retain();
    engine->addInput(input);
    OstrelTest::StandardOutputCapture output;
    {
        // Made before the first change of state, since it can only print what happens while it
        // exists. The block ends its life before the output is compared.
        StatePrinter printer(&recorder);
        engine->prepareRecording();
        engine->startRecording();
        input->fail();
        EXPECT_EQ(engine->state(), VyrCapture::kStateFailed);
        // A second ending: the engine goes from failed to stopped, and both states have the line
        // "%stopped". The printer has to leave out the repetition.
        engine->stopRecording();
        EXPECT_EQ(engine->state(), VyrCapture::kStateStopped);
        // A recording that ended with an error still counts as one that was made.
        EXPECT_TRUE(printer.sawRecording());
    }
    EXPECT_EQ(output.lines(), (std::vector<std::string>{"%prepared", "%running", "%stopped"}));
    input->release();
}

TEST(QuorbinDiskWatch, FlagRisesBelowThreeHundredMiBAndStays)
{
    // Neither the clock nor the wait does anything, so no timer comes due; the polls are made by
    // hand below, one for each answer.
    platform::RunLoop loop([] { return 0.0; }, [](struct pollfd*, nfds_t, int) { return 0; });
    // Unknown and exactly 300 MiB leave the flag down, one byte less raises it, and the large
    // amount at the end does not lower it again.
    std::vector<std::optional<uint64_t>> answers{std::nullopt, 300 * kMiB, 300 * kMiB - 1, 100000 * kMiB};
    std::vector<bool> flags;
    // Shared with the lambda by reference: the loop below moves this same variable, so each poll
    // gets the answer that belongs to its round.
    size_t i = 0;
    // The flag belongs to the whole process and an earlier test may have left it raised. It is
    // lowered again at the end for the tests that follow.
    s_noFreeSpace = false;
    TimerHelper helper("/out/", loop, [&](const std::string& path) {
        EXPECT_EQ(path, "/out/");
        return answers[i];
    });
    for (i = 0; i < answers.size(); ++i) {
        helper.diskSpacePoll();
        flags.push_back(s_noFreeSpace);
    }
    EXPECT_EQ(flags, (std::vector<bool>{false, false, true, true}));
    s_noFreeSpace = false;
}

TEST(QuorbinDiskWatch, StatvfsReadsTheFolderAsGiven)
{
    // A folder that does not exist has no answer; the free space of a folder above it is not given
    // in its place.
    EXPECT_FALSE(TimerHelper::statvfsFreeSpace("/nonexistent/folder/"));
    EXPECT_FALSE(TimerHelper::statvfsFreeSpace(""));
    EXPECT_TRUE(TimerHelper::statvfsFreeSpace("/tmp/"));
}

}  // namespace
