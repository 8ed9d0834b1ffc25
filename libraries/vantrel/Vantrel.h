// The actor library: actors with one thread and one message queue each,
// wired by listeners that translate an emitted code into the receiver's code.
//
// An actor handles one message at a time, in the order the messages were
// posted. A "quit" message ends the actor's loop without reaching
// handleMessage; quit() then runs on the actor's thread and join() returns.
// Messages carry an untyped payload with the run-time name of its type; a
// message never frees its payload: whoever takes it owns it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "foundation/Clock.h"

namespace Vantrel {

// The 32-bit value of a four-character code, first character most significant.
constexpr int fourCharCode(const char (&text)[5])
{
    return int((uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
               (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3])));
}

constexpr int kQuitCode = fourCharCode("quit");
constexpr int kTimerStartCode = fourCharCode("strt");
constexpr int kTimerTickCode = fourCharCode("timr");

class SimpleActor;
class TickClock;

// A pointer that hands its value on when copied (the source becomes null) and
// frees nothing.
template <class T> class unique_ptr {
public:
    unique_ptr() = default;
    explicit unique_ptr(T* value) : m_value(value) {}
    unique_ptr(const unique_ptr& other) : m_value(other.m_value) { other.m_value = nullptr; }
    unique_ptr& operator=(const unique_ptr& other)
    {
        if (this != &other) {
            m_value = other.m_value;
            other.m_value = nullptr;
        }
        return *this;
    }
    T* get() const { return m_value; }
    T* release()
    {
        T* value = m_value;
        m_value = nullptr;
        return value;
    }
    T* operator->() const { return m_value; }
    T& operator*() const { return *m_value; }
    explicit operator bool() const { return m_value != nullptr; }

private:
    mutable T* m_value = nullptr;
};

class Message {
public:
    Message() = default;
    explicit Message(int code) : code(code) {}
    template <class T> Message(int code, T* payload) : code(code), m_payload(payload), m_type(typeid(T).name()) {}

    // Takes the payload out when it is of type T; otherwise (or when there is
    // none) an empty pointer and the payload stays.
    template <class T> unique_ptr<T> data()
    {
        if (!m_payload || m_type != typeid(T).name())
            return unique_ptr<T>();
        T* value = static_cast<T*>(m_payload);
        m_payload = nullptr;
        return unique_ptr<T>(value);
    }
    bool hasPayload() const { return m_payload != nullptr; }
    const char* typeName() const { return m_type; }

    SimpleActor* sender = nullptr;
    int code = 0;

private:
    void* m_payload = nullptr;
    const char* m_type = "";
};

// Anything a listener can deliver to.
class MessageReceiver {
public:
    virtual ~MessageReceiver() = default;
    // Takes a copy of the message; callable from any thread.
    virtual void receive(Message* message) = 0;
};

// A mailbox for a thread that is not an actor: poll blocks until a message
// arrives.
class Receiver : public MessageReceiver {
public:
    void receive(Message* message) override;
    // Waits for the next message and copies it out.
    void poll(Message* message);
    // The same, giving up after timeoutSeconds (real time); false then.
    bool poll(Message* message, double timeoutSeconds);
    // Drops every waiting message; returns how many there were.
    size_t clear();

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Message> m_queue;
};

class SimpleActor : public MessageReceiver {
public:
    SimpleActor();
    ~SimpleActor() override;
    SimpleActor(const SimpleActor&) = delete;
    SimpleActor& operator=(const SimpleActor&) = delete;

    // Posts a copy of the message to the queue; from any thread.
    void receive(Message* message) override;
    // The thread's body: init(), then messages until "quit", then quit().
    virtual void run();
    virtual void startHook() {}
    virtual void joinHook() {}
    virtual void quit() {}
    virtual void handleMessage(Message* message) = 0;
    virtual void init() {}

    void setName(const std::string& name) { m_name = name; }
    const std::string& name() const { return m_name; }
    // Each later emit of emitCode delivers a message of receiveCode to the
    // receiver. All wiring precedes start().
    void addListener(int emitCode, MessageReceiver* receiver, int receiveCode);
    // Starts the thread, then runs startHook().
    void start();
    // Waits for the thread's end (nothing when it never started), then runs
    // joinHook().
    void join();
    bool isRunning() const { return m_thread.joinable(); }
    // Blocks until the queue is empty and no message is being handled (or the
    // thread has ended). For callers that must know that everything posted so
    // far has been handled: messages left waiting by wakesThread are handled
    // then too.
    void waitIdle();
    // The same, giving up after timeoutSeconds (real time); false then.
    bool waitIdle(double timeoutSeconds);

    void emit(int code);
    // Delivers a copy of the message, with the listener's receive code and
    // this actor as sender, to every listener of code.
    void emit(int code, Message* message);
    template <class T> void emit(int code, T* payload)
    {
        Message message(receiverCode(code), payload);
        emit(code, &message);
    }
    // The receive code registered for code (code itself when none is).
    int receiverCode(int code) const;

protected:
    // Whether a message posted now wakes the actor's thread (the default);
    // one that does not waits in the queue, in its order, until a later
    // message wakes the thread or waitIdle is called. Runs on the posting
    // thread with the queue locked, so a subclass may keep state here that
    // only its posters read and write.
    virtual bool wakesThread(const Message&) { return true; }
    // For destructors of subclasses: posts "quit" and waits for the thread
    // when it still runs (not from the actor's own thread).
    void stopThread();
    // For run() overrides: the loop is over (wakes waitIdle callers).
    void markEnded();
    // The next message; blocks until one arrives.
    Message nextMessage();
    // The next message, or false when none arrived before clock reached
    // deadline (seconds on clock).
    bool nextMessage(Message* message, TickClock* clock, double deadline);

private:
    // For waitIdle, with the queue locked: whether the actor is idle (or
    // ended); wakes the thread for messages left waiting in the queue.
    bool idleOrWake();

    struct Listener {
        MessageReceiver* receiver;
        int receiveCode;
    };

    std::string m_name;
    std::multimap<int, Listener> m_listeners;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Message> m_queue;
    bool m_busy = false;
    bool m_ended = false;
    std::condition_variable m_idle;
    std::thread m_thread;
};

// The clock of the tick timer: the engine's clock with a wait that ends at a
// deadline on that clock or when the condition is notified.
class TickClock : public ::Clock {
public:
    // Waits on condition (lock held) until now() >= deadline or a notify; may
    // return early.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, double deadline) = 0;
};

// The absolute-time clock (CFAbsoluteTimeGetCurrent), waiting in real time.
TickClock* systemTickClock();

// A clock that moves only when told to; waits on it look at it every
// millisecond of real time.
class ManualTickClock : public TickClock {
public:
    explicit ManualTickClock(double start = 1000.0) : m_now(start) {}
    double now() override;
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, double deadline) override;
    void advance(double seconds);
    void set(double now);

private:
    std::mutex m_mutex;
    double m_now;
};

// A timer actor: on "strt" it emits "timr" at once and then once per period
// (one per period passed, also when it falls behind); "quit" stops it and it
// emits "quit".
class Timer : public SimpleActor {
public:
    // A new timer, owned by the caller; a null clock is the system clock.
    static Timer* createWithMicroseconds(int microseconds, TickClock* clock = nullptr);

    Timer(int microseconds, TickClock* clock);
    void run() override;
    void handleMessage(Message*) override {}
    void quit() override { emit(kQuitCode); }

    double periodSeconds() const { return m_period; }
    // Ticks emitted so far (each counted once it is delivered).
    uint64_t ticksEmitted() const { return m_ticks.load(); }

private:
    std::atomic<uint64_t> m_ticks{0};
    double m_period;
    TickClock* m_clock;
};

}  // namespace Vantrel
