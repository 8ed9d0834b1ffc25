// A component sees the headers of itself and of the layers it links, and no
// others: an include that reaches into a component above it fails to build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

// target -> its include folders, as the build gives them to the target's sources.
std::map<std::string, std::string> includePaths()
{
    std::map<std::string, std::string> paths;
    std::istringstream lines(OstrelTest::readFile(std::getenv("OSTREL_INCLUDE_PATHS")));
    std::string line;
    while (std::getline(lines, line)) {
        // The first equals sign ends the target's name, so a later one stays part of a folder. A
        // line without one is skipped.
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // Each folder is added with a space in front, so the result can follow another compiler
        // argument directly, and in quotes, so a folder name may contain spaces. "t=/a;;/b" gives
        // " -I'/a' -I'/b'" for t. A target with no folders still gets an entry, with empty flags.
        std::string flags;
        std::istringstream dirs(line.substr(equals + 1));
        std::string dir;
        while (std::getline(dirs, dir, ';'))
            if (!dir.empty())
                flags += " -I'" + dir + "'";
        paths[line.substr(0, equals)] = flags;
    }
    return paths;
}

// One row of the table: whether a source of target, compiled with that target's include folders,
// can include header.
struct Probe {
    const char* target;
    const char* header;
    bool visible;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of Probe.
// Failing rows are then named in words instead of as raw bytes.
void PrintTo(const Probe& probe, std::ostream* out)
{
    *out << probe.target << " includes " << probe.header;
}

class IncludeBoundaryTest : public ::testing::TestWithParam<Probe> {};

// Compiles a one-line source with the include folders of the target and looks at what the compiler
// says. Nothing is linked or run, so a row costs one syntax check.
TEST_P(IncludeBoundaryTest, HeaderIsSeenOnlyFromBelow)
{
    const Probe probe = GetParam();
    const std::string source = std::getenv("OSTREL_TEST_SOURCE_DIR");
    // The header exists: a failure below is the boundary's, not a typo's.
    ASSERT_TRUE(std::filesystem::exists(source + "/../../" + probe.header)) << probe.header;

    const auto paths = includePaths();
    // Checked before paths.at below, which would throw for an unknown target; this way the failure
    // names the target.
    ASSERT_TRUE(paths.count(probe.target)) << probe.target;
    // A quoted include is looked up beside the including file first. From a temporary folder the
    // header can be found only through the target's own folders.
    OstrelTest::TempDir dir("boundary");
    OstrelTest::writeFile(dir.file("probe.cpp"), std::string("#include \"") + probe.header + "\"\n");
    // The marker is echoed only when the compiler exits with 0, which turns success into something
    // the output shows. Compiler messages are joined into the same output, for the check of the
    // error text below.
    const std::string output =
        OstrelTest::run(std::string(std::getenv("OSTREL_CXX")) + " -std=c++20 -fsyntax-only" + paths.at(probe.target) +
                        " '" + dir.file("probe.cpp") + "' 2>&1 && echo PROBE-BUILT");
    // To count as visible the header must compile as the only include, so whatever it includes in
    // turn must be reachable from the target as well.
    if (probe.visible) {
        EXPECT_NE(output.find("PROBE-BUILT"), std::string::npos) << output;
    } else {
        EXPECT_EQ(output.find("PROBE-BUILT"), std::string::npos) << output;
        // A failed build is not enough: it has to fail because this very header was not found. An
        // error inside the header, or a missing header further down, does not pass. The wording
        // expected is that of GCC.
        EXPECT_NE(output.find(std::string(probe.header) + ": No such file or directory"), std::string::npos) << output;
    }
}

// A boundary can run through a single folder: library_nqrenderlib sees VydrDecoder.h but not
// DeltaRLE.h, both in VyrWriter/Source. A new row needs a target listed in the include paths file
// and a header that exists in the source tree, or the test stops before compiling.
INSTANTIATE_TEST_SUITE_P(Components, IncludeBoundaryTest,
                         ::testing::Values(Probe{"foundation", "platform/foundation/SystemLog.h", true},
                                           Probe{"foundation", "VyrWriter/Source/DeltaRLE.h", false},
                                           Probe{"platform_quicktime", "platform/foundation/SystemLog.h", true},
                                           Probe{"platform_quicktime", "foundation/VyrException.h", false},
                                           Probe{"platform_quicktime", "VyrWriter/Source/VyDRQTWriter.h", false},
                                           Probe{"platform_quicktime", "VyrCapture/Source/Recorder.h", false},
                                           Probe{"platform_display", "VyrCapture/Source/ScreenCapture.h", false},
                                           Probe{"vyrwriter", "platform/quicktime/Movies.h", true},
                                           Probe{"vyrwriter", "VyrCapture/Source/Recorder.h", false},
                                           Probe{"library_nqmedialib", "NqMediaLib/src/parser/Parser.h", false},
                                           Probe{"nqmodel", "NqMediaLib/src/parser/Parser.h", false},
                                           Probe{"screenmetadataloader", "VyrCapture/Source/BinaryReader.h", true},
                                           Probe{"screenmetadataloader", "VyrCapture/Source/Recorder.h", false},
                                           Probe{"Ostrel", "VyrCapture/Source/Recorder.h", true},
                                           Probe{"Ostrel", "NqMediaLib/src/model/Range.h", false},
                                           Probe{"platform_audio", "libraries/nqmedialib/Project.h", false},
                                           Probe{"platform_audio", "foundation/Clock.h", false},
                                           Probe{"library_recorderipc", "platform/runloop/RunLoop.h", true},
                                           Probe{"library_recorderipc", "Ostrel/src/mac/Recorder.h", false},
                                           Probe{"library_vantrel", "VyrCapture/Source/Recorder.h", false},
                                           Probe{"library_nqrenderlib", "VyrWriter/Source/VydrDecoder.h", true},
                                           Probe{"library_nqrenderlib", "VyrWriter/Source/DeltaRLE.h", false},
                                           Probe{"library_nqrenderlib", "Talvish/Talvish.h", false}));

// The include lines of the platform layers and libraries, read by the build's
// check: a wrong-way include fails it even where the include would resolve.
struct Planted {
    // Relative to the root of the temporary tree; its leading folders place the file in a platform
    // layer or a library.
    const char* file;
    // Written into the file as it stands, so a row can also vary the spacing of the directive.
    const char* line;
    bool accepted;
};

void PrintTo(const Planted& planted, std::ostream* out)
{
    *out << planted.file << ": " << planted.line;
}

class IncludeDirectionTest : public ::testing::TestWithParam<Planted> {};

std::string checkScript()
{
    // Taken from the real source tree even when the folder being checked is a temporary one, so
    // planted files meet the same rules as the project.
    return std::string(std::getenv("OSTREL_TEST_SOURCE_DIR")) + "/../../cmake/IncludeDirections.cmake";
}

// Runs the check over a source folder; the exit status, with its messages in output.
int runCheck(const std::string& sourceDir, std::string* output)
{
    // CMake takes -D definitions into account for a script only when they come before -P. Error
    // messages go to stderr, which is joined in so that output holds them.
    return OstrelTest::runWithStatus(std::string(std::getenv("OSTREL_CMAKE")) +
                                         " -DOSTREL_SOURCE_DIR=" + OstrelTest::shellQuoted(sourceDir) + " -P " +
                                         OstrelTest::shellQuoted(checkScript()) + " 2>&1",
                                     output);
}

TEST(IncludeDirections, TheTreeKeepsThem)
{
    // Runs the check on the project itself, so a wrong-way include anywhere it looks fails here,
    // with the check's messages shown.
    std::string output;
    EXPECT_EQ(runCheck(std::string(std::getenv("OSTREL_TEST_SOURCE_DIR")) + "/../..", &output), 0) << output;
}

// Builds a small source tree holding one planted include and runs the project's check over it. The
// accepted rows guard against a check that refuses everything, the others against one that lets
// everything through.
TEST_P(IncludeDirectionTest, WrongWayIncludeFailsTheCheck)
{
    const Planted planted = GetParam();
    OstrelTest::TempDir dir("directions");
    // planted.file must be relative: joining an absolute path would replace the temporary root.
    const std::filesystem::path file = std::filesystem::path(dir.path()) / planted.file;
    std::filesystem::create_directories(file.parent_path());
    OstrelTest::writeFile(file.string(), std::string("#pragma once\n") + planted.line + "\n");
    // A header beside the file, for the case that includes it by its name.
    OstrelTest::writeFile((file.parent_path() / "Beside.h").string(), "#pragma once\n");

    std::string output;
    const int status = runCheck(dir.path(), &output);
    if (planted.accepted) {
        EXPECT_EQ(status, 0) << output;
    } else {
        EXPECT_NE(status, 0) << output;
        // The message must name the planted file, so a check that stops for some other reason,
        // such as a script error, does not count as a refusal.
        EXPECT_NE(output.find(std::string(planted.file) + ": includes"), std::string::npos) << output;
    }
}

// Apart from Beside.h, the quoted headers are not written to the temporary tree, so accepted rows
// such as SystemLog.h show that a header need not exist there. Missing.h, which has no folder and
// no file beside it, is refused. "  #  include" is a valid directive and must be caught despite
// its spaces. From libraries/lib/sub, three steps up reach the root, so the relative path there
// names Talvish/Exporter.h and is refused like a direct include.
INSTANTIATE_TEST_SUITE_P(
    Lines, IncludeDirectionTest,
    ::testing::Values(Planted{"platform/layer/A.h", "#include \"platform/foundation/SystemLog.h\"", true},
                      Planted{"platform/layer/A.cpp", "#include \"Beside.h\"", true},
                      Planted{"platform/layer/A.cpp", "#include <X11/Xlib.h>", true},
                      Planted{"platform/layer/A.h", "#include \"libraries/nqmedialib/Project.h\"", false},
                      Planted{"platform/layer/A.cpp", "#include \"foundation/Clock.h\"", false},
                      Planted{"platform/layer/A.cpp", "  #  include \"VyrCapture/Source/Recorder.h\"", false},
                      Planted{"platform/layer/A.cpp", "#include \"Missing.h\"", false},
                      Planted{"libraries/lib/B.h", "#include \"platform/runloop/RunLoop.h\"", true},
                      Planted{"libraries/lib/B.h", "#include \"libraries/nqmedialib/Project.h\"", true},
                      Planted{"libraries/lib/B.h", "#include \"NqMediaLib/src/model/Range.h\"", true},
                      Planted{"libraries/lib/B.cpp", "#include \"VyrWriter/Source/VydrDecoder.h\"", true},
                      Planted{"libraries/lib/B.cpp", "#include \"Ostrel/src/mac/Recorder.h\"", false},
                      Planted{"libraries/lib/B.cpp", "#include \"VyrWriter/Source/DeltaRLE.h\"", false},
                      Planted{"libraries/lib/B.cpp", "#include \"Quorbin/src/Program.h\"", false},
                      Planted{"libraries/lib/sub/B.cpp", "#include \"../../../Talvish/Exporter.h\"", false},
                      Planted{"libraries/lib/B.cpp", "#include \"tools/vydr-read/VydrDecoder.h\"", false}));

}  // namespace
