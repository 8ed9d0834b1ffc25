// The small-object pool: aligned blocks that never overlap, freed blocks
// taken again, blocks of an ended thread for the others, model objects made
// with new and parameters made with their counts in one block.
#include "libraries/nqmedialib/SmallObjectPool.h"
#include "libraries/nqmedialib/ModelParameters.h"
#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/Project.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace NqMediaLib;

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer blocks go to operator new and the byte count stays 0, so the expectations
// below depend on this flag.
constexpr bool pooled = false;
#else
constexpr bool pooled = true;
#endif

TEST(SmallObjectPool, BlocksAreAlignedAndNeverOverlap)
{
    // The size is kept with each block because deallocate has to be given the size that was
    // allocated.
    std::vector<std::pair<char*, std::size_t>> blocks;
    // Sizes lie on and just beside several powers of two, where rounding to a size class is
    // easiest to get wrong; 0 must give a usable pointer too.
    for (std::size_t size : {0, 1, 8, 15, 16, 17, 48, 100, 255, 256, 511, 512, 513, 4096}) {
        for (int i = 0; i < 300; ++i) {
            char* const block = static_cast<char*>(SmallObjectPool::allocate(size));
            ASSERT_EQ(0u, reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t)) << size;
            // Fills every requested byte while all earlier blocks are still held.
            std::memset(block, 0x5a, size);
            blocks.emplace_back(block, size);
        }
    }
    std::vector<std::pair<char*, std::size_t>> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    // After sorting by address, it is enough that each block ends at or before the start of the
    // next.
    for (std::size_t i = 1; i < sorted.size(); ++i)
        EXPECT_LE(sorted[i - 1].first + sorted[i - 1].second, sorted[i].first);
    for (auto const& block : blocks)
        SmallObjectPool::deallocate(block.first, block.second);
}

TEST(SmallObjectPool, FreedBlocksAreTakenAgainAndCounted)
{
    long long const before = SmallObjectPool::bytesTakenByThisThread();
    void* const block = SmallObjectPool::allocate(40);
    // The count follows the rounded size, not the request: 40 becomes 48.
    EXPECT_EQ(pooled ? 48 : 0, SmallObjectPool::bytesTakenByThisThread() - before);
    SmallObjectPool::deallocate(block, 40);
    EXPECT_EQ(0, SmallObjectPool::bytesTakenByThisThread() - before);
    // 33 also rounds up to 48, so the block just freed fits and is handed out again.
    void* const again = SmallObjectPool::allocate(33);  // the same size class
    if (pooled) {
        EXPECT_EQ(block, again);
    }
    SmallObjectPool::deallocate(again, 33);
    // Larger blocks pass through to the global operator new.
    void* const large = SmallObjectPool::allocate(100000);
    EXPECT_EQ(0, SmallObjectPool::bytesTakenByThisThread() - before);
    SmallObjectPool::deallocate(large, 100000);
}

TEST(SmallObjectPool, AnEndedThreadsBlocksGoToTheOtherThreads)
{
    if (!pooled)
        GTEST_SKIP() << "the sanitizer build passes every block to operator new";
    // A size class no other test uses, so the blocks seen are the thread's.
    std::size_t const size = 496;
    std::set<void*> freedThere;
    // Joining before the second thread starts ensures the first has ended and given up its blocks;
    // it also lets both threads use freedThere without a lock.
    std::thread([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 10; ++i)
            blocks.push_back(SmallObjectPool::allocate(size));
        // All ten blocks are held before the first is freed, so they have ten different addresses.
        for (void* block : blocks) {
            freedThere.insert(block);
            SmallObjectPool::deallocate(block, size);
        }
    }).join();
    std::thread([&] {
        // A new thread has no blocks of its own yet: it takes the ended one's.
        std::vector<void*> blocks;
        // Asks for as many blocks as were left behind; each one must come from that set.
        for (int i = 0; i < 10; ++i)
            blocks.push_back(SmallObjectPool::allocate(size));
        for (void* block : blocks) {
            EXPECT_EQ(1u, freedThere.count(block));
            SmallObjectPool::deallocate(block, size);
        }
    }).join();
}

class Probe : public NqObject {
public:
    explicit Probe(int value) : value(value) {}
    int value;
    char payload[100] = {};
};

// Its constructor throws after the memory has been taken, so the language calls the matching
// operator delete.
class Refusing : public NqObject {
public:
    Refusing() { throw std::runtime_error("refused"); }
    char payload[200] = {};
};

TEST(SmallObjectPool, ModelObjectsAndParametersComeFromThePool)
{
    long long const before = SmallObjectPool::bytesTakenByThisThread();
    NqObject* const probe = new Probe(7);
    long long const taken = SmallObjectPool::bytesTakenByThisThread() - before;
    if (pooled) {
        // At least, not exactly, because the size may be rounded up to its class.
        EXPECT_GE(taken, static_cast<long long>(sizeof(Probe)));
    } else {
        EXPECT_EQ(0, taken);
    }
    delete probe;  // through the base: the pool gets the whole object's size back
    EXPECT_EQ(0, SmallObjectPool::bytesTakenByThisThread() - before);

    EXPECT_THROW(new Refusing(), std::runtime_error);
    // The count is back at its start, so the failed construction gave its block back.
    EXPECT_EQ(0, SmallObjectPool::bytesTakenByThisThread() - before);

    boost::shared_ptr<Project> const project = Project::create(Project::EditRate(30, 1));
    // A fresh baseline, since the project outlives the block below and whatever it took must not
    // be counted.
    long long const withProject = SmallObjectPool::bytesTakenByThisThread();
    {
        boost::shared_ptr<InterpolatingParam<double>> const parameter = makeInterpolatingParam<double>(
            boost::weak_ptr<ThreadSafe const>(boost::shared_ptr<ThreadSafe const>(project)), "opacity", 1.0);
        EXPECT_EQ(1.0, parameter->valueAtTime(0));
        if (pooled) {
            EXPECT_GE(SmallObjectPool::bytesTakenByThisThread() - withProject,
                      static_cast<long long>(sizeof(InterpolatingParam<double>)));
        }
    }
    // The only reference to the parameter ended with the scope, so its memory must be back in the
    // pool.
    EXPECT_EQ(0, SmallObjectPool::bytesTakenByThisThread() - withProject);
}

}  // namespace
