/* Moves the monotonic clock of the process it is preloaded into forward by
 * $OSTREL_TEST_CLOCK_AHEAD seconds, as on a machine that has been up that
 * long: clock_gettime() of CLOCK_MONOTONIC (and its raw and boot-time kinds)
 * reads that much later, and the waits that take an absolute time on those
 * clocks are moved back by as much, so that they end when they would have.
 * Everything else is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

static int64_t ahead_seconds(void)
{
    static int64_t ahead = -1;
    if (ahead < 0) {
        const char* text = getenv("OSTREL_TEST_CLOCK_AHEAD");
        ahead = text != NULL ? strtoll(text, NULL, 10) : 0;
        if (ahead < 0)
            ahead = 0;
    }
    return ahead;
}

static int moved(clockid_t clock)
{
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_BOOTTIME ||
           clock == CLOCK_MONOTONIC_COARSE;
}

int clock_gettime(clockid_t clock, struct timespec* time)
{
    static int (*next)(clockid_t, struct timespec*) = NULL;
    if (next == NULL)
        next = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const int result = next(clock, time);
    if (result == 0 && moved(clock))
        time->tv_sec += ahead_seconds();
    return result;
}

static struct timespec back(const struct timespec* time)
{
    struct timespec t = *time;
    t.tv_sec -= ahead_seconds();
    return t;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remain)
{
    static int (*next)(clockid_t, int, const struct timespec*, struct timespec*) = NULL;
    if (next == NULL)
        next = (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "clock_nanosleep");
    if ((flags & TIMER_ABSTIME) != 0 && moved(clock) && request != NULL) {
        const struct timespec t = back(request);
        return next(clock, flags, &t, remain);
    }
    return next(clock, flags, request, remain);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until)
{
    static int (*next)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*) = NULL;
    if (next == NULL)
        next = (int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*))dlsym(
            RTLD_NEXT, "pthread_cond_clockwait");
    if (moved(clock)) {
        const struct timespec t = back(until);
        return next(cond, mutex, clock, &t);
    }
    return next(cond, mutex, clock, until);
}

/* A condition variable's clock is its own (set when it was made): a time to
 * wait for that lies far before the time of day's dates is one of the moved
 * clock's. */
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* until)
{
    static int (*next)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*) = NULL;
    if (next == NULL)
        next = (int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*))dlvsym(
            RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2");
    if (until->tv_sec < 1000000000 && ahead_seconds() > 0) {
        const struct timespec t = back(until);
        return next(cond, mutex, &t);
    }
    return next(cond, mutex, until);
}
