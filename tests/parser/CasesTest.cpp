// Each case file under cases/ is parsed by the dump program's code and its
// output compared with the .expected file beside it. A .args file holds extra
// arguments, one a line; "$CASES" stands for the cases folder in arguments and
// output.
#include "ParserTestSupport.h"
#include "tests/support/Command.h"

#include <boost/filesystem.hpp>

#include <algorithm>

namespace {

using namespace ParserTest;

// Turns a folder of case files into one test each. The names found here, without their extension,
// become the test parameters; each test builds an argument list, runs the dump and compares text
// with text. Two further tests run the dump on chosen inputs to pin its exit status and its
// message for a file that cannot be opened.
std::vector<std::string> caseNames()
{
    std::vector<std::string> names;
    boost::system::error_code error;
    // The error_code form ends the loop instead of throwing, so an unreadable folder gives an
    // empty list; ArePresent turns that into a failure.
    for (boost::filesystem::directory_iterator it(casesDir(), error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".xml")
            names.push_back(it->path().stem().string());
    // Directory order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

class CaseFile : public ::testing::TestWithParam<std::string> {};

TEST_P(CaseFile, DumpMatchesExpectedText)
{
    std::string const dir = casesDir();
    std::string const name = GetParam();
    std::vector<std::string> args;
    std::istringstream argLines(readFile(dir + "/" + name + ".args"));
    for (std::string line; std::getline(argLines, line);)
        if (!line.empty())
            args.push_back(replaceAll(line, "$CASES", dir));
    args.push_back(dir + "/" + name + ".xml");
    // The folder is turned back into its placeholder, so expected files hold no machine's path.
    std::string const output = replaceAll(runDump(args), dir, "$CASES");
    EXPECT_EQ(readFile(dir + "/" + name + ".expected"), output);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseFile, ::testing::ValuesIn(caseNames()),
                         [](::testing::TestParamInfo<std::string> const& info) {
                             std::string name = info.param;
                             // GoogleTest allows only letters, digits and underscores here:
                             // "version-2.0" becomes "version_2_0". Case names differing only in
                             // punctuation would collide.
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

TEST(CaseFiles, ArePresent)
{
    EXPECT_GT(caseNames().size(), 50u);
}

TEST(DumpProgram, ExitStatusTellsSuccessFailureAndBadArguments)
{
    std::string const program = OstrelTest::builtProgram("project-dump");
    auto status = [&](std::string const& args) { return OstrelTest::runWithStatus(program + " " + args, nullptr); };
    // Status 0 is a finished dump, 1 a refused or unopenable project, 2 a wrong command line.
    EXPECT_EQ(0, status(casesDir() + "/version-2.0.xml"));
    EXPECT_EQ(1, status(casesDir() + "/version-2.1.xml"));
    EXPECT_EQ(1, status("/nonexistent/project.xml"));
    EXPECT_EQ(2, status("--changed maybe x.xml"));
    EXPECT_EQ(2, status(""));
}

TEST(DumpProgram, UnreadableFileGivesTheOpenError)
{
    EXPECT_EQ("error: IOException: unable to open file \"/nonexistent/p.xml\".\n", runDump({"/nonexistent/p.xml"}));
}

}  // namespace
