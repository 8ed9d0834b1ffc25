// The demo script's own checks, before it starts anything: a recording length
// it cannot use is refused with the reason and exit code 2; a usable one
// reaches the check of the programs (here a build folder without them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/Command.h"
#include "tests/support/TempDir.h"

namespace {

using OstrelTest::shellQuoted;

TEST(DemoScript, RefusesARecordingLengthThatIsNotWholeSeconds)
{
    const std::string script = std::string(std::getenv("OSTREL_TEST_SOURCE_DIR")) + "/../../scripts/demo.sh";
    OstrelTest::TempDir build("demo-build");
    const std::string refused = "demo: DEMO_SECONDS must be a whole number of seconds from 1 to 999999999, not ";
    const std::string notBuilt = "demo: " + build.path() + "/bin/quorbin is not built; run 'make demo'\n";
    const struct {
        const char* seconds;
        int status;
        std::string errors;
    } cases[] = {
        {"abc", 2, refused + "'abc'\n"},
        {"0", 2, refused + "'0'\n"},
        {"2.5", 2, refused + "'2.5'\n"},
        {"-3", 2, refused + "'-3'\n"},
        {"1e3", 2, refused + "'1e3'\n"},
        {"1000000000", 2, refused + "'1000000000'\n"},
        {"$(touch x)", 2, refused + "'$(touch x)'\n"},
        {"6", 1, notBuilt},
        {"08", 1, notBuilt},
    };
    for (const auto& c : cases) {
        // The child's standard error on its standard output.
        const std::string command =
            "cd " + shellQuoted(build.path()) + " && env -u PULSE_SERVER DEMO_SECONDS=" + shellQuoted(c.seconds) +
            " timeout 60 bash " + shellQuoted(script) + " " + shellQuoted(build.path()) + " 2>&1 >/dev/null";
        std::string errors;
        EXPECT_EQ(OstrelTest::runWithStatus(command, &errors), c.status) << c.seconds;
        EXPECT_EQ(errors, c.errors) << c.seconds;
        EXPECT_TRUE(std::filesystem::is_empty(build.path())) << c.seconds;
    }
}

}  // namespace
