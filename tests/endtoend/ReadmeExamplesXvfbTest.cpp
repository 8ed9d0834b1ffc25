// The README's examples, taken from the README itself and run as a user
// pastes them: its command lines with their placeholders filled in (the
// recorder's under a private Xvfb), its settings file and its caption
// project; and the options its tables and command lines name are the
// programs' own. A README that drifts from the programs fails here.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using OstrelTest::shellQuoted;

std::string readme()
{
    return OstrelTest::readFile(std::string(std::getenv("OSTREL_TEST_SOURCE_DIR")) + "/../../README.md");
}

// The text of the README's section with this heading, up to the next one.
std::string section(const std::string& heading)
{
    const std::string text = readme();
    const std::string::size_type start = text.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return std::string();
    const std::string::size_type end = text.find("\n## ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The section's code blocks (lines indented by four blanks after a blank
// line), without their indent.
std::vector<std::string> codeBlocks(const std::string& text)
{
    std::vector<std::string> blocks;
    std::istringstream lines(text);
    std::string block;
    bool afterBlank = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    ", 0) == 0 && (afterBlank || !block.empty())) {
            block += line.substr(4) + "\n";
            continue;
        }
        if (!block.empty())
            blocks.push_back(block);
        block.clear();
        afterBlank = line.empty();
    }
    if (!block.empty())
        blocks.push_back(block);
    return blocks;
}

// The section's one code block that begins with `start`; empty (and a
// failure) when there is none or more than one.
std::string codeBlock(const std::string& heading, const std::string& start)
{
    std::vector<std::string> found;
    for (const std::string& block : codeBlocks(section(heading)))
        if (block.rfind(start, 0) == 0)
            found.push_back(block);
    EXPECT_EQ(found.size(), 1u) << "code blocks beginning with \"" << start << "\" under " << heading;
    return found.size() == 1 ? found.front() : std::string();
}

// The section's inline code (between backquotes) that begins with `start`.
std::string inlineCode(const std::string& heading, const std::string& start)
{
    std::string text = section(heading);
    // A span may run over a line end.
    std::replace(text.begin(), text.end(), '\n', ' ');
    for (std::string::size_type at = 0; (at = text.find('`', at)) != std::string::npos;) {
        const std::string::size_type end = text.find('`', at + 1);
        if (end == std::string::npos)
            break;
        const std::string code = text.substr(at + 1, end - at - 1);
        if (code.rfind(start, 0) == 0)
            return code;
        at = end + 1;
    }
    ADD_FAILURE() << "no `" << start << "...` under " << heading;
    return std::string();
}

// The words of a command line as the README writes it, with each
// placeholder (a word in capitals) replaced by its value: continued lines
// joined, optional parts ("[-t TEMPORARY]", "[-c COMPONENT]...") kept without
// their brackets or left out, and the programs ("quorbin", "talvish",
// "build/bin/...") those of this build. A placeholder without a value fails the test.
std::vector<std::string> commandWords(std::string command, const std::map<std::string, std::string>& values,
                                      bool optional)
{
    command = std::regex_replace(command, std::regex("\\\\\n"), " ");
    command = std::regex_replace(command, std::regex("\\[([^\\]]*)\\](\\.\\.\\.)?"), optional ? "$1" : "");
    std::vector<std::string> words;
    std::istringstream in(command);
    const std::regex placeholder("[A-Z][A-Z_]+(\\.[a-z]+)?");
    for (std::string word; in >> word;) {
        std::string filled;
        std::sregex_iterator at(word.begin(), word.end(), placeholder), end;
        std::string::size_type done = 0;
        for (; at != end; ++at) {
            // "PROJECT.xml" is a placeholder, "RECORDING.mov" one before an
            // extension.
            std::string name = at->str();
            if (values.count(name) == 0)
                name = name.substr(0, name.find('.'));
            const auto value = values.find(name);
            EXPECT_NE(value, values.end()) << "the README's placeholder " << name << " has no value here";
            filled += word.substr(done, size_t(at->position()) - done) + (value == values.end() ? "" : value->second);
            done = size_t(at->position()) + name.size();
        }
        filled += word.substr(done);
        if (words.empty() && filled.rfind("build/", 0) == 0)
            filled = std::string(std::getenv("OSTREL_BUILD_DIR")) + filled.substr(5);
        else if (words.empty() && (filled == "quorbin" || filled == "talvish"))
            filled = OstrelTest::builtProgram(filled);
        words.push_back(filled);
    }
    return words;
}

// The command as one shell command line.
std::string shellLine(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words)
        line += (line.empty() ? "" : " ") + shellQuoted(word);
    return line;
}

struct Outcome {
    int status;
    std::string errors;
};

// Runs a command without a display in `folder`, its standard output dropped.
Outcome runIn(const std::string& folder, const std::string& command)
{
    const std::string errors = folder + "/.errors";
    Outcome run;
    run.status = OstrelTest::runWithStatus(
        "cd " + shellQuoted(folder) + " && " + command + " >/dev/null 2>" + shellQuoted(errors), nullptr);
    run.errors = OstrelTest::readFile(errors);
    fs::remove(errors);
    return run;
}

// The number of pixels of the picture (RGB rows of `width` pixels) from row
// `top` to row `bottom` that are not dark.
int litPixels(const std::string& rgb, int width, int top, int bottom)
{
    int lit = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t at = (size_t(y) * size_t(width) + size_t(x)) * 3;
            lit += at + 2 < rgb.size() &&
                   (uint8_t(rgb[at]) > 128 || uint8_t(rgb[at + 1]) > 128 || uint8_t(rgb[at + 2]) > 128);
        }
    return lit;
}

// "WIDTHxHEIGHT" of the movie's picture.
std::string movieSize(const std::string& path)
{
    return OstrelTest::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 " +
                           shellQuoted(path) + " 2>/dev/null");
}

// Every option the README's recorder table and exporter command line name is
// one the program declares, and every option of the recorder is in the table.
TEST(ReadmeExamples, TheOptionsTheReadmeNamesAreThePrograms)
{
    const std::string quorbinHelp = OstrelTest::run(shellQuoted(OstrelTest::builtProgram("quorbin")) + " --help");
    ASSERT_NE(quorbinHelp.find("--recoveryDirectoryPath"), std::string::npos) << quorbinHelp;
    std::set<std::string> named;
    std::istringstream rows(section("## The recorder program"));
    const std::regex option("`(-[A-Za-z]|--[A-Za-z]+)[ `]");
    for (std::string row; std::getline(rows, row);) {
        if (row.rfind("| `-", 0) != 0)
            continue;
        const std::string first = row.substr(0, row.find(" |", 2));
        for (std::sregex_iterator at(first.begin(), first.end(), option), end; at != end; ++at)
            named.insert((*at)[1]);
    }
    EXPECT_GE(named.size(), 30u) << "the table of the recorder's options";
    for (const std::string& name : named) {
        // "-f [ --file ] arg", "--screen", "--help".
        const std::string shown = name.size() == 2 ? "  " + name + " [ --" : name;
        EXPECT_NE(quorbinHelp.find(shown), std::string::npos) << name << " is not an option of quorbin";
    }
    // Each option of the program, by its short or its long name.
    const std::regex declared("  (-[A-Za-z] \\[ )?(--[A-Za-z]+).*");
    int declaredOptions = 0;
    std::istringstream helpLines(quorbinHelp);
    for (std::string line; std::getline(helpLines, line);) {
        std::smatch option;
        if (!std::regex_match(line, option, declared))
            continue;
        ++declaredOptions;
        const std::string shortName = option[1].matched ? option[1].str().substr(0, 2) : std::string();
        EXPECT_TRUE(named.count(option[2]) == 1 || named.count(shortName) == 1)
            << option[2] << " is not in the README's table";
    }
    EXPECT_GE(declaredOptions, 20) << quorbinHelp;

    const std::string talvishHelp = OstrelTest::run(shellQuoted(OstrelTest::builtProgram("talvish")) + " --help");
    const std::string usage = codeBlock("## The exporter program", "talvish -p PROJECT.xml ");
    std::istringstream words(usage);
    int options = 0;
    for (std::string word; words >> word;) {
        word.erase(0, word.find_first_not_of('['));
        if (word.size() == 2 && word[0] == '-') {
            ++options;
            EXPECT_NE(talvishHelp.find("  " + word + " [ --"), std::string::npos)
                << word << " is not an option of talvish";
        }
    }
    EXPECT_EQ(options, 6) << usage;
}

// The caption project the README shows exports to a movie with its caption
// at the bottom, with the settings file it names; without the setting that
// turns captions on, the export says that they are off and shows none.
TEST(ReadmeExamples, TheCaptionProjectShowsItsCaption)
{
    OstrelTest::TempDir dir("readme-caption");
    const std::string project = codeBlock("## The render library", "<Project");
    ASSERT_NE(project.find("name=\"captionsEnabled\""), std::string::npos) << project;
    OstrelTest::writeFile(dir.file("settings.plist"), inlineCode("## The exporter program", "<plist"));
    OstrelTest::writeFile(dir.file("caption.xml"), project);
    OstrelTest::writeFile(dir.file("off.xml"), std::regex_replace(project, std::regex(".*captionsEnabled.*\n"), ""));
    const std::string usage = codeBlock("## The exporter program", "talvish -p PROJECT.xml ");
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "captions on" : "captions off");
        const std::string movie = dir.file(on ? "caption.mov" : "off.mov");
        const Outcome run = runIn(dir.path(), shellLine(commandWords(usage,
                                                                     {{"PROJECT.xml", on ? "caption.xml" : "off.xml"},
                                                                      {"SETTINGS.plist", "settings.plist"},
                                                                      {"OUTPUT", movie}},
                                                                     false)));
        EXPECT_EQ(run.status, 0) << run.errors;
        // "a 320x240 movie for two seconds"
        EXPECT_EQ(movieSize(movie), "320x240\n");
        EXPECT_NEAR(OstrelTest::movieDuration(movie), 2.0, 0.1);
        const std::string frame = OstrelTest::frameAt(movie, 1.0);
        ASSERT_EQ(frame.size(), 320u * 240u * 3u);
        EXPECT_EQ(litPixels(frame, 320, 0, 120), 0) << "the caption stands at the bottom";
        if (on) {
            EXPECT_EQ(run.errors, "");
            EXPECT_GT(litPixels(frame, 320, 120, 240), 200) << "no caption";
        } else {
            EXPECT_NE(run.errors.find("talvish: Export: 1 caption is not drawn: the timeline's captions are off"),
                      std::string::npos)
                << run.errors;
            EXPECT_EQ(litPixels(frame, 320, 120, 240), 0);
        }
    }
}

class ReadmeExamplesXvfb : public testing::Test {
protected:
    void SetUp() override
    {
        if (!OstrelTest::XvfbServer::available())
            GTEST_SKIP() << "no Xvfb";
        // The README's recording is of the 640x480 pixels at the top left.
        m_server = std::make_unique<OstrelTest::XvfbServer>(640, 480);
        m_values = {{"OUTPUT_FOLDER", m_dir.file("out")}, {"RECOVERY_FOLDER", m_dir.file("recovery")}};
    }

    // The recorder's command line of the README for the recording `name`.
    std::vector<std::string> recorderWords(const std::string& name, const std::string& seconds)
    {
        std::map<std::string, std::string> values = m_values;
        values["RECORDING"] = name;
        values["SECONDS"] = seconds;
        return commandWords(codeBlock("## The recorder program", "quorbin "), values, !seconds.empty());
    }

    // Runs the README's recorder command line for the recording `name` by
    // itself for `seconds`; its standard error is in `errors`.
    int record(const std::string& name, const std::string& seconds, std::string* errors)
    {
        const std::string file = m_dir.file(name + ".errors");
        OstrelTest::ChildProcess recorder(OstrelTest::withStandardErrorTo(file, recorderWords(name, seconds)), env());
        const int status = recorder.started() ? recorder.wait(120.0) : -1;
        *errors = OstrelTest::readFile(file);
        return status;
    }

    std::vector<std::string> env() const { return {"DISPLAY=" + m_server->displayName(), "TMPDIR=" + m_dir.path()}; }

    OstrelTest::TempDir m_dir{"readme-examples"};
    std::unique_ptr<OstrelTest::XvfbServer> m_server;
    std::map<std::string, std::string> m_values;
};

// The recorder's command line as the README gives it records into the
// folders it says must exist (and refuses a recovery folder that does not,
// naming it); the exporter's command lines export that recording, by its
// project file and by its folder, to the same pictures.
TEST_F(ReadmeExamplesXvfb, ARecordingIsMadeAndExportedAsTheReadmeSays)
{
    // Before the folders are made: refused at prepare, naming the folder.
    std::string errors;
    EXPECT_EQ(record("rec", "2", &errors), 30) << errors;
    EXPECT_NE(errors.find("The recovery folder " + m_dir.file("recovery") + " does not exist"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("//"), std::string::npos) << errors;

    const Outcome made = runIn(
        m_dir.path(), shellLine(commandWords(inlineCode("## The recorder program", "mkdir -p "), m_values, false)));
    ASSERT_EQ(made.status, 0) << made.errors;
    ASSERT_EQ(record("rec", "2", &errors), 0) << errors;
    EXPECT_TRUE(fs::exists(m_dir.file("out/rec/project.xml")));

    OstrelTest::writeFile(m_dir.file("settings.plist"), inlineCode("## The exporter program", "<plist"));
    std::map<std::string, std::string> values = m_values;
    values["RECORDING"] = "rec";
    values["SETTINGS.plist"] = m_dir.file("settings.plist");
    values["PROJECT.xml"] = m_dir.file("out/rec/project.xml");
    values["OUTPUT"] = m_dir.file("project.mov");
    const Outcome byProject =
        runIn(m_dir.path(),
              shellLine(commandWords(codeBlock("## The exporter program", "talvish -p PROJECT.xml "), values, false)));
    EXPECT_EQ(byProject.status, 0) << byProject.errors;
    EXPECT_EQ(byProject.errors, "");
    const Outcome byFolder = runIn(
        m_dir.path(), shellLine(commandWords(
                          codeBlock("## The exporter program", "talvish -p OUTPUT_FOLDER/RECORDING "), values, false)));
    EXPECT_EQ(byFolder.status, 0) << byFolder.errors;
    EXPECT_EQ(byFolder.errors, "");
    EXPECT_EQ(movieSize(m_dir.file("out/rec.mov")), "640x480\n");
    const std::string frame = OstrelTest::frameAt(m_dir.file("out/rec.mov"), 1.0);
    EXPECT_FALSE(frame.empty());
    EXPECT_TRUE(frame == OstrelTest::frameAt(m_dir.file("project.mov"), 1.0)) << "not the recording's pictures";
}

// A recording killed with SIGKILL: the README's movie-recover command line
// rebuilds its screen movie; once the next recording into the recovery
// folder has kept its files, the command that recording prints, a line of
// its own, rebuilds it from there, run as printed from another folder.
TEST_F(ReadmeExamplesXvfb, AKilledRecordingIsRebuiltAsTheReadmeSays)
{
    fs::create_directories(m_dir.file("out"));
    fs::create_directories(m_dir.file("recovery"));
    fs::create_directories(m_dir.file("elsewhere"));
    {
        // Driven over standard input, as the README's command line without
        // its optional part runs.
        OstrelTest::ChildProcess killed(recorderWords("crashed", ""), env());
        ASSERT_TRUE(killed.started());
        ASSERT_TRUE(killed.send("prepare\nstart\n"));
        ASSERT_TRUE(killed.waitForLine("%running", 60.0)) << killed.output();
        // Until the recovery file holds a sample's record beyond its header.
        EXPECT_TRUE(OstrelTest::waitFor(
            [this] {
                std::error_code error;
                return fs::file_size(m_dir.file("recovery/screen.bif"), error) > 64 && !error;
            },
            60.0, std::chrono::milliseconds(50)));
        ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
        EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    }
    std::map<std::string, std::string> values = m_values;
    values["RECORDING"] = "crashed";
    const std::string rebuilt = m_dir.file("out/crashed/screen-rebuilt.mov");
    const std::string readRebuilt =
        shellQuoted(OstrelTest::builtProgram("vydr-read")) + " " + shellQuoted(rebuilt) + " --quiet 2>&1";
    const Outcome readme =
        runIn(m_dir.file("elsewhere"),
              shellLine(commandWords(codeBlock("## The recorder program", "build/bin/movie-recover "), values, false)));
    EXPECT_EQ(readme.status, 0) << readme.errors;
    EXPECT_NE(OstrelTest::run(readRebuilt).find(" samples, 0 corrupt"), std::string::npos);
    fs::remove(rebuilt);

    std::string errors;
    ASSERT_EQ(record("next", "1", &errors), 0) << errors;
    std::vector<std::string> commands;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);)
        if (line.find("movie-recover '") != std::string::npos)
            commands.push_back(line);
    ASSERT_EQ(commands.size(), 1u) << errors;
    const Outcome printed = runIn(m_dir.file("elsewhere"), commands.front());
    EXPECT_EQ(printed.status, 0) << commands.front() << "\n" << printed.errors;
    EXPECT_NE(OstrelTest::run(readRebuilt).find(" samples, 0 corrupt"), std::string::npos);
    EXPECT_EQ(fs::directory_iterator(m_dir.file("elsewhere")), fs::directory_iterator()) << "written where it ran";
}

}  // namespace
