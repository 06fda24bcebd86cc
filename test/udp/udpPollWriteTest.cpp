/* udpPollWriteTest.cpp - a record write to a receiver whose poll thread
 * is in an exchange: the write waits for that exchange and goes before
 * the rest of the cycle.
 *
 *   receiver  port     init function    what it is used for
 *   5         MODEL5   udpTestInit      the write during a cycle
 */
#include "udpPollFixture.h"

/* ---------------------------------------------------------------------- */
/* A record write while the poll thread is busy (receiver 5)               */

struct WriteCall {
    std::atomic<long> tid{0};
    epicsEventId      done;
    long              status = -1;
};

static void writeRun(void *arg)
{
    WriteCall *w = (WriteCall *)arg;
    DBADDR     addr;
    epicsInt32 value = 0x2345;

    w->tid = (long)syscall(SYS_gettid);
    if (dbNameToAddr("BPMW5", &addr) == 0)
        w->status = dbPutField(&addr, DBR_LONG, &value, 1);
    epicsEventSignal(w->done);
}

/* The state letter of a thread of this process ('S': asleep) */
static char threadState(long tid)
{
    char  path[64], buf[256];
    FILE *f;
    char *p = NULL;

    snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", tid);
    if (!(f = fopen(path, "r")))
        return '?';
    if (fgets(buf, sizeof(buf), f))
        p = strrchr(buf, ')');
    fclose(f);
    return p && p[1] == ' ' ? p[2] : '?';
}

static void testWriteDuringCycle(void)
{
    testDiag("a record write while the poll thread is in an exchange (receiver 5)");

    DevBusMappedDev dev = devBusMappedFind("Rcvr5");
    if (!dev)
        testAbort("no bus-mapped device Rcvr5");
    run(5);
    bool held = modelHold(5, RCVR_MSG_BPM_READ);
    testOk(held, "the poll thread waits in the BPM read of a cycle");
    unsigned readsHeld = seen[5].reads;
    unsigned writes0 = nSeen(5, RCVR_MSG_BPM_WRITE);

    /* the write holds the record lock (devBusMapped takes it before the
     * access method) and sleeps: waiting for the poll thread's exchange */
    WriteCall w;
    w.done = epicsEventMustCreate(epicsEventEmpty);
    epicsThreadMustCreate("bpmWrite", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackMedium),
                          writeRun, &w);
    bool waiting = waitFor([&] {
        long tid = w.tid;
        if (!tid)
            return false;
        if (epicsMutexTryLock(dev->mutex) == epicsMutexLockOK) {
            epicsMutexUnlock(dev->mutex);
            return false;
        }
        return threadState(tid) == 'S';
    }, 10.0);
    testOk(waiting, "the write holds the record lock and waits");

    /* the exchange ends: the write goes before the rest of the cycle */
    modelRelease(5);
    bool written = epicsEventWaitWithTimeout(w.done, 10.0) == epicsEventWaitOK;
    if (!written)
        epicsEventMustWait(w.done);
    epicsEventDestroy(w.done);
    testOk(written && w.status == 0 &&
               nSeen(5, RCVR_MSG_BPM_WRITE) == writes0 + 1,
           "the write was sent (status %ld)", w.status);
    testOk(seen[5].readsAtWrite == readsHeld,
           "no read of the cycle went before it (%u after the held one)",
           seen[5].readsAtWrite - readsHeld);
    testOk(waitCycles(5, 2), "the poll thread goes on");
    park(5);
}
/* ---------------------------------------------------------------------- */
/* Set-up                                                                  */

static void setUp(void)
{
    pollIocPrepare();
    modelPort(5, "MODEL5");

    errlogCaptureStart();
    attach(5, "MODEL5", "udpTestInit");
    idle(5);

    loadRecords({ 5 }, -1, 5);
}

MAIN(udpPollWriteTest)
{
    testPlan(0);
    setUp();

    testIocInitOk();
    testWriteDuringCycle();

    pollIocFinish({ 5 });
    return testDone();
}
