/* testWait.h - waiting for a condition with a deadline, and asking from a
 * thread of its own whether a mutex is held.
 *
 * Header-only.
 */
#ifndef INC_testWait_H
#define INC_testWait_H

#include <functional>

#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsTime.h>

#include "cavRcvrCompat.h"

/* Seconds on the monotonic clock. */
inline double nowSeconds(void)
{
    return epicsMonotonicGet() * 1e-9;
}

/* Polls pred every 2 ms until it holds (true) or timeout seconds pass
 * (then pred as it is at the end). */
inline bool waitFor(const std::function<bool()> &pred, double timeout)
{
    double end = nowSeconds() + timeout;

    for (;;) {
        if (pred())
            return true;
        if (nowSeconds() > end)
            return pred();
        epicsThreadSleep(0.002);
    }
}

/* ---------------------------------------------------------------------- */
/* Is a mutex free for other threads, that is held by nobody? The question */
/* is asked from a thread of its own, which only tries the lock.          */

struct MutexProbe {
    epicsMutexId m;
    epicsEventId done;
    bool         free;
};

inline void mutexProbeRun(void *arg)
{
    MutexProbe *p = static_cast<MutexProbe *>(arg);
    if (epicsMutexTryLock(p->m) == epicsMutexLockOK) {
        p->free = true;
        epicsMutexUnlock(p->m);
    }
    epicsEventMustTrigger(p->done);
}

inline bool mutexFreeForOthers(epicsMutexId m)
{
    MutexProbe p = { m, epicsEventMustCreate(epicsEventEmpty), false };
    epicsThreadMustCreate("mutexProbe", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackSmall),
                          mutexProbeRun, &p);
    epicsEventMustWait(p.done);
    epicsEventDestroy(p.done);
    return p.free;
}

#endif /* INC_testWait_H */
