/* udpPollOutageTest.cpp - outages and recovery in the poll loop: the CSR
 * flag that asks for the settings to be restored, group failures and the
 * online flag, a silent receiver, a port that cannot be reached.
 *
 *   receiver  port     init function    what it is used for
 *   2         RCVR2    udpTestInit      CSR recovery trigger
 *   3         RCVR3    udpTestInit      CSR bit without a recover operation
 *   5         MODEL5   udpTestInit      group failures, online/offline
 *   7         RCVR7    udpTestInit      silent receiver (no features)
 *   13        NOPORT13 drvRcvrUdpInit   a port that does not exist
 */
#include "udpPollFixture.h"

struct ProcessCall {
    const char  *rec;
    epicsEventId done;
};

static void processRun(void *arg)
{
    ProcessCall *c = (ProcessCall *)arg;
    std::string  pv = std::string(c->rec) + ".PROC";
    DBADDR       addr;
    epicsInt32   one = 1;

    if (dbNameToAddr(pv.c_str(), &addr) == 0)
        dbPutField(&addr, DBR_LONG, &one, 1);
    epicsEventSignal(c->done);
}

/* Processes record rec in a thread of its own; false when that did not
 * end within timeout seconds, in which case model receiver inst is let go
 * so that it can end. */
static bool processWithin(const char *rec, double timeout, unsigned inst)
{
    ProcessCall c = { rec, epicsEventMustCreate(epicsEventEmpty) };
    bool        ended;

    epicsThreadMustCreate("process", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackSmall),
                          processRun, &c);
    ended = epicsEventWaitWithTimeout(c.done, timeout) == epicsEventWaitOK;
    if (!ended) {
        modelRelease(inst);
        epicsEventMustWait(c.done);
    }
    epicsEventDestroy(c.done);
    return ended;
}

/* ---------------------------------------------------------------------- */
/* CSR recovery trigger                                                    */

static void testRecoveryTrigger(void)
{
    std::string log, out;
    Row         r;
    int         calls0, calls;

    testDiag("CSR recovery trigger (receivers 2 and 3)");
    run(2);
    /* the receiver came up with its settings lost: one recovery */
    testOk(waitCycles(2, 3), "receiver 2 polled");
    testOk(tr[2].recoverCalls == 1,
           "settings lost at power-up: one recovery (%d)",
           (int)tr[2].recoverCalls);

    struct {
        uint16_t csr;
        bool     recover;
    } cases[] = { { 0x0020, true }, { 0x0024, true }, { 0xffff, true },
                  { 0x2000, false }, { 0x0010, false }, { 0x0000, false } };
    /* a flag that stays set: one recovery, then the back-off (2 s at
     * first) while the receiver still asks; each case begins with the
     * flag clear, which ends the episode before it */
    tr[2].recoverClearsLost = false;
    for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
        sim->setBpmReg(2, 0, 0x0000);
        waitCycles(2, 2);
        sim->setBpmReg(2, 1, (uint16_t)(0x100 + t));
        calls0 = tr[2].recoverCalls;
        sim->setBpmReg(2, 0, cases[t].csr);
        waitCycles(2, 5);
        r = rowOf(2);
        calls = tr[2].recoverCalls - calls0;
        if (cases[t].recover)
            testOk(calls == 1 && r.bpm[1] != 0x100 + t &&
                       alarmOf(r, gBpm) == 1 && alarmOf(r, gFpga) == 0 &&
                       alarmOf(r, gPll) == 0,
                   "CSR 0x%04x: one recovery, then none while it still asks (%d), BPM "
                   "row not stored, entries 0-3 READ/INVALID, the others not",
                   cases[t].csr, calls);
        else
            testOk(calls == 0 && r.bpm[1] == 0x100 + t &&
                       alarmOf(r, gBpm) == 0,
                   "CSR 0x%04x: no recovery (%d), BPM row stored, no alarm",
                   cases[t].csr, calls);
    }
    sim->setBpmReg(2, 0, 0x0000);
    waitCycles(2, 2);

    /* a recovery that clears the flag: one call, traced */
    tr[2].recoverClearsLost = true;
    calls0 = tr[2].recoverCalls;
    out = rcvrTraced(2, [&] {
        sim->setBpmReg(2, 0, 0x0020);
        waitCycles(2, 4);
    });
    testOk(tr[2].recoverCalls - calls0 == 1,
           "one call when the recovery clears the flag (%d)",
           tr[2].recoverCalls - calls0);
    testOk(countOf(out, "Need to recover rcvr RCVR2 settings\n") == 1,
           "trace 'Need to recover rcvr RCVR2 settings' once");

    /* a recovery that asks for the system block: the next cycle reads
     * it, once, and requests the register scan once */
    tr[2].recoverSetsSysRead = true;
    unsigned sys0 = nSeen(2, RCVR_MSG_SYS_READ);
    double   rs0 = regScans();
    calls0 = tr[2].recoverCalls;
    sim->setBpmReg(2, 0, 0x0020);
    waitCycles(2, 5);
    testOk(tr[2].recoverCalls - calls0 == 1 &&
               nSeen(2, RCVR_MSG_SYS_READ) == sys0 + 1,
           "recovery asking for the system block: one read follows (%u)",
           nSeen(2, RCVR_MSG_SYS_READ) - sys0);
    testOk(waitFor([&] { return regScans() >= rs0 + 1; }, 5.0) &&
               regScans() == rs0 + 1,
           "... and the register scan is requested once (%g)",
           regScans() - rs0);
    tr[2].recoverSetsSysRead = false;
    park(2);

    /* without a recover operation the BPM values still count as not read */
    sim->setBpmReg(3, 0, 0x0000);
    run(3);
    testOk(waitCycles(3, 3), "receiver 3 polled");
    sim->setBpmReg(3, 1, 0x4321);
    sim->setBpmReg(3, 0, 0x0020);
    waitCycles(3, 3);
    r = rowOf(3);
    testOk(r.bpm[1] != 0x4321 && alarmOf(r, gBpm) == 1,
           "no recover operation: BPM row not stored, READ/INVALID");
    sim->setBpmReg(3, 0, 0x0000);
    waitCycles(3, 3);
    r = rowOf(3);
    testOk(r.bpm[1] == 0x4321 && alarmOf(r, gBpm) == 0,
           "flag clear: BPM row stored again");
    park(3);
}
/* ---------------------------------------------------------------------- */
/* A recovery that fails, or does not take (receiver 4)                    */

static void testRecoveryBackoff(void)
{
    std::string log;
    int         calls0, calls;

    testDiag("recovery back-off (receiver 4)");
    run(4);
    testOk(waitFor([&] { return !sim->settingsLost(4); }, 10.0), "receiver 4 polled, its settings restored");
    /* a failing recovery is counted each time and logged once for the
     * episode; the next waits 2 s, then 4 s; it ends with a recovery that
     * takes */
    epicsInt32 f0[RCVR_STAT_NUM_VARS], f1[RCVR_STAT_NUM_VARS];
    /* the flag clears with the recovery's CSR write, before the recovery
     * ends and is counted and logged, and the next cycle's CSR read
     * confirms it (a flag set again then fails it): it is over once counted
     * and a cycle later (else its line comes into the capture below, and
     * its counts after f0) */
    bool counted = waitFor([&] { rcvrStatGet(4, f0); return f0[RCVR_STAT_RECOVERY] >= 1; }, 10.0);
    testOk(counted && waitCycles(4, 2), "... and that recovery counted and confirmed");
    rcvrStatGet(4, f0);
    tr[4].recoverClearsLost = false;
    tr[4].recoverResult = 1;
    errlogCaptureStart();
    calls0 = tr[4].recoverCalls;
    double t0 = epicsMonotonicGet() * 1e-9;
    sim->setBpmReg(4, 0, 0x0020);
    bool twice = waitFor([&] { return tr[4].recoverCalls - calls0 >= 2; }, 10.0);
    double t2 = epicsMonotonicGet() * 1e-9;
    waitCycles(4, 3);
    calls = tr[4].recoverCalls - calls0;
    tr[4].recoverClearsLost = true;
    tr[4].recoverResult = 0;
    log.clear();
    bool restored = waitFor([&] {
        log += errlogTake();
        return log.find("Rcvr4: settings restored (RCVR4)") != std::string::npos;
    }, 15.0);
    log += errlogTake();
    rcvrStatGet(4, f1);
    testOk(twice && calls == 2 && t2 - t0 >= RCVR_RECOVER_BACKOFF_MIN,
           "failing recovery: tried again after the back-off, not every cycle (%d calls, "
           "%.1f s apart at least)", calls, t2 - t0);
    testOk(restored && countOf(log, "WARNING: Failed to configure receiver settings RCVR4\n") == 1 &&
               f1[RCVR_STAT_RECOVERY_FAILED] - f0[RCVR_STAT_RECOVERY_FAILED] == calls &&
               f1[RCVR_STAT_RECOVERY] - f0[RCVR_STAT_RECOVERY] == 1,
           "... each failure counted (%d), one warning for the episode, then restored: '%s'",
           (int)(f1[RCVR_STAT_RECOVERY_FAILED] - f0[RCVR_STAT_RECOVERY_FAILED]),
           esc(log).c_str());

    park(4);
}

/* ---------------------------------------------------------------------- */
/* Group failures and the online flag (model receiver 5)                   */

static void testGroups(void)
{
    std::string out;
    Row         before, r;

    testDiag("group failures, online and offline (receiver 5)");

    /* a receiver polled before, its first cycle's system read behind it */
    run(5);
    waitCycles(5, 2);
    park(5);

    /* entry 38 keeps the alarm it has without a system read; entry 37
     * loses it with the first change of the online flag */
    rowLock(5);
    rcvrVarOnline(5)->stat = 5;
    rcvrVarOnline(5)->sevr = 2;
    rcvrVarVersion(5)->stat = 6;
    rcvrVarVersion(5)->sevr = 1;
    rowUnlock(5);

    run(5);
    waitCycles(5, 2);
    /* a BPM register written through its record, read back below */
    testdbPutFieldOk("BPMW5", DBF_LONG, 0x1234);

    const Group *all[] = { &gBpm, &gFpga, &gPll, &gPllMon };
    struct {
        const char *what;
        uint8_t     type[4];    /* failing types, 0: none */
        int         mode;
        int         bad[4];     /* BPM, FPGA, PLL, PLL mon not stored */
        int         onln;       /* at the cycle's end: its last exchange */
        const char *trace;
    } cases[] = {
        { "all read", { 0 }, M_OK, { 0, 0, 0, 0 }, 1, "" },
        { "FPGA monitoring reply short", { RCVR_MSG_FPGA_MON_READ }, M_SHORT,
          { 0, 1, 0, 0 }, 1,
          "Failed to read rcvr MODEL5 FPGA monitoring registers\n" },
        { "PLL reply short", { RCVR_MSG_PLL_READ }, M_SHORT, { 0, 0, 1, 0 }, 1,
          "Failed to read MODEL5 PLL registers\n" },
        { "PLL monitoring silent", { RCVR_MSG_PLL_MON_READ }, M_TIMEOUT,
          { 0, 0, 0, 1 }, 0,
          "Failed to read MODEL5 PLL monitoring registers\n" },
        { "BPM silent", { RCVR_MSG_BPM_READ }, M_TIMEOUT, { 1, 0, 0, 0 }, 1,
          "Failed to read MODEL5 bpm registers\n" },
        { "BPM reply short", { RCVR_MSG_BPM_READ }, M_SHORT, { 1, 0, 0, 0 }, 1,
          "Failed to read MODEL5 bpm registers\n" },
        { "all silent",
          { RCVR_MSG_BPM_READ, RCVR_MSG_FPGA_MON_READ, RCVR_MSG_PLL_READ,
            RCVR_MSG_PLL_MON_READ },
          M_TIMEOUT, { 1, 1, 1, 1 }, 0, "" },
        { "all send errors",
          { RCVR_MSG_BPM_READ, RCVR_MSG_FPGA_MON_READ, RCVR_MSG_PLL_READ,
            RCVR_MSG_PLL_MON_READ },
          M_SENDERR, { 1, 1, 1, 1 }, 0, "MODEL5 asyn write/read error 3\n" },
        { "all read again", { 0 }, M_OK, { 0, 0, 0, 0 }, 1, "" },
    };
    for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
        unsigned base = 0x2000 + 0x100 * t;
        unsigned fpga0 = nSeen(5, RCVR_MSG_FPGA_MON_READ);
        unsigned cyc0 = seen[5].cycles;
        double   vc0 = varScans(5);

        out = rcvrTraced(5, [&] {
            for (int k = 0; k < 4 && cases[t].type[k]; k++)
                modelMode(5, cases[t].type[k], cases[t].mode);
            waitCycles(5, 2);
            before = rowOf(5);
            modelSet(5, base);
            waitCycles(5, 3);
        });
        bool atEnd = rowAtCycleEnd(5, &r);

        bool rowsOk = true, alarmsOk = true;
        for (int g = 0; g < 4; g++)
            if (alarmOf(r, *all[g]) != cases[t].bad[g])
                alarmsOk = false;
        rowsOk = (cases[t].bad[0] ? !memcmp(r.bpm, before.bpm, sizeof(r.bpm))
                                  : r.bpm[1] == base + 1) &&
                 (cases[t].bad[1]
                      ? !memcmp(r.fpga, before.fpga, sizeof(r.fpga))
                      : r.fpga[8] == base + 0x108) &&
                 (cases[t].bad[2] ? !memcmp(r.pll, before.pll, sizeof(r.pll))
                                  : r.pll[15] == base * 0x100 + 15) &&
                 (cases[t].bad[3]
                      ? !memcmp(r.pllMon, before.pllMon, sizeof(r.pllMon))
                      : r.pllMon[7] == base + 0x207);
        testOk(alarmsOk, "%s: READ/INVALID on exactly the groups not read",
               cases[t].what);
        testOk(rowsOk, "%s: groups read stored, the others unchanged",
               cases[t].what);
        testOk(atEnd && r.onln == cases[t].onln, "%s: %s at the cycle's end",
               cases[t].what, cases[t].onln ? "online" : "offline");
        testOk(!*cases[t].trace || countOf(out, cases[t].trace) > 0,
               "%s: trace '%s'", cases[t].what, esc(cases[t].trace).c_str());
        if (!cases[t].onln)
            testOk(nSeen(5, RCVR_MSG_FPGA_MON_READ) - fpga0 >=
                       seen[5].cycles - cyc0 - 1,
                   "%s: the later groups are still asked for",
                   cases[t].what);
        testOk(waitFor([&] { return varScans(5) > vc0; }, 5.0),
               "%s: variable scan requested", cases[t].what);

        for (int k = 0; k < 4 && cases[t].type[k]; k++)
            modelMode(5, cases[t].type[k], M_OK);
        waitCycles(5, 2);
    }

    /* every attempt but the last of each exchange lost: every group read,
     * and the receiver online all along */
    {
        const uint8_t types[] = { RCVR_MSG_SYS_READ, RCVR_MSG_BPM_READ,
                                  RCVR_MSG_FPGA_MON_READ, RCVR_MSG_PLL_READ,
                                  RCVR_MSG_PLL_MON_READ };
        epicsInt32 st0[RCVR_STAT_NUM_VARS], st1[RCVR_STAT_NUM_VARS];

        for (uint8_t type : types)
            modelMode(5, type, M_LAST);
        waitCycles(5, 2);
        unsigned off0 = modelOf(5).offlineSeen;
        rcvrStatGet(5, st0);
        modelSet(5, 0x3000);
        waitCycles(5, 3);
        bool atEnd = rowAtCycleEnd(5, &r);
        rcvrStatGet(5, st1);
        bool alarmsOk = true;
        for (int g = 0; g < 4; g++)
            alarmsOk = alarmsOk && alarmOf(r, *all[g]) == 0;
        int exchanges = st1[RCVR_STAT_EXCHANGE] - st0[RCVR_STAT_EXCHANGE];
        int retries = st1[RCVR_STAT_RETRY] - st0[RCVR_STAT_RETRY];
        /* the figures were taken with an exchange under way: give or take
         * one exchange's retries */
        int off = retries - exchanges * cavRcvrUdpRetries;
        testOk(atEnd && alarmsOk && r.bpm[1] == 0x3001 && r.pllMon[7] == 0x3207,
               "every attempt but the last lost: every group read, without alarm");
        testOk(exchanges > 0 && off >= -cavRcvrUdpRetries && off <= cavRcvrUdpRetries,
               "... after %d retries for each of %d exchanges (%d retries)",
               cavRcvrUdpRetries, exchanges, retries);
        testOk(modelOf(5).offlineSeen == off0 && r.onln == 1,
               "... online all along (%u requests sent while offline)",
               modelOf(5).offlineSeen - off0);
        for (uint8_t type : types)
            modelMode(5, type, M_OK);
        waitCycles(5, 2);
    }

    /* offline, then a BPM failure that is not a time-out: online again.
     * Polled free-running, the receiver is offline from its BPM read's
     * time-out only until the next group answers, microseconds later: the
     * requests that come while it reads offline show it as well. */
    unsigned offBpm = modelOf(5).offlineSeen;
    modelMode(5, RCVR_MSG_BPM_READ, M_TIMEOUT);
    testOk(waitFor([&] { return rowOf(5).onln == 0 || modelOf(5).offlineSeen > offBpm; }, 5.0),
           "BPM read timing out: offline");
    modelMode(5, RCVR_MSG_BPM_READ, M_SHORT);
    testOk(waitFor([] { return rowOf(5).onln == 1; }, 5.0),
           "BPM reply short after that: online again");
    testOk(alarmOf(rowOf(5), gBpm) == 1, "... with the BPM entries in alarm");
    modelMode(5, RCVR_MSG_BPM_READ, M_OK);
    waitCycles(5, 2);

    r = rowOf(5);
    testOk(r.stat[RCVR_VAR_ONLINE] == 0 && r.sevr[RCVR_VAR_ONLINE] == 0 && r.stat[RCVR_VAR_VERSION] == 6 &&
               r.sevr[RCVR_VAR_VERSION] == 1,
           "entry 37 without alarm, entry 38 keeps its alarm status and "
           "severity");

    /* a change of the flag is published after the exchange, not at the
     * cycle's end: with the BPM read timing out, the records show offline
     * while the thread is in the FPGA read that follows */
    bool held = modelHold(5, RCVR_MSG_BPM_READ);
    testOk(held && waitFor([] { return counter("V5") == 1; }, 5.0),
           "online before (V5 %g)", counter("V5"));
    modelMode(5, RCVR_MSG_BPM_READ, M_TIMEOUT);
    held = modelHold(5, RCVR_MSG_FPGA_MON_READ);
    testOk(held && waitFor([] { return counter("V5") == 0; }, 5.0) &&
               rowOf(5).onln == 0,
           "offline on the records right after the BPM read (V5 %g)",
           counter("V5"));

    /* record reads of the write cache and the system block copy do not
     * wait for the exchange, which holds the record lock */
    for (const char *rec : { "BPMR5", "SYS5" }) {
        bool ended = processWithin(rec, 5.0, 5);
        testOk(ended, "%s processed while the poll thread is in an exchange",
               rec);
    }
    testOk(counter("BPMR5") == 0x1234 && counter("SYS5") == 0x32,
           "... reading the written BPM register 0x%x and system byte 0x%x",
           (unsigned)counter("BPMR5"), (unsigned)counter("SYS5"));
    modelMode(5, RCVR_MSG_BPM_READ, M_OK);
    modelRelease(5);
    park(5);
}
/* ---------------------------------------------------------------------- */
/* Silent simulator (receiver 7, BPM registers only)                       */

static void testSilent(void)
{
    testDiag("silent receiver (receiver 7)");
    run(7);
    testOk(waitCycles(7, 3), "receiver 7 polled");
    sim->setSilent(7, true);
    testOk(waitFor([] { return rowOf(7).onln == 0; }, 10.0),
           "silent receiver goes offline");
    /* the flag is published after the exchange, the group at the cycle's end */
    testOk(waitFor([] { return alarmOf(rowOf(7), gBpm) == 1; }, 10.0),
           "its BPM entries are READ/INVALID");
    sim->setSilent(7, false);
    testOk(waitFor([] { return rowOf(7).onln == 1; }, 10.0),
           "answering again: online");
    waitCycles(7, 2);
    testOk(alarmOf(rowOf(7), gBpm) == 0, "BPM entries without alarm again");
    park(7);
}
/* ---------------------------------------------------------------------- */
/* A port that cannot be reached (receiver 13)                             */

static void testNoPort(void)
{
    static const char *connectErr =
        "rcvrUdpWriteRead: ERROR returned by pasynOctetSyncIO->connect for "
        "NOPORT13\n";

    testDiag("a port that cannot be reached (receiver 13)");
    /* attaching found no port: offline from the start */
    testOk(rowOf(13).onln == 0, "offline as attached");
    errlogCaptureStart();
    setAccess(13, 1);
    testOk(waitFor([] {
               Row r = rowOf(13);
               return r.onln == 0 && r.stat[RCVR_VAR_ONLINE] == 0 && r.sevr[RCVR_VAR_ONLINE] == 0;
           }, 5.0),
           "connect failures: offline, Online without alarm");
    Row r = rowOf(13);
    testOk(allInAlarm(r, 0, RCVR_VAR_ONLINE) && allInAlarm(r, RCVR_VAR_VERSION, 1),
           "nothing read: the groups and the version READ/INVALID");
    park(13);
    std::string log = errlogTake();
    testOk(countOf(log, connectErr) > 0, "'%s' reported", esc(connectErr).c_str());
}
/* ---------------------------------------------------------------------- */
/* Set-up                                                                  */

static void setUp(void)
{
    pollIocPrepare();
    simCreate();
    simStart({ 2, 3, 4, 7 });
    modelPort(5, "MODEL5");
    tr[3].ops = 2;
    tr[7].features = true;
    tr[7].featureSet = 0;

    errlogCaptureStart();
    attach(2, "RCVR2", "udpTestInit");
    attach(3, "RCVR3", "udpTestInit");
    attach(4, "RCVR4", "udpTestInit");
    attach(5, "MODEL5", "udpTestInit");
    attach(7, "RCVR7", "udpTestInit");
    attach(13, "NOPORT13", "drvRcvrUdpInit");
    for (unsigned i : { 2u, 3u, 4u, 5u, 7u, 13u })
        idle(i);

    loadRecords({ 2, 3, 5, 7 }, 2, 5);
}

MAIN(udpPollOutageTest)
{
    testPlan(0);
    setUp();

    testIocInitOk();
    testRecoveryTrigger();
    testRecoveryBackoff();
    testGroups();
    testSilent();
    testNoPort();

    pollIocFinish({ 2, 3, 4, 5, 7, 13 });
    return testDone();
}
