/*
 * Runs actors, each a thread that drains its own message queue, and a timer actor built on the
 * same queue. An emitted message is copied to the receiver of each matching listener; an actor
 * that receives one queues it, and its handler runs later on its own thread, not on the sender's.
 * One mutex per actor guards the queue and the busy and ended flags, from which waitIdle tells
 * whether the posted work is done. The listeners are read without a lock, so the order is
 * addListener, start, messages, a quit message, then join.
 */
#include "libraries/vantrel/Vantrel.h"

#include <chrono>
#include <exception>

#include <pthread.h>

#include "platform/foundation/AbsoluteTime.h"
#include "platform/foundation/SystemLog.h"

namespace Vantrel {

// ---- Receiver ----

void Receiver::receive(Message* message)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(*message);
    }
    m_arrived.notify_all();
}

void Receiver::poll(Message* message)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate returns at once when a message came before the wait began, and sleeps again
    // when another polling thread took the message first.
    m_arrived.wait(lock, [this] { return !m_queue.empty(); });
    *message = m_queue.front();
    m_queue.pop_front();
}

bool Receiver::poll(Message* message, double timeoutSeconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A negative or NaN timeout becomes zero: the queue is looked at once, and a message already
    // there is still returned.
    const auto timeout = std::chrono::duration<double>(timeoutSeconds > 0.0 ? timeoutSeconds : 0.0);
    if (!m_arrived.wait_for(lock, timeout, [this] { return !m_queue.empty(); }))
        return false;
    *message = m_queue.front();
    m_queue.pop_front();
    return true;
}

size_t Receiver::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t n = m_queue.size();
    m_queue.clear();
    return n;
}

// ---- SimpleActor ----

SimpleActor::SimpleActor() = default;

SimpleActor::~SimpleActor()
{
    stopThread();
}

void SimpleActor::stopThread()
{
    // An actor destroyed while its thread runs would leave the thread with a
    // dangling object: stop it first.
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            // The quit queues behind earlier messages, which a running loop still handles before
            // the join returns. It passes through wakesThread too: an override that answers false
            // for it could leave the thread asleep and this join waiting forever.
            Message quitMessage(kQuitCode);
            receive(&quitMessage);
            m_thread.join();
        }
    }
}

void SimpleActor::receive(Message* message)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wake = wakesThread(*message);
        m_queue.push_back(*message);
    }
    if (wake)
        m_arrived.notify_one();
}

Message SimpleActor::nextMessage()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_busy = false;
    if (m_queue.empty())
        m_idle.notify_all();
    m_arrived.wait(lock, [this] { return !m_queue.empty(); });
    // Set under the same lock as the pop, so waitIdle cannot catch a message that has left the
    // queue but does not yet count as being handled.
    m_busy = true;
    Message message = m_queue.front();
    m_queue.pop_front();
    return message;
}

bool SimpleActor::nextMessage(Message* message, TickClock* clock, double deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_busy = false;
    if (m_queue.empty())
        m_idle.notify_all();
    // The deadline counts only while the queue is empty; a waiting message is returned even when
    // it has passed. The loop is needed because waitUntil may return early.
    while (m_queue.empty()) {
        if (clock->now() >= deadline)
            return false;
        clock->waitUntil(lock, m_arrived, deadline);
    }
    m_busy = true;
    *message = m_queue.front();
    m_queue.pop_front();
    return true;
}

// Not for use inside the actor's own handler: m_busy is true there, so the wait could not end.
void SimpleActor::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return idleOrWake(); });
}

bool SimpleActor::waitIdle(double timeoutSeconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto timeout = std::chrono::duration<double>(timeoutSeconds > 0.0 ? timeoutSeconds : 0.0);
    return m_idle.wait_for(lock, timeout, [this] { return idleOrWake(); });
}

bool SimpleActor::idleOrWake()
{
    // Tested first, because an ended loop takes out no more messages: waiting for an empty queue
    // could hang.
    if (m_ended)
        return true;
    // Messages that were posted without waking the thread are due now; one
    // may have come after the thread went to sleep, so this is asked at each
    // look at the queue.
    if (!m_queue.empty()) {
        m_arrived.notify_one();
        return false;
    }
    return !m_busy;
}

void SimpleActor::markEnded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_busy = false;
    m_idle.notify_all();
}

// A failed init() is logged and the loop still starts. The thread name is cut to 15 characters
// because Linux refuses a longer one.
void SimpleActor::run()
{
    // The actor's name on its thread, for debuggers and profilers.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    try {
        init();
    } catch (const std::exception& e) {
        PlatformFoundation::SystemLog("actor %s: init failed: %s", m_name.c_str(), e.what());
    } catch (...) {
        PlatformFoundation::SystemLog("actor %s: init failed", m_name.c_str());
    }
    for (;;) {
        Message message = nextMessage();
        if (message.code == kQuitCode)
            break;
        // The engine's actors turn their own failures into the input's error
        // path; this is the last guard so that nothing leaves the thread.
        try {
            handleMessage(&message);
        } catch (const std::exception& e) {
            PlatformFoundation::SystemLog("actor %s: message %d failed: %s", m_name.c_str(), message.code, e.what());
        } catch (...) {
            PlatformFoundation::SystemLog("actor %s: message %d failed", m_name.c_str(), message.code);
        }
    }
    try {
        quit();
    } catch (...) {
        PlatformFoundation::SystemLog("actor %s: quit failed", m_name.c_str());
    }
    // Reached even when quit() throws, so waitIdle callers are released. m_busy stays true until
    // here, so they also wait for quit() to finish.
    markEnded();
}

// Several listeners may share one emit code. The receiver is a bare pointer and must live as long
// as this actor emits to it.
void SimpleActor::addListener(int emitCode, MessageReceiver* receiver, int receiveCode)
{
    m_listeners.emplace(emitCode, Listener{receiver, receiveCode});
}

void SimpleActor::start()
{
    if (m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Needed for a start after an earlier join(): left true, it would make waitIdle return
        // without waiting.
        m_ended = false;
        m_busy = true;  // until the thread has run init() and looks at the queue
    }
    m_thread = std::thread([this] { run(); });
    startHook();
}

// Posts no quit itself, so it blocks until the thread has been told to end by other means.
void SimpleActor::join()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    joinHook();
}

void SimpleActor::emit(int code)
{
    Message message(receiverCode(code));
    emit(code, &message);
}

void SimpleActor::emit(int code, Message* message)
{
    auto range = m_listeners.equal_range(code);
    for (auto it = range.first; it != range.second; ++it) {
        // Each listener gets its own copy, so the caller's message keeps its code and sender. With
        // code 5 registered to receive codes 9 and 12, one emit delivers a 9 and a 12.
        Message copy = *message;
        copy.sender = this;
        copy.code = it->second.receiveCode;
        it->second.receiver->receive(&copy);
    }
}

int SimpleActor::receiverCode(int code) const
{
    auto it = m_listeners.find(code);
    return it == m_listeners.end() ? code : it->second.receiveCode;
}

// ---- clocks ----

namespace {

class SystemTickClock : public TickClock {
public:
    double now() override { return CFAbsoluteTimeGetCurrent(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, double deadline) override
    {
        const double left = deadline - now();
        if (left <= 0.0)
            return;
        condition.wait_for(lock, std::chrono::duration<double>(left));
    }
};

}  // namespace

TickClock* systemTickClock()
{
    static SystemTickClock clock;
    return &clock;
}

double ManualTickClock::now()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

void ManualTickClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, double)
{
    // advance() and set() do not notify the condition, so the wait is kept short and the caller
    // looks at the clock again.
    condition.wait_for(lock, std::chrono::milliseconds(1));
}

void ManualTickClock::advance(double seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += seconds;
}

void ManualTickClock::set(double now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now = now;
}

// ---- Timer ----

Timer* Timer::createWithMicroseconds(int microseconds, TickClock* clock)
{
    return new Timer(microseconds, clock);
}

// A zero or negative period becomes one microsecond, since the catch-up loop in run() could not
// end with a period of zero.
Timer::Timer(int microseconds, TickClock* clock)
    : m_period((microseconds > 0 ? microseconds : 1) / 1e6), m_clock(clock ? clock : systemTickClock())
{
    setName("timer");
}

// Replaces the base loop, so init() and handleMessage() are not called. Before the start it blocks
// without a deadline; a second start and unknown codes are dropped.
void Timer::run()
{
    bool ticking = false;
    double next = 0.0;
    for (;;) {
        Message message;
        bool got;
        if (ticking) {
            got = nextMessage(&message, m_clock, next);
        } else {
            message = nextMessage();
            got = true;
        }
        if (got) {
            if (message.code == kQuitCode)
                break;
            if (message.code == kTimerStartCode && !ticking) {
                // The first tick comes with the start, so that the first
                // period begins when the recording does.
                ticking = true;
                // Taken before the first tick is emitted, so the time spent delivering it does not
                // push back the second.
                next = m_clock->now() + m_period;
                emit(kTimerTickCode);
                ++m_ticks;
            }
            continue;
        }
        // One tick per period passed.
        const double now = m_clock->now();
        // Stepping from the previous due time keeps lateness from adding up. With a period of
        // 0.01, next at 5.01 and now at 5.035, three ticks go out and next ends at 5.04.
        while (next <= now) {
            emit(kTimerTickCode);
            ++m_ticks;
            next += m_period;
        }
    }
    quit();
    markEnded();
}

}  // namespace Vantrel
