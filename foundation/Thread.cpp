#include "foundation/Thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"

namespace {

std::atomic<bool> s_schedulingRefusalLogged{false};

void logSchedulingRefusal(int policy, int priority, int error)
{
    if (s_schedulingRefusalLogged.exchange(true))
        return;
    PlatformFoundation::SystemLog(
        "thread scheduling policy %d priority %d refused (%s); running with the default scheduling", policy, priority,
        strerror(error));
}

void currentParameters(int* policy, sched_param* param)
{
    if (pthread_getschedparam(pthread_self(), policy, param) != 0)
        throw SetupException("Error in pthread_getschedparam", -1);
}

bool isNormalPolicy(int policy)
{
    return policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE;
}

// The calling thread under the normal policy at the nice value that stands for
// `priority`, relative to the process's own nice. A nice value more urgent
// than the process may take (no privilege, RLIMIT_NICE) is brought to the
// most urgent one it may take: that is what the system honours, not a refusal.
int applyNice(int priority)
{
    int policy = 0;
    sched_param param{};
    if (const int rc = pthread_getschedparam(pthread_self(), &policy, &param); rc != 0)
        return rc;
    if (!isNormalPolicy(policy)) {
        // Leaving a real-time policy is always allowed.
        sched_param normal{};
        const int rc = pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        if (rc != 0)
            return rc;
    }
    const pid_t thread = gettid();
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, getpid());  // the main thread's
    const int current = getpriority(PRIO_PROCESS, thread);
    if (errno != 0)
        return errno;
    const int target = std::clamp(base + Thread::niceOffsetForPriority(priority), -20, 19);
    if (target == current || setpriority(PRIO_PROCESS, thread, target) == 0)
        return 0;
    if (errno != EACCES && errno != EPERM)
        return errno;
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) == 0) {
        const int lowest = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
        const int allowed = std::max(target, lowest);
        if (allowed < current)
            setpriority(PRIO_PROCESS, thread, allowed);
    }
    return 0;
}

// The calling thread under `policy` at `priority`. A real-time policy that the
// process may not use (EPERM) becomes the normal policy with a nice value.
int applyScheduling(int policy, int priority)
{
    int rc = 0;
    if (isNormalPolicy(policy)) {
        rc = applyNice(priority);
    } else {
        sched_param param{};
        param.sched_priority = priority;
        rc = pthread_setschedparam(pthread_self(), policy, &param);
        if (rc == EPERM)
            rc = applyNice(priority);
    }
    if (rc != 0)
        logSchedulingRefusal(policy, priority, rc);
    return rc;
}

}  // namespace

Thread::Thread(int priority, int policy) : m_priority(priority), m_policy(policy) {}

Thread::~Thread()
{
    // An owner that never joined: let the system reclaim the thread when it ends.
    if (m_joinable)
        pthread_detach(m_thread);
}

int Thread::start()
{
    if (m_joinable)
        return EBUSY;
    const int rc = pthread_create(&m_thread, nullptr, &Thread::threadFunction, this);
    if (rc == 0)
        m_joinable = true;
    return rc;
}

int Thread::join()
{
    if (!m_joinable)
        return EINVAL;
    const int rc = pthread_join(m_thread, nullptr);
    if (rc == 0)
        m_joinable = false;
    return rc;
}

void* Thread::threadFunction(void* arg)
{
    auto* self = static_cast<Thread*>(arg);
    applyScheduling(self->m_policy, self->m_priority);
    try {
        self->run();
    } catch (const std::exception& e) {
        PlatformFoundation::SystemLog("thread ended by an exception: %s", e.what());
    } catch (...) {
        PlatformFoundation::SystemLog("thread ended by an unknown exception");
    }
    try {
        self->cleanup();
    } catch (const std::exception& e) {
        PlatformFoundation::SystemLog("thread clean-up failed: %s", e.what());
    } catch (...) {
        PlatformFoundation::SystemLog("thread clean-up failed with an unknown exception");
    }
    return nullptr;
}

void* Thread::acceptVisitor(Visitor* visitor, void* a, void* b)
{
    return visitor->visitThread(this, a, b);
}

int Thread::getMinPthreadPriority(int policy)
{
    return sched_get_priority_min(policy);
}
int Thread::getMaxPthreadPriority(int policy)
{
    return sched_get_priority_max(policy);
}

int Thread::getCurrentPthreadPriority()
{
    int policy = 0;
    sched_param param{};
    currentParameters(&policy, &param);
    return param.sched_priority;
}

int Thread::getCurrentPthreadPolicy()
{
    int policy = 0;
    sched_param param{};
    currentParameters(&policy, &param);
    return policy;
}

int Thread::getCurrentMaxPthreadPriority()
{
    return sched_get_priority_max(getCurrentPthreadPolicy());
}
int Thread::getCurrentMinPthreadPriority()
{
    return sched_get_priority_min(getCurrentPthreadPolicy());
}

int Thread::setCurrentPthreadPriority(int priority)
{
    int policy = 0;
    sched_param param{};
    currentParameters(&policy, &param);
    return applyScheduling(policy, priority);
}

int Thread::setCurrentPthreadScheduling(int policy, int priority)
{
    return applyScheduling(policy, priority);
}

int Thread::niceOffsetForPriority(int priority)
{
    return -std::clamp(priority - kOrdinaryPriority, 0, 20);
}
