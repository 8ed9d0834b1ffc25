// The exporter program against a scripted render library: its command line,
// help, standard output, exit status, the cutting of the project text,
// component registration, shaders, the export size, the progress record and
// stop signals.
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/talvish/ProgressRecordReader.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each row of the table that cases() returns becomes one run of the scripted exporter: the Runs
// test writes the same set of project files into a new temporary folder, runTalvish starts the
// program there through a shell, and the row's status and check judge the Outcome that comes back.
// Calls to the render library reach the test as text in a log file, so a row shows that the
// program stopped early by finding that log empty or without a runExport line. The signal test at
// the end goes around the table and the shell: it needs the program's process id to watch its
// state and to signal it.
const std::string kProject =
    "<Project editRate=\"30/1\" version=\"2.0\" id=\"0\">\n"
    "  <Timeline><Attributes>\n"
    "    <Attribute id=\"1\" name=\"width\" value=\"1279.9\"/><Attribute id=\"2\" name=\"height\" value=\"720\"/>\n"
    "  </Attributes></Timeline>\n"
    "</Project>\n";

// Two sizes stand here on purpose: 320 wide on the timeline and 800x600 on its visual mixer, so
// the logged size tells which one was used. The trailing text holds a second end tag after broken
// markup. A cut that ran to the last end tag instead of the first would hand that markup to the
// parser, and the rows that expect status 0 for this text would fail.
const std::string kMixerProject =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- written by hand -->\n"
    "<Project editRate=\"25/1\" version=\"2.0\" id=\"0\">\n"
    "  <Timeline>\n"
    "    <Attributes><Attribute id=\"1\" name=\"width\" value=\"320\"/></Attributes>\n"
    "    <VisualMixer id=\"1\"><Attributes>\n"
    "      <Attribute id=\"1\" name=\"width\" value=\"800\"/><Attribute id=\"2\" name=\"height\" value=\"600\"/>\n"
    "    </Attributes></VisualMixer>\n"
    "  </Timeline>\n"
    "</Project>\n"
    "trailing text <not xml </Project>\n";

// A caption whose text lacks its placement ("0:" below, "1:" above).
const std::string kCaptionProject =
    "<Project editRate=\"30/1\" version=\"2.0\" id=\"0\">\n"
    "  <Timeline><GenericMixer id=\"3\" name=\"g\"><Tracks><GenericTrack><Medias>\n"
    "    <Caption id=\"5\" start=\"0\" duration=\"30\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"30\"\n"
    "             maxMediaDuration=\"30\"><Parameters><Parameter id=\"1\" name=\"captionData\"><Keyframes>\n"
    "        <Keyframe time=\"0\" value=\"Hello caption\"/>\n"
    "    </Keyframes></Parameter></Parameters></Caption>\n"
    "  </Medias></GenericTrack></Tracks></GenericMixer></Timeline>\n"
    "</Project>\n";

// The first "</Project>" before the project: the cut text runs to the end of
// the file, trailing text and all.
const std::string kEarlyEndProject = "<!-- </Project> -->\n" + kProject + "trailing text\n";

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string log;
};

// Puts the word in single quotes, inside which the shell expands nothing. A single quote in the
// word closes the quoting, is added with a backslash, and opens it again: it's becomes 'it'\''s'.
// An empty word becomes '', so that an empty argument, as in the rows with an empty component path
// or progress identifier, still reaches the program.
std::string shellWord(const std::string& word)
{
    std::string text = "'";
    for (char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// Runs the program in the folder with the arguments (each "$D" stands for the
// folder) and the environment entries.
Outcome runTalvish(const OstrelTest::TempDir& dir, std::vector<std::string> args, const std::vector<std::string>& env)
{
    // The cd is what makes relative arguments such as "rec/" work, and env sets the variables for
    // this one run without touching the test process.
    std::string command =
        "cd " + shellWord(dir.path()) + " && env TALVISH_FAKE_LOG=" + shellWord(dir.file("calls.log"));
    // Entries are passed on as they stand: "$D" is replaced in the arguments but not here.
    for (const std::string& entry : env)
        command += " " + shellWord(entry);
    command += " " + shellWord(TALVISH_SCRIPTED);
    for (std::string& arg : args) {
        // Looks from the front again after each replacement until no "$D" is left, so the folder's
        // own path must not contain one. The arguments came by value, so the table's strings stay
        // as they are for other rows.
        for (std::string::size_type at; (at = arg.find("$D")) != std::string::npos;)
            arg.replace(at, 2, dir.path());
        command += " " + shellWord(arg);
    }
    // Both streams of the program go to files, which leaves the echoed status as the only text
    // that run() gets back. The shell also reports 128 plus the number for a process that a signal
    // killed, so 129 alone does not show that the program ended by itself; in the rows for signal
    // 1, the check that the progress record is gone adds that.
    command += " >" + shellWord(dir.file("out.txt")) + " 2>" + shellWord(dir.file("err.txt")) + "; echo $?";
    Outcome outcome;
    outcome.status = std::atoi(OstrelTest::run(command).c_str());
    outcome.out = OstrelTest::readFile(dir.file("out.txt"));
    outcome.err = OstrelTest::readFile(dir.file("err.txt"));
    outcome.log = OstrelTest::readFile(dir.file("calls.log"));
    return outcome;
}

std::string helpText()
{
    // The expected help is kept as a file beside the tests, so a change to the program's options
    // has to be made there too. The environment variable must be set when the tests run, since a
    // std::string cannot be built from a null pointer.
    return OstrelTest::readFile(std::string(std::getenv("OSTREL_TEST_SOURCE_DIR")) + "/help.golden");
}

bool recordExists(const std::string& name)
{
    return TalvishTest::readProgressRecord(name).has_value();
}

// This text and the next one are expected on standard output, with status 1. Messages that begin
// with "talvish: " are expected on standard error instead.
const std::string kUsage = "error: parsing command line arguments.\n";
const std::string kNoProject = "error: unable to open project path.\n";
// The process id keeps two test programs that run at the same time from using the same record. It
// is the id of the test, not of the exporter, so both the arguments and the checks can name the
// record.
const std::string kRecord = "talvish-program-test-" + std::to_string(::getpid());

// One run and what it must give. In args "$D" stands for the temporary folder, and env holds
// NAME=value entries. The name becomes part of the test's name, so it must be unique in the table
// and made of letters, digits and underscores. A null check means that the status is all that the
// row itself tests.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::function<void(const Outcome&, const OstrelTest::TempDir&)> check;
};

// A mismatch is recorded without ending the test, so the checks after it still run, and the whole
// text is printed to show what was there instead.
void expectContains(const std::string& text, const std::string& part)
{
    EXPECT_NE(text.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << text;
}

// The three options without which the program prints its help and ends with status 1. A row that
// leaves one out or gives it another value writes out its whole argument list instead of using
// required().
const std::vector<std::string> kRequired = {"-p", "$D/project.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"};

std::vector<std::string> required(std::vector<std::string> more)
{
    std::vector<std::string> args = kRequired;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::vector<Case>& cases()
{
    // Built at the first call and kept for the whole run, since the tests refer to its rows. The
    // constants that the rows use, such as kRecord and kRequired, must stay above this function in
    // the file.
    static const std::vector<Case> table = {
        {"HelpWithEveryRequiredOption",
         required({"--help"}),
         {},
         1,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             // Asking for help ends like a wrong command line: the usage error follows the help
             // text and the status is 1, even though nothing required is missing.
             EXPECT_EQ(r.out, helpText() + kUsage);
             EXPECT_EQ(r.log, "");  // nothing read, nothing exported
         }},
        {"NoOutputFile",
         {"-p", "$D/project.xml", "-s", "$D/settings.plist"},
         {},
         1,
         [](const Outcome& r, const OstrelTest::TempDir&) { EXPECT_EQ(r.out, helpText() + kUsage); }},
        {"NoProject",
         {"-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         1,
         [](const Outcome& r, const OstrelTest::TempDir&) { EXPECT_EQ(r.out, helpText() + kUsage); }},
        {"NoCombinedSettingsReadsNoProject",
         {"-p", "$D/missing.xml", "-o", "$D/out.mov"},
         {},
         1,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, helpText() + kUsage);  // the missing project is never opened
             EXPECT_EQ(r.log, "");
         }},
        {"LongFormsWithEqualSigns",
         {"--project=$D/project.xml", "--combinedSettings=$D/settings.plist", "--outputFile=$D/out.mov",
          "--tempOutputFile=$D/tmp.mov"},
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir& d) {
             EXPECT_EQ(r.out, "");
             // The whole log is compared, so this fixes the order of the calls as well: settings,
             // timeline, exporter, export. The handler is "no" because no progress identifier was
             // given, and the path after the bar is the temporary output, which is empty in the
             // next row, where that option is left out.
             EXPECT_EQ(r.log, "loadSettingsFile " + d.file("settings.plist") +
                                  "\nRenderableTimeline::create -1 editRate 30/1\n"
                                  "Exporter::create handler no timeline yes\n"
                                  "runExport " +
                                  d.file("out.mov") + "|" + d.file("tmp.mov") + " size 1279x720\n");
         }},
        {"TheFractionalWidthIsTruncated",
         required({}),
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir& d) {
             EXPECT_EQ(r.log, "loadSettingsFile " + d.file("settings.plist") +
                                  "\nRenderableTimeline::create -1 editRate 30/1\n"
                                  "Exporter::create handler no timeline yes\n"
                                  "runExport " +
                                  d.file("out.mov") + "| size 1279x720\n");
             EXPECT_EQ(r.out, "");
             EXPECT_EQ(r.err, "");
         }},
        {"ASizeNoFrameCanHave",
         {"-p", "$D/nan.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.err, "talvish: the project's width nan is not a size in pixels\n");
             // The timeline may already have been created when the size is refused, so the check
             // is that the export did not start, not that the log is empty.
             EXPECT_EQ(r.log.find("runExport"), std::string::npos);
         }},
        {"DeclarationCommentAndTrailingTextAreCutOff",
         {"-p", "$D/mixer.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             expectContains(r.log, "editRate 25/1");
             expectContains(r.log, "size 800x600");  // the visual mixer's size, not the timeline's
         }},
        {"AnEndTagBeforeTheProjectKeepsTheTrailingText",
         {"-p", "$D/early-end.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.err, "talvish: ErrCode:9 ErrString:junk after document element (line 7, column 0)\n");
             EXPECT_EQ(r.log, "");
         }},
        {"AFileThatIsNoProjectIsNamed",
         {"-p", "$D/settings.plist", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir& d) {
             EXPECT_EQ(r.out, "");
             // The file is well-formed XML, but a property list. The message has to say what is
             // missing rather than report a syntax error.
             EXPECT_EQ(r.err, "talvish: \"" + d.file("settings.plist") +
                                  "\" is not a project file: it holds no <Project> element\n");
             EXPECT_EQ(r.log, "");
         }},
        {"AProjectCutShortIsNamedWithItsLastLine",
         {"-p", "$D/sub/cut.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir& d) {
             EXPECT_EQ(r.out, "");
             EXPECT_EQ(r.err, "talvish: the project file \"" + d.file("sub/cut.xml") +
                                  "\" ends at line 3 before its </Project> end tag: it is cut short\n");
             EXPECT_EQ(r.log, "");
         }},
        {"AnErrorIsAtTheLineOfTheFileItself",
         {"-p", "$D/sub/rate.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, "");
             EXPECT_EQ(r.err,
                       "talvish: Unreadable value \"-1000/1\" in Project: it cannot be negative (line 4, column 2)\n");
             EXPECT_EQ(r.log, "");
         }},
        {"ACaptionFontSizeNoTextCanTakeIsRefused",
         {"-p", "$D/sub/font.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, "");
             // Column 31 is where the Attribute element starts: two spaces, ten characters of the
             // Timeline tag and nineteen of the CaptionAttributes tag come before it.
             EXPECT_EQ(r.err, "talvish: Unreadable value \"3000000\" in Attribute: a caption font size must be "
                              "from 0 to 16384 pixels (line 5, column 31)\n");
             EXPECT_EQ(r.log, "");
         }},
        {"AMediaWhoseSourceIsUnknownIsNamed",
         {"-p", "$D/sub/src.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, "");
             EXPECT_EQ(r.err, "talvish: No source with id 77 in VMFile (line 6, column 4)\n");
             EXPECT_EQ(r.log, "");
         }},
        {"AProjectThatFailsToParse",
         {"-p", "$D/broken.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, "");
             expectContains(r.err, "talvish: Unexpected name \"Bogus\" in Project (line 2, column ");
             EXPECT_EQ(r.log, "");
         }},
        {"AnUnreadableValueNamesItsElementLineAndText",
         {"-p", "$D/captions/caption.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, "");
             EXPECT_EQ(r.err, "talvish: Unreadable value \"Hello caption\" in Keyframe (line 5, column 8)\n");
             EXPECT_EQ(r.log, "");
         }},
        {"AMissingProjectFile",
         {"-p", "$D/missing.xml", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         1,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, kNoProject);
             EXPECT_EQ(r.log, "");
         }},
        // A recording folder stands for its "project.xml" (here the mixer
        // project's, whose rate and size the log shows), given as a path
        // from the current folder or absolute, with or without an ending
        // slash.
        {"ARecordingFolderIsExportedFromItsProjectFile",
         {"-p", "$D/rec", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, "");
             EXPECT_EQ(r.err, "");
             expectContains(r.log, "editRate 25/1");
             expectContains(r.log, "size 800x600");
         }},
        {"ARelativeRecordingFolderWithAnEndingSlash",
         {"-p", "rec/", "-s", "settings.plist", "-o", "out.mov"},
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.err, "");
             expectContains(r.log, "size 800x600");
         }},
        // A folder without one (a recording that was killed) ends the run as
        // a project that cannot be opened, and standard error says why.
        {"AFolderWithoutAProjectFileIsNamedWithTheCause",
         {"-p", "$D/killed/", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         1,
         [](const Outcome& r, const OstrelTest::TempDir& d) {
             EXPECT_EQ(r.out, kNoProject);
             // The folder was given with an ending slash, and the message names it without one.
             EXPECT_EQ(r.err, "talvish: the folder \"" + d.file("killed") +
                                  "\" holds no \"project.xml\": a recording folder has one once its recording has "
                                  "ended in order (recorded with -b); a recording that was killed has none\n");
             EXPECT_EQ(r.log, "");
         }},
        {"AProjectFileThatIsAFolder",
         {"-p", "$D/nested", "-s", "$D/settings.plist", "-o", "$D/out.mov"},
         {},
         1,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, kNoProject);
             EXPECT_EQ(r.log, "");
         }},
        {"AMissingSettingsFileIsTheRenderLibrarysToJudge",
         {"-p", "$D/project.xml", "-s", "$D/missing.plist", "-o", "$D/out.mov"},
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir& d) {
             expectContains(r.log, "loadSettingsFile " + d.file("missing.plist") + "\n");
             expectContains(r.log, "runExport ");
         }},
        {"AComponentPathWithNothingBehindIt",
         required({"-c", "$D/none.component"}),
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir& d) {
             // A component that cannot be registered is reported on standard output and does not
             // stop the export: the status stays 0. The first line has no space before the path,
             // and the comparison is exact, so adding one would fail here.
             EXPECT_EQ(r.out, "Registering component" + d.file("none.component") +
                                  "\nError -50 registering component at " + d.file("none.component") + "\n");
             expectContains(r.log, "runExport ");
         }},
        {"ComponentsThatCannotBeLoadedInCommandLineOrder",
         required({"--component", "$D/settings.plist", "-c", "", "-c", "$D"}),
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir& d) {
             // The error number depends on what the path leads to: -50 for an empty path, as for
             // one with nothing behind it, and -193 for a file or folder that is there but is no
             // component.
             EXPECT_EQ(r.out, "Registering component" + d.file("settings.plist") +
                                  "\nError -193 registering component at " + d.file("settings.plist") +
                                  "\nRegistering component\nError -50 registering component at \n"
                                  "Registering component" +
                                  d.path() + "\nError -193 registering component at " + d.path() + "\n");
             expectContains(r.log, "runExport ");
         }},
        {"AComponentFileIsRegistered",
         required({"-c", TEST_COMPONENT_FILE}),
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, "Registering component" + std::string(TEST_COMPONENT_FILE) + "\n");
         }},
        {"VertexShaderOptionsWithoutAFragmentShaderSetNoShader",
         required({"--vertexShaderFile", "v.glsl", "--vertexShaderEntry", "main", "--vertexShaderModelviewproj", "mvp",
                   "--fragmentShaderEntry", "f"}),
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             // Without a fragment shader file the other shader options have no effect, not even
             // the fragment shader's own entry.
             EXPECT_EQ(r.log.find("Shader"), std::string::npos) << r.log;
         }},
        {"AFragmentShaderSetsBothShaders",
         required({"--fragmentShaderFile", "f.glsl", "--fragmentShaderTexture", "tex", "--vertexShaderEntry", "vmain"}),
         {},
         0,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             // Options left out arrive as empty strings, hence the empty entry in "f.glsl||tex".
             // The expected text is one unbroken run of lines, so both shaders must be set after
             // the timeline is created and before the exporter is.
             expectContains(r.log, "RenderableTimeline::create -1 editRate 30/1\nsetFragmentShader f.glsl||tex\n"
                                   "setVertexShader |vmain|\nExporter::create handler no");
         }},
        {"AnEmptyProgressIdentifierMakesNoRecord",
         required({"-i", ""}),
         {"TALVISH_FAKE_REPORTS=1:0.5"},
         0,
         [](const Outcome& r, const OstrelTest::TempDir&) { expectContains(r.log, "Exporter::create handler no"); }},
        {"TheProgressRecordHoldsTheLatestReportUntilTheEnd",
         required({"-i", kRecord}),
         {"TALVISH_FAKE_REPORTS=0:0.25,1:0.5", "TALVISH_FAKE_RECORD=" + kRecord},
         0,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             expectContains(r.log, "Exporter::create handler yes");
             // Twelve bytes, lowest first: 01 00 00 00 is the flag of the last report, and the
             // other eight are the double 0.5, whose highest bytes are 3f e0. Had the first
             // report, 0:0.25, remained, the line would begin with 00 and end with d0 3f.
             expectContains(r.log, "record 01 00 00 00 00 00 00 00 00 00 e0 3f\n");
             EXPECT_FALSE(recordExists(kRecord));
         }},
        {"AProgressIdentifierWithASlashEndsTheRunBeforeTheExport",
         required({"-i", "sub/" + kRecord}),
         {"TALVISH_FAKE_REPORTS=1:0.5"},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             expectContains(r.err, "talvish: the progress identifier \"sub/" + kRecord + "\"");
             EXPECT_EQ(r.log.find("runExport"), std::string::npos);
         }},
        // The name is a file name in /dev/shm: 255 bytes at most.
        {"AProgressIdentifierTooLongForAFileNameIsNamedWithTheLimit",
         required({"-i", std::string(300, 'r')}),
         {"TALVISH_FAKE_REPORTS=1:0.5"},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             const std::string name(300, 'r');
             EXPECT_EQ(r.err, "talvish: cannot create the progress record \"" + name + "\" (/dev/shm/" + name +
                                  "): the name is too long: 300 bytes, where at most 255 are allowed\n");
             EXPECT_EQ(r.log.find("runExport"), std::string::npos);
         }},
        {"AFailedExport",
         required({"-i", kRecord}),
         {"TALVISH_FAKE_RESULT=0", "TALVISH_FAKE_REPORTS=1:0.3"},
         1,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.out, "");
             EXPECT_FALSE(recordExists(kRecord));
         }},
        {"AnyNonZeroExportResultIsSuccess", required({}), {"TALVISH_FAKE_RESULT=-7"}, 0, nullptr},
        // A stop signal that comes once the movie is complete and in place
        // changes nothing: the export is done.
        {"ASignalAfterTheMovieIsInPlaceLeavesTheExportDone",
         required({"-i", kRecord}),
         {"TALVISH_FAKE_SIGNAL=15"},
         0,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.err, "");
             EXPECT_FALSE(recordExists(kRecord));
         }},
        {"ASignalThatStoppedTheExport",
         required({"-i", kRecord}),
         {"TALVISH_FAKE_SIGNAL=1", "TALVISH_FAKE_RESULT=0"},
         129,
         [](const Outcome&, const OstrelTest::TempDir&) { EXPECT_FALSE(recordExists(kRecord)); }},
        // The export failed because of a signal that the program's signal
        // thread has not seen yet when the failed result comes back: the
        // status still tells the signal, whichever thread sees it first.
        {"ASignalNotYetSeenWhenTheStoppedExportEnds",
         required({"-i", kRecord}),
         {"TALVISH_FAKE_SIGNAL_AT_ONCE=1", "TALVISH_FAKE_RESULT=0"},
         129,
         [](const Outcome&, const OstrelTest::TempDir&) { EXPECT_FALSE(recordExists(kRecord)); }},
        {"AnErrorOfTheRenderLibraryEndsWithStatus2AndRemovesTheRecord",
         required({"-i", kRecord}),
         {"TALVISH_FAKE_THROW=the renderer broke", "TALVISH_FAKE_RECORD=" + kRecord},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             EXPECT_EQ(r.err, "talvish: the renderer broke\n");
             // No reports were asked for, so these zeros are the record as it is before the first
             // report: it exists, cleared, by the time the export starts. The check after this one
             // shows that it is removed on the way out of an error too.
             expectContains(r.log, "record 00 00 00 00 00 00 00 00 00 00 00 00\n");
             EXPECT_FALSE(recordExists(kRecord));
         }},
        {"AnUndeclaredOption",
         required({"--bogus"}),
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             expectContains(r.err, "talvish: unrecognised option '--bogus'");
             // An option that cannot be parsed gives status 2 and no help on standard output,
             // unlike a missing required option, which gives the help and status 1.
             EXPECT_EQ(r.out, "");
             EXPECT_EQ(r.log, "");
         }},
        {"AnOptionWithoutItsValue",
         {"-p", "$D/project.xml", "-s", "$D/settings.plist", "-o"},
         {},
         2,
         [](const Outcome& r, const OstrelTest::TempDir&) {
             // The option was given as "-o", yet the message names its long form.
             expectContains(r.err, "talvish: the required argument for option '--outputFile' is missing");
             EXPECT_EQ(r.log, "");
         }},
    };
    return table;
}

// GoogleTest finds this function through the type's namespace and uses it to show a row by name.
// Without it, a failure would show the row as raw bytes. It must stay in the same namespace as
// Case.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class TalvishProgram : public testing::TestWithParam<Case> {};

TEST_P(TalvishProgram, Runs)
{
    // All the files below are written for each row, whether it uses them or not, so that a row can
    // pick one by name alone. A change to one of them can shift the line and column numbers that
    // the rows expect.
    const Case& c = GetParam();
    OstrelTest::TempDir dir("talvish-program");
    OstrelTest::writeFile(dir.file("project.xml"), kProject);
    OstrelTest::writeFile(dir.file("mixer.xml"), kMixerProject);
    OstrelTest::writeFile(dir.file("early-end.xml"), kEarlyEndProject);
    std::string nan = kProject;
    // Replaces the width and leaves the height at 720, so the refusal can only be about the width.
    nan.replace(nan.find("1279.9"), 6, "nan");
    OstrelTest::writeFile(dir.file("nan.xml"), nan);
    // Well-formed XML with an element that a project cannot hold: it fails on the name, not on the
    // syntax.
    OstrelTest::writeFile(dir.file("broken.xml"), "<Project editRate=\"30/1\" version=\"2.0\" id=\"0\">\n"
                                                  "  <Bogus/>\n</Project>\n");
    // Also serves the rows that need a file which is no project, or one that cannot be loaded as a
    // component.
    OstrelTest::writeFile(dir.file("settings.plist"), "<plist version=\"1.0\"><dict/></plist>\n");
    // Projects in a folder of their own, the program run from the one above.
    std::filesystem::create_directory(dir.file("sub"));
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- written by hand -->\n\n";
    // Keeps the first three lines of the project, up to the indent of the closing Attributes tag.
    OstrelTest::writeFile(dir.file("sub/cut.xml"), kProject.substr(0, kProject.find("  </Attributes>")));
    OstrelTest::writeFile(dir.file("sub/rate.xml"), prolog +
                                                        "  <Project editRate=\"-1000/1\" version=\"2.0\" id=\"0\">\n"
                                                        "</Project>\n");
    OstrelTest::writeFile(dir.file("sub/font.xml"),
                          prolog + "<Project editRate=\"30/1\" version=\"2.0\" id=\"0\">\n"
                                   "  <Timeline><CaptionAttributes><Attribute id=\"1\" name=\"captionsFontSize\" "
                                   "value=\"3000000\"/></CaptionAttributes></Timeline>\n</Project>\n");
    OstrelTest::writeFile(dir.file("sub/src.xml"),
                          prolog + "<Project editRate=\"30/1\" version=\"2.0\" id=\"0\">\n"
                                   "  <Timeline><VisualMixer id=\"1\"><Tracks><VisualTrack id=\"10\"><Medias>\n"
                                   "    <VMFile id=\"7\" start=\"0\" duration=\"30\" scalar=\"1\" mediaStart=\"0\" "
                                   "mediaDuration=\"30\" trackNumber=\"0\" src=\"77\"/>\n"
                                   "  </Medias></VisualTrack></Tracks></VisualMixer></Timeline>\n</Project>\n");
    // A recording folder, one left by a killed recording (a movie only), and
    // a folder whose "project.xml" is a folder.
    std::filesystem::create_directory(dir.file("rec"));
    OstrelTest::writeFile(dir.file("rec/project.xml"), kMixerProject);
    std::filesystem::create_directory(dir.file("killed"));
    OstrelTest::writeFile(dir.file("killed/screen.mov"), "a movie without its header");
    std::filesystem::create_directories(dir.file("nested/project.xml"));
    std::filesystem::create_directory(dir.file("captions"));
    OstrelTest::writeFile(dir.file("captions/caption.xml"), kCaptionProject);
    const Outcome run = runTalvish(dir, c.args, c.env);
    // Prints everything the run left, since the temporary folder may be gone by the time a failure
    // is read.
    EXPECT_EQ(run.status, c.status) << "out:\n" << run.out << "err:\n" << run.err << "calls:\n" << run.log;
    if (c.check)
        c.check(run, dir);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.mov")));  // the stand-in writes no movie
}

// Names each test after its row instead of its position, as in
// Cases/TalvishProgram.Runs/NoProject, so a filter for one row still fits after rows are added or
// moved.
INSTANTIATE_TEST_SUITE_P(Cases, TalvishProgram, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The state letter of the process's main thread ('S' while it sleeps in a
// system call, for example).
char processState(pid_t pid)
{
    const std::string stat = OstrelTest::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The line reads like "42 (talvish) S 1 ...", and the program's name may itself hold spaces or
    // a closing bracket, so the last bracket is the one that ends the name.
    const auto close = stat.rfind(')');
    // The letter comes two places after the bracket: in "42 (talvish) S" the bracket is at 11 and
    // the S at 13. A file that is empty or too short, as when the process is gone, gives '?',
    // which the waiting loop takes as not asleep.
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A stop signal while the project is read (a FIFO that nothing writes keeps
// the read waiting) ends the program with 128 + the signal's number, before
// anything was made: an earlier output is as it was, and there is no
// temporary and no progress record.
TEST(TalvishSignal, AStopSignalWhileTheProjectIsReadEndsTheProgram)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        OstrelTest::TempDir dir("talvish-signal");
        // Opening a FIFO for reading blocks until something opens it for writing, which holds the
        // program at the project for as long as the test needs.
        ASSERT_EQ(0, ::mkfifo(dir.file("project.xml").c_str(), 0600));
        OstrelTest::writeFile(dir.file("settings.plist"), "<plist version=\"1.0\"><dict/></plist>\n");
        OstrelTest::writeFile(dir.file("out.mov"), "the user's movie");
        // A temporary output and a progress identifier are given so that, if the program made
        // either too early, the checks at the end would find it.
        OstrelTest::ChildProcess child(
            {TALVISH_SCRIPTED, "-p", dir.file("project.xml"), "-s", dir.file("settings.plist"), "-o",
             dir.file("out.mov"), "-t", dir.file("tmp.mov"), "-i", kRecord},
            {"TALVISH_FAKE_LOG=" + dir.file("calls.log"), "TALVISH_FAKE_READY=" + dir.file("ready")});
        ASSERT_TRUE(child.started());
        // Waits until the program has set up its signal handling, then until
        // it sleeps: it waits for a writer of the FIFO. The limits only end a
        // hung test.
        for (int i = 0; i < 3000 && !std::filesystem::exists(dir.file("ready")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop also ends at its limit, so the file is looked for once more. A signal sent
        // before the handling is set up would simply kill the program, and the test would prove
        // nothing.
        ASSERT_TRUE(std::filesystem::exists(dir.file("ready")));
        for (int i = 0; i < 3000 && processState(child.pid()) != 'S'; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(processState(child.pid()), 'S');

        ASSERT_EQ(0, ::kill(child.pid(), signal));
        // The program has only to end: a second is ample for that on a loaded
        // machine, where a program that ignores the signal waits for a writer
        // for ever.
        EXPECT_EQ(child.wait(1.0), 128 + signal);
        EXPECT_EQ(child.endingSignal(), 0) << "killed by the signal instead of ending by itself";
        EXPECT_EQ(OstrelTest::readFile(dir.file("out.mov")), "the user's movie");
        EXPECT_FALSE(recordExists(kRecord));
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"out.mov", "project.xml", "ready", "settings.plist"}));
    }
}

}  // namespace
