// The actor library: ordered delivery through listeners that translate codes,
// typed payloads, "quit" semantics, the blocking receiver and the tick timer
// on a clock moved by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "libraries/vantrel/Vantrel.h"

using namespace Vantrel;

namespace {

// Records the codes it handles, the thread it handled them on, and whether
// quit() ran; forwards code 1 as its emitted code 100.
class Recorder : public SimpleActor {
public:
    void handleMessage(Message* message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(message->code);
        threads.push_back(std::this_thread::get_id());
        if (message->code == 1)
            emit(100);
        if (message->code == 2) {
            unique_ptr<int> payload = message->data<int>();
            if (payload)
                payloads.push_back(*payload), delete payload.release();
        }
    }
    void quit() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        quitThread = std::this_thread::get_id();
        quitRan = true;
        emit(kQuitCode);
    }
    std::mutex mutex;
    std::vector<int> codes;
    std::vector<int> payloads;
    std::vector<std::thread::id> threads;
    std::thread::id quitThread;
    bool quitRan = false;
};

void post(MessageReceiver* to, int code)
{
    Message m(code);
    to->receive(&m);
}

}  // namespace

TEST(Vantrel, MessagesArriveInOrderOnTheActorsThreadThroughTranslatingListeners)
{
    Recorder first, second;
    Receiver sink;
    first.addListener(100, &second, 7);
    second.addListener(kQuitCode, &sink, 55);
    first.addListener(kQuitCode, &second, kQuitCode);
    first.start();
    second.start();
    for (int i = 0; i < 200; ++i)
        post(&first, i % 2 ? 1 : 3);
    post(&first, kQuitCode);
    post(&first, 9);  // after quit: never handled
    first.join();
    second.join();

    ASSERT_EQ(first.codes.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(first.codes[size_t(i)], i % 2 ? 1 : 3);
    EXPECT_NE(first.threads[0], std::this_thread::get_id());
    EXPECT_EQ(first.quitThread, first.threads[0]);
    // 100 forwarded ones as 7, all before the cascaded quit.
    EXPECT_EQ(second.codes, std::vector<int>(100, 7));
    EXPECT_TRUE(second.quitRan);
    Message answer;
    ASSERT_TRUE(sink.poll(&answer, 5.0));
    EXPECT_EQ(answer.code, 55);
    EXPECT_EQ(answer.sender, &second);
}

TEST(Vantrel, TypedPayloadIsTakenOnlyAsItsOwnType)
{
    int* value = new int(42);
    Message m(2, value);
    EXPECT_FALSE(m.data<double>());
    EXPECT_TRUE(m.hasPayload());
    unique_ptr<int> taken = m.data<int>();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 42);
    EXPECT_FALSE(m.data<int>());   // taken out once
    unique_ptr<int> copy = taken;  // the value moves on, nothing is freed
    EXPECT_FALSE(taken);
    delete copy.release();

    Recorder actor;
    actor.start();
    int* payload = new int(7);
    actor.emit(0);  // no listener: nothing happens
    Message typed(2, payload);
    actor.receive(&typed);
    post(&actor, kQuitCode);
    actor.join();
    EXPECT_EQ(actor.payloads, std::vector<int>{7});
}

TEST(Vantrel, ReceiverPollWaitsAndTimesOut)
{
    Receiver receiver;
    Message m;
    EXPECT_FALSE(receiver.poll(&m, 0.01));
    std::thread sender([&] { post(&receiver, 12); });
    receiver.poll(&m);
    sender.join();
    EXPECT_EQ(m.code, 12);
    post(&receiver, 1);
    post(&receiver, 2);
    EXPECT_EQ(receiver.clear(), 2u);
}

TEST(Vantrel, WaitIdleReturnsOnceEverythingPostedIsHandled)
{
    Recorder actor;
    actor.start();
    for (int i = 0; i < 1000; ++i)
        post(&actor, 3);
    actor.waitIdle();
    {
        std::lock_guard<std::mutex> lock(actor.mutex);
        EXPECT_EQ(actor.codes.size(), 1000u);
    }
    post(&actor, kQuitCode);
    actor.join();
    actor.waitIdle();  // ended: returns at once
}

// An actor held up in a message is not idle: the timed wait gives up; once
// the message is done it returns true.
TEST(Vantrel, TimedWaitIdleGivesUpWhileAMessageIsBeingHandled)
{
    class Blocking : public SimpleActor {
    public:
        void handleMessage(Message*) override
        {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [this] { return open; });
        }
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
    } actor;
    actor.start();
    post(&actor, 1);
    EXPECT_FALSE(actor.waitIdle(0.05));
    {
        std::lock_guard<std::mutex> lock(actor.mutex);
        actor.open = true;
    }
    actor.released.notify_all();
    EXPECT_TRUE(actor.waitIdle(60.0));
    post(&actor, kQuitCode);
    actor.join();
    EXPECT_TRUE(actor.waitIdle(0.0));  // ended
}

// A message that does not wake the thread waits in its order until one that
// does arrives, or until waitIdle asks for everything posted.
TEST(Vantrel, AMessageThatDoesNotWakeTheThreadIsHandledWithTheNextOneThatDoes)
{
    class Lazy : public Recorder {
    protected:
        bool wakesThread(const Message& message) override { return message.code != 7; }
    } actor;
    actor.start();
    actor.waitIdle();
    post(&actor, 7);
    // Long enough for a woken thread to handle it (it is never handled, so
    // the margin cannot make the test fail).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(actor.mutex);
        EXPECT_TRUE(actor.codes.empty());
    }
    post(&actor, 8);
    actor.waitIdle();
    {
        std::lock_guard<std::mutex> lock(actor.mutex);
        EXPECT_EQ(actor.codes, (std::vector<int>{7, 8}));
    }
    post(&actor, 7);
    EXPECT_TRUE(actor.waitIdle(60.0));
    {
        std::lock_guard<std::mutex> lock(actor.mutex);
        EXPECT_EQ(actor.codes, (std::vector<int>{7, 8, 7}));
    }
    post(&actor, kQuitCode);
    actor.join();
}

TEST(Vantrel, TimerTicksOncePerPeriodOfItsClockBetweenStartAndQuit)
{
    ManualTickClock clock(500.0);
    std::unique_ptr<Timer> timer(Timer::createWithMicroseconds(100000, &clock));
    Receiver ticks;
    timer->addListener(kTimerTickCode, &ticks, 1);
    timer->addListener(kQuitCode, &ticks, kQuitCode);
    timer->start();

    clock.advance(1.0);  // not started yet: no tick
    timer->waitIdle();
    Message m;
    EXPECT_FALSE(ticks.poll(&m, 0.02));

    post(timer.get(), kTimerStartCode);
    timer->waitIdle();
    ASSERT_TRUE(ticks.poll(&m, 5.0));  // the start's own tick
    EXPECT_EQ(m.code, 1);
    clock.advance(0.099);
    EXPECT_FALSE(ticks.poll(&m, 0.02));
    clock.advance(0.002);
    ASSERT_TRUE(ticks.poll(&m, 5.0));
    EXPECT_EQ(m.code, 1);
    EXPECT_EQ(m.sender, timer.get());

    // Three periods at once: three ticks.
    clock.advance(0.3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ticks.poll(&m, 5.0));
        EXPECT_EQ(m.code, 1);
    }
    EXPECT_FALSE(ticks.poll(&m, 0.02));

    post(timer.get(), kQuitCode);
    timer->join();
    ASSERT_TRUE(ticks.poll(&m, 5.0));
    EXPECT_EQ(m.code, kQuitCode);
}

TEST(Vantrel, TimerOnTheSystemClockTicks)
{
    std::unique_ptr<Timer> timer(Timer::createWithMicroseconds(1000));
    Receiver ticks;
    timer->addListener(kTimerTickCode, &ticks, 1);
    timer->start();
    post(timer.get(), kTimerStartCode);
    Message m;
    ASSERT_TRUE(ticks.poll(&m, 5.0));
    ASSERT_TRUE(ticks.poll(&m, 5.0));
    post(timer.get(), kQuitCode);
    timer->join();
}

TEST(Vantrel, FourCharacterCodes)
{
    EXPECT_EQ(fourCharCode("quit"), 0x71756974);
    EXPECT_EQ(kTimerStartCode, 0x73747274);
    EXPECT_EQ(kTimerTickCode, 0x74696D72);
}
