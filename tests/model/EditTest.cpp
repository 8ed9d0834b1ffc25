/*
 * Checks how step parameters are edited: a successful edit notifies observers once, while a failed
 * one throws with the time at fault and changes nothing. Added keyframes are shared with the
 * caller, whereas shifting all keyframes or cloning the parameter makes new keyframe objects. The
 * fixture provides a parameter with 4 at time 0 and 9 at time 10 and a counter attached to it;
 * several tests build their own parameter instead. Shifts are also tried at the ends of the long
 * long range.
 */
#include "ModelTestSupport.h"

#include <functional>
#include <memory>

using namespace NqMediaLib;
using namespace modeltest;

namespace {

// Runs f and returns the time carried by its KeyFrameException. Without an exception it records a
// failure and returns 0; since 0 is also a real keyframe time, the recorded failure is what tells
// the two apart. Exceptions of other types pass through.
template <class F> long long keyFrameErrorTime(F f)
{
    try {
        f();
    } catch (KeyFrameException const& e) {
        return e.time();
    }
    ADD_FAILURE() << "no KeyFrameException";
    return 0;
}

struct EditTest : ModelTest {
    boost::shared_ptr<LeftParameter<int>> p = step<int>("p");
    Counter counter;
    void SetUp() override
    {
        p->addKeyFrame(0, 4);
        p->addKeyFrame(10, 9);
        // Attached after the two adds, so the count starts at zero for the test body.
        p->attach(&counter);
    }
    std::vector<long long> times() const { return *p->keyframeTimes(); }
};

}  // namespace

// One notification for every successful edit, none for a failed one, and a
// failed edit changes nothing.
TEST_F(EditTest, NotificationsAndFailures)
{
    struct Case {
        char const* name;
        std::function<void(LeftParameter<int>&)> edit;
        long long errorTime;  // -1: succeeds
    };
    // Some rows fix the order of checks. Moving 3 to 10 has a missing source and an occupied
    // target, and the source is reported. Moving 10 to 10 counts its own place as taken. In the
    // last row 0 could be shifted but 10 would overflow, so 10 is reported and 0 must stay where
    // it is.
    std::vector<Case> const cases = {
        {"add free", [](LeftParameter<int>& q) { q.addKeyFrame(5, 1); }, -1},
        {"add taken", [](LeftParameter<int>& q) { q.addKeyFrame(10, 1); }, 10},
        {"add object taken",
         [](LeftParameter<int>& q) { q.addKeyFrame(boost::shared_ptr<KeyFrame<int>>(new KeyFrame<int>(0, 1))); }, 0},
        {"change value", [](LeftParameter<int>& q) { EXPECT_EQ(q.changeKeyFrame(10, 1), 9); }, -1},
        {"change value missing", [](LeftParameter<int>& q) { q.changeKeyFrame(3, 1); }, 3},
        {"change object missing",
         [](LeftParameter<int>& q) { q.changeKeyFrame(3, boost::shared_ptr<KeyFrame<int>>(new KeyFrame<int>(3, 1))); },
         3},
        {"remove", [](LeftParameter<int>& q) { q.removeKeyFrame(0); }, -1},
        {"remove missing", [](LeftParameter<int>& q) { q.removeKeyFrame(1); }, 1},
        {"move", [](LeftParameter<int>& q) { q.moveKeyFrame(0, 1); }, -1},
        {"move onto itself", [](LeftParameter<int>& q) { q.moveKeyFrame(10, 10); }, 10},
        {"move missing source first", [](LeftParameter<int>& q) { q.moveKeyFrame(3, 10); }, 3},
        {"move onto taken", [](LeftParameter<int>& q) { q.moveKeyFrame(0, 10); }, 10},
        {"shift", [](LeftParameter<int>& q) { q.moveKeyframes(5); }, -1},
        {"shift out of range", [](LeftParameter<int>& q) { q.moveKeyframes(LLONG_MAX - 5); }, 10},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = step<int>("q");
        q->addKeyFrame(0, 4);
        q->addKeyFrame(10, 9);
        // Kept to show that a failed edit leaves the same object in place, not a copy with equal
        // contents.
        auto const before0 = q->keyframeAtTime(0);
        Counter count;
        q->attach(&count);
        if (c.errorTime < 0) {
            c.edit(*q);
            EXPECT_EQ(count.count, 1);
        } else {
            EXPECT_EQ(keyFrameErrorTime([&] { c.edit(*q); }), c.errorTime);
            EXPECT_EQ(count.count, 0);
            EXPECT_EQ(*q->keyframeTimes(), (std::vector<long long>{0, 10}));
            EXPECT_EQ(q->keyframeAtTime(0), before0);
            EXPECT_EQ(q->valueAtTime(0), 4);
            EXPECT_EQ(q->valueAtTime(10), 9);
        }
        // Checked after both outcomes: the project lock must be released when an edit throws, too.
        EXPECT_FALSE(project->mutex().heldByThisThread());
    }
}

TEST_F(EditTest, KeyframeObjectsAreSharedNotCopied)
{
    boost::shared_ptr<KeyFrame<int>> const mine(new KeyFrame<int>(5, 1));
    p->addKeyFrame(mine);
    // Writes through the caller's own pointer. The parameter shows the new value at once, but no
    // notification is sent.
    mine->value = 2;
    EXPECT_EQ(p->valueAtTime(5), 2);

    auto const removed = p->removeKeyFrame(5);
    EXPECT_EQ(removed, mine);
    p->addKeyFrame(removed);
    EXPECT_EQ(p->keyframeAtTime(5), mine);

    boost::shared_ptr<KeyFrame<int>> const other(new KeyFrame<int>(5, 7));
    auto const old10 = p->keyframeAtTime(10);
    auto const former = p->changeKeyFrame(10, other);
    EXPECT_EQ(former, old10);
    EXPECT_EQ(former->time, 10);
    // The object was built for time 5; putting it in place of the keyframe at 10 sets its time to
    // 10. The replaced keyframe keeps its own time.
    EXPECT_EQ(other->time, 10);
    EXPECT_EQ(p->keyframeAtTime(10), other);
    EXPECT_EQ(p->keyframeAtTime(5), mine);  // untouched

    p->moveKeyFrame(5, 6);
    EXPECT_EQ(mine->time, 6);
    EXPECT_EQ(p->keyframeAtTime(6), mine);
    // Add, remove, add, change and move make five; the direct write to mine->value is not among
    // them.
    EXPECT_EQ(counter.count, 5);
    EXPECT_THROW(p->addKeyFrame(boost::shared_ptr<KeyFrame<int>>()), NqMediaLibException);
}

TEST_F(EditTest, ShiftAllKeyframes)
{
    auto q = step<std::string>("q");
    q->addKeyFrame(0, "a");
    q->addKeyFrame(50, "b");
    q->addKeyFrame(100, "c");
    auto const old0 = q->keyframeAtTime(0);
    Counter count;
    q->attach(&count);
    q->moveKeyframes(100);
    EXPECT_EQ(count.count, 1);
    EXPECT_EQ(*q->keyframeTimes(), (std::vector<long long>{100, 150, 200}));
    EXPECT_EQ(q->valueAtTime(150), "b");
    // The shift leaves the old keyframe object as it was and puts a new one at time 100. Moving a
    // single keyframe, by contrast, changes the time of the object itself.
    EXPECT_EQ(old0->time, 0);
    EXPECT_NE(q->keyframeAtTime(100), old0);

    q->moveKeyframes(-250);
    EXPECT_EQ(*q->keyframeTimes(), (std::vector<long long>{-150, -100, -50}));
    // A shift by zero moves nothing but still counts as an edit, so the counter reaches 3. The
    // empty parameter below notifies as well.
    q->moveKeyframes(0);
    EXPECT_EQ(*q->keyframeTimes(), (std::vector<long long>{-150, -100, -50}));
    EXPECT_EQ(count.count, 3);

    auto empty = step<int>("e");
    Counter none;
    empty->attach(&none);
    empty->moveKeyframes(7);
    EXPECT_EQ(none.count, 1);
}

TEST_F(EditTest, ShiftIncludesTheLastRepresentableTime)
{
    p->addKeyFrame(LLONG_MAX, 1);
    p->moveKeyframes(-1);
    EXPECT_EQ(*p->keyframeTimes(), (std::vector<long long>{-1, 9, LLONG_MAX - 1}));
    // LLONG_MAX - 1 plus 2 no longer fits, while -1 and 9 could move. None of them does.
    EXPECT_EQ(keyFrameErrorTime([&] { p->moveKeyframes(2); }), LLONG_MAX - 1);
    EXPECT_EQ(*p->keyframeTimes(), (std::vector<long long>{-1, 9, LLONG_MAX - 1}));
    // Here the lowest time is the one that overflows: -1 plus LLONG_MIN is below the range, while
    // 9 plus LLONG_MIN still fits.
    EXPECT_EQ(keyFrameErrorTime([&] { p->moveKeyframes(LLONG_MIN); }), -1);
}

TEST_F(EditTest, ShiftKeepsValuesOfTimesADoubleCannotTellApart)
{
    auto q = step<int>("q");
    // Near 2^60 neighbouring doubles are 256 apart, so both times turn into the same double. A
    // shift that looked up values by a double time could give both keyframes one value.
    long long const t = (1LL << 60) + 1;
    q->addKeyFrame(t, 1);
    q->addKeyFrame(t + 1, 2);
    q->moveKeyframes(-(1LL << 60));
    EXPECT_EQ(q->valueAtTime(1), 1);
    EXPECT_EQ(q->valueAtTime(2), 2);
}

TEST_F(EditTest, CopiesAreIndependent)
{
    p->addMetaData("k", "v");
    std::unique_ptr<LeftParameter<int>> copy(p->clone());
    EXPECT_EQ(*copy->keyframeTimes(), times());
    EXPECT_NE(copy->keyframeAtTime(0), p->keyframeAtTime(0));
    EXPECT_EQ(copy->valueAtTime(10), 9);
    copy->addKeyFrame(20, 1);
    copy->changeKeyFrame(0, 100);
    EXPECT_EQ(times(), (std::vector<long long>{0, 10}));
    EXPECT_EQ(p->valueAtTime(0), 4);
    EXPECT_EQ(counter.count, 0);  // the copy has no observers
    copy->identAttribute()->setValue("renamed");
    EXPECT_EQ(copy->ident(), "renamed");
    EXPECT_EQ(p->ident(), "p");
    copy->addMetaData("k", "w");
    // The change made through the copy shows in the original: the ident attribute is separate for
    // each, but the metadata attributes are the same objects.
    EXPECT_EQ(p->metaDataPtr()->at("k")->value(), "w");  // metadata attributes are shared
    EXPECT_EQ(copy->projectMutex().lock(), project);
    // The clone is owned by a unique_ptr, so no shared_ptr exists that shared_from_this could
    // join.
    EXPECT_THROW(copy->shared_from_this(), boost::bad_weak_ptr);

    auto fresh = step<int>("fresh");
    std::unique_ptr<LeftParameter<int>> freshCopy(fresh->clone());
    // The metadata map does not exist until something is added, and cloning does not create it.
    EXPECT_EQ(fresh->metaDataPtr(), nullptr);
    EXPECT_EQ(freshCopy->metaDataPtr(), nullptr);
    EXPECT_EQ(p->identAttribute(), p->identAttribute());
}
