// The project's picture size: the visual mixer's when there is one, else the
// timeline's, fractions kept.
#include "Talvish/ProjectDimensions.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Timeline.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using NqRenderLib::ProjectDimensions;

// Wraps the given markup in a minimal project, so that a test spells out only what goes inside the
// Timeline element.
boost::shared_ptr<NqMediaLib::Project> parse(const std::string& timeline)
{
    NqMediaLib::Parser parser(nullptr, nullptr);
    std::istringstream text("<Project editRate=\"30/1\" version=\"2.0\" id=\"0\"><Timeline>" + timeline +
                            "</Timeline></Project>");
    return parser.parseProject(text);
}

// Both sizes have a fraction, so a result cut to whole pixels (1279 by 720) would fail the tests.
const std::string kTimelineSize = "<Attributes><Attribute id=\"1\" name=\"width\" value=\"1279.9\"/>"
                                  "<Attribute id=\"2\" name=\"height\" value=\"720.5\"/></Attributes>";

TEST(ProjectDimensions, WithoutVisualMixerTheTimelineGivesTheSize)
{
    const auto project = parse(kTimelineSize);
    EXPECT_EQ(ProjectDimensions::widthAttribute(project), project->timeline()->attributeWidth());
    EXPECT_EQ(ProjectDimensions::heightAttribute(project), project->timeline()->attributeHeight());
    // The expected width goes through float: 1279.9 has no exact binary form, so the nearest float
    // widened to double differs from the double 1279.9. 720.5 is exact in both, so the height
    // needs no cast.
    EXPECT_EQ(ProjectDimensions::width(project), static_cast<double>(1279.9f));
    EXPECT_EQ(ProjectDimensions::height(project), 720.5);
}

TEST(ProjectDimensions, TheVisualMixerGivesTheSizeWhateverTheTimelineHolds)
{
    // The timeline keeps its own 1279.9 by 720.5 here, so 800 by 600 can come only from the mixer.
    const auto project =
        parse(kTimelineSize + "<VisualMixer id=\"1\"><Attributes><Attribute id=\"1\" name=\"width\" value=\"800\"/>"
                              "<Attribute id=\"2\" name=\"height\" value=\"600\"/></Attributes></VisualMixer>");
    EXPECT_EQ(ProjectDimensions::widthAttribute(project), project->timeline()->visualMixer()->attributeWidth());
    EXPECT_EQ(ProjectDimensions::width(project), 800.0);
    EXPECT_EQ(ProjectDimensions::height(project), 600.0);
}

}  // namespace
