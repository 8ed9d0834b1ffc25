// Lookups by kind: each kind has its own table, a failed lookup prints its line
// on standard output and raises with the id, and a stored object of another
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

class TestAudio : public AudioMedia {
public:
    explicit TestAudio(boost::weak_ptr<ThreadSafe const> project) : AudioMedia(project, Range<long long>(0, 10)) {}
    TestAudio* clone() const override { return new TestAudio(*this); }
    void setupSharedClone(boost::shared_ptr<Media>) override {}
};

class SymbolTableTest : public ::testing::Test {
protected:
    SymbolTableTest()
        : project(Project::create(Project::EditRate(30, 1))),
          source(Source::create(project, project, MediaFileStats::create())),
          video(VMFile::create(Range<long long>(0, 10), project, source, 0)), audio(new TestAudio(project))
    {
    }

    // The lookup's standard output and whether it raised, with the raised id.
    template <class T> std::string failedLookup(unsigned int id)
    {
        ::testing::internal::CaptureStdout();
        unsigned int raised = 0;
        try {
            table.symbolForIdent<T>(id);
        } catch (ValueException<unsigned int> const& error) {
            raised = error.value();
            EXPECT_STREQ("ident not found in source table", error.what());
        }
        std::string const printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(id, raised);
        return printed;
    }

    boost::shared_ptr<Project> project;
    boost::shared_ptr<Source> source;
    boost::shared_ptr<VMFile> video;
    boost::shared_ptr<TestAudio> audio;
    SymbolTable table;
};

TEST_F(SymbolTableTest, EachKindSeesOnlyItsOwnTable)
{
    table.addSymbol<Source const>(5, source);
    table.addSymbol<VMFile>(5, video);
    EXPECT_EQ(source, table.symbolForIdent<Source>(5));
    EXPECT_EQ(video, table.symbolForIdent<VMFile>(5));
    EXPECT_EQ(boost::shared_ptr<Media const>(video), table.symbolForIdent<Media>(5));
    EXPECT_EQ("symbolFinder throw Ident = 5", failedLookup<ScreenMetaData>(5));
    EXPECT_EQ("symbolFinder throw Ident = 5", failedLookup<Track>(5));
}

TEST_F(SymbolTableTest, AnotherClassInTheSameTableGivesAnEmptyPointer)
{
    table.addSymbol(5, audio);
    EXPECT_EQ(boost::shared_ptr<Media const>(audio), table.symbolForIdent<Media>(5));
    EXPECT_FALSE(table.symbolForIdent<VMFile>(5));
}

TEST_F(SymbolTableTest, FailedLookupsPrintTheIdAsASignedNumber)
{
    EXPECT_EQ("symbolFinder throw Ident = -1", failedLookup<Source>(4294967295u));
    EXPECT_EQ("symbolFinder throw Ident = 0", failedLookup<Media>(0));
    EXPECT_EQ("symbolFinder throw Ident = 2147483647", failedLookup<Source>(2147483647u));
}

TEST_F(SymbolTableTest, IdZeroIsOrdinaryAndRegisteringAgainReplaces)
{
    boost::shared_ptr<Source> const other = Source::create(project, project, MediaFileStats::create());
    table.addSymbol<Source const>(0, source);
    table.addSymbol<Source const>(0, other);
    EXPECT_EQ(other, table.symbolForIdent<Source>(0));
}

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
