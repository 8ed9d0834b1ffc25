/*
 * Checks the undoable command that replaces an attribute's value, running two typed tests over a
 * list of value types. A traits template supplies a starting value, a replacement and the expected
 * XML text; the fixture builds an attribute from the first and attaches a counter of change
 * notifications. One test drives the command through the project's history, the other leaves it
 * unsubmitted to check printing, cloning and failures. A last test counts references to see that
 * command, history and attribute release their nodes.
 */
#include "ModelTestSupport.h"

#include "NqMediaLib/src/model/SetAttributeValueCmd.h"
#include "libraries/nqmedialib/VectorNode.h"

#include <gmock/gmock.h>

#include <memory>
#include <sstream>

namespace NqMediaLib {
class ScreenMetaData;
}

using namespace NqMediaLib;
using namespace modeltest;

namespace {

// Screen metadata is only ever handled by pointer here; two distinct pointers
// to owned storage stand in for two objects (never dereferenced).
boost::shared_ptr<ScreenMetaData const> someScreenMetaData()
{
    boost::shared_ptr<int> const storage(new int(0));
    // The aliasing constructor shares ownership of the int but hands out the other pointer, so the
    // last release deletes an int and ScreenMetaData can stay incomplete.
    return boost::shared_ptr<ScreenMetaData const>(storage, reinterpret_cast<ScreenMetaData const*>(storage.get()));
}

struct Node : VectorNode {
    static int alive;
    Node() { ++alive; }
    ~Node() override { --alive; }
};
int Node::alive = 0;

// Has no general definition, so a type added to the list below without a specialization fails to
// compile. next() must differ from initial(), or the undo checks would prove nothing. text() is a
// regular expression, hence the escaped dots, plus signs and parentheses.
template <class T> struct Values;
template <> struct Values<float> {
    static float initial() { return 1.0f; }
    static float next() { return 0.25f; }
    static std::string text() { return "0\\.25"; }
};
template <> struct Values<double> {
    static double initial() { return 1.0; }
    static double next() { return 1234567.0; }
    // Six significant digits, the stream default, turn 1234567 into 1.23457e+06.
    static std::string text() { return "1\\.23457e\\+06"; }
};
template <> struct Values<unsigned int> {
    static unsigned int initial() { return 1; }
    // Above 2147483647, the largest 32-bit signed value, so a detour through int would change the
    // printed number.
    static unsigned int next() { return 4000000000u; }
    static std::string text() { return "4000000000"; }
};
template <> struct Values<int> {
    static int initial() { return 1; }
    static int next() { return -7; }
    static std::string text() { return "-7"; }
};
template <> struct Values<bool> {
    static bool initial() { return false; }
    static bool next() { return true; }
    static std::string text() { return "1"; }
};
template <> struct Values<std::string> {
    static std::string initial() { return "a"; }
    static std::string next() { return "\"quoted\" & more"; }
    static std::string text() { return "\"quoted\" & more"; }
};
template <> struct Values<Color> {
    static Color initial() { return Color(); }
    static Color next() { return Color(0.5, 0.25, 1, 1); }
    static std::string text() { return "\\(0\\.5,0\\.25,1,1\\)"; }
};
template <> struct Values<Language> {
    static Language initial() { return Language("en"); }
    static Language next() { return Language("de-CH"); }
    static std::string text() { return "de-CH"; }
};
template <> struct Values<boost::shared_ptr<ScreenMetaData const>> {
    static boost::shared_ptr<ScreenMetaData const> initial()
    {
        // Static, so that each call returns the same pointer: the fixture and the test call this
        // separately and compare the results with ==.
        static auto const value = someScreenMetaData();
        return value;
    }
    static boost::shared_ptr<ScreenMetaData const> next()
    {
        static auto const value = someScreenMetaData();
        return value;
    }
    static std::string text() { return "0x[0-9a-f]+"; }
};
template <> struct Values<refcount_ptr<VectorNode const>> {
    static refcount_ptr<VectorNode const> initial() { return refcount_ptr<VectorNode const>(); }
    static refcount_ptr<VectorNode const> next()
    {
        static refcount_ptr<VectorNode const> const value(new Node());
        return value;
    }
    static std::string text() { return "1"; }
};

template <class T> struct AttributeCommandTest : ModelTest {
    // Initialized before SetUp() runs, so handle must already be set when ModelTest is
    // constructed.
    boost::shared_ptr<Attribute<T>> attribute{new Attribute<T>(Values<T>::initial(), handle)};
    Counter counter;
    void SetUp() override { attribute->attach(&counter); }
};

typedef ::testing::Types<float, double, unsigned int, int, bool, std::string, Color, Language,
                         boost::shared_ptr<ScreenMetaData const>, refcount_ptr<VectorNode const>>
    AttributeTypes;
TYPED_TEST_SUITE(AttributeCommandTest, AttributeTypes);

TYPED_TEST(AttributeCommandTest, ExecuteUndoRedo)
{
    typedef TypeParam T;
    T const initial = Values<T>::initial(), next = Values<T>::next();
    // The raw pointer stays usable after the hand-over because the project's history keeps the
    // command for undo and redo.
    auto* command = new SetAttributeValueCmd<T>(this->attribute, next);
    this->project->submitCommand(boost::shared_ptr<Command>(command));
    EXPECT_TRUE(this->attribute->value() == next);
    EXPECT_TRUE(command->oldValue() == initial);
    EXPECT_EQ(this->counter.count, 1);
    ASSERT_TRUE(this->project->undo());
    EXPECT_TRUE(this->attribute->value() == initial);
    EXPECT_EQ(this->counter.count, 2);
    ASSERT_TRUE(this->project->redo());
    EXPECT_TRUE(this->attribute->value() == next);
    EXPECT_TRUE(command->oldValue() == initial);
    EXPECT_EQ(this->counter.count, 3);
    // A second execute reads the command's own value back as the old one.
    command->execute(this->project.get());
    EXPECT_TRUE(command->oldValue() == next);
    // The extra execute replaced the saved initial value with next, so this undo writes next and
    // no longer leads back to initial.
    command->unexecute(this->project.get());
    EXPECT_TRUE(this->attribute->value() == next);
}

TYPED_TEST(AttributeCommandTest, XmlAndCopies)
{
    typedef TypeParam T;
    SetAttributeValueCmd<T> command(this->attribute, Values<T>::next());
    EXPECT_EQ(command.description(), "");
    std::ostringstream out;
    XMLOptions options(out);
    command.toXML(options, 1, "");
    // The attribute is printed as an address that can change from run to run, hence a pattern; it
    // has to match the whole output.
    EXPECT_THAT(out.str(),
                ::testing::MatchesRegex("  <SetAttributeValueCmd id=\"1\" attribute=\"0x[0-9a-f]+\" value=\"" +
                                        Values<T>::text() + "\"/>\n"));
    std::unique_ptr<SetAttributeValueCmd<T>> copy(command.clone());
    EXPECT_FALSE(copy->attribute());
    EXPECT_THROW(copy->execute(this->project.get()), NqMediaLibException);
    // Undo before any execute has no old value to write back.
    EXPECT_THROW(command.unexecute(this->project.get()), NqMediaLibException);
    EXPECT_EQ(this->counter.count, 0);
}

TEST_F(ModelTest, VectorNodeReferencesStayBalanced)
{
    // A baseline rather than zero, since the static node of the typed tests may already exist in
    // this process.
    int const aliveBefore = Node::alive;
    {
        Node* const a = new Node();
        Node* const b = new Node();
        refcount_ptr<VectorNode const> const first(a), second(b);
        boost::shared_ptr<Attribute<refcount_ptr<VectorNode const>>> attribute(
            new Attribute<refcount_ptr<VectorNode const>>(first, handle));
        EXPECT_EQ(a->refCount(), 2);
        {
            boost::shared_ptr<SetAttributeValueCmd<refcount_ptr<VectorNode const>>> command(
                new SetAttributeValueCmd<refcount_ptr<VectorNode const>>(attribute, second));
            project->submitCommand(command);
            for (int i = 0; i < 50; ++i) {
                project->undo();
                project->redo();
            }
            // attribute + command value + our own; old value + attribute's former + our own
            EXPECT_EQ(b->refCount(), 3);
            // After the last redo, a is held by first and by the command's old value, while the
            // attribute holds b.
            EXPECT_EQ(a->refCount(), 2);
            project = NqMediaLib::Project::create(NqMediaLib::Project::EditRate(30, 1));  // drops the history
            handle = project;
        }
        // The history and the local command are both gone here. With either left, the counts would
        // still be 3 and 2; now second and the attribute hold b, and only first holds a.
        EXPECT_EQ(b->refCount(), 2);
        EXPECT_EQ(a->refCount(), 1);
    }
    EXPECT_EQ(Node::alive, aliveBefore);
}

}  // namespace
