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
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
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

struct Probe {
    const char* target;
    const char* header;
    bool visible;
};

void PrintTo(const Probe& probe, std::ostream* out)
{
    *out << probe.target << " includes " << probe.header;
}

class IncludeBoundaryTest : public ::testing::TestWithParam<Probe> {};

TEST_P(IncludeBoundaryTest, HeaderIsSeenOnlyFromBelow)
{
    const Probe probe = GetParam();
    const std::string source = std::getenv("OSTREL_TEST_SOURCE_DIR");
    // The header exists: a failure below is the boundary's, not a typo's.
    ASSERT_TRUE(std::filesystem::exists(source + "/../../" + probe.header)) << probe.header;

    const auto paths = includePaths();
    ASSERT_TRUE(paths.count(probe.target)) << probe.target;
    OstrelTest::TempDir dir("boundary");
    OstrelTest::writeFile(dir.file("probe.cpp"), std::string("#include \"") + probe.header + "\"\n");
    const std::string output =
        OstrelTest::run(std::string(std::getenv("OSTREL_CXX")) + " -std=c++20 -fsyntax-only" + paths.at(probe.target) +
                        " '" + dir.file("probe.cpp") + "' 2>&1 && echo PROBE-BUILT");
    if (probe.visible) {
        EXPECT_NE(output.find("PROBE-BUILT"), std::string::npos) << output;
    } else {
        EXPECT_EQ(output.find("PROBE-BUILT"), std::string::npos) << output;
        EXPECT_NE(output.find(std::string(probe.header) + ": No such file or directory"), std::string::npos) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Components, IncludeBoundaryTest,
                         ::testing::Values(Probe{"foundation", "platform/foundation/SystemLog.h", true},
                                           Probe{"foundation", "VyrWriter/Source/DeltaRLE.h", false},
                                           Probe{"platform_quicktime", "foundation/VyrException.h", true},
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
                                           Probe{"Ostrel", "NqMediaLib/src/model/Range.h", false}));

}  // namespace
