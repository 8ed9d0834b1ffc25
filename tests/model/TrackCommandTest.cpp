/*
 * Follows a command that adds a track to a mixer through submission, undo, redo and copying, and
 * then checks sharedClone, which copies a media into a new shared owner. The command runs through
 * the project, and the mixer's observer count shows one notification per change. The small media
 * classes further down record what sharedClone tells its source, including the case where the copy
 * turns out to be of the wrong kind.
 */
#include "ModelTestSupport.h"

#include "NqMediaLib/src/model/NewTrackCmd.h"
#include "NqMediaLib/src/model/SharedClone.h"
#include "libraries/nqmedialib/Mixer.h"

#include <gmock/gmock.h>

#include <memory>
#include <sstream>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

// Gives the attributes alone, without element name or body.
std::string xml(Command const& command)
{
    std::ostringstream out;
    XMLOptions options(out);
    command.xmlAttributes(options);
    return out.str();
}

// Prints the pointer through a stream, so that the expected text has the platform's own format.
std::string address(void const* p)
{
    std::ostringstream out;
    out << p;
    return out.str();
}

}  // namespace

TEST_F(ModelTest, NewTrackCommand)
{
    boost::shared_ptr<Mixer> mixer = Mixer::create(handle);
    // Index -1 puts the track at the end and 0 at the front, so three submissions leave the order
    // front, first, then the unnamed one. The track itself is made on execution, not here.
    boost::shared_ptr<NewTrackCmd<Mixer, Track>> first(new NewTrackCmd<Mixer, Track>(mixer, -1));
    EXPECT_FALSE(first->track());
    EXPECT_EQ(first->description(), "");
    EXPECT_EQ(xml(*first),
              "mixer=\"" + address(mixer.get()) + "\" track=\"0\" removedATrack=\"0\" removedATrackIndex=\"0\"");
    Counter counter;
    mixer->attach(&counter);
    project->submitCommand(first);
    ASSERT_TRUE(first->track());
    project->submitCommand(boost::shared_ptr<Command>(new NewTrackCmd<Mixer, Track>(mixer, -1)));
    boost::shared_ptr<NewTrackCmd<Mixer, Track>> front(new NewTrackCmd<Mixer, Track>(mixer, 0));
    project->submitCommand(front);
    std::vector<boost::shared_ptr<Track>> tracks = mixer->tracks();
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0], front->track());
    EXPECT_EQ(tracks[1], first->track());
    EXPECT_EQ(counter.count, 3);

    ASSERT_TRUE(project->undo());  // takes the front track out
    EXPECT_EQ(mixer->numTracks(), 2);
    // After undo the command holds on to the track and its index, which lets redo put back the
    // same object and not a new one.
    EXPECT_EQ(front->removedATrack(), front->track());
    EXPECT_EQ(front->removedATrackIndex(), 0);
    EXPECT_EQ(xml(*front), "mixer=\"" + address(mixer.get()) + "\" track=\"" + address(front->track().get()) +
                               "\" removedATrack=\"" + address(front->track().get()) + "\" removedATrackIndex=\"0\"");
    ASSERT_TRUE(project->redo());
    EXPECT_EQ(mixer->tracks()[0], front->track());  // the same track, at the same place
    EXPECT_FALSE(front->removedATrack());
    EXPECT_EQ(counter.count, 5);

    // A copied command keeps the track but not the mixer. With nothing to work on, executing it
    // throws and the mixer still has three tracks.
    std::unique_ptr<NewTrackCmd<Mixer, Track>> copy(front->clone());
    EXPECT_EQ(copy->track(), front->track());
    EXPECT_FALSE(copy->mixer());
    EXPECT_FALSE(copy->removedATrack());
    EXPECT_EQ(copy->removedATrackIndex(), 0);
    EXPECT_THROW(copy->execute(project.get()), NqMediaLibException);
    EXPECT_EQ(mixer->numTracks(), 3);
}

namespace {

// Media of a project that lives as long as the program.
boost::weak_ptr<ThreadSafe const> mediaProject()
{
    // Static because callers get only a weak handle: a local project would be gone on return.
    static boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    return project;
}

class Sound : public AudioMedia {
public:
    Sound() : AudioMedia(mediaProject(), Range<long long>(0, 10)) {}
    Sound* clone() const override { return new Sound(*this); }
    void setupSharedClone(boost::shared_ptr<Media> clone) override { told = clone; }
    boost::shared_ptr<Media> told;
};

// A media whose copies are of another kind.
class Shapeshifter : public AudioMedia {
public:
    Shapeshifter() : AudioMedia(mediaProject(), Range<long long>(0, 10)) {}
    Cloneable* clone() const override;
    void setupSharedClone(boost::shared_ptr<Media> clone) override
    {
        told = clone;
        wasTold = true;
    }
    boost::shared_ptr<Media> told;
    // Tells a call with a null copy apart from no call at all.
    bool wasTold = false;
};

class Picture : public VisualMedia {
public:
    Picture() : VisualMedia(mediaProject(), Range<long long>(0, 10)) {}
    Picture* clone() const override { return new Picture(*this); }
    void setupSharedClone(boost::shared_ptr<Media>) override {}
};

// Defined down here because returning a Picture needs its complete type.
Cloneable* Shapeshifter::clone() const
{
    return new Picture();
}

}  // namespace

TEST(SharedClone, CopiesIntoANewOwnerAndTellsTheSource)
{
    boost::shared_ptr<Sound> const source(new Sound());
    boost::shared_ptr<AudioMedia> const copy = sharedClone<AudioMedia>(source);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), source.get());
    EXPECT_NE(dynamic_cast<Sound*>(copy.get()), nullptr);
    // Works only if the copy knows its new shared owner.
    EXPECT_EQ(copy->shared_from_this().get(), static_cast<Media*>(copy.get()));
    EXPECT_EQ(source->told.get(), static_cast<Media*>(copy.get()));

    boost::shared_ptr<Shapeshifter> const odd(new Shapeshifter());
    // The copy is a Picture, which is not an AudioMedia, so the result is null. The source is told
    // all the same, with a null pointer.
    EXPECT_FALSE(sharedClone<AudioMedia>(odd));
    EXPECT_TRUE(odd->wasTold);
    EXPECT_FALSE(odd->told);
}
