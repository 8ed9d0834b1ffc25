// Looking up the value of a number parameter allocates no memory, the lock
// included.
#include "ModelTestSupport.h"

#include <atomic>

// Our operator delete frees what our operator new got from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size)
{
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

using namespace NqMediaLib;
using namespace modeltest;

TEST_F(ModelTest, ValueAtTimeOfNumbersDoesNotAllocate)
{
    auto p = numbers();
    for (long long t = 0; t < 1000; ++t)
        p->addKeyFrame(t * 3, static_cast<double>(t));
    double sum = p->valueAtTime(1.5); // the thread's first lock may set up its bookkeeping
    long const before = g_allocations.load();
    for (int i = 0; i < 10000; ++i)
        sum += p->valueAtTime(static_cast<double>(i % 2997) + 0.25);
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_GT(sum, 0.0);
}
