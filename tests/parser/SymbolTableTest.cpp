// Lookups by kind: each kind has its own table, a failed lookup raises with
// the kind and the id and prints nothing, and a stored object of another
// class gives an empty pointer.
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "libraries/nqmedialib/Media.h"
#include "libraries/nqmedialib/MediaFileStats.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "libraries/nqmedialib/Source.h"
#include "libraries/nqmedialib/VMFile.h"

#include <gtest/gtest.h>

namespace {

using namespace NqMediaLib;

// A minimal concrete audio media. The tests need an object that is stored among the media but is
// not a VMFile.
class TestAudio : public AudioMedia {
public:
    explicit TestAudio(boost::weak_ptr<ThreadSafe const> project) : AudioMedia(project, Range<long long>(0, 10)) {}
    TestAudio* clone() const override { return new TestAudio(*this); }
    void setupSharedClone(boost::shared_ptr<Media>) override {}
};

class SymbolTableTest : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, which must stay as it is: the
    // source needs the project, and the video needs both.
    SymbolTableTest()
        : project(Project::create(Project::EditRate(30, 1))),
          source(Source::create(project, project, MediaFileStats::create())),
          video(VMFile::create(Range<long long>(0, 10), project, source, 0)), audio(new TestAudio(project))
    {
    }

    // The failed lookup's message; it raises with the id and prints nothing
    // on standard output, which is the recorder's status channel.
    template <class T> std::string failedLookup(unsigned int id)
    {
        ::testing::internal::CaptureStdout();
        // If nothing is raised, the message stays empty and the caller's comparison fails. That
        // also covers id 0, where this start value already equals the id.
        unsigned int raised = 0;
        std::string message;
        try {
            table.symbolForIdent<T>(id);
        } catch (UnknownIdent const& error) {
            raised = error.value();
            message = error.what();
        }
        // Fetching the output also ends the capture, so it has to happen on every call before the
        // next one starts.
        EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
        EXPECT_EQ(id, raised);
        return message;
    }

    boost::shared_ptr<Project> project;
    boost::shared_ptr<Source> source;
    boost::shared_ptr<VMFile> video;
    boost::shared_ptr<TestAudio> audio;
    SymbolTable table;
};

// One id can stand for a source and a media at the same time. VMFile and Media share a table, so
// the video is found under both, while kinds without an entry for id 5 raise an error that names
// the kind.
TEST_F(SymbolTableTest, EachKindSeesOnlyItsOwnTable)
{
    table.addSymbol<Source const>(5, source);
    table.addSymbol<VMFile>(5, video);
    EXPECT_EQ(source, table.symbolForIdent<Source>(5));
    EXPECT_EQ(video, table.symbolForIdent<VMFile>(5));
    EXPECT_EQ(boost::shared_ptr<Media const>(video), table.symbolForIdent<Media>(5));
    EXPECT_EQ("No screen metadata with id 5", failedLookup<ScreenMetaData>(5));
    EXPECT_EQ("No track with id 5", failedLookup<Track>(5));
}

TEST_F(SymbolTableTest, AnotherClassInTheSameTableGivesAnEmptyPointer)
{
    table.addSymbol(5, audio);
    EXPECT_EQ(boost::shared_ptr<Media const>(audio), table.symbolForIdent<Media>(5));
    // The id is in the media table, so the lookup does not raise; the stored audio is just not a
    // VMFile. Callers therefore have to check the pointer as well as handle the exception.
    EXPECT_FALSE(table.symbolForIdent<VMFile>(5));
}

// 4294967295 is the largest 32-bit unsigned value. It must be printed as such and not as -1, which
// a signed conversion would give.
TEST_F(SymbolTableTest, FailedLookupsNameTheKindAndTheId)
{
    EXPECT_EQ("No source with id 4294967295", failedLookup<Source>(4294967295u));
    EXPECT_EQ("No media with id 0", failedLookup<Media>(0));
    EXPECT_EQ("No source with id 2147483647", failedLookup<Source>(2147483647u));
}

// Zero is not reserved to mean "no id". A second registration raises no error, and the later
// object wins.
TEST_F(SymbolTableTest, IdZeroIsOrdinaryAndRegisteringAgainReplaces)
{
    boost::shared_ptr<Source> const other = Source::create(project, project, MediaFileStats::create());
    table.addSymbol<Source const>(0, source);
    table.addSymbol<Source const>(0, other);
    EXPECT_EQ(other, table.symbolForIdent<Source>(0));
}

// hasSymbolForIdent answers for all kinds together, hasSymbolOfKind for one. Ids 9 and 10 are put
// in different tables to show that each is found by the first and told apart by the second.
TEST_F(SymbolTableTest, HasSymbolLooksInEveryTable)
{
    EXPECT_FALSE(table.hasSymbolForIdent(9));
    boost::shared_ptr<ScreenMetaData> const metaData = ScreenMetaData::create(project, video, project, video);
    table.addSymbol(9, metaData);
    EXPECT_TRUE(table.hasSymbolForIdent(9));
    EXPECT_TRUE(table.hasSymbolOfKind<ScreenMetaData>(9));
    EXPECT_FALSE(table.hasSymbolOfKind<Source>(9));
    table.addSymbol<Source const>(10, source);
    EXPECT_TRUE(table.hasSymbolForIdent(10));
    EXPECT_FALSE(table.hasSymbolOfKind<ScreenMetaData>(10));
}

}  // namespace
