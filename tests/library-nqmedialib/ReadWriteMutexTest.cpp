#include "libraries/nqmedialib/ReadWriteMutex.h"
#include "libraries/nqmedialib/Exceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace NqMediaLib;

namespace {

// Runs body on its own thread; a hang past the watchdog's limit fails the test
// (the process is ended, since a deadlocked thread cannot be joined).
void runWithWatchdog(std::function<void()> body, std::chrono::seconds limit = std::chrono::seconds(20))
{
    std::packaged_task<void()> task(std::move(body));
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock: the work did not finish within the watchdog's limit";
        std::fprintf(stderr, "deadlock detected by the watchdog\n");
        std::_Exit(3);
    }
    worker.join();
    done.get();
}

}  // namespace

TEST(ReadWriteMutex, NestedReadLocksOnOneThread)
{
    ReadWriteMutex mutex;
    {
        ReadWriteMutex::ScopedReadLock a(mutex);
        ReadWriteMutex::ScopedReadLock b(mutex);
        ReadWriteMutex::ScopedReadLock c(mutex);
        EXPECT_TRUE(mutex.heldByThisThread());
    }
    EXPECT_FALSE(mutex.heldByThisThread());
    // Fully released: a writer gets in.
    ReadWriteMutex::ScopedWriteLock w(mutex);
    EXPECT_TRUE(mutex.heldByThisThread());
}

TEST(ReadWriteMutex, WriterMayReadAndWriteAgain)
{
    ReadWriteMutex mutex;
    {
        ReadWriteMutex::ScopedWriteLock w(mutex);
        ReadWriteMutex::ScopedReadLock r(mutex);
        ReadWriteMutex::ScopedWriteLock w2(mutex);
    }
    EXPECT_FALSE(mutex.heldByThisThread());
}

TEST(ReadWriteMutex, UpgradeFromReadIsRefusedNotDeadlocked)
{
    ReadWriteMutex mutex;
    ReadWriteMutex::ScopedReadLock r(mutex);
    EXPECT_THROW(ReadWriteMutex::ScopedWriteLock w(mutex), NqMediaLibException);
    EXPECT_TRUE(mutex.heldByThisThread());
}

TEST(ReadWriteMutex, ReadLockTakenInsideWriteLockOutlivesIt)
{
    ReadWriteMutex mutex;
    auto* w = new ReadWriteMutex::ScopedWriteLock(mutex);
    auto* r = new ReadWriteMutex::ScopedReadLock(mutex);
    delete w;  // now only a reader
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        ReadWriteMutex::ScopedWriteLock other(mutex);
        writerIn = true;
    });
    // Another reader thread still gets in only while no writer waits; the
    // writer must wait for our read lock.
    EXPECT_FALSE(writerIn.load());
    delete r;
    writer.join();
    EXPECT_TRUE(writerIn.load());
}

// A thread holding the read lock takes it again while a writer waits for it:
// the nested read must not queue behind the writer.
TEST(ReadWriteMutex, NestedReadDoesNotWaitForWaitingWriter)
{
    runWithWatchdog([] {
        ReadWriteMutex mutex;
        std::promise<void> readerHolds, writerWaiting;
        std::atomic<bool> writerDone{false};
        std::thread reader([&] {
            ReadWriteMutex::ScopedReadLock outer(mutex);
            readerHolds.set_value();
            writerWaiting.get_future().wait();
            // Give the writer its chance to queue; then nest.
            for (int i = 0; i < 1000; ++i) {
                ReadWriteMutex::ScopedReadLock inner(mutex);
                EXPECT_FALSE(writerDone.load());
            }
        });
        readerHolds.get_future().wait();
        std::thread writer([&] {
            writerWaiting.set_value();
            ReadWriteMutex::ScopedWriteLock w(mutex);
            writerDone = true;
        });
        reader.join();
        writer.join();
        EXPECT_TRUE(writerDone.load());
    });
}

TEST(ReadWriteMutex, ManyReadersAndWritersFinish)
{
    runWithWatchdog([] {
        ReadWriteMutex mutex;
        long shared = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    ReadWriteMutex::ScopedReadLock a(mutex);
                    ReadWriteMutex::ScopedReadLock b(mutex);
                    long const seen = shared;
                    EXPECT_EQ(seen % 2, 0);
                }
            });
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    ReadWriteMutex::ScopedWriteLock w(mutex);
                    ++shared;
                    ++shared;
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(shared, 8000);
    });
}
