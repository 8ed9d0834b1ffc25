#pragma once
// One event loop per thread over poll(2): timers, watched file descriptors and
// tasks posted from any thread. The process's main thread has the main loop;
// the engine pumps it while it waits and the recorder program runs it.
//
// Runs nest: a callback may run the loop again (the engine's waits do so when
// a pause is asked for from a callback). While a timer's or a descriptor's
// callback runs, nested runs do not fire that same timer or descriptor again.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

class RunLoop {
public:
    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;
    // Same contract as poll(2); tests replace it to move a fake clock.
    using PollFunction = std::function<int(struct pollfd*, nfds_t, int)>;
    using Task = std::function<void()>;
    using TimerCallback = std::function<void()>;
    using FdCallback = std::function<void(int fd, short revents)>;
    using Id = std::uint64_t;

    enum class Result { TimedOut, Quit };

    RunLoop();
    RunLoop(Clock clock, PollFunction pollFunction);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The loop of the process's main thread (made on first use).
    static RunLoop& main();
    // The loop of the calling thread: the main loop on the main thread, a
    // loop of the thread's own elsewhere.
    static RunLoop& current();

    // A timer first fires `delay` seconds from now, then every `interval`
    // seconds (0: once). Ticks that fell behind are skipped, not run late.
    Id addTimer(double delay, double interval, TimerCallback callback);
    bool removeTimer(Id id);

    // Calls `callback` while `fd` shows any of `events` (level-triggered).
    Id watchFd(int fd, short events, FdCallback callback);
    bool unwatchFd(Id id);

    // Runs `task` on the loop's thread at its next turn. Any thread.
    void post(Task task);
    // Ends the innermost run of the loop. Any thread.
    void quit();

    // Runs the loop until `seconds` have passed or quit() was called; always
    // takes at least one turn (posted tasks, due timers, ready descriptors).
    Result runFor(double seconds);
    // Runs the loop until quit().
    void run();

    double now() const { return m_clock(); }
    int depth() const { return m_depth; }

private:
    struct Timer {
        double due = 0.0;
        double interval = 0.0;
        TimerCallback callback;
        bool busy = false;
        bool removed = false;
    };
    struct Watch {
        int fd = -1;
        short events = 0;
        FdCallback callback;
        bool busy = false;
        bool removed = false;
    };

    Result runUntil(double deadline, bool forever);
    bool runPostedTasks();
    void fireDueTimers();
    double nextTimerDue();
    void drainWakeFd();
    void wake();

    Clock m_clock;
    PollFunction m_poll;
    int m_wakeFd = -1;
    int m_depth = 0;
    std::atomic<int> m_quitRequests{0};

    std::mutex m_mutex;  // guards the maps, the task queue and next ids
    Id m_nextId = 1;
    std::map<Id, std::shared_ptr<Timer>> m_timers;
    std::map<Id, std::shared_ptr<Watch>> m_watches;
    std::deque<Task> m_tasks;
};

}  // namespace platform

// The event-loop calls the engine was written against, over the calling
// thread's RunLoop.
constexpr int eventLoopTimedOutErr = -9875;
constexpr int eventLoopQuitErr = -9876;

// Runs the calling thread's loop for `seconds`; answers eventLoopTimedOutErr
// when the time ran out, eventLoopQuitErr when the loop was quit.
int RunCurrentEventLoop(double seconds);
// Ends the innermost run of the main loop.
void QuitApplicationEventLoop();
