// Looking up the value of a number parameter allocates no memory, the lock
// included.
#include "ModelTestSupport.h"

#include "tests/support/AllocationCounter.h"

using namespace NqMediaLib;
using namespace modeltest;

TEST_F(ModelTest, ValueAtTimeOfNumbersDoesNotAllocate)
{
    auto p = numbers();
    for (long long t = 0; t < 1000; ++t)
        p->addKeyFrame(t * 3, static_cast<double>(t));
    double sum = p->valueAtTime(1.5);  // the thread's first lock may set up its bookkeeping
    long const before = OstrelTest::allocationCount();
    for (int i = 0; i < 10000; ++i)
        sum += p->valueAtTime(static_cast<double>(i % 2997) + 0.25);
    EXPECT_EQ(OstrelTest::allocationCount() - before, 0);
    EXPECT_GT(sum, 0.0);
}
