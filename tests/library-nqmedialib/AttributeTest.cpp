/*
 * Exercises Attribute: replacing a value and telling observers, metadata made on demand, cloning,
 * and the XML form. Each attribute gets a weak handle to a project owned by the fixture, and
 * reading a value needs that project to be alive.
 */
#include "libraries/nqmedialib/Attribute.h"
#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/Project.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace NqMediaLib;

namespace {

// Reads the value from inside the notification, so seen shows whether observers run before or
// after the change. The reference cast throws std::bad_cast if the subject is not a string
// attribute.
struct Counter : Observer {
    int count = 0;
    std::string seen;
    void update(Subject const& subject) override
    {
        ++count;
        seen = dynamic_cast<Attribute<std::string> const&>(subject).value();
    }
};

// Holds the strong reference that keeps the weak handle usable; handle is declared second because
// it is initialised from project.
struct AttributeTest : ::testing::Test {
    boost::shared_ptr<Project> project = Project::create(Project::EditRate(25, 1));
    boost::weak_ptr<ThreadSafe const> handle = project;
};

}  // namespace

TEST_F(AttributeTest, SetValueReturnsPreviousAndNotifiesOnceAfterTheChange)
{
    Attribute<std::string> attribute("X", handle);
    Counter counter;
    attribute.attach(&counter);
    EXPECT_EQ(attribute.value(), "X");
    EXPECT_EQ(attribute.setValue("Y"), "X");
    EXPECT_EQ(counter.count, 1);
    EXPECT_EQ(counter.seen, "Y");
    EXPECT_EQ(attribute.value(), "Y");
    EXPECT_EQ(attribute.description(), "");
    EXPECT_EQ(attribute.projectMutex().lock(), project);
}

TEST_F(AttributeTest, MetadataIsMadeOnDemandAndSharedByClones)
{
    Attribute<std::string> attribute("X", handle);
    EXPECT_EQ(attribute.metaDataPtr(), nullptr);
    attribute.addMetaData("author", "me");
    ASSERT_NE(attribute.metaDataPtr(), nullptr);
    std::unique_ptr<Attribute<std::string>> clone(attribute.clone());
    ASSERT_NE(clone->metaDataPtr(), nullptr);
    // The clone has its own map, but both maps point to the same entries, so a new value for an
    // existing key reaches both.
    EXPECT_NE(clone->metaDataPtr(), attribute.metaDataPtr());
    EXPECT_EQ(clone->metaDataPtr()->at("author"), attribute.metaDataPtr()->at("author"));
    attribute.addMetaData("author", "you");  // same attribute, new value: seen by both
    EXPECT_EQ(clone->metaDataPtr()->at("author")->value(), "you");
    clone->setValue("Z");
    EXPECT_EQ(attribute.value(), "X");
}

TEST_F(AttributeTest, ExpiredProjectIsAClearError)
{
    Attribute<std::string> attribute("X", handle);
    // Drops the fixture's strong reference, so the handle expires while the attribute still
    // exists.
    project.reset();
    EXPECT_THROW(attribute.value(), NqMediaLibException);
}

TEST_F(AttributeTest, XmlForm)
{
    Attribute<std::string> attribute("a \"quoted\" & text", handle);
    std::ostringstream out;
    XMLOptions options(out);
    // The indent level 1 appears as two leading spaces.
    attribute.toXML(options, 1, "");
    EXPECT_EQ(out.str(), "  <Attribute id=\"1\" value=\"a \"quoted\" & text\"/>\n");
    Attribute<double> number(0.5, handle);
    std::ostringstream out2;
    XMLOptions options2(out2);
    number.xmlAttributes(options2);
    EXPECT_EQ(out2.str(), "value=\"0.5\"");
}

TEST_F(AttributeTest, MakingTheMetadataMapAgainKeepsIt)
{
    Attribute<std::string> attribute("X", handle);
    attribute.addMetaData("k", "v");
    // The pointer is compared too, since rebuilding an equal map would leave earlier pointers
    // dangling.
    MetaDataMap* const map = attribute.metaDataPtr();
    attribute.generateMetaDataMap();
    EXPECT_EQ(attribute.metaDataPtr(), map);
    EXPECT_EQ(map->size(), 1u);
}
