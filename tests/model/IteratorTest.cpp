/*
 * Walks a parameter's keyframes with begin, end and ParameterIterator, and pins down the order of
 * visits, the pairs handed out and the read lock kept on the project. Parameters come from the
 * fixture's numbers(), which ties them to its project by a weak handle. The last test drops that
 * project to show that begin needs a living one.
 */
#include "ModelTestSupport.h"

using namespace NqMediaLib;
using namespace modeltest;

TEST_F(ModelTest, WalkVisitsKeyframesInOrder)
{
    auto p = numbers();
    p->addKeyFrame(10, 1.0);
    p->addKeyFrame(0, 0.0);
    p->addKeyFrame(20, 2.0);
    std::vector<std::pair<long long, double>> seen;
    auto it = p->begin();
    for (; it != p->end(); ++it) {
        auto const* pair = it.operator->();
        seen.emplace_back(pair->first, pair->second);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<long long, double>>{{0, 0.0}, {10, 1.0}, {20, 2.0}}));
    // One pair is made per dereference, and the loop dereferences once per visit. Comparing and
    // advancing make none.
    EXPECT_EQ(it.pairCount(), 3u);
    EXPECT_TRUE(project->mutex().heldByThisThread());  // the iterator holds the read lock
}

TEST_F(ModelTest, WalkHoldsTheReadLockForItsLife)
{
    auto p = numbers();
    {
        auto it = p->begin();
        EXPECT_TRUE(project->mutex().heldByThisThread());
    }
    EXPECT_FALSE(project->mutex().heldByThisThread());
}

TEST_F(ModelTest, EmptyWalkAndEnds)
{
    auto p = numbers();
    EXPECT_TRUE(p->begin() == p->end());
    EXPECT_THROW(p->begin().operator->(), KeyFrameException);

    p->addKeyFrame(LLONG_MAX, 5.0);
    EXPECT_TRUE(p->begin() == p->end());  // a keyframe at the end time is never visited
    p->addKeyFrame(3, 1.0);
    auto end = p->end();
    // The end iterator stands at time LLONG_MAX, so it reads the keyframe stored there.
    EXPECT_EQ(end->first, LLONG_MAX);
    EXPECT_EQ(end->second, 5.0);

    auto other = numbers();
    other->addKeyFrame(3, 1.0);
    // Equality takes in the parameter as well as the time: both stand at 3 here.
    EXPECT_TRUE(ParameterIterator<double>(p.get(), 3) != ParameterIterator<double>(other.get(), 3));
}

TEST_F(ModelTest, DereferencesMakeDistinctPairsThatStayValid)
{
    auto p = numbers();
    p->addKeyFrame(0, 0.0);
    p->addKeyFrame(10, 10.0);
    // An iterator may start between keyframes. Time 4 blends to 4.0, and advancing goes to the
    // next keyframe, 10.
    ParameterIterator<double> it(p.get(), 4);
    auto const* a = it.operator->();
    auto const* b = it.operator->();
    EXPECT_NE(a, b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->second, 4.0);  // between keyframes: the blended value
    ++it;
    EXPECT_EQ(it.time(), 10);
    EXPECT_EQ(a->first, 4);  // still readable after advancing
}

TEST_F(ModelTest, IteratorOfExpiredProjectIsRefusedBeforeLocking)
{
    auto p = numbers();
    project.reset();
    EXPECT_THROW(p->begin(), NqMediaLibException);
}
