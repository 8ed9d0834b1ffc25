/*
 * Checks the reference counting that objects share, and the list, iterator, visitor and exception
 * types used along with it. An object starts with a count of zero, so whoever keeps one retains it
 * first and releases it last. Tracked objects add to a counter when they are destroyed, which lets
 * a test tell a release that frees something from one that does not. The visitor test records
 * which operation was reached, and the exception test compares message texts and codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/LinkedList.h"
#include "foundation/Position.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"

namespace {

// Counts deletions so tests can see when the engine's counting frees an object.
struct Tracked : public virtual Object {
    explicit Tracked(int* deletions) : m_deletions(deletions) {}
    ~Tracked() override { ++*m_deletions; }
    // Points into the test, so the counter must outlive the object: the destructor writes through
    // it.
    int* m_deletions;
};

TEST(ObjectTest, CountStartsAtZeroAndReleaseDeletesAtZeroOrBelow)
{
    int deleted = 0;
    // Never retained: one release deletes it.
    (new Tracked(&deleted))->release();
    EXPECT_EQ(deleted, 1);

    Tracked* t = new Tracked(&deleted);
    EXPECT_EQ(t->retainCount(), 0);
    EXPECT_EQ(t->retain(), t);
    t->release();
    EXPECT_EQ(deleted, 2);

    // Two retains need two releases: the count goes 2, 1, 0, and only the step to 0 deletes.
    t = new Tracked(&deleted);
    t->retain();
    t->retain();
    t->release();
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(t->retainCount(), 1);
    t->release();
    EXPECT_EQ(deleted, 3);
}

TEST(ObjectTest, CopyIsANewObjectWithCountZero)
{
    Position p(1, 2);
    // The object is on the stack, so it is retained here but never released; a release down to
    // zero would delete it.
    p.retain();
    Position copy(p);
    // The original stands at 1. Copying that number would give the new object a reference that
    // nobody holds.
    EXPECT_EQ(copy.retainCount(), 0);
}

TEST(ObjectTest, SetObjectReplacesReleasesAndRetains)
{
    int deleted = 0;
    Tracked* a = new Tracked(&deleted);
    Tracked* b = new Tracked(&deleted);
    Tracked* slot = nullptr;

    Object::setObject(slot, a);
    EXPECT_EQ(slot, a);
    EXPECT_EQ(a->retainCount(), 1);

    Object::setObject(slot, a);  // same pointer: no count changes
    EXPECT_EQ(a->retainCount(), 1);

    Object::setObject(slot, b);  // a released (and deleted), b retained
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(b->retainCount(), 1);

    // Storing null gives up the last reference to b, so the slot needs no separate release at the
    // end.
    Object::setObject<Tracked>(slot, nullptr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(deleted, 2);
}

TEST(PositionTest, GettersStoreAndTruncateTowardZero)
{
    Position origin;
    // Starting values other than the expected 0 prove that the getter writes both outputs.
    double dx = -1, dy = -1;
    origin.getPosition(&dx, &dy);
    EXPECT_EQ(dx, 0.0);
    EXPECT_EQ(dy, 0.0);

    // As integers, 2.9 gives 2 and -2.9 gives -2, where rounding down would give -3. Reading
    // doubles afterwards shows that the stored values keep their fractions.
    Position p(2.9, -2.9);
    int ix = 0, iy = 0;
    p.getPosition(&ix, &iy);
    EXPECT_EQ(ix, 2);
    EXPECT_EQ(iy, -2);
    p.getPosition(&dx, &dy);
    EXPECT_EQ(dx, 2.9);
    EXPECT_EQ(dy, -2.9);
}

TEST(LinkedListTest, IteratorOverEmptyListGivesNull)
{
    LinkedList* list = new LinkedList;
    list->retain();
    Iterator* it = list->newIterator();
    EXPECT_EQ(it->value(), nullptr);
    EXPECT_EQ(it->next(), nullptr);
    // The caller deletes the iterator itself, before releasing the list it walks.
    delete it;
    list->release();
}

TEST(LinkedListTest, IteratesInInsertionOrderAndRewinds)
{
    int deleted = 0;
    LinkedList* list = new LinkedList;
    list->retain();
    std::vector<Object*> objects;
    for (int i = 0; i < 3; ++i) {
        // The objects are added with a count of zero, so the list holds the only reference and
        // releasing it must delete all three.
        objects.push_back(new Tracked(&deleted));
        list->addObject(objects.back());
    }
    Iterator* it = list->newIterator();
    std::vector<Object*> seen;
    while (it->value()) {
        seen.push_back(it->value());
        it->next();
    }
    EXPECT_EQ(seen, objects);
    // Past the end, next goes on giving null and does not wrap around; only rewind leads back to
    // the first object.
    EXPECT_EQ(it->next(), nullptr);
    EXPECT_EQ(it->next(), nullptr);
    it->rewind();
    EXPECT_EQ(it->value(), objects[0]);
    // next moves first and returns the object it lands on, so right after a rewind it gives the
    // second one.
    EXPECT_EQ(it->next(), objects[1]);
    delete it;
    list->release();
    EXPECT_EQ(deleted, 3);
}

TEST(LinkedListTest, DestroyingListDeletesNodesAndReleasesEachObjectOnce)
{
    int nodesDeleted = 0;
    struct CountedNode : public LLNode {
        CountedNode(Object* o, int* d) : LLNode(o), deletions(d) {}
        ~CountedNode() override { ++*deletions; }
        int* deletions;
    };
    int deleted = 0;
    std::vector<Tracked*> objects;
    LinkedList* list = new LinkedList;
    list->retain();
    for (int i = 0; i < 3; ++i) {
        objects.push_back(new Tracked(&deleted));
        objects.back()->retain();  // keep them alive to watch their counts
        list->addObject(objects.back());
        EXPECT_EQ(objects.back()->retainCount(), 2);
    }
    // Each count must fall from 2 to 1. A reference released twice would delete the object while
    // the vector still points to it.
    list->release();
    for (Tracked* t : objects)
        EXPECT_EQ(t->retainCount(), 1);
    EXPECT_EQ(deleted, 0);
    for (Tracked* t : objects)
        t->release();
    EXPECT_EQ(deleted, 3);

    // A hand-built chain held the way the list holds it: every node by the
    // list and by its predecessor. Releasing from the head deletes all.
    std::vector<LLNode*> nodes;
    // setNext retains the node it is given, so the first node ends with a count of 1 and the two
    // after it with 2.
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(new CountedNode(new Tracked(&deleted), &nodesDeleted));
        nodes.back()->retain();
        if (i > 0)
            nodes[i - 1]->setNext(nodes.back());
    }
    LLNode::releaseNodes(nodes[0]);
    EXPECT_EQ(nodesDeleted, 3);
    // Three objects from the first part and three held by these nodes.
    EXPECT_EQ(deleted, 6);
}

TEST(LinkedListTest, LongListIsDestroyedWithoutDeepRecursion)
{
    int deleted = 0;
    LinkedList* list = new LinkedList;
    list->retain();
    // If destroying one node released the next from within its destructor, the calls would nest
    // 200000 deep and could exhaust the stack.
    const int n = 200000;
    for (int i = 0; i < n; ++i)
        list->addObject(new Tracked(&deleted));
    list->release();
    EXPECT_EQ(deleted, n);
}

TEST(LinkedListTest, SetNextSameNodeChangesNothing)
{
    int deleted = 0;
    LLNode* a = new LLNode(new Tracked(&deleted));
    LLNode* b = new LLNode(new Tracked(&deleted));
    a->retain();
    b->retain();
    a->setNext(b);
    EXPECT_EQ(b->retainCount(), 2);
    // Setting the same node again must not retain it a second time, which would leave b at 3 and
    // never deleted.
    a->setNext(b);
    EXPECT_EQ(b->retainCount(), 2);
    a->setNext(nullptr);
    EXPECT_EQ(b->retainCount(), 1);
    a->release();
    b->release();
    EXPECT_EQ(deleted, 2);
}

// Notes the last operation called and returns a pointer the test can recognise: the first argument
// for a plain object, the second for a position, and the visited object itself for the other
// types.
struct RecordingVisitor : public Visitor {
    std::string last;
    void* visitLinkedList(LinkedList* l, void*, void*) override { return record("LinkedList", l); }
    void* visitLLIterator(LLIterator* i, void*, void*) override { return record("LLIterator", i); }
    void* visitLLNode(LLNode* n, void*, void*) override { return record("LLNode", n); }
    void* visitObject(Object* o, void* a, void*) override
    {
        last = "Object";
        (void)o;
        return a;
    }
    void* visitPosition(Position* p, void*, void* b) override
    {
        last = "Position";
        (void)p;
        return b;
    }
    void* visitThread(Thread* t, void*, void*) override { return record("Thread", t); }
    void* visitTimer(Timer* t, void*, void*) override { return record("Timer", t); }
    void* visitVyrImage(VyrImage* i, void*, void*) override { return record("VyrImage", i); }
    void* record(const char* name, void* p)
    {
        last = name;
        return p;
    }
};

TEST(VisitorTest, EachClassCallsItsOwnOperationAndPassesArgumentsAndResult)
{
    RecordingVisitor v;
    // The two integers only lend their addresses. Getting &a or &b back shows that the arguments
    // arrive in order and that the visitor's result is handed through.
    int a = 0, b = 0;
    Object* plain = new Object;
    plain->retain();
    EXPECT_EQ(plain->acceptVisitor(&v, &a, &b), &a);
    EXPECT_EQ(v.last, "Object");
    plain->release();

    Position p;
    EXPECT_EQ(p.acceptVisitor(&v, &a, &b), &b);
    EXPECT_EQ(v.last, "Position");

    LinkedList* list = new LinkedList;
    list->retain();
    // Calling through a base pointer shows that the object's real type chooses the operation.
    Object* asObject = list;
    EXPECT_EQ(asObject->acceptVisitor(&v, nullptr, nullptr), list);
    EXPECT_EQ(v.last, "LinkedList");
    LLIterator it(nullptr);
    EXPECT_EQ(it.acceptVisitor(&v, nullptr, nullptr), &it);
    EXPECT_EQ(v.last, "LLIterator");
    list->release();
}

TEST(ExceptionTest, MessagesAndCodes)
{
    VyrException e("disk full");
    EXPECT_STREQ(e.what(), "disk full");
    VyrException copy(e);
    EXPECT_STREQ(copy.what(), "disk full");

    SetupException s("x", 7);
    EXPECT_STREQ(s.what(), "x, errCode = 7");
    EXPECT_EQ(s.code(), 7);
    SetupException sched("Error in pthread_getschedparam", -1);
    EXPECT_STREQ(sched.what(), "Error in pthread_getschedparam, errCode = -1");

    // Caught through the base class, the message still includes the code, so a handler needs no
    // knowledge of the derived type to report it.
    try {
        throw SetupException("y", 3);
    } catch (const VyrException& caught) {
        EXPECT_STREQ(caught.what(), "y, errCode = 3");
    }
}

}  // namespace
