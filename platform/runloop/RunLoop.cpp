/*
 * Drives an event loop over poll(2) in which a turn runs posted tasks, fires due timers, then
 * polls and calls back for ready descriptors. Both runFor and run go through runUntil, and a
 * callback may enter it again. Threads hand over work by changing the tables under m_mutex and
 * then writing an eventfd in the poll set, so that a blocked poll returns and looks again.
 * Callbacks run with the mutex released, so they may add, remove or post; shared pointers keep an
 * entry alive even when its own callback removes it.
 */
#include "platform/runloop/RunLoop.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

namespace {

double monotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool onMainThread()
{
    // On Linux the main thread's thread id equals the process id.
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

// Milliseconds to wait for `seconds`, rounded up so that a timer is never
// woken before it is due; clamped to what poll(2) takes.
int pollTimeoutMs(double seconds)
{
    if (seconds <= 0.0)
        return 0;
    // For example, 0.0104 seconds gives 10.4 and waits 11 ms; rounding down would wake early and
    // spin until the timer is due.
    double ms = std::ceil(seconds * 1000.0);
    if (ms > 2147483647.0)
        return 2147483647;
    return static_cast<int>(ms);
}

}  // namespace

RunLoop::RunLoop()
    : RunLoop(monotonicSeconds, [](struct pollfd* fds, nfds_t n, int timeout) { return ::poll(fds, n, timeout); })
{
}

RunLoop::RunLoop(Clock clock, PollFunction pollFunction) : m_clock(std::move(clock)), m_poll(std::move(pollFunction))
{
    // Non-blocking matters here, since drainWakeFd reads until the read fails.
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0)
        throw std::runtime_error(std::string("cannot create the run loop's wake-up descriptor: ") +
                                 std::strerror(errno));
}

RunLoop::~RunLoop()
{
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

RunLoop& RunLoop::main()
{
    static RunLoop loop;
    return loop;
}

RunLoop& RunLoop::current()
{
    if (onMainThread())
        return main();
    thread_local RunLoop loop;
    return loop;
}

RunLoop::Id RunLoop::addTimer(double delay, double interval, TimerCallback callback)
{
    auto timer = std::make_shared<Timer>();
    // A negative delay counts as zero, so the timer is due at the next turn.
    timer->due = m_clock() + (delay > 0.0 ? delay : 0.0);
    timer->interval = interval > 0.0 ? interval : 0.0;
    timer->callback = std::move(callback);
    Id id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
        m_timers.emplace(id, std::move(timer));
    }
    // A poll already blocked computed its timeout without this timer, so it has to return and
    // compute it again.
    wake();
    return id;
}

bool RunLoop::removeTimer(Id id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return false;
    // A turn in progress may hold its own pointer to this timer; the flag tells it that erasing
    // the map entry is not the whole story.
    it->second->removed = true;
    m_timers.erase(it);
    return true;
}

RunLoop::Id RunLoop::watchFd(int fd, short events, FdCallback callback)
{
    if (fd < 0)
        throw std::invalid_argument("RunLoop::watchFd: negative file descriptor");
    auto watch = std::make_shared<Watch>();
    watch->fd = fd;
    watch->events = events;
    watch->callback = std::move(callback);
    Id id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
        m_watches.emplace(id, std::move(watch));
    }
    // The poll set is built before each wait, so a blocked poll would not see the new descriptor
    // until something else woke it.
    wake();
    return id;
}

bool RunLoop::unwatchFd(Id id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_watches.find(id);
    if (it == m_watches.end())
        return false;
    it->second->removed = true;
    m_watches.erase(it);
    return true;
}

void RunLoop::post(Task task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    wake();
}

void RunLoop::quit()
{
    // Requests are counted, and each run that returns Quit uses up one: with two nested runs, two
    // calls end both, the innermost first.
    m_quitRequests.fetch_add(1);
    wake();
}

void RunLoop::wake()
{
    std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    ssize_t written = write(m_wakeFd, &one, sizeof one);
    (void)written;
}

void RunLoop::drainWakeFd()
{
    std::uint64_t value;
    // The first read resets the counter to zero, however many wakes it gathered; the next one
    // fails and ends the loop.
    while (read(m_wakeFd, &value, sizeof value) > 0) {
    }
}

RunLoop::Result RunLoop::runFor(double seconds)
{
    return runUntil(m_clock() + (seconds > 0.0 ? seconds : 0.0), false);
}

void RunLoop::run()
{
    runUntil(0.0, true);
}

bool RunLoop::runPostedTasks()
{
    std::deque<Task> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taking the whole queue lets tasks post without deadlock, and what they post waits for
        // the next call, so a task that posts itself again cannot keep this loop going for ever.
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks)
        task();
    return !tasks.empty();
}

void RunLoop::fireDueTimers()
{
    const double now = m_clock();
    std::vector<std::shared_ptr<Timer>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [id, timer] : m_timers) {
            if (!timer->busy && timer->due <= now)
                due.push_back(timer);
        }
    }
    for (auto& timer : due) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // An earlier callback in this batch may have removed the timer after it was collected.
            if (timer->removed)
                continue;
            timer->busy = true;
            if (timer->interval <= 0.0) {
                // A one-shot timer leaves the loop before it fires.
                for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                    // The batch holds no ids, so the entry is found by its pointer.
                    if (it->second == timer) {
                        m_timers.erase(it);
                        break;
                    }
                }
                timer->removed = true;
            }
        }
        // After the callback (also when it throws): the next tick on the
        // timer's own schedule; ticks that the callback overran are skipped.
        struct Reschedule {
            RunLoop* loop;
            Timer* timer;
            ~Reschedule()
            {
                const double after = loop->m_clock();
                std::lock_guard<std::mutex> lock(loop->m_mutex);
                timer->busy = false;
                if (timer->removed || timer->interval <= 0.0)
                    return;
                double next = timer->due + timer->interval;
                // With due 10, interval 1 and a callback ending at 12.3, the plain next tick of 11
                // has passed; 12.3 + 1 - 0.3 gives 13, still on the original schedule.
                if (next <= after)
                    next = after + timer->interval - std::fmod(after - timer->due, timer->interval);
                timer->due = next;
            }
        } reschedule{this, timer.get()};
        timer->callback();
    }
}

double RunLoop::nextTimerDue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    double next = HUGE_VAL;
    for (auto& [id, timer] : m_timers) {
        // A busy timer belongs to an outer run and keeps its old due time; counting it would make
        // a nested run poll with no wait, over and over.
        if (!timer->busy && timer->due < next)
            next = timer->due;
    }
    return next;
}

RunLoop::Result RunLoop::runUntil(double deadline, bool forever)
{
    struct DepthGuard {
        int& depth;
        explicit DepthGuard(int& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(m_depth);

    std::vector<struct pollfd> fds;
    std::vector<std::shared_ptr<Watch>> polled;
    for (;;) {
        // A quit requested before this run began ends it here, before any task or timer runs.
        if (m_quitRequests.load() > 0) {
            m_quitRequests.fetch_sub(1);
            return Result::Quit;
        }
        bool ranTasks = runPostedTasks();
        fireDueTimers();
        if (m_quitRequests.load() > 0) {
            m_quitRequests.fetch_sub(1);
            return Result::Quit;
        }

        double now = m_clock();
        double waitUntil = forever ? HUGE_VAL : deadline;
        double timerDue = nextTimerDue();
        if (timerDue < waitUntil)
            waitUntil = timerDue;
        bool tasksPending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            tasksPending = !m_tasks.empty();
        }
        // Waiting tasks, or tasks that just ran, make the poll return at once. Otherwise it sleeps
        // until the nearer of deadline and next timer: 0.25 seconds away gives 250 ms, and neither
        // gives -1, which blocks until a descriptor or a wake.
        int timeout = (tasksPending || ranTasks) ? 0 : (waitUntil == HUGE_VAL ? -1 : pollTimeoutMs(waitUntil - now));

        fds.clear();
        polled.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& [id, watch] : m_watches) {
                // A descriptor whose callback is still running in an outer run may well stay
                // readable, and would make every nested poll return immediately.
                if (!watch->busy) {
                    fds.push_back({watch->fd, watch->events, 0});
                    polled.push_back(watch);
                }
            }
        }
        int ready = m_poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
        // An interrupted poll is no failure: the quit and deadline checks below still run, and the
        // next turn computes a new timeout.
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("run loop poll failed: ") + std::strerror(errno));
        if (ready > 0) {
            if (fds[0].revents & POLLIN)
                drainWakeFd();
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                // Slot 0 of fds is the wake descriptor, so polled lags by one; both lists must be
                // filled in step.
                auto& watch = polled[i - 1];
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // A callback earlier in this pass, or another thread, may have unwatched it
                    // since the poll set was built.
                    if (watch->removed || watch->busy)
                        continue;
                    watch->busy = true;
                }
                struct BusyReset {
                    RunLoop* loop;
                    Watch* watch;
                    // Being a destructor, this also clears the flag when the callback throws;
                    // otherwise the descriptor would never be polled again.
                    ~BusyReset()
                    {
                        std::lock_guard<std::mutex> lock(loop->m_mutex);
                        watch->busy = false;
                    }
                } reset{this, watch.get()};
                watch->callback(watch->fd, fds[i].revents);
            }
        }

        if (m_quitRequests.load() > 0) {
            m_quitRequests.fetch_sub(1);
            return Result::Quit;
        }
        if (!forever && m_clock() >= deadline) {
            // Tasks posted during this turn still run before returning.
            runPostedTasks();
            return Result::TimedOut;
        }
    }
}

}  // namespace platform

int RunCurrentEventLoop(double seconds)
{
    return platform::RunLoop::current().runFor(seconds) == platform::RunLoop::Result::Quit ? eventLoopQuitErr
                                                                                           : eventLoopTimedOutErr;
}

void QuitApplicationEventLoop()
{
    // Acts on the main loop whichever thread calls it; a loop of the calling thread's own keeps
    // running.
    platform::RunLoop::main().quit();
}
