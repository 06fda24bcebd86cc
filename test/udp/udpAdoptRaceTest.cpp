/* udpAdoptRaceTest.cpp - setpoints that take the receiver's values, with
 * two threads adopting at once (the shell thread at iocInit and a poll
 * thread may): each setpoint is processed once, with the receiver's value,
 * which is kept for a recovery. Run under ThreadSanitizer by
 * tools/run-sanitized thread.
 *
 *   receivers  port       init function    what it is used for
 *   15 to 18   MODEL<n>   udpTestInit      not polled: the test sets what
 *                                          the poll would have read
 */
#include <alarm.h>

#include "udpPollFixture.h"
#include "rcvrTest.h"
#include "testDb.h"
#include "testThread.h"

static const unsigned first = 15, count = 4;
/* One event per thread: an epicsEvent triggered twice before anyone
 * waits lets only one waiter through */
static void adoptRun(void *arg)
{
    epicsEventMustWait((epicsEventId)arg);
    /* every receiver, then again: the second pass finds them settled */
    for (int pass = 0; pass < 2; pass++)
        for (unsigned n = first; n < first + count; n++)
            rcvrSetpointsAdopt(rcvrOf(n));
}

static epicsUInt32 bpmValue(unsigned n, unsigned reg) { return 0x1000 * (n - first + 1) + reg; }
static epicsUInt32 pllValue(unsigned n, unsigned reg) { return 0x10000 * (n - first + 1) + reg; }

MAIN(udpAdoptRaceTest)
{
    testPlan(0);
    pollIocPrepare();
    for (unsigned n = first; n < first + count; n++) {
        std::string port = "MODEL" + std::to_string(n);
        modelPort(n, port.c_str());
        attach(n, port.c_str(), "udpTestInit");
        idle(n);
        testdbReadDatabase("udpAdopt.db", NULL, ("N=" + std::to_string(n)).c_str());
    }
    testIocInitOk();

    /* what a poll would have read, as the poll thread stores it */
    for (unsigned n = first; n < first + count; n++) {
        RcvrData r = rcvrOf(n);
        rcvrLock(r);
        rcvrCacheLock(r);
        for (unsigned k = 1; k < RCVR_NUM_BPM_REGS; k++)
            regBpmRdCache[n][k] = (uint16_t)bpmValue(n, k);
        for (unsigned k = 1; k < RCVR_NUM_PLL_REGS; k++)
            regPllRdCache[n][k] = pllValue(n, k);
        r->regBpmRead = r->regPllRead = 1;
        rcvrCacheUnlock(r);
        rcvrUnlock(r);
    }

    unsigned writes0 = 0;     /* the CSR write of each attach */
    for (unsigned n = first; n < first + count; n++)
        writes0 += nSeen(n, RCVR_MSG_BPM_WRITE) + nSeen(n, RCVR_MSG_PLL_WRITE);
    epicsEventId goA = epicsEventMustCreate(epicsEventEmpty);
    epicsEventId goB = epicsEventMustCreate(epicsEventEmpty);
    {
        TestThread a("adoptA", adoptRun, goA), b("adoptB", adoptRun, goB);
        epicsEventMustTrigger(goA);
        epicsEventMustTrigger(goB);
    }
    epicsEventDestroy(goA);
    epicsEventDestroy(goB);

    for (unsigned n = first; n < first + count; n++) {
        std::string s = "_" + std::to_string(n);
        bool values = true, alarms = true;
        for (unsigned k = 1; k < RCVR_NUM_BPM_REGS; k++) {
            std::string pv = "AB" + std::to_string(k) + s;
            values = values && getLong(pv) == (long)bpmValue(n, k) && getLong(pv + ".UDF") == 0;
            alarms = alarms && getLong(pv + ".SEVR") == NO_ALARM;
        }
        for (unsigned k = 1; k < RCVR_NUM_PLL_REGS; k++) {
            std::string pv = "AP" + std::to_string(k) + s;
            values = values && getLong(pv) == (long)pllValue(n, k) && getLong(pv + ".UDF") == 0;
            alarms = alarms && getLong(pv + ".SEVR") == NO_ALARM;
        }
        testOk(getLong("AC" + std::to_string(n)) == 18,
               "receiver %u: 18 setpoints, each processed once (%ld)", n,
               getLong("AC" + std::to_string(n)));
        testOk(values && alarms, "receiver %u: each holds the receiver's value, defined, "
               "without alarm", n);

        RcvrData r = rcvrOf(n);
        bool cached = true;
        rcvrLock(r);
        for (unsigned k = 1; k < RCVR_NUM_BPM_REGS; k++)
            cached = cached && (r->regBpmValid & (1u << k)) && r->regBpmWrtCache[k] == bpmValue(n, k);
        for (unsigned k = 1; k < RCVR_NUM_PLL_REGS; k++)
            cached = cached && (r->regPllValid & (1u << k)) && r->regPllWrtCache[k] == pllValue(n, k);
        rcvrUnlock(r);
        testOk(cached, "receiver %u: the values are kept for a recovery", n);
    }
    unsigned writes = 0 - writes0;
    for (unsigned n = first; n < first + count; n++)
        writes += nSeen(n, RCVR_MSG_BPM_WRITE) + nSeen(n, RCVR_MSG_PLL_WRITE);
    testOk(writes == 0, "nothing was written to the receivers (%u)", writes);

    pollIocFinish({ 15, 16, 17, 18 });
    return testDone();
}
