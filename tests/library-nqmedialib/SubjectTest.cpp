/*
 * Checks who is told when a subject notifies: attached observers once each, nobody while a
 * disabler lives, nobody through a copy. Counter stands in for a real observer, keeping the number
 * of calls and the address of the last caller. The subject is given plain pointers to observers on
 * the test's stack, so an observer must outlive the last notify that can reach it.
 */
#include "libraries/nqmedialib/Subject.h"

#include <gtest/gtest.h>

using namespace NqMediaLib;

namespace {

struct Counter : Observer {
    int count = 0;
    Subject const* last = nullptr;
    void update(Subject const& subject) override
    {
        ++count;
        last = &subject;
    }
};

}  // namespace

TEST(Subject, NotifiesEachAttachedObserverOnce)
{
    Subject subject;
    Counter a, b;
    subject.attach(&a);
    subject.attach(&a);  // attached once
    subject.attach(&b);
    subject.notify();
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(b.count, 1);
    EXPECT_EQ(a.last, &subject);
    subject.detach(&a);
    subject.notify();
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(b.count, 2);
}

TEST(Subject, DisablersSilenceAndNest)
{
    Subject subject;
    Counter c;
    subject.attach(&c);
    {
        Subject::NotifyDisabler outer = subject.disableNotifies();
        {
            Subject::NotifyDisabler inner = subject.disableNotifies();
            subject.notify();
        }
        subject.notify();
        EXPECT_FALSE(subject.notifiesEnabled());
    }
    // Notifications made while silenced are dropped, not saved up: the count is still 0 after both
    // disablers have gone.
    EXPECT_EQ(c.count, 0);
    subject.notify();
    EXPECT_EQ(c.count, 1);
}

TEST(Subject, CopyHasNoObservers)
{
    Subject subject;
    Counter c;
    subject.attach(&c);
    Subject copy(subject);
    copy.notify();
    EXPECT_EQ(c.count, 0);
}

TEST(Subject, ObserverMayDetachItselfWhileNotified)
{
    struct SelfDetaching : Observer {
        int count = 0;
        void update(Subject const& subject) override
        {
            ++count;
            // Detaching from inside update must not disturb the round under way: c, attached after
            // s, still has to be reached.
            subject.detach(this);
        }
    };
    Subject subject;
    SelfDetaching s;
    Counter c;
    subject.attach(&s);
    subject.attach(&c);
    subject.notify();
    subject.notify();
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(c.count, 2);
}
