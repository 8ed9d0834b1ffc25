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
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

// Milliseconds to wait for `seconds`, rounded up so that a timer is never
// woken before it is due; clamped to what poll(2) takes.
int pollTimeoutMs(double seconds)
{
    if (seconds <= 0.0)
        return 0;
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

RunLoop::RunLoop(Clock clock, PollFunction pollFunction)
    : clock_(std::move(clock)), poll_(std::move(pollFunction))
{
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        throw std::runtime_error(std::string("cannot create the run loop's wake-up descriptor: ") + std::strerror(errno));
}

RunLoop::~RunLoop()
{
    if (wakeFd_ >= 0)
        close(wakeFd_);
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
    timer->due = clock_() + (delay > 0.0 ? delay : 0.0);
    timer->interval = interval > 0.0 ? interval : 0.0;
    timer->callback = std::move(callback);
    Id id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
        timers_.emplace(id, std::move(timer));
    }
    wake();
    return id;
}

bool RunLoop::removeTimer(Id id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end())
        return false;
    it->second->removed = true;
    timers_.erase(it);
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
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
        watches_.emplace(id, std::move(watch));
    }
    wake();
    return id;
}

bool RunLoop::unwatchFd(Id id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end())
        return false;
    it->second->removed = true;
    watches_.erase(it);
    return true;
}

void RunLoop::post(Task task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake();
}

void RunLoop::quit()
{
    quitRequests_.fetch_add(1);
    wake();
}

void RunLoop::wake()
{
    std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    ssize_t written = write(wakeFd_, &one, sizeof one);
    (void)written;
}

void RunLoop::drainWakeFd()
{
    std::uint64_t value;
    while (read(wakeFd_, &value, sizeof value) > 0) {
    }
}

RunLoop::Result RunLoop::runFor(double seconds)
{
    return runUntil(clock_() + (seconds > 0.0 ? seconds : 0.0), false);
}

void RunLoop::run()
{
    runUntil(0.0, true);
}

bool RunLoop::runPostedTasks()
{
    std::deque<Task> tasks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks)
        task();
    return !tasks.empty();
}

void RunLoop::fireDueTimers()
{
    const double now = clock_();
    std::vector<std::shared_ptr<Timer>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, timer] : timers_) {
            if (!timer->busy && timer->due <= now)
                due.push_back(timer);
        }
    }
    for (auto& timer : due) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (timer->removed)
                continue;
            timer->busy = true;
            if (timer->interval <= 0.0) {
                // A one-shot timer leaves the loop before it fires.
                for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                    if (it->second == timer) {
                        timers_.erase(it);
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
                const double after = loop->clock_();
                std::lock_guard<std::mutex> lock(loop->mutex_);
                timer->busy = false;
                if (timer->removed || timer->interval <= 0.0)
                    return;
                double next = timer->due + timer->interval;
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
    std::lock_guard<std::mutex> lock(mutex_);
    double next = HUGE_VAL;
    for (auto& [id, timer] : timers_) {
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
    } guard(depth_);

    std::vector<struct pollfd> fds;
    std::vector<std::shared_ptr<Watch>> polled;
    for (;;) {
        if (quitRequests_.load() > 0) {
            quitRequests_.fetch_sub(1);
            return Result::Quit;
        }
        bool ranTasks = runPostedTasks();
        fireDueTimers();
        if (quitRequests_.load() > 0) {
            quitRequests_.fetch_sub(1);
            return Result::Quit;
        }

        double now = clock_();
        double waitUntil = forever ? HUGE_VAL : deadline;
        double timerDue = nextTimerDue();
        if (timerDue < waitUntil)
            waitUntil = timerDue;
        bool tasksPending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasksPending = !tasks_.empty();
        }
        int timeout = (tasksPending || ranTasks) ? 0 : (waitUntil == HUGE_VAL ? -1 : pollTimeoutMs(waitUntil - now));

        fds.clear();
        polled.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [id, watch] : watches_) {
                if (!watch->busy) {
                    fds.push_back({watch->fd, watch->events, 0});
                    polled.push_back(watch);
                }
            }
        }
        int ready = poll_(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("run loop poll failed: ") + std::strerror(errno));
        if (ready > 0) {
            if (fds[0].revents & POLLIN)
                drainWakeFd();
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                auto& watch = polled[i - 1];
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (watch->removed || watch->busy)
                        continue;
                    watch->busy = true;
                }
                struct BusyReset {
                    RunLoop* loop;
                    Watch* watch;
                    ~BusyReset()
                    {
                        std::lock_guard<std::mutex> lock(loop->mutex_);
                        watch->busy = false;
                    }
                } reset{this, watch.get()};
                watch->callback(watch->fd, fds[i].revents);
            }
        }

        if (quitRequests_.load() > 0) {
            quitRequests_.fetch_sub(1);
            return Result::Quit;
        }
        if (!forever && clock_() >= deadline) {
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
    platform::RunLoop::main().quit();
}
