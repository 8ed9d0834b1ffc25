// The project description that the recorder writes into a recording folder
// parses into a timeline with the recording on its tracks: a short recording
// of a private Xvfb screen made by the recorder program.
#include "ParserTestSupport.h"

#include "NqMediaLib/src/parser/Parser.h"
#include "libraries/nqmedialib/Medias.h"
#include "libraries/nqmedialib/Mixer.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/Timeline.h"
#include "libraries/nqmedialib/VMFile.h"
#include "tests/support/ShortRecording.h"
#include "tests/support/XvfbServer.h"

#include <filesystem>

namespace {

using namespace NqMediaLib;

TEST(RecorderProject, ARecordingFolderParsesWithTheScreenMovieOnAVisualTrack)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    ParserTest::TempDir dir;
    std::string failure;
    std::string const folder = OstrelTest::recordTwoSecondsOfAScreen(dir.path(), &failure);
    ASSERT_FALSE(folder.empty()) << failure;

    Parser parser(nullptr, nullptr);  // the sources are there and unchanged: no handler is asked
    parser.setPathPrefix(folder);
    boost::shared_ptr<Project> const project = parser.parseProject(folder + "/project.xml");
    ASSERT_TRUE(project);
    boost::shared_ptr<Timeline const> const timeline = project->timeline();
    EXPECT_EQ(320.0f, timeline->attributeWidth()->value());
    boost::shared_ptr<VisualMixer const> const mixer = timeline->visualMixer();
    ASSERT_TRUE(mixer);
    EXPECT_EQ(240.0f, mixer->attributeHeight()->value());
    std::vector<boost::shared_ptr<Track>> const tracks = mixer->tracks();
    ASSERT_EQ(1u, tracks.size());
    boost::shared_ptr<VisualTrack const> const track = boost::dynamic_pointer_cast<VisualTrack const>(tracks[0]);
    ASSERT_TRUE(track);
    EXPECT_EQ("Screen", track->identAttribute()->value());
    std::vector<boost::shared_ptr<VMFile const>> const videos = track->mediasOfKind<VMFile>();
    ASSERT_EQ(1u, videos.size());
    boost::shared_ptr<Source const> const source = videos[0]->source();
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->isOnline());
    EXPECT_EQ(folder + "/screen.mov", source->fileName());
    EXPECT_EQ(0, videos[0]->start());
    EXPECT_GT(videos[0]->range().length, 0);
    EXPECT_EQ(videos[0]->range().length, videos[0]->mediaRange().length);
    EXPECT_EQ(1u, parser.stateDepth());
}

}  // namespace
