/* udpPollSettingsTest.cpp - the settings of the poll loop and the UDP
 * transport's init function: the access flag and the poll period (their
 * defaults, their limits, dbior), pass 1 and the registrar.
 *
 *   receiver  port     init function    what it is used for
 *   1         RCVR1    udpTestInit      access flag and poll period
 *   10        MODEL10  udpTestInit      nobody answers
 *   -         MODEL12  (pass 1 only)    a device without a record
 *   2, 3, 4   RCVRn    drvRcvrUdpInit   attached by the start-up command
 *                                       ahead of their versions: one that
 *                                       answers, one silent, one that answers
 *                                       only after the request went again
 */
#include <iocsh.h>

#include "udpPollFixture.h"

extern "C" {
extern void (*pvar_func_drvCavRcvrUdpRegister)(void); /* the registrar */
}

static std::string attachLog;
static int         initialAcc1, initialPoll1;

/* The settings as the library starts: a receiver other than 0 is not
 * polled */
static void testInitialSettings(void)
{
    testOk(initialAcc1 == 0 && initialPoll1 == 0,
           "receiver 1 starts with access 0, period 0 (%d, %d)", initialAcc1,
           initialPoll1);
}

/* ---------------------------------------------------------------------- */
/* Access flag and poll period                                             */

static void testAccessPeriod(void)
{
    Row    before, after;
    double vc;

    testDiag("access flag and period (receiver 1)");

    /* not polled while the flag is 0; what the tables show is kept */
    rowLock(1);
    regBpmRdCache[1][2] = 0x7777;
    rcvrOnln[1] = 0;
    rcvrVarEntry(1, gFpga.first + 1)->stat = 1;
    rcvrVarEntry(1, gFpga.first + 1)->sevr = 3;
    rowUnlock(1);
    before = rowOf(1);
    vc = varScans(1);
    /* a window in which the thread looks at its flag without pause */
    setPeriod(1, 0);
    epicsThreadSleep(0.5);
    after = rowOf(1);
    testOk(sim->requestCount(1) == 2,
           "access 0: no message beyond the two of attaching (%zu)",
           sim->requestCount(1));
    testOk(!memcmp(&before, &after, sizeof(before)),
           "access 0: tables, online flag and alarms unchanged");
    testOk(varScans(1) == vc, "access 0: no scan requested");

    /* polling with a period of 1 s */
    setPeriod(1, 1);
    setAccess(1, 1);
    testOk(waitCycles(1, 3, 10.0), "access 1: polled");
    std::vector<Request> q = sim->requests(1);
    std::vector<double>  t;
    for (size_t i = 0; i < q.size(); i++)
        if (q[i].type == RCVR_MSG_BPM_READ)
            t.push_back(q[i].time);
    bool spaced = t.size() >= 3;
    for (size_t i = 1; spaced && i < t.size(); i++)
        spaced = t[i] - t[i - 1] > 0.9 && t[i] - t[i - 1] < 3.0;
    testOk(spaced, "period 1: cycles about 1 s apart");
    after = rowOf(1);
    testOk(after.onln == 1 && after.bpm[2] == sim->bpmReg(1, 2) &&
               alarmOf(after, gFpga) == 0,
           "access 1: online again, tables and alarms refreshed");
    testOk(waitFor([&] { return varScans(1) > vc; }, 5.0),
           "access 1: variable scans requested");

    /* back to 0: polling stops */
    setAccess(1, 0);
    waitCycles(1, 1, 1.5);     /* a cycle about to begin may still run */
    unsigned c = seen[1].cycles;
    epicsThreadSleep(1.5);
    testOk(seen[1].cycles == c, "access 0 again: polling stops");

    /* a byte above 127 is a negative period: the thread sleeps 127 s
     * instead of polling without pause */
    setPeriod(1, 200);
    setAccess(1, 1);
    testOk(waitCycles(1, 1, 3.0), "polled once more after the 1 s sleep");
    c = seen[1].cycles;
    epicsThreadSleep(1.5);
    testOk(seen[1].cycles == c,
           "period byte 200: no further cycle within 1.5 s (%u)",
           seen[1].cycles - c);
    setAccess(1, 0);
}

/* The period through its record: whatever the record's limits let
 * through, the byte holds 0 to 127 s, and dbior shows that period. */
static void testPeriodClamp(void)
{
    static const struct {
        long put;
        int  period;
    } cases[] = { { 50, 50 }, { 127, 127 }, { 128, 127 }, { 200, 127 },
                  { 256, 127 }, { 1000, 127 }, { 0, 0 }, { -1, 0 }, { -200, 0 } };
    testDiag("poll period limits (receiver 1, not polled)");
    setAccess(1, 0);
    for (const auto &c : cases) {
        testdbPutFieldOk("PP1", DBF_LONG, c.put);
        int  byte = rcvrSettingGet(settingOf("RcvrPoll%u", 1));
        char want[40];
        snprintf(want, sizeof(want), "period %d s,", c.period);
        stdoutCaptureBegin();
        dbior("devCavRcvr", 1);
        std::string out = stdoutCaptureEnd();
        size_t      at = out.find("Rcvr  1:");
        std::string line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
        testOk(byte == c.period && line.find(want) != std::string::npos,
               "PollPeriod %ld: the thread's period %d s (byte %d; dbior '%s')", c.put,
               c.period, byte, line.c_str());
    }
    setPeriod(1, 1);
}
/* ---------------------------------------------------------------------- */
/* Pass 1 and the registrar                                                */

static void cantProceedRun(void *)
{
    pvar_func_drvCavRcvrUdpRegister();
}

static void testInitAndRegistrar(void)
{
    uint16_t vers = 0x45;

    testDiag("pass 1 and the registrar");

    /* attaching a receiver that does not answer still starts its thread */
    testOk(countOf(attachLog, "WARNING: Failed to read Rcvr 10 FW version\n")
               == 1,
           "receiver 10: pass 0 failed at attach");
    testOk(epicsThreadGetId("Rcvr10_Read") != 0,
           "receiver 10: pass 1 started Rcvr10_Read all the same");

    /* a device without a record */
    DevBusMappedDev dev = devBusMappedRegister("UdpNoRec", (volatile void *)1);
    if (dev)
        dev->udata = NULL;      /* devBusMapped leaves it to its user */
    unsigned        n0 = nSeen(12, RCVR_MSG_BPM_WRITE);
    testOk(dev && rcvrUdpInit((void *)"MODEL12", 12, &vers, 1, dev) == -1,
           "pass 1 with a device without a record: -1");
    testOk(rcvrUdpInit((void *)"MODEL12", 12, &vers, 1, NULL) == -1,
           "pass 1 without a device: -1");
    testOk(nSeen(12, RCVR_MSG_BPM_WRITE) == n0 &&
               epicsThreadGetId("UdpNoRec_Read") == 0 &&
               devBusMappedFind("RcvrPoll12") == NULL,
           "... nothing sent, no thread started");

    testOk(rcvrInitFind("drvRcvrUdpInit") == rcvrUdpInit &&
               drvRcvrUdpInit == rcvrUdpInit,
           "the registrar entered rcvrUdpInit as drvRcvrUdpInit");

    /* a second registration cannot enter the name: the IOC stops */
    errlogCaptureStart();
    epicsThreadMustCreate("udpRegTwice", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackSmall),
                          cantProceedRun, NULL);
    std::string log;
    waitFor([&] {
        log += errlogTake();
        return log.find("can't proceed") != std::string::npos;
    }, 5.0);
    size_t at = log.find("Unable to register rcvrUdpInit\n");
    testOk(at != std::string::npos && (at == 0 || log[at - 1] == '\n'),
           "registering twice: '%s'", esc(log.substr(0, 80)).c_str());
}
/* ---------------------------------------------------------------------- */
/* Version reads made ahead                                                */

/* The receivers the start-up command attaches ahead of their versions:
 * each one's reply is taken at iocInit, all of them in one wait, before any
 * of them is started (its CSR written). */
static const struct {
    unsigned int i;
    uint16_t     vers;
    bool         silent;
    double       delay;     /* of each reply: beyond the first send's share of the wait */
    size_t       reads;     /* version requests */
} aheadCases[] = {
    { 2, 0x0046, false, 0.0,   1 },
    { 3, 0x0047, true,  0.0,   2 },
    { 4, 0x0048, false, 0.065, 2 },
};
static std::string aheadLog;

static void aheadAttach(void)
{
    for (const auto &c : aheadCases) {
        sim->setFirmwareVersion(c.i, c.vers);
        sim->setSilent(c.i, c.silent);
        sim->setDelay(c.i, c.delay);
        char cmd[60];
        snprintf(cmd, sizeof(cmd), "cavityRcvrInit %u RCVR%u drvRcvrUdpInit", c.i, c.i);
        iocshCmd(cmd);
    }
}

static void testAhead(void)
{
    testDiag("version reads made ahead, taken at iocInit");
    double firstCsr = 1e30;
    for (const auto &c : aheadCases)
        for (const Request &q : sim->requests(c.i))
            if (q.type == cavRcvrSim::msgBpmWrite && q.time < firstCsr)
                firstCsr = q.time;
    for (const auto &c : aheadCases) {
        std::vector<Request> q = sim->requests(c.i);
        size_t reads = 0, csr = 0, beforeCsr = 0;
        bool   oneTask = true;
        for (const Request &r : q) {
            if (r.type == cavRcvrSim::msgSysRead) {
                reads++;
                beforeCsr += r.time < firstCsr;
                oneTask = oneTask && r.task == q[0].task;
            } else if (r.type == cavRcvrSim::msgBpmWrite && r.addr == 0) {
                csr++;
            }
        }
        char warning[60];
        snprintf(warning, sizeof(warning), "WARNING: Failed to read Rcvr %u FW version\n", c.i);
        testOk(reads == c.reads && oneTask && beforeCsr == reads,
               "receiver %u: %zu version requests (one task id), all before any receiver "
               "was started", c.i, reads);
        testOk(rowOf(c.i).onln == (c.silent ? 0 : 1) &&
                   rowOf(c.i).vers == (c.silent ? 0 : c.vers) &&
                   countOf(aheadLog, warning) == (c.silent ? 1u : 0u) &&
                   csr == (c.silent ? 0u : 1u) &&
                   epicsThreadGetId(("Rcvr" + std::to_string(c.i) + "_Read").c_str()) != 0,
               "receiver %u: %s, CSR written %zu times, its poll thread started", c.i,
               c.silent ? "silent: Online 0, the warning" : "Online, its own version", csr);
        sim->setSilent(c.i, false);
        sim->setDelay(c.i, 0.0);
    }
}

/* ---------------------------------------------------------------------- */
/* Set-up                                                                  */

static void setUp(void)
{
    pollIocPrepare();
    simCreate();
    simStart({ 1, 2, 3, 4 });
    for (unsigned i : { 10u, 12u }) {
        char port[20];
        snprintf(port, sizeof(port), "MODEL%u", i);
        modelPort(i, port);
    }
    /* receiver 10 never answers */
    for (int type = 0; type < 256; type++)
        modelOf(10).mode[type] = M_TIMEOUT;

    errlogCaptureStart();
    attach(10, "MODEL10", "udpTestInit");
    attachLog = errlogTake();
    attach(1, "RCVR1", "udpTestInit");
    initialAcc1 = rcvrSettingGet(settingOf("RcvrAcc%u", 1));
    initialPoll1 = rcvrSettingGet(settingOf("RcvrPoll%u", 1));
    for (unsigned i : { 1u, 10u })
        idle(i);

    loadRecords({ 1 }, -1, -1);
    aheadAttach();
}

MAIN(udpPollSettingsTest)
{
    testPlan(0);
    setUp();
    testInitialSettings();

    errlogTake();
    testIocInitOk();
    aheadLog = errlogTake();
    testAhead();
    testAccessPeriod();
    testPeriodClamp();
    testInitAndRegistrar();

    pollIocFinish({ 1, 2, 3, 4, 10 });
    return testDone();
}
