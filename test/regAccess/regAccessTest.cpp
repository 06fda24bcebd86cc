/* regAccessTest - the register access methods "rcvrBpmReg", "rcvrPllReg" and
 * "rcvrSysReg", the scan list "reg_io" and the driver table devCavRcvr, with
 * records of a test database, receivers attached through a test init
 * function and a test transport that records what it is asked to send.
 */
#include <string.h>

#include <string>
#include <vector>

#include <alarm.h>
#include <dbAccess.h>
#include <dbFldTypes.h>
#include <dbScan.h>
#include <dbUnitTest.h>
#include <drvSup.h>
#include <epicsEvent.h>
#include <epicsThread.h>
#include <errlog.h>
#include <iocsh.h>
#include <registryDriverSupport.h>
#include <testMain.h>

#include <devBusMapped.h>
#include <devGenVar.h>

#include "devBpmCavRcvr.h"
#include "rcvrTestUtil.h"

// Runs in one of two modes. Without arguments, main loads the database for two attached receivers,
// puts counting lock operations under receiver 1, starts the IOC and runs the test functions on
// that one shared state; with an argument, the process is a child that provokes a single driver
// init failure and prints markers for the parent to check. Tests reach an access method either
// directly, to see its return value, or through a record put, to see alarms. Transport calls and
// log messages pile up until ttTake or errlogTake fetches them, so tests drain both before an
// exact comparison. The order in main matters, because early tests expect caches that later ones
// fill.
extern "C" int regAccessTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

/* The layout of devCavRcvr */
struct RcvrDrvet {
    // Counts the function pointers that follow, so it is 3 for this layout.
    long   number;
    long (*report)(int level);
    long (*init)(void);
    long (*get_ioint_info)(int cmd, dbCommon *prec, IOSCANPVT *iopvt);
};

static RcvrDrvet *rcvrDrvet(void)
{
    // Looked up by name at run time; NULL means the name was not registered. The cast holds only
    // as long as RcvrDrvet matches the layout of the registered table.
    return (RcvrDrvet *)registryDriverSupportFind("devCavRcvr");
}

/* Receiver 1's operations count the lock and unlock calls. */
static RcvrOps origOps;
// lockCount only grows, so a test compares it before and after a call; lockDepth is back at 0 once
// every lock has been released.
static int     lockCount, lockDepth;

static void countLock(RcvrData r)
{
    // Counted after the lock is taken, and in countUnlock before it is released, so both plain
    // integers change only while the record lock is held.
    origOps->lock(r);
    lockCount++;
    lockDepth++;
}

static void countUnlock(RcvrData r)
{
    lockDepth--;
    origOps->unlock(r);
}

// Static because receiver 1's ops pointer refers to it for the rest of the run.
static RcvrOpsRec countingOps;

/* ---------------------------------------------------------------------- */
/* Calling a record's access method directly, and record I/O               */

static DevBusMappedPvt pvtOf(const char *pv)
{
    // Valid only for records served by devBusMapped, whose dpvt has this type.
    return (DevBusMappedPvt)testdbRecordPtr(pv)->dpvt;
}

// Bypasses record processing, so the method's own result and value can be checked apart from the
// record's alarm state. The result -99 stands for a missing method and leaves *value untouched;
// the methods tested here are expected to give 0 or -1.
static int callRd(const char *pv, int idx, epicsUInt32 *value)
{
    DevBusMappedPvt pvt = pvtOf(pv);
    if (!pvt || !pvt->acc || !pvt->acc->rd) {
        testDiag("%s has no read method", pv);
        return -99;
    }
    return pvt->acc->rd(pvt, value, idx, testdbRecordPtr(pv));
}

// The write counterpart of callRd, with element index 0. No record field or alarm is changed by
// the test itself, so alarm checks need putLong instead.
static int callWr(const char *pv, epicsUInt32 value)
{
    DevBusMappedPvt pvt = pvtOf(pv);
    if (!pvt || !pvt->acc || !pvt->acc->wr) {
        testDiag("%s has no write method", pv);
        return -99;
    }
    return pvt->acc->wr(pvt, value, 0, testdbRecordPtr(pv));
}

/* A put without test output, so that it can run while stdout is captured. */
static long putLong(const char *pv, epicsInt32 value)
{
    DBADDR addr;
    if (dbNameToAddr(pv, &addr))
        return -1;
    // A put to the value field of a passive output record also processes it, so the write method
    // has run by the time this returns.
    return dbPutField(&addr, DBR_LONG, &value, 1);
}

static void process(const char *pv)
{
    // Writing PROC processes the record whatever its SCAN setting.
    putLong((std::string(pv) + ".PROC").c_str(), 1);
}

/* ---------------------------------------------------------------------- */

static void testDriver(void)
{
    testDiag("driver table devCavRcvr");
    RcvrDrvet *drv = rcvrDrvet();
    if (!drv) {
        testFail("devCavRcvr is not registered");
        return;
    }
    testOk(drv->number == 3 && drv->report && drv->init && drv->get_ioint_info,
           "three functions: report, init, get_ioint_info");

    // Drops earlier messages, since the log is compared as a whole below.
    errlogTake();
    stdoutCaptureBegin();
    long rv = drv->report(0);
    std::string out = stdoutCaptureEnd();
    std::string log = errlogTake();
    testOk(rv == 0 && log == "Device Support for Communication with Cavity BPM Receiver\n" &&
           out.empty(), "report level 0: '%s' '%s'", esc(log).c_str(), esc(out).c_str());

    /* level 1 lists the attached receivers with the version read at
     * attach; receiver 2 has poll settings */
    stdoutCaptureBegin();
    rv  = drv->report(1);
    out = stdoutCaptureEnd();
    /* the module's version first (configure/CONFIG_CAVRCVR_VERSION) */
    static const char versionLine[] = "    version " CAVRCVR_VERSION "\n";
    testOk(out.compare(0, sizeof(versionLine) - 1, versionLine) == 0,
           "report level 1 begins with the version " CAVRCVR_VERSION);
    // Removes the version line only if it is really there: compare gives 0 on a match, which
    // selects the full length, and otherwise 0 characters are erased. A wrong version line thus
    // also stays visible in the next comparison.
    out.erase(0, out.compare(0, sizeof(versionLine) - 1, versionLine) ? 0 : sizeof(versionLine) - 1);
    log = errlogTake();
    // Receiver 1 has no poll settings, hence "not started"; the period of 5 s for receiver 2 is
    // what main stored in poll2[1].
    testOk(rv == 0 && log == "Device Support for Communication with Cavity BPM Receiver\n" &&
           out == "    Rcvr  1: port port1, firmware 0x0045, online, "
                  "poll thread not started, features 0x1f, "
                  "setpoint read-backs differed 0 time(s)\n"
                  "    Rcvr  2: port port2, firmware 0x0045, online, "
                  "poll on, period 5 s, features 0x1f, "
                  "setpoint read-backs differed 0 time(s)\n",
           "report level 1 lists receivers 1 and 2: '%s'", esc(out).c_str());

    // Starts as NULL so that a match with rcvrRegScan shows the function filled it in. No record
    // is needed for the call.
    IOSCANPVT scan = NULL;
    testOk(drv->get_ioint_info(0, NULL, &scan) == 0 && scan == rcvrRegScan && scan != NULL,
           "get_ioint_info hands out the register scan list");

    /* a second init finds its names taken */
    IOSCANPVT before = rcvrRegScan;
    // The IOC start has already run this init once. The first name is therefore refused and init
    // stops there, which is why the scan list message must be absent.
    rv  = drv->init();
    log = errlogTake();
    testOk(rv != 0 && inOrder(log, { "ERROR during devBusMappedRegisterIO\n" }) &&
           log.find("Failed to register I/O Intr scan list") == std::string::npos,
           "a second init fails at the first method: %ld, '%s'", rv, esc(log).c_str());
    testOk(rcvrRegScan == before, "and leaves the scan list alone");
}

// Sets the flag through a record and reads it back from the array the driver uses. It ends at 0,
// so the following tests start untraced.
static void testDebugFlag(void)
{
    testDiag("debug flag through RcvrDbg1");
    testdbPutFieldOk("T1:Dbg", DBF_LONG, 1);
    testOk(rcvrSettingGet(&rcvrDbg[1]) == 1, "rcvrDbg[1] set by a record");
    testdbPutFieldOk("T1:Dbg", DBF_LONG, 0);
    testOk(rcvrSettingGet(&rcvrDbg[1]) == 0 && !rcvrTraceOn(1), "and cleared");
}

/* A read of a cached value in a thread of its own; done is signalled once
 * it returned. */
struct CacheRead {
    const char  *pv;
    epicsEventId done;
    // Written before done is signalled, so it is final once the wait has succeeded.
    int          rv;
};

static void cacheReadThread(void *arg)
{
    CacheRead  *c = (CacheRead *)arg;
    epicsUInt32 v;
    c->rv = callRd(c->pv, 0, &v);
    // Must stay the last use of c: the waiter destroys the event and leaves the scope of c as soon
    // as it wakes up.
    epicsEventSignal(c->done);
}

/* Each write takes the record lock once; reads of the caches take none, and
 * never wait for it: a poll thread holds it across an exchange, which may
 * last seconds for a silent receiver. */
static void testLocking(void)
{
    static const struct { const char *pv; bool write; int locks; } cases[] = {
        { "T1:BpmR1",   false, 0 },
        { "T1:BpmW5",   true,  1 },
        { "T1:PllR3",   false, 0 },
        { "T1:PllW3",   true,  1 },
        { "T1:PllW16",  true,  1 },
        { "T1:PllSend", false, 0 },     /* read-back register -1 */
        { "T1:PllSend", true,  1 },
        { "T1:SysR4",   false, 0 },
    };

    testDiag("record lock around every write, none around cache reads");
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        epicsUInt32 v = 0;
        // The counter also holds the locks of earlier tests, so only the difference counts. The
        // refused write to PLL register 16 still takes the lock once.
        int before = lockCount;
        if (cases[k].write)
            callWr(cases[k].pv, 3);
        else
            callRd(cases[k].pv, 0, &v);
        testOk(lockCount - before == cases[k].locks && lockDepth == 0,
               "%s %s: %d lock(s), released", cases[k].pv,
               cases[k].write ? "write" : "read", lockCount - before);
    }
    std::vector<TtCall> calls = ttTake();
    // Starting from "not empty" keeps the check from passing when no call was recorded. Only the
    // writes to BpmW5 and PllSend reach the transport; PllW3 is merely staged and PllW16 refused.
    bool held = !calls.empty();
    for (size_t k = 0; k < calls.size(); k++)
        held = held && calls[k].lockHeld;
    testOk(held, "the transport is called with the record lock held (%u calls)",
           (unsigned)calls.size());

    /* the record lock held elsewhere, as by a poll thread in an exchange */
    RcvrData r1 = rcvrOf(1);
    // Uses the original operations, so the counters are not disturbed. The reads run in another
    // thread, because a read in the thread that owns the lock would not show whether it waits for
    // it.
    origOps->lock(r1);
    for (const char *pv : { "T1:BpmR1", "T1:PllR3", "T1:SysR4" }) {
        CacheRead c = { pv, epicsEventMustCreate(epicsEventEmpty), -2 };
        epicsThreadMustCreate("cacheRead", epicsThreadPriorityMedium,
                              epicsThreadGetStackSize(epicsThreadStackSmall),
                              cacheReadThread, &c);
        // The limit turns a read that blocks on the lock into a failed test instead of a hang.
        bool returned = epicsEventWaitWithTimeout(c.done, 5.0) == epicsEventWaitOK;
        testOk(returned, "%s read returns while the record lock is held (%d)", pv, c.rv);
        if (!returned) {
            origOps->unlock(r1);        /* let it finish before c goes */
            epicsEventMustWait(c.done);
            // Taken again so that the next record is read under the same condition and the unlock
            // after the loop has its match.
            origOps->lock(r1);
        }
        epicsEventDestroy(c.done);
    }
    origOps->unlock(r1);
}

static void testBpm(void)
{
    testDiag("rcvrBpmReg");
    // The odd start value shows that a failed read stores 0 rather than leaving the caller's
    // variable alone. This test must come before anything writes BPM register 2 of receiver 1.
    epicsUInt32 v = 0xdeadbeef;
    testOk(callRd("T1:BpmR2", 0, &v) == -1 && v == 0,
           "register 2 never written: -1, value 0");
    process("T1:BpmR2");
    testdbGetFieldEqual("T1:BpmR2.SEVR", DBF_LONG, INVALID_ALARM);

    ttTake();
    testdbPutFieldOk("T1:BpmW2", DBF_LONG, 0x1234);
    std::vector<TtCall> calls = ttTake();
    // The string comparison comes first, so calls[0] is looked at only when exactly one call was
    // recorded.
    testOk(ttFormatAll(calls) == "bpm1 n2 2=0x1234\n" &&
           strcmp((const char *)calls[0].io_dev, "port1") == 0,
           "write of register 2 sent at once: %s", esc(ttFormatAll(calls)).c_str());
    v = 0;
    int rv = callRd("T1:BpmR2", 0, &v);
    testOk(rv == 0 && v == 0x1234, "read back 0x%x", v);
    process("T1:BpmR2");
    testdbGetFieldEqual("T1:BpmR2", DBF_LONG, 0x1234);
    testdbGetFieldEqual("T1:BpmR2.SEVR", DBF_LONG, NO_ALARM);

    /* only the low 16 bits are sent and cached; the trace shows both */
    long st = 0;
    // 0x11234 is 70196; its low 16 bits are 0x1234, or 4660. The first trace line gives the value
    // sent and then the value asked for.
    std::string out = rcvrTraced(1, [&] { st = putLong("T1:BpmW1", 0x11234); });
    calls = ttTake();
    testOk(st == 0 && ttFormatAll(calls) == "bpm1 n2 1=0x1234\n",
           "0x11234 to register 1 sends 0x1234");
    testOk(out == "rcvrWriteBpmReg; writing to Rcvr1, register 1 value 4660 value 70196\n"
                  "rcvrWriteBpmReg; Rcvr1 register 1 contents cached to 0x1234\n",
           "write traces: %s", esc(out).c_str());
    v  = 0;
    rv = callRd("T1:BpmR1", 0, &v);
    testOk(rv == 0 && v == 0x1234, "cached 0x%x", v);

    out = rcvrTraced(1, [&] {
        v = 0;
        rv = callRd("T1:BpmR1", 0, &v);
    });
    testOk(rv == 0 && out == "T1:BpmR1 rcvrReadBpmReg; rcvr Rcvr1, register 1\n",
           "read trace: %s", esc(out).c_str());

    /* register 5: sent, not cached */
    out = rcvrTraced(1, [&] { putLong("T1:BpmW5", 7); });
    calls = ttTake();
    testOk(ttFormatAll(calls) == "bpm1 n2 5=0x7\n" &&
           out == "rcvrWriteBpmReg; writing to Rcvr1, register 5 value 7 value 7\n",
           "register 5 reaches the transport; no cached trace");
    v = 0xdeadbeef;
    testOk(callRd("T1:BpmR5", 0, &v) == -1 && v == 0, "register 5 reads -1");
    v = 0xdeadbeef;
    testOk(callRd("T1:BpmRneg", 0, &v) == -1 && v == 0, "register -1 reads -1");

    /* a failed write keeps the earlier value */
    ttCfg[1].bpmFailReg = 2;
    testOk(callWr("T1:BpmW2", 0x5555) == -1, "a failing transport fails the write");
    putLong("T1:BpmW2", 0x5556);
    testdbGetFieldEqual("T1:BpmW2.SEVR", DBF_LONG, INVALID_ALARM);
    ttCfg[1].bpmFailReg = -1;
    calls = ttTake();
    testOk(ttFormatAll(calls) == "bpm1 n2 2=0x5555\nbpm1 n2 2=0x5556\n", "both were sent");
    // Neither 0x5555 nor 0x5556 may show up here: the cache is updated only after a successful
    // send.
    v  = 0;
    rv = callRd("T1:BpmR2", 0, &v);
    testOk(rv == 0 && v == 0x1234, "register 2 still reads 0x%x", v);
}

static void testPll(void)
{
    testDiag("rcvrPllReg");
    // Gives direct access to the PLL cache and its valid mask, to check what no record shows.
    RcvrData r = rcvrOf(1);
    ttTake();

    /* nothing staged yet: one call without pairs */
    int rv = 0;
    // Has to run before any PLL register is staged. The transport is called even with no pairs, so
    // its failure can still be reported below.
    std::string out = rcvrTraced(1, [&] { rv = callWr("T1:PllSend", 0); });
    testOk(rv == 0 && ttFormatAll(ttTake()) == "pll1 n0\n" &&
           out == "rcvrWritePllReg Rcvr1 write data out:\n",
           "send with nothing staged: one empty request");
    ttCfg[1].pllFail = true;
    testOk(callWr("T1:PllSend", 0) == -1 && ttFormatAll(ttTake()) == "pll1 n0\n",
           "and its failure is the result");
    ttCfg[1].pllFail = false;

    /* above 15: refused */
    out = rcvrTraced(1, [&] { rv = callWr("T1:PllW16", 5); });
    // A mask of 0 also relies on nothing having been staged for receiver 1 so far.
    testOk(rv == -1 && ttTake().empty() && out.empty() && r->regPllValid == 0,
           "register 16: -1, nothing sent, cached or traced");

    /* staged, not sent */
    long st = 0;
    out = rcvrTraced(1, [&] {
        // Staged as 7, then 2, so that the send below shows the order goes by register number and
        // not by time of writing.
        st = putLong("T1:PllW7", 0x77);
        st |= putLong("T1:PllW2", 0x22);
    });
    testOk(st == 0 && ttTake().empty(), "registers 7 and 2 staged, nothing sent");
    testOk(out == "rcvrWritePllReg; Rcvr1 register 7 contents cached to 0x00000077\n"
                  "rcvrWritePllReg; Rcvr1 register 2 contents cached to 0x00000022\n",
           "staging traces");

    // The value put to the send record plays no part: 12345 appears neither in the request nor in
    // the trace, as the data come from the staged cache.
    out = rcvrTraced(1, [&] { st = putLong("T1:PllSend", 12345); });
    std::string calls = ttFormatAll(ttTake());
    testOk(st == 0 && calls == "pll1 n8 2=0x22 7=0x77\n",
           "send: register 2, then 7, in one request: %s", esc(calls).c_str());
    testOk(out == "rcvrWritePllReg Rcvr1 write data out:\n"
                  "reg 2 data 0x00000022\n"
                  "reg 7 data 0x00000077\n", "send trace: %s", esc(out).c_str());

    /* all 24 bits staged; read back through the second argument */
    testdbPutFieldOk("T1:PllW3", DBF_LONG, 0xabcdef);
    epicsUInt32 v = 0;
    rv = callRd("T1:PllR3", 0, &v);
    testOk(rv == 0 && v == 0xabcdef, "register 3 reads 0x%x", v);
    process("T1:PllR3");
    testdbGetFieldEqual("T1:PllR3", DBF_LONG, 0xabcdef);

    /* The word on the wire is reg << 24 | value: a wider value, or a
     * negative one, would write another register. Refused, nothing staged
     * or sent, the record in WRITE/INVALID. */
    static const struct { const char *pv; epicsUInt32 value; } wide[] = {
        { "T1:PllW3", 0x01000000 }, { "T1:PllW3", 0x05000001 },
        { "T1:PllW3", 0xffffffff }, { "T1:PllW0", 0x01000042 },
    };
    // For example, 0x05000001 for register 3 would give 0x03000000 | 0x05000001 = 0x07000001, a
    // write of 1 to register 7. Likewise 0x01000042 for register 0 would land in register 1.
    for (const auto &c : wide) {
        // Mask and value are both compared, since register 3 is already valid with 0xabcdef and an
        // overwrite would not show in the mask.
        RcvrCacheMsk valid = r->regPllValid;
        epicsUInt32  kept  = r->regPllWrtCache[3];
        errlogTake();
        int wr = callWr(c.pv, c.value);
        std::string log = errlogTake();
        testOk(wr == -1 && r->regPllValid == valid && r->regPllWrtCache[3] == kept &&
               ttTake().empty() && log.find("does not fit in 24 bits") != std::string::npos,
               "%s 0x%08x: -1, nothing staged or sent, '%s'", c.pv, (unsigned)c.value,
               esc(log).c_str());
        // The cast keeps the bit pattern, so 0xffffffff goes through the record as -1.
        putLong(c.pv, (epicsInt32)c.value);
        testOk(getLong((std::string(c.pv) + ".SEVR").c_str()) == INVALID_ALARM &&
               getLong((std::string(c.pv) + ".STAT").c_str()) == WRITE_ALARM,
               "%s 0x%08x put: WRITE/INVALID", c.pv, (unsigned)c.value);
    }

    out = rcvrTraced(1, [&] { callRd("T1:PllR3", 0, &v); });
    testOk(out == "T1:PllR3 rcvrReadPllReg; rcvr Rcvr1, register 3\n", "read trace: %s",
           esc(out).c_str());

    /* a failed send changes nothing; staged values are sent again */
    ttCfg[1].pllFail = true;
    RcvrCacheMsk valid = r->regPllValid;
    testOk(callWr("T1:PllSend", 0) == -1 && r->regPllValid == valid, "failed send: -1");
    ttCfg[1].pllFail = false;
    ttTake();
    // Registers 2 and 7 already went out in a successful send, yet they go again with 3: neither
    // success nor failure clears the staged set. The request length grows by 4 per register, hence
    // n12 for three.
    testOk(callWr("T1:PllSend", 0) == 0 &&
           ttFormatAll(ttTake()) == "pll1 n12 2=0x22 3=0xabcdef 7=0x77\n",
           "the next send carries everything staged");

    /* register 0: sent at once, never cached */
    testdbPutFieldOk("T1:PllW0", DBF_LONG, 0x42);
    calls = ttFormatAll(ttTake());
    testOk(calls == "pll1 n4 0=0x42\n", "register 0 sent alone: %s", esc(calls).c_str());
    v = 0xdeadbeef;
    // Bit 0 of the mask belongs to register 0 and must stay clear, or the next send would carry
    // register 0 as well.
    testOk(callRd("T1:PllR0", 0, &v) == -1 && v == 0 && !(r->regPllValid & 1),
           "register 0 reads -1");
    testOk(callWr("T1:PllSend", 0) == 0 &&
           ttFormatAll(ttTake()) == "pll1 n12 2=0x22 3=0xabcdef 7=0x77\n",
           "and does not join the staged registers");

    /* read-back register -1 */
    v = 0xdeadbeef;
    out = rcvrTraced(1, [&] { rv = callRd("T1:PllSend", 0, &v); });
    testOk(rv == 0 && v == 0 && out.empty(),
           "read with register -1: 0, value 0, no trace");
}

static void testSys(void)
{
    testDiag("rcvrSysReg and reg_io");
    RcvrData    r = rcvrOf(1);
    epicsUInt32 v = 0xdeadbeef;

    testOk(callRd("T1:SysR4", 0, &v) == -1 && v == 0, "before the first read: -1");

    rcvrLock(r);
    // Byte k gets 0xa0 + k, so a value tells which byte was read: 0xa4 is byte 4 and 0xb5 is byte
    // 21. Bytes 0 and 1 are left at 0.
    for (int k = 2; k < RCVR_SYS_BLOCK_SIZE; k++)
        r->regSysCache[k] = (uint8_t)(0xa0 + k);
    r->regSysValid = 1;
    rcvrUnlock(r);

    // The byte read is the record's offset plus idx, and the sum is what must lie in 0 to 21. So 4
    // + 18 = 22 and 4 - 5 = -1 fail, while -1 + 1 = 0 is accepted although the offset alone is
    // not.
    static const struct { const char *pv; int idx; int rv; epicsUInt32 val; } cases[] = {
        { "T1:SysR4",   0,  0, 0xa4 },
        { "T1:SysR4",   3,  0, 0xa7 },     /* offset 4 + idx 3 */
        { "T1:SysR0",   0,  0, 0x00 },     /* version bytes not kept */
        { "T1:SysR0",   1,  0, 0x00 },
        { "T1:SysR21",  0,  0, 0xb5 },
        { "T1:SysR21",  1, -1, 0 },        /* byte 22: outside the block */
        { "T1:SysR4",  18, -1, 0 },
        { "T1:SysR22",  0, -1, 0 },
        { "T1:SysRneg", 0, -1, 0 },
        { "T1:SysRneg", 1,  0, 0x00 },     /* -1 + 1 = byte 0 */
        { "T1:SysR4",  -5, -1, 0 },
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        v = 0xdeadbeef;
        int rv = callRd(cases[k].pv, cases[k].idx, &v);
        // A failed read must have replaced the start value with 0.
        testOk(rv == cases[k].rv && v == (cases[k].rv ? 0 : cases[k].val),
               "%s idx %d: %d, 0x%x", cases[k].pv, cases[k].idx, rv, v);
    }

    std::string out = rcvrTraced(1, [&] { callRd("T1:SysR4", 3, &v); });
    testOk(out == "T1:SysR4 rcvrReadSysRegCache; rcvr Rcvr1, offset 4\n",
           "trace shows the offset without idx: %s", esc(out).c_str());

    /* records on "reg_io" are processed when the list is requested */
    testOk(getLong("T1:SysR4Io") == 0, "SysR4Io not processed yet");
    // Only queues the processing for callback threads, so the new value has to be waited for.
    scanIoRequest(rcvrRegScan);
    waitFor([] { return getLong("T1:SysR4Io") == 0xa4; }, 10.0);
    testOk(getLong("T1:SysR4Io") == 0xa4, "reg_io scan: SysR4Io reads 0x%x",
           (unsigned)getLong("T1:SysR4Io"));
}

static void testBadLinks(const std::string &initLog)
{
    static const struct { const char *pv; const char *msg; } cases[] = {
        { "T1:BadArgs0", "ERROR: T1:BadArgs0: rcvrBpmReg needs 1 numeric link argument(s) but has 0\n" },
        { "T1:BadPll1",  "ERROR: T1:BadPll1: rcvrPllReg needs 2 numeric link argument(s) but has 1\n" },
        { "T1:BadSys1",  "ERROR: T1:BadSys1: rcvrSysReg needs 2 numeric link argument(s) but has 1\n" },
        { "T1:BadDev",   "ERROR: T1:BadDev: device NotRcvr is not a cavity BPM receiver\n" },
    };

    testDiag("links that cannot be served");
    // A bad link may be reported at record init or at the first read. Joining the init log with
    // the later messages lets the count of 1 cover both cases.
    std::string log = initLog;
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        epicsUInt32 v = 0xdeadbeef;
        int rv1 = callRd(cases[k].pv, 0, &v);
        // Puts a record-level read between the two direct ones, so a message repeated on either
        // path would raise the count.
        process(cases[k].pv);
        int rv2 = callRd(cases[k].pv, 0, &v);
        log += errlogTake();
        testOk(rv1 == -1 && rv2 == -1 && v == 0, "%s: -1, value 0", cases[k].pv);
        testOk(countOf(log, cases[k].msg) == 1, "%s: reported once", cases[k].pv);
        testdbGetFieldEqual((std::string(cases[k].pv) + ".SEVR").c_str(), DBF_LONG, INVALID_ALARM);
    }

    /* an output record on another device: its init read reported it */
    const char *msg = "ERROR: T1:BadDevOut: device NotRcvr is not a cavity BPM receiver\n";
    testOk(countOf(initLog, msg) == 1, "T1:BadDevOut reported at record init");
    ttTake();
    testOk(callWr("T1:BadDevOut", 9) == -1 && ttTake().empty(), "its write: -1, nothing sent");
    putLong("T1:BadDevOut", 9);
    testdbGetFieldEqual("T1:BadDevOut.SEVR", DBF_LONG, INVALID_ALARM);
    // This log includes initLog, so a count of 1 is the report from record init and the writes
    // added none.
    log += errlogTake();
    testOk(countOf(log, msg) == 1, "and no second report");
}

/* The caches written through records are what recovery restores. */
static void testRecoverFromRecords(void)
{
    testDiag("recovery restores what records wrote (receiver 2)");
    // Receiver 2 is used because its BPM and PLL caches have not been written by the earlier
    // tests.
    RcvrData r = rcvrOf(2);
    testdbPutFieldOk("T2:BpmW0", DBF_LONG, 0x20);
    testdbPutFieldOk("T2:BpmW1", DBF_LONG, 0x101);
    testdbPutFieldOk("T2:BpmW3", DBF_LONG, 0x303);
    testdbPutFieldOk("T2:PllW0", DBF_LONG, 0x99);
    testdbPutFieldOk("T2:PllW3", DBF_LONG, 0x3333);
    testdbPutFieldOk("T2:PllW14", DBF_LONG, 0x1414);
    testdbPutFieldOk("T2:PllW15", DBF_LONG, 0x1515);
    rcvrVers[2] = 0x0045;
    // Drops the calls made by the puts, leaving only those of the recovery.
    ttTake();

    rcvrLock(r);
    int rv = rcvrRecover(r);
    rcvrUnlock(r);
    std::string calls = ttFormatAll(ttTake());
    // PLL 0 is missing because it is never cached, and PLL 14 is left out although it was staged.
    // BPM register 0 goes last and as 0x24, the cached 0x20 with bit 0x04 added.
    testOk(rv == 0 && calls == "init2 pass 0\n"
                               "pll2 n8 3=0x3333 15=0x1515\n"
                               "bpm2 n2 1=0x101\nbpm2 n2 3=0x303\nbpm2 n2 0=0x24\n",
           "the version, then PLL 3 and 15, BPM 1 and 3, then the CSR");
    if (rv != 0 || calls.find("init2") == std::string::npos)
        testDiag("result %d, calls: %s", rv, esc(calls).c_str());
}

/* ---------------------------------------------------------------------- */
/* Driver init failures, each in a child process of its own                */

static int dummyRd(DevBusMappedPvt, epicsUInt32 *, int, dbCommon *) { return -1; }
static DevBusMappedAccessRec dummyAccess = { dummyRd, NULL };

// Occupies one name before calling the driver's init directly, which is possible because the child
// never starts the IOC. Exit code 2 means an unknown case and 3 a missing driver table.
static int childMain(const char *what)
{
    testdbPrepare();
    testdbReadDatabase("regAccessTestIoc.dbd", NULL, NULL);
    regAccessTestIoc_registerRecordDeviceDriver(pdbbase);
    childLogSetup();

    IOSCANPVT other;
    scanIoInit(&other);
    if (strcmp(what, "drv-pll") == 0)
        devBusMappedRegisterIO("rcvrPllReg", &dummyAccess);
    else if (strcmp(what, "drv-scan") == 0)
        devBusMappedRegisterIOScan("reg_io", other);
    else
        return 2;

    RcvrDrvet *drv = rcvrDrvet();
    if (!drv)
        return 3;
    // The markers divide the output, so the parent can check that a message came during init and
    // not before it.
    childSay("[init]\n");
    long rv = drv->init();
    childSay(rv ? "[status non-zero]\n" : "[status 0]\n");
    childSay(rcvrRegScan ? "[scan list set up]\n" : "[no scan list]\n");
    // Probes by trying to register: a non-zero result means init had already taken the name. As a
    // successful probe takes the name itself, this must follow init.
    childSay(devBusMappedRegisterIO("rcvrBpmReg", &dummyAccess) ? "[rcvrBpmReg taken]\n"
                                                                : "[rcvrBpmReg free]\n");
    childSay(devBusMappedRegisterIO("rcvrSysReg", &dummyAccess) ? "[rcvrSysReg taken]\n"
                                                                : "[rcvrSysReg free]\n");
    childSay("[done]\n");
    return 0;
}

static void testDriverInitFailures(void)
{
    testDiag("driver init failures");
    ChildResult r = runChild("drv-pll", { "[done]" }, 20.0);
    // The methods are registered in the order BPM, PLL, system. A failure at the second leaves the
    // first in place and the rest, including the scan list, undone.
    testOk(inOrder(r.out, { "[init]\n", "ERROR during devBusMappedRegisterIO\n",
                            "[status non-zero]\n", "[no scan list]\n",
                            "[rcvrBpmReg taken]\n", "[rcvrSysReg free]\n" }) &&
           r.out.find("Failed to register I/O Intr scan list") == std::string::npos,
           "rcvrPllReg taken: message, failure, rcvrSysReg and reg_io not set up");
    if (r.out.find("[rcvrSysReg free]") == std::string::npos)
        testDiag("child output: %s", esc(r.out).c_str());

    r = runChild("drv-scan", { "[done]" }, 20.0);
    // The scan list is created before its name is registered, so it exists here even though init
    // reports failure.
    testOk(inOrder(r.out, { "[init]\n", "Failed to register I/O Intr scan list\n",
                            "[status non-zero]\n", "[scan list set up]\n",
                            "[rcvrBpmReg taken]\n", "[rcvrSysReg taken]\n" }) &&
           r.out.find("ERROR during devBusMappedRegisterIO") == std::string::npos,
           "reg_io taken: the methods registered, then the scan list message");
    if (r.out.find("[rcvrSysReg taken]") == std::string::npos)
        testDiag("child output: %s", esc(r.out).c_str());
}

/* ---------------------------------------------------------------------- */

int main(int argc, char *argv[])
{
    // The memory behind the device NotRcvr. It starts as zeros and is checked near the end, so a
    // write method that wrongly served that device would show.
    static char plainMem[4];

    if (argc > 1)
        return childMain(argv[1]);

    testPlan(0);

    testdbPrepare();
    testdbReadDatabase("regAccessTestIoc.dbd", NULL, NULL);
    regAccessTestIoc_registerRecordDeviceDriver(pdbbase);
    errlogCaptureStart();
    ttReset();
    // The init function must be known by name before the cavityRcvrInit commands below refer to
    // it.
    rcvrInitRegister("regTestInit", ttInit);

    iocshCmd("cavityRcvrInit 1 port1 regTestInit");
    iocshCmd("cavityRcvrInit 2 port2 regTestInit");
    RcvrData r1 = rcvrOf(1);
    if (!r1 || !rcvrOf(2))
        testAbort("receivers 1 and 2 not attached: %s", errlogTake().c_str());
    // Saved before ops is replaced, because the counting functions call through origOps and would
    // otherwise call themselves. The copy keeps the other operations unchanged.
    origOps     = r1->ops;
    countingOps = *origOps;
    countingOps.lock   = countLock;
    countingOps.unlock = countUnlock;
    r1->ops = &countingOps;

    /* devBusMapped need not clear a device's udata: one that holds garbage
     * must still not pass for a receiver */
    static char garbage[512];
    memset(garbage, 0x5a, sizeof(garbage));
    DevBusMappedDev notRcvr = devBusMappedRegister("NotRcvr", plainMem);
    if (!notRcvr)
        testAbort("cannot register NotRcvr");
    notRcvr->udata = garbage;
    /* receiver 2's poll settings as a transport's pass 1 installs them */
    static RcvrSettingRec poll2[2];                /* access, period */
    rcvrSettingSet(&poll2[0], 1);
    rcvrSettingSet(&poll2[1], 5);

    testdbReadDatabase("regAccessTest.db", NULL, "N=1");
    testdbReadDatabase("regAccessTest.db", NULL, "N=2");
    /* receiver 2's system block as a poll cycle before iocInit left it */
    RcvrData r2 = rcvrOf(2);
    r2->pollAccess     = &poll2[0];
    r2->pollPeriod     = &poll2[1];
    // Stored before the IOC starts and marked valid, so that the "reg_io" record of receiver 2 has
    // something to read at start-up.
    r2->regSysCache[4] = 0x5a;
    r2->regSysValid    = 1;

    testIocInitOk();
    // Kept for testBadLinks, since testDriver empties the log.
    std::string initLog = errlogTake();
    ttTake();

    testDriver();
    // No test has requested the scan list yet, so the record must have been processed as part of
    // the IOC start. Processing is asynchronous, hence the wait.
    waitFor([] { return getLong("T2:SysR4Io") == 0x5a; }, 10.0);
    testOk(getLong("T2:SysR4Io") == 0x5a,
           "once the IOC runs, reg_io records read what was stored before: 0x%x",
           (unsigned)getLong("T2:SysR4Io"));
    testDebugFlag();
    // testBpm, testPll and testSys expect untouched caches on receiver 1, so they run before
    // testLocking, which stages a new value in PLL register 3.
    testBpm();
    testPll();
    testSys();
    testLocking();
    testBadLinks(initLog);
    testOk(plainMem[0] == 0 && plainMem[1] == 0 && plainMem[2] == 0 && plainMem[3] == 0,
           "the other device's memory is untouched");
    testRecoverFromRecords();

    testIocShutdownOk();
    testdbCleanup();

    testDriverInitFailures();

    return testDone();
}
