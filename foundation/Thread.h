// A POSIX thread that runs a subclass's run() under a scheduling policy and
// priority fixed at construction.
//
// The new thread applies its policy and priority to itself, then calls run()
// and cleanup(). A real-time policy (SCHED_RR) is used where the process may
// use it; elsewhere, and under the normal policy, which takes no priority on
// Linux, the priority becomes a nice value (niceOffsetForPriority), as urgent
// as the process may make it. A request the system still refuses (a priority
// outside the policy's range) leaves the thread with the inherited scheduling
// and is logged once per process. No exception leaves the thread: anything
// run() or cleanup() throws is caught and logged.
#pragma once

#include <pthread.h>

#include "foundation/Object.h"

class Thread : public virtual Object {
public:
    Thread(int priority, int policy);
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the thread (joinable); returns the creation result, 0 on success.
    // A second start while the first thread was not joined returns EBUSY.
    int start();
    // Waits for the thread's end; returns the pthread_join result (EINVAL when
    // the thread was never started or already joined).
    int join();

    virtual void run() = 0;
    virtual void cleanup() {}
    void* acceptVisitor(Visitor* visitor, void* a, void* b) override;

    int priority() const { return m_priority; }
    int policy() const { return m_policy; }

    // Helpers on the calling thread. The getters of the current thread's
    // parameters throw SetupException("Error in pthread_getschedparam", -1)
    // when those parameters cannot be read.
    static int getMinPthreadPriority(int policy);
    static int getMaxPthreadPriority(int policy);
    static int getCurrentPthreadPriority();
    static int getCurrentPthreadPolicy();
    static int getCurrentMaxPthreadPriority();
    static int getCurrentMinPthreadPriority();
    // Keeps the calling thread's policy and sets its priority as the thread's
    // start does; returns 0, or the error of a refusal (logged once per process).
    static int setCurrentPthreadPriority(int priority);
    // Puts the calling thread under the policy at the priority as a thread's
    // start does (a real-time policy the process may not use becomes a nice
    // value); returns 0, or the error of a refusal (logged once per process).
    static int setCurrentPthreadScheduling(int policy, int priority);

    // The engine's ordinary priority: its screen threads run at it. Under the
    // normal policy it and everything below it keep the process's own nice
    // value; each step above it is one nice step more urgent, at most 20.
    static constexpr int kOrdinaryPriority = 15;
    static int niceOffsetForPriority(int priority);

protected:
    int m_priority;
    int m_policy;

private:
    static void* threadFunction(void* self);

    pthread_t m_thread{};
    bool m_joinable = false;
};
