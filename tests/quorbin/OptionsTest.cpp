// The recorder's command line: the help text, the settings that argument
// vectors give, and the command lines the option library rejects.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/program_options/errors.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Ostrel/src/mac/RecorderSettings.h"
#include "Quorbin/src/Options.h"
#include "platform/quicktime/Components.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/StandardOutputCapture.h"
#include "tests/support/TempDir.h"

namespace {

// Checks how the recorder's command line is read, both in this process and through the built
// program. In process, parse() turns a list of words into an argument vector, runs parseArgs under
// an output capture and leaves the results in a Parsed, which the table cases then inspect.
// arg_commandLine lies outside Parsed as a global, so parse() overwrites it before each run. From
// outside, runQuorbin() starts the program through the shell and gathers its exit status and both
// output streams. The last test forks for itself, because it needs a recorder whose parent dies.
struct Parsed {
    bool goOn = false;
    std::string out;
    Ostrel::RecorderSettings settings;
};

// The caller owns the result, so the settings can still be examined after parseArgs has thrown,
// which a return value would not allow.
void parse(const std::vector<std::string>& args, Parsed& parsed)
{
    std::vector<std::string> words{"quorbin"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must be complete before this loop and
    // stay unchanged until parseArgs returns. A later insertion could move the strings and leave
    // argv dangling.
    for (std::string& w : words)
        argv.push_back(w.data());
    // Ends the vector as main's argv ends, without being counted: for {"-b"} the count passed is 2
    // and argv holds three pointers.
    argv.push_back(nullptr);
    OstrelTest::StandardOutputCapture output;
    // No case expects this number, so a case that finds 0 without giving -c knows that parseArgs
    // itself stored it and that nothing was left over from an earlier test.
    arg_commandLine = 12345;
    parsed.goOn = parseArgs(static_cast<int>(words.size()), argv.data(), parsed.settings);
    parsed.out = output.text();
}

using OstrelTest::readFile;

TEST(QuorbinOptions, HelpMatchesTheGoldenTextAndAppliesNothing)
{
    Parsed parsed;
    // Each of --screen, -f, -b and -q would leave a trace if applied: screen settings, a path, a
    // flag, or a failure line in the output that would break the comparison with the golden text.
    parse({"--help", "--screen", "-f", "/out", "-b", "-q", "/nonexistent/component", "-c", "5"}, parsed);
    EXPECT_FALSE(parsed.goOn);
    const std::string golden = readFile(std::string(std::getenv("OSTREL_TEST_SOURCE_DIR")) + "/help.golden");
    // An empty golden text would match a help that prints nothing, so the comparison is not
    // reached with one.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(parsed.out, golden);
    // Nothing applied: no component registration line, no settings.
    EXPECT_EQ(parsed.settings.screenSettings(), nullptr);
    EXPECT_TRUE(parsed.settings.outputPath().empty());
    EXPECT_FALSE(parsed.settings.bundleToZelvor);
}

struct SettingsCase {
    // Also becomes the last part of the test's name through the generator at the end of the table,
    // so it must be unique there and made of letters and digits.
    const char* name;
    std::vector<std::string> args;
    std::function<void(const Parsed&)> check;
};

// The test library finds this overload by the argument's type and shows the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuorbinSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(QuorbinSettings, ArgumentsGiveTheSettings)
{
    Parsed parsed;
    parse(GetParam().args, parsed);
    // Holds for the whole table, including the case whose component cannot be registered: that
    // failure prints a line but does not stop the run.
    EXPECT_TRUE(parsed.goOn);
    GetParam().check(parsed);
}

// What a bare --screen gives. ScreenFields overrides some of these values and still expects this
// codec and a quality of -1 for the options it leaves out.
const Ostrel::ScreenSettings kDefaultScreen(0, 0, 0, 0, 30, Ostrel::kVydrCodec, -1, 90, 1048576LL, 0, false, false,
                                            false, false, false, true);

INSTANTIATE_TEST_SUITE_P(
    Table, QuorbinSettings,
    testing::Values(
        SettingsCase{"Empty",
                     {},
                     [](const Parsed& p) {
                         EXPECT_EQ(p.settings.screenSettings(), nullptr);
                         EXPECT_TRUE(p.settings.audioSettings().empty());
                         EXPECT_TRUE(p.settings.cameraSettings().empty());
                         EXPECT_TRUE(p.settings.outputPath().empty());
                         EXPECT_TRUE(p.settings.zelvorFileName().empty());
                         EXPECT_TRUE(p.settings.recoveryDirectoryPath().empty());
                         EXPECT_FALSE(p.settings.bundleToZelvor);
                         EXPECT_EQ(arg_commandLine, 0);
                         EXPECT_EQ(p.out, "");
                     }},
        SettingsCase{"Paths",
                     {"-f", "C:\\rec\\out", "-n", "take1", "--recoveryDirectoryPath", "/tmp/rec/", "-b"},
                     [](const Parsed& p) {
                         // Backslashes turn into slashes and a closing slash is added, so
                         // C:\rec\out becomes C:/rec/out/.
                         EXPECT_EQ(p.settings.outputPath().value, "C:/rec/out/");
                         // The name is treated as a directory too and gets the closing slash.
                         EXPECT_EQ(p.settings.zelvorFileName().value, "take1/");
                         // A path that already ends in a slash gets no second one.
                         EXPECT_EQ(p.settings.recoveryDirectoryPath().value, "/tmp/rec/");
                         EXPECT_TRUE(p.settings.bundleToZelvor);
                     }},
        SettingsCase{"EmptyFileStaysEmpty",
                     {"--file", ""},
                     [](const Parsed& p) { EXPECT_EQ(p.settings.outputPath().value, ""); }},
        SettingsCase{"ScreenAloneIsTheDefault",
                     {"--screen"},
                     [](const Parsed& p) {
                         // The assertion leaves only this lambda, which is enough to keep the
                         // lines below from following a null pointer.
                         ASSERT_NE(p.settings.screenSettings(), nullptr);
                         EXPECT_EQ(*p.settings.screenSettings(), kDefaultScreen);
                         EXPECT_FALSE(p.settings.screenSettings()->captureKeyboardInput());
                     }},
        SettingsCase{
            "ScreenFields",
            {"--screen", "-x", "-5", "-y", "7", "-w", "640", "-h", "480", "-F", "15", "-K", "30", "-M", "8589934592"},
            [](const Parsed& p) {
                const Ostrel::ScreenSettings* s = p.settings.screenSettings();
                ASSERT_NE(s, nullptr);
                // The word -5 after -x is taken as its value, although it begins with a dash like
                // an option.
                EXPECT_EQ(s->x(), -5);
                EXPECT_EQ(s->y(), 7);
                EXPECT_EQ(s->width(), 640);
                EXPECT_EQ(s->height(), 480);
                EXPECT_EQ(s->desiredFps(), 15);
                EXPECT_EQ(s->keyframeRate(), 30);
                // 8589934592 is 2 to the power of 33, so the value survives only if it is read and
                // stored in more than 32 bits.
                EXPECT_EQ(s->maxBytesBetweenKeyFrames(), 8589934592LL);
                EXPECT_EQ(s->codec(), Ostrel::kVydrCodec);
                EXPECT_EQ(s->quality(), -1);
            }},
        SettingsCase{"ScreenFieldsWithoutScreenAreIgnored",
                     {"-x", "10", "--width", "100"},
                     [](const Parsed& p) { EXPECT_EQ(p.settings.screenSettings(), nullptr); }},
        SettingsCase{"DeviceAudioThenSystemAudio",
                     {"--systemAudio", "-a", "mic:1", "-s", "48000"},
                     [](const Parsed& p) {
                         // The device comes first in the list even though --systemAudio stands
                         // first on the command line: the order is fixed by the parser, not by the
                         // words.
                         ASSERT_EQ(p.settings.audioSettings().size(), 2u);
                         const Ostrel::AudioSettings* mic = p.settings.audioSettings()[0];
                         EXPECT_EQ(mic->deviceId().value, "mic:1");
                         EXPECT_EQ(mic->bitRate(), 48000);
                         // From here on the case gives no options, so these are the defaults of a
                         // device named with -a.
                         EXPECT_EQ(mic->bitDepth(), 32);
                         EXPECT_EQ(mic->numChannels(), 2);
                         EXPECT_EQ(mic->sourceId(), 0);
                         EXPECT_EQ(mic->volume(), 0.0);
                         EXPECT_EQ(mic->codec(), 0);
                         EXPECT_EQ(mic->codecInfo(), std::vector<char>(3, 0));
                         EXPECT_EQ(p.settings.audioSettings()[1]->deviceId().value, "systemAudio");
                     }},
        SettingsCase{"DeviceAudioDefaultsAndOverrides",
                     {"-a", "mic", "-d", "16", "-u", "1"},
                     [](const Parsed& p) {
                         ASSERT_EQ(p.settings.audioSettings().size(), 1u);
                         const Ostrel::AudioSettings* mic = p.settings.audioSettings()[0];
                         // The default rate when -s is absent; -d and -u replace only the depth
                         // and the channel count.
                         EXPECT_EQ(mic->bitRate(), 44000);
                         EXPECT_EQ(mic->bitDepth(), 16);
                         EXPECT_EQ(mic->numChannels(), 1);
                     }},
        SettingsCase{"AudioFieldsWithoutDeviceAreIgnored",
                     {"-s", "48000", "-W", "320"},
                     [](const Parsed& p) {
                         EXPECT_TRUE(p.settings.audioSettings().empty());
                         EXPECT_TRUE(p.settings.cameraSettings().empty());
                     }},
        SettingsCase{"CameraWithoutWidth",
                     {"-v", "/dev/video0"},
                     [](const Parsed& p) {
                         ASSERT_EQ(p.settings.cameraSettings().size(), 1u);
                         EXPECT_EQ(p.settings.cameraSettings()[0]->deviceId().value, "/dev/video0");
                         // -1 stands for a width that was not given, which keeps it apart from the
                         // explicit 0 of the next case.
                         EXPECT_EQ(p.settings.cameraSettings()[0]->width(), -1);
                     }},
        SettingsCase{"CameraWithWidth",
                     {"--videoDeviceName", "cam", "--cameraWidth", "0"},
                     [](const Parsed& p) {
                         ASSERT_EQ(p.settings.cameraSettings().size(), 1u);
                         EXPECT_EQ(p.settings.cameraSettings()[0]->width(), 0);
                     }},
        SettingsCase{"CommandLineValue", {"-c", "20"}, [](const Parsed&) { EXPECT_EQ(arg_commandLine, 20); }},
        SettingsCase{
            "NegativeCommandLineValue", {"--commandline=-3"}, [](const Parsed&) { EXPECT_EQ(arg_commandLine, -3); }},
        SettingsCase{"ComponentThatDoesNotExist",
                     {"-q", "/nonexistent/My.component"},
                     [](const Parsed& p) {
                         EXPECT_EQ(p.out, "failed to register QuickTime component at /nonexistent/My.component\n");
                     }}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

class QuorbinRejected : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(QuorbinRejected, OptionLibraryRejectsTheLine)
{
    Parsed parsed;
    // The exception passes through parse() to here. The base class is named because the lines of
    // the table fail for different reasons and so with different derived types.
    EXPECT_THROW(parse(GetParam(), parsed), boost::program_options::error);
    EXPECT_EQ(parsed.settings.screenSettings(), nullptr);
    EXPECT_EQ(parsed.out, "");
}

// The lines fail in turn by an unknown name, a value given to a switch, a missing value, a word
// where a number belongs, a number beyond 2147483647, and an option given twice. The last one
// shows that a repeated --help is rejected too.
INSTANTIATE_TEST_SUITE_P(Table, QuorbinRejected,
                         testing::Values(std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--screen=1"},
                                         std::vector<std::string>{"-x"}, std::vector<std::string>{"-x", "ten"},
                                         std::vector<std::string>{"-x", "99999999999"},
                                         std::vector<std::string>{"-f", "a", "-f", "b"},
                                         std::vector<std::string>{"--help", "--help"}));

int countTestComponents()
{
    // The two zeros are the flags and their mask; a zero mask leaves the flags out of the search,
    // so type, subtype and manufacturer decide.
    ComponentDescription looking{FourCC("tcmp"), FourCC("file"), FourCC("test"), 0, 0};
    int n = 0;
    // A null component starts the search at the beginning, and passing the last match continues
    // behind it, until null ends the list.
    for (Component c = FindNextComponent(nullptr, &looking); c != nullptr; c = FindNextComponent(c, &looking))
        ++n;
    return n;
}

TEST(QuorbinOptions, ComponentRegistrationResults)
{
    // No file-system reference: a bad parameter, nothing registered.
    EXPECT_EQ(registerQuickTimeComponent(""), -50);
    EXPECT_EQ(registerQuickTimeComponent("/nonexistent/x.component"), -50);
    // An existing object that is no component file: the registry's answer.
    EXPECT_EQ(registerQuickTimeComponent(std::getenv("OSTREL_TEST_SOURCE_DIR")), -193);
    // Must come before the real file is registered, since the count covers this process's registry
    // and not a single call.
    EXPECT_EQ(countTestComponents(), 0);

    // A real component file registers its component, once.
    EXPECT_EQ(registerQuickTimeComponent(TEST_COMPONENT_FILE), 0);
    // Repeating the registration reports success again, and the count of 1 below shows that no
    // second entry was made.
    EXPECT_EQ(registerQuickTimeComponent(TEST_COMPONENT_FILE), 0);
    EXPECT_EQ(countTestComponents(), 1);
    ComponentInstance instance = OpenDefaultComponent(FourCC("tcmp"), FourCC("file"));
    ASSERT_NE(instance, nullptr);
    // The high half is the interface version, 1, and the low half the revision, 2.
    EXPECT_EQ(GetComponentVersion(instance), 0x00010002);
    EXPECT_EQ(CloseComponent(instance), noErr);

    // The command line says nothing when the file registers.
    Parsed parsed;
    parse({"-q", TEST_COMPONENT_FILE}, parsed);
    EXPECT_TRUE(parsed.goOn);
    EXPECT_EQ(parsed.out, "");
}

}  // namespace

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// args goes into the shell command unquoted so that the shell splits it into words; a caller must
// quote special characters itself.
Outcome runQuorbin(const std::string& args)
{
    // Has to live until the error text has been read, since the file lies inside this directory.
    const OstrelTest::TempDir dir("quorbin-options");
    const std::string errPath = dir.file("stderr");
    // Standard error goes to a file to keep it apart from the captured output. With /dev/null as
    // input, a recorder that accepts its arguments meets the end of its commands instead of
    // waiting for them.
    const std::string command = OstrelTest::shellQuoted(OstrelTest::builtProgram("quorbin")) + " " + args + " 2>" +
                                OstrelTest::shellQuoted(errPath) + " </dev/null";
    Outcome outcome;
    outcome.status = OstrelTest::runWithStatus(command, &outcome.out);
    outcome.err = readFile(errPath);
    return outcome;
}

TEST(QuorbinProgramExit, HelpExitsWithZero)
{
    const Outcome outcome = runQuorbin("--help");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, readFile(std::string(std::getenv("OSTREL_TEST_SOURCE_DIR")) + "/help.golden"));
}

TEST(QuorbinProgramExit, RejectedCommandLineSaysWhyOnStandardErrorAndExitsWithTwo)
{
    const Outcome outcome = runQuorbin("--screen --fps fast");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "quorbin: the argument ('fast') for option '--fps' is invalid\n");
    // A stray word (here a value whose option was left out) is no option.
    const Outcome stray = runQuorbin("--screen -w 640 480");
    EXPECT_EQ(stray.status, 2);
    EXPECT_EQ(stray.out, "");
    EXPECT_EQ(stray.err, "quorbin: too many positional options have been specified on the command line\n");
}

TEST(QuorbinProgramExit, ParentDeathEndsTheRecorderInOrder)
{
    // This process adopts the recorder once the parent that started it is
    // gone, so that it can see how the recorder ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string quorbin = OstrelTest::builtProgram("quorbin");
    // commands feeds the recorder's input, diagnostics carries its standard error back to the
    // parent, and report brings the recorder's process id to this test, which did not fork it
    // directly.
    int commands[2], diagnostics[2], report[2];
    ASSERT_EQ(pipe(commands), 0);
    ASSERT_EQ(pipe(diagnostics), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        const pid_t recorder = fork();
        if (recorder == 0) {
            // The original pipe ends stay open across the exec, so the recorder itself holds a
            // write end of its own input and cannot see it end.
            dup2(commands[0], 0);
            dup2(diagnostics[1], 2);
            execl(quorbin.c_str(), "quorbin", "-f", "/nonexistent/", static_cast<char*>(nullptr));
            // Reached only when the exec fails. _exit skips the exit handlers and buffered output
            // copied from the test process.
            _exit(127);
        }
        // Once the recorder answers an unknown command its loop runs; then
        // this parent goes away.
        if (write(commands[1], "hello\n", 6) != 6)
            _exit(1);
        char buffer[256];
        // Blocks until the recorder has written something; the content does not matter, only that
        // it has got as far as answering.
        if (read(diagnostics[0], buffer, sizeof buffer) <= 0)
            _exit(1);
        if (write(report[1], &recorder, sizeof recorder) != sizeof recorder)
            _exit(1);
        _exit(0);
    }
    // While this process kept its own write end, the read below could not see an end of file if
    // the parent left without reporting.
    close(report[1]);
    close(diagnostics[1]);
    pid_t recorder = -1;
    ASSERT_EQ(read(report[0], &recorder, sizeof recorder), static_cast<ssize_t>(sizeof recorder));
    int status = 0;
    // The recorder passes to this process when its parent exits, so waiting for the parent first
    // makes sure that waitpid accepts the recorder as a child below.
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The command input stays open: only the parent's death can end it.
    pid_t ended = 0;
    // Up to 1000 looks, 10 ms apart, give the recorder about ten seconds. WNOHANG returns 0 while
    // it still runs, which keeps the loop going.
    for (int i = 0; i < 1000 && ended == 0; ++i) {
        ended = waitpid(recorder, &status, WNOHANG);
        if (ended == 0)
            usleep(10000);
    }
    if (ended == 0) {
        // Ends and reaps the recorder before failing, so that no process outlives the test.
        kill(recorder, SIGKILL);
        waitpid(recorder, &status, 0);
        FAIL() << "the recorder outlived its parent";
    }
    // The death's SIGTERM ends the run as the end of the input does: the
    // program exits by itself, with nothing recorded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 30) << status;
    close(commands[0]);
    close(commands[1]);
    close(diagnostics[0]);
    close(report[0]);
    // The setting belongs to the whole process and would otherwise make later tests adopt orphans
    // as well.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
