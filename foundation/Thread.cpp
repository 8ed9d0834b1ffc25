#include "foundation/Thread.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"

namespace {

std::atomic<bool> s_schedulingRefusalLogged{false};

void logSchedulingRefusal(int policy, int priority, int error) {
    if (s_schedulingRefusalLogged.exchange(true)) return;
    PlatformFoundation::SystemLog(
        "thread scheduling policy %d priority %d refused (%s); running with the default scheduling", policy,
        priority, strerror(error));
}

void currentParameters(int* policy, sched_param* param) {
    if (pthread_getschedparam(pthread_self(), policy, param) != 0)
        throw SetupException("Error in pthread_getschedparam", -1);
}

}  // namespace

Thread::Thread(int priority, int policy) : m_priority(priority), m_policy(policy) {}

Thread::~Thread() {
    // An owner that never joined: let the system reclaim the thread when it ends.
    if (m_joinable) pthread_detach(m_thread);
}

int Thread::start() {
    if (m_joinable) return EBUSY;
    const int rc = pthread_create(&m_thread, nullptr, &Thread::threadFunction, this);
    if (rc == 0) m_joinable = true;
    return rc;
}

int Thread::join() {
    if (!m_joinable) return EINVAL;
    const int rc = pthread_join(m_thread, nullptr);
    if (rc == 0) m_joinable = false;
    return rc;
}

void* Thread::threadFunction(void* arg) {
    auto* self = static_cast<Thread*>(arg);
    sched_param param{};
    param.sched_priority = self->m_priority;
    const int rc = pthread_setschedparam(pthread_self(), self->m_policy, &param);
    if (rc != 0) logSchedulingRefusal(self->m_policy, self->m_priority, rc);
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

void* Thread::acceptVisitor(Visitor* visitor, void* a, void* b) { return visitor->visitThread(this, a, b); }

int Thread::getMinPthreadPriority(int policy) { return sched_get_priority_min(policy); }
int Thread::getMaxPthreadPriority(int policy) { return sched_get_priority_max(policy); }

int Thread::getCurrentPthreadPriority() {
    int policy = 0;
    sched_param param{};
    currentParameters(&policy, &param);
    return param.sched_priority;
}

int Thread::getCurrentPthreadPolicy() {
    int policy = 0;
    sched_param param{};
    currentParameters(&policy, &param);
    return policy;
}

int Thread::getCurrentMaxPthreadPriority() { return sched_get_priority_max(getCurrentPthreadPolicy()); }
int Thread::getCurrentMinPthreadPriority() { return sched_get_priority_min(getCurrentPthreadPolicy()); }

int Thread::setCurrentPthreadPriority(int priority) {
    int policy = 0;
    sched_param param{};
    currentParameters(&policy, &param);
    param.sched_priority = priority;
    const int rc = pthread_setschedparam(pthread_self(), policy, &param);
    if (rc != 0) logSchedulingRefusal(policy, priority, rc);
    return rc;
}
