/* testDb.h - a record field of the test IOC's database, read as a number,
 * and a test IOC brought to rest before its shutdown.
 *
 * Header-only.
 */
#ifndef INC_testDb_H
#define INC_testDb_H

#include <string>

#include <callback.h>
#include <dbAccess.h>
#include <epicsEvent.h>
#include <iocInit.h>

/* The field named pv ("REC" or "REC.FIELD") as a long; -1000 when there is
 * no such field or it cannot be read as one, a value no record here holds. */
inline long getLong(const std::string &pv)
{
    DBADDR     addr;
    epicsInt32 v = -1;
    if (dbNameToAddr(pv.c_str(), &addr) || dbGetField(&addr, DBR_LONG, &v, NULL, NULL, NULL))
        return -1000;
    return v;
}

/* Pauses the IOC (no scan is requested any more, and the poll threads stop
 * touching records) and waits until the callback threads have run every
 * scan queued before: a sentinel at each priority, whose queue is first in,
 * first out. Base 3.15's iocShutdown frees database links without a lock
 * while callbacks may still process records through them; a test IOC with
 * live poll threads is brought to rest so before testIocShutdownOk. */
inline void testIocQuiesce(void)
{
    struct Sentinel {
        CALLBACK     cb;
        epicsEventId done;
    } s[NUM_CALLBACK_PRIORITIES];

    iocPause();
    for (int p = 0; p < NUM_CALLBACK_PRIORITIES; p++) {
        s[p].done = epicsEventMustCreate(epicsEventEmpty);
        callbackSetCallback([](CALLBACK *cb) {
            void *usr;
            callbackGetUser(usr, cb);
            epicsEventSignal((epicsEventId)usr);
        }, &s[p].cb);
        callbackSetPriority(p, &s[p].cb);
        callbackSetUser(s[p].done, &s[p].cb);
        if (callbackRequest(&s[p].cb) == 0)
            epicsEventMustWait(s[p].done);
        epicsEventDestroy(s[p].done);
    }
}

#endif /* INC_testDb_H */
