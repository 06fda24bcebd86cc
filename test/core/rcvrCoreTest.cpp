/* rcvrCoreTest - the receiver core: firmware features, the receiver record,
 * the init-function registry, the cavityRcvrInit command and attach, the
 * record lock, outage recovery, and the attach failures that stop the IOC.
 *
 * A test init function (rcvrTestUtil.h) stands in for the transport; no
 * receiver is polled.
 */
#include <string.h>

#include <string>
#include <vector>

#include <alarm.h>
#include <dbAccess.h>
#include <dbFldTypes.h>
#include <dbScan.h>
#include <dbUnitTest.h>
#include <epicsEvent.h>
#include <epicsThread.h>
#include <errlog.h>
#include <iocInit.h>
#include <iocsh.h>
#include <registryFunction.h>
#include <testMain.h>

#include <devBusMapped.h>
#include <devGenVar.h>

#include "devBpmCavRcvr.h"
#include "rcvrTestUtil.h"

// Exercises the receiver core in one test IOC and compares return values, captured log text and
// the calls that reached a recording test transport. The tests share global state (the receiver
// rows, ttCfg, the call list and the log capture) and build on one another: receivers attached by
// an early test are used by later ones, so the order in main matters. Attaching is tested before
// iocInit, then come the records and the shutdown of the IOC. Failures that suspend the caller
// cannot be run in this process, so the program is started again with an argument, which main
// hands to childMain.
extern "C" int coreTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

// Registered in main for ttInit. The shell commands in this program spell the name out in their
// strings, so a change here has to be made there too.
static const char *const TEST_INIT = "coreTestInit";

// Compares byte by byte, so padding inside a struct counts as well as its members. With n of 0 the
// result is true.
static bool allZero(const void *p, size_t n)
{
    const unsigned char *c = (const unsigned char *)p;
    for (size_t k = 0; k < n; k++)
        if (c[k])
            return false;
    return true;
}

/* ---------------------------------------------------------------------- */

static void testFeatures(void)
{
    // Preset in the output before each call. A refused version must leave it in place, which shows
    // that rcvrGetFeatures stores nothing when it returns -1.
    static const RcvrFeatures UNSET = 0xdeadbeef;
    // The versions sit at the edges of the ranges. 0x0044 is refused and 0x0045 accepted; 0x00ff
    // draws a warning while its neighbours 0x00fe and 0x0100 pass silently, so it is one special
    // value and not the end of a range. The log column is the complete text expected, with "" for
    // no message at all.
    static const struct {
        unsigned int vers;
        int          rv;
        RcvrFeatures features;
        const char  *log;
    } cases[] = {
        { 0x0000,  0, RCVR_FEAT_ALL, "WARNING: Rcvr invalid FW version 0x0000. Proceed assuming FW version 0x0045\n" },
        { 0x00ff,  0, RCVR_FEAT_ALL, "WARNING: Rcvr invalid FW version 0x00ff. Proceed assuming FW version 0x0045\n" },
        { 0x0001, -1, UNSET, "ERROR: Rcvr unsupported firmware version 0x0001\n" },
        { 0x0030, -1, UNSET, "ERROR: Rcvr unsupported firmware version 0x0030\n" },
        { 0x0044, -1, UNSET, "ERROR: Rcvr unsupported firmware version 0x0044\n" },
        { 0x0045,  0, RCVR_FEAT_ALL, "" },
        { 0x00fe,  0, RCVR_FEAT_ALL, "" },
        { 0x0100,  0, RCVR_FEAT_ALL, "" },
        { 0xffff,  0, RCVR_FEAT_ALL, "" },
    };

    testDiag("rcvrGetFeatures");
    // Drops what was logged before, so that the first take inside the loop returns the text of the
    // first case alone.
    errlogTake();
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        // Set afresh for every case. Otherwise 0x0001 would find the RCVR_FEAT_ALL left by 0x00ff,
        // and the check for an untouched output would compare against the wrong value.
        RcvrFeatures f = UNSET;
        int rv = rcvrGetFeatures(cases[k].vers, &f);
        std::string log = errlogTake();
        testOk(rv == cases[k].rv && f == cases[k].features && log == cases[k].log,
               "version 0x%04x: result %d, features 0x%x, log '%s'",
               cases[k].vers, rv, (unsigned)f, esc(log).c_str());
    }
}

// Counts locks and unlocks together; a total of 0 is enough to prove that neither was called.
static int opsCalls;
static void countLock(RcvrData) { opsCalls++; }
static void countUnlock(RcvrData) { opsCalls++; }

// Works on bare records that are attached to no receiver. That is why fields and callbacks may be
// set by hand here without a lock, and why the records can be released with free at the end.
static void testDataCreate(void)
{
    static const char dev[] = "someDevice";

    testDiag("rcvrDataCreate");
    errlogTake();
    RcvrData r = rcvrDataCreate(dev, 0x0045, 7);
    testOk(r != NULL && errlogTake().empty(), "a record for version 0x0045, no message");
    if (!r)
        return;
    testOk(r->io_dev == dev, "io_dev is the I/O device handed in");
    // Bit k stands for register k. 0x0e is registers 1 to 3, so BPM register 0 is not among those
    // saved; 0xbffe is registers 1 to 13 and 15, leaving out PLL registers 0 and 14. The recovery
    // test depends on the same masks.
    testOk(r->regBpmSave == 0x0e && r->regPllSave == 0xbffe,
           "save masks 0x%x (BPM) and 0x%x (PLL)", r->regBpmSave, r->regPllSave);
    testOk(r->regSysRead == 1 && r->regSysValid == 0, "system block due, not valid");
    testOk(r->features == RCVR_FEAT_ALL, "features 0x%x", (unsigned)r->features);
    // Creation was given instance 7, yet the record must still hold 0. The instance is filled in
    // by the attach, as checkAttached verifies.
    testOk(r->instance == 0, "instance not stored (%u)", r->instance);
    testOk(!r->cb.rcvr_bpm_write && !r->cb.rcvr_pll_write && !r->ops &&
           !r->ops_priv && !r->rif, "no callbacks, operations, device or init function");
    testOk(r->regBpmValid == 0 && r->regPllValid == 0 &&
           allZero(r->regBpmWrtCache, sizeof(r->regBpmWrtCache)) &&
           allZero(r->regPllWrtCache, sizeof(r->regPllWrtCache)) &&
           allZero(r->regSysCache, sizeof(r->regSysCache)), "empty caches and masks");

    /* the write operations without callbacks fail and call nothing */
    unsigned int reg = 1;
    uint16_t     d16 = 0x1234;
    uint32_t     d32 = 0x12345678;
    // Empties the call list, so that the empty list checked next speaks for these two writes only.
    ttTake();
    testOk(rcvrDevSupBpmWrite(r, &reg, 2, &d16) == -1 &&
           rcvrDevSupPllWrite(r, &reg, 4, &d32) == -1 && ttTake().empty(),
           "writes without callbacks fail");

    /* with a callback: the record's io_dev and instance are passed on */
    r->instance = 9;
    // Only the BPM callback is installed, so the PLL write further down can show that the two
    // callbacks are checked separately. The count passed to a write is in bytes: 2 for one 16-bit
    // BPM register, 4 for one 32-bit PLL register.
    r->cb.rcvr_bpm_write = ttBpmWrite;
    int rv = rcvrDevSupBpmWrite(r, &reg, 2, &d16);
    std::vector<TtCall> calls = ttTake();
    testOk(rv == 0 && calls.size() == 1 && calls[0].io_dev == dev &&
           ttFormatAll(calls) == "bpm9 n2 1=0x1234\n",
           "BPM write reaches the callback with io_dev and instance: %s",
           esc(ttFormatAll(calls)).c_str());
    testOk(rcvrDevSupPllWrite(r, &reg, 4, &d32) == -1 && ttTake().empty(),
           "PLL write without its callback still fails");

    /* operations without a recover operation */
    RcvrOpsRec noRecover = { countLock, countUnlock, NULL };
    // The record now points to a local table. That holds only because r is freed before this
    // function returns.
    r->ops   = &noRecover;
    opsCalls = 0;
    testOk(rcvrRecover(r) == 0 && opsCalls == 0 && ttTake().empty(),
           "rcvrRecover without a recover operation: 0, nothing called");

    RcvrData bad = rcvrDataCreate(dev, 0x0010, 1);
    std::string log = errlogTake();
    testOk(bad == NULL && log == "ERROR: Rcvr unsupported firmware version 0x0010\n",
           "version 0x0010: no record, only '%s'", esc(log).c_str());

    // Version 0 is not refused as 0x0010 is: the record is made as if the version were 0x0045, so
    // it carries the full PLL save mask too.
    RcvrData zero = rcvrDataCreate(dev, 0x0000, 1);
    log = errlogTake();
    testOk(zero && zero->features == RCVR_FEAT_ALL && zero->regPllSave == 0xbffe &&
           log == "WARNING: Rcvr invalid FW version 0x0000. Proceed assuming FW version 0x0045\n",
           "version 0x0000: a record with every feature after the warning");

    /* records made here belong to no receiver: released again */
    free(zero);
    free(r);
}

// Never expected to run. Its address merely has to differ from ttInit, so that a lookup shows
// which of the two entries it found.
static int otherInit(void *, unsigned int, uint16_t *, int, void *) { return 0; }
static void otherFunc(void) {}

// Relies on main having registered TEST_INIT. Mind the return convention: rcvrInitRegister gives
// nonzero for success and 0 for a refusal, the reverse of cavityRcvrInit, where 0 is success.
static void testRegistry(void)
{
    testDiag("init-function registry");
    testOk(rcvrInitFind(TEST_INIT) == ttInit, "the test init function is found");
    testOk(rcvrInitRegister(TEST_INIT, otherInit) == 0, "a taken name is refused (0)");
    testOk(rcvrInitFind(TEST_INIT) == ttInit, "and the first entry stays");
    testOk(rcvrInitRegister("coreTestOther", otherInit) != 0 &&
           rcvrInitFind("coreTestOther") == otherInit, "a second name is entered");
    testOk(rcvrInitFind("noSuchInit") == NULL, "an unknown name gives null");
    // Enters a function of another type in the general EPICS function registry. If rcvrInitFind
    // accepted it by name alone, the attach would later call it with the wrong signature.
    registryFunctionAdd("coreTestFunction", (REGISTRYFUNCTION)otherFunc);
    testOk(rcvrInitFind("coreTestFunction") == NULL,
           "names of other registries are not init functions");
}

/* Receiver 'i' was attached by the test init function through 'port';
 * its pass 0 read the version (answered) or failed. */
static void checkAttached(unsigned int i, const char *port,
                          const std::vector<TtCall> &calls, uint16_t vers1,
                          bool answered)
{
    // Large enough for any unsigned int: "RcvrDbg" is 7 characters, the longest number 10, and the
    // terminator makes 18.
    char name[20];

    snprintf(name, sizeof(name), "Rcvr%u", i);
    DevBusMappedDev dev = devBusMappedFind(name);
    snprintf(name, sizeof(name), "RcvrDbg%u", i);
    DevBusMappedDev dbg = devBusMappedFind(name);
    RcvrData r = dev ? (RcvrData)dev->udata : NULL;

    testOk(dev && dev->baseAddr == (volatile void *)1, "Rcvr%u: device, base address 1", i);
    testOk(r && r == rcvrDataOfInstance(i), "Rcvr%u: its udata is the receiver's record", i);
    testOk(dbg && dbg->baseAddr == (volatile void *)&rcvrDbg[i],
           "RcvrDbg%u: device over rcvrDbg[%u]", i, i);
    // The checks after this point read through r, so a missing record ends the function here with
    // one failure instead of a crash.
    if (!r) {
        testFail("Rcvr%u has no record", i);
        return;
    }
    // The size is tested first in each of these conditions, since a shorter call list must not be
    // indexed. Pass 0 runs before the device exists and therefore gets a null one; pass 1 gets the
    // registered device and the version that pass 0 stored.
    testOk(calls.size() == 2 && calls[0].kind == TT_INIT && calls[0].pass == 0 &&
           calls[0].device == NULL && calls[0].versIn == 0 &&
           calls[1].kind == TT_INIT && calls[1].pass == 1 && calls[1].device == dev,
           "init called with pass 0 (no device, version 0), then pass 1 with Rcvr%u", i);
    testOk(calls.size() == 2 && calls[1].versIn == vers1,
           "pass 1 gets the version of pass 0 (0x%04x)", calls.size() == 2 ? calls[1].versIn : 0);
    testOk(calls.size() == 2 && calls[0].io_dev == r->io_dev && calls[1].io_dev == r->io_dev &&
           r->io_dev && strcmp((const char *)r->io_dev, port) == 0,
           "the record and both passes use the I/O device '%s'", port);
    testOk(r->ops_priv == dev && r->instance == i && r->rif == ttInit,
           "record linked to its device, instance %u, rif set", r->instance);
    // These operations are what rcvrLock, rcvrUnlock and rcvrRecover work through; the later tests
    // on receivers 2, 5 and 6 need them in place.
    testOk(r->ops && r->ops->lock && r->ops->unlock && r->ops->recover,
           "record operations lock, unlock and recover");
    testOk(r->cb.rcvr_bpm_write == ttBpmWrite && r->cb.rcvr_pll_write == ttPllWrite,
           "pass 1 installed the callbacks");
    // When pass 0 failed, both Online and the version shown must be 0, even though the features
    // were chosen as for version 0x0045.
    testOk(rcvrOnln[i] == (answered ? 1 : 0) && rcvrSettingGet(&rcvrDbg[i]) == 0 &&
               rcvrVers[i] == (answered ? vers1 : 0),
           "online %d and version 0x%04x as pass 0 found them, debug 0", rcvrOnln[i],
           rcvrVers[i]);
    testOk(mtx[i] != NULL && rcvrVarScan[i] != NULL, "variable mutex and scan list");
}

/* Receiver i's pass 0 read its version (answered): that entry is then
 * without alarm from the start. */
static void testVariableTable(unsigned int i, bool answered)
{
    // The expected row, put together here independently of the library's own table. The array
    // starts out uninitialised, so each index below RCVR_NUM_VARS has to be filled by the
    // assignments that follow; a variable added to the row needs its entry here too.
    struct { volatile void *addr; unsigned int type; } want[RCVR_NUM_VARS];
    int bad = 0;

    /* each group's registers in its own read cache, with its own type */
    for (int k = 0; k < RCVR_NUM_BPM_REGS; k++) {
        want[RCVR_VAR_BPM + k].addr = &regBpmRdCache[i][k];
        want[RCVR_VAR_BPM + k].type = DBR_SHORT;
    }
    for (int k = 0; k < RCVR_NUM_FPGA_MON_REGS; k++) {
        want[RCVR_VAR_FPGA_MON + k].addr = &regFpgaCache[i][k];
        want[RCVR_VAR_FPGA_MON + k].type = DBR_USHORT;
    }
    for (int k = 0; k < RCVR_NUM_PLL_REGS; k++) {
        want[RCVR_VAR_PLL + k].addr = &regPllRdCache[i][k];
        want[RCVR_VAR_PLL + k].type = DBR_LONG;
    }
    for (int k = 0; k < RCVR_NUM_PLL_MON_REGS; k++) {
        want[RCVR_VAR_PLL_MON + k].addr = &regPllMonCache[i][k];
        want[RCVR_VAR_PLL_MON + k].type = DBR_SHORT;
    }
    want[RCVR_VAR_ONLINE].addr  = &rcvrOnln[i];
    want[RCVR_VAR_ONLINE].type  = DBR_CHAR;
    want[RCVR_VAR_VERSION].addr = &rcvrVers[i];
    want[RCVR_VAR_VERSION].type = DBR_SHORT;
    want[RCVR_VAR_CYCLE].addr   = &rcvrCycle[i];
    want[RCVR_VAR_CYCLE].type   = DBR_LONG;
    want[RCVR_VAR_CYCLE_ONLINE].addr = &rcvrCycleOnln[i];
    want[RCVR_VAR_CYCLE_ONLINE].type = DBR_CHAR;
    for (int k = 0; k < RCVR_STAT_NUM_VARS; k++) {
        want[RCVR_VAR_CYCLE_STAT + k].addr = &rcvrCycleStat[i][k];
        want[RCVR_VAR_CYCLE_STAT + k].type = DBR_LONG;
    }

    for (int k = 0; k < RCVR_NUM_VARS; k++) {
        DevGenVarRec &v = rcvrVar[i][k];
        // The version is the one entry that may start without alarm, and only if pass 0 answered.
        // Online keeps READ/INVALID although its value is already set at this point.
        bool read = k == RCVR_VAR_VERSION && answered;
        if (v.data_p != want[k].addr || v.dbr_t != want[k].type ||
            v.scan_p != &rcvrVarScan[i] || v.mtx != mtx[i] || v.evt ||
            v.stat != (read ? NO_ALARM : READ_ALARM) ||
            v.sevr != (read ? NO_ALARM : INVALID_ALARM) || v.rec_p ||
            !allZero(&v.ts, sizeof(v.ts))) {
            // Prints the first mismatch only; the rest are merely counted, so that a shifted table
            // does not flood the output. The count appears in the result line.
            if (!bad++)
                testDiag("variable %d: data_p %p (want %p), dbr_t %u (want %u)", k,
                         (void *)v.data_p, (void *)want[k].addr, v.dbr_t, want[k].type);
        }
    }
    testOk(bad == 0, "RcvrVar%u: the %d entries (address, type, scan list, mutex, READ/INVALID "
           "until read, the version %s); %d wrong", i, RCVR_NUM_VARS,
           answered ? "read at attach" : "too", bad);
    /* the groups follow each other without a gap, in the order of the
     * poll, and fill the row up to Online and the version */
    bool contiguous = rcvrGroups[0].firstVar == 0;
    for (int g = 0; g < RCVR_NUM_GROUPS; g++) {
        const RcvrGroupRec &grp = rcvrGroups[g];
        // Where the next group begins. The last group has no successor, so it must end right
        // before Online.
        unsigned int next = g + 1 < RCVR_NUM_GROUPS ? rcvrGroups[g + 1].firstVar
                                                     : (unsigned int)RCVR_VAR_ONLINE;
        // For each group, first variable plus word count must give the start of the next one. The
        // first and last entries must also point at the registers that rcvrGroupReg gives for word
        // 0 and word words - 1, which catches a group that has the right length but lies over the
        // wrong cache.
        contiguous = contiguous && grp.firstVar + grp.words == next &&
                     rcvrVar[i][grp.firstVar].data_p == rcvrGroupReg(&grp, i, 0) &&
                     rcvrVar[i][next - 1].data_p == rcvrGroupReg(&grp, i, grp.words - 1) &&
                     rcvrVar[i][next - 1].dbr_t == (unsigned int)grp.dbrType;
    }
    testOk(contiguous && RCVR_VAR_VERSION == RCVR_VAR_ONLINE + 1 &&
               RCVR_VAR_CYCLE == RCVR_VAR_VERSION + 1 &&
               RCVR_VAR_CYCLE_ONLINE == RCVR_VAR_CYCLE + 1 &&
               RCVR_VAR_CYCLE_STAT == RCVR_VAR_CYCLE_ONLINE + 1 &&
               RCVR_NUM_VARS == RCVR_VAR_CYCLE_STAT + RCVR_STAT_NUM_VARS,
           "the register groups' table: first and last entries of each group, then Online, "
           "the version, the cycle count, the cycle's Online and its statistics");
    testOk(allZero(&rcvrVar[i][RCVR_NUM_VARS],
                   sizeof(DevGenVarRec) * (RCVR_VAR_SLOTS - RCVR_NUM_VARS)),
           "the other slots of the row stay zero");
}

static void testAttach(void)
{
    testDiag("cavityRcvrInit: attach receiver 5");
    // Start values that differ from what a good attach leaves: Online goes from 0 to 1 and the
    // trace flag from 1 to 0, so checkAttached sees that both were really written.
    rcvrOnln[5] = 0;
    rcvrTraceSet(5, 1);
    // Not 0x0045, so that a version read from the transport cannot be confused with the one
    // assumed when none is known.
    ttCfg[5].version = 0x0046;
    ttTake();
    errlogTake();
    iocshCmd("cavityRcvrInit 5 port5 coreTestInit");
    std::string log = errlogTake();
    testOk(log.empty(), "attached without a message ('%s')", esc(log).c_str());
    checkAttached(5, "port5", ttTake(), 0x0046, true);
    testVariableTable(5, true);
}

/* Once iocInit has run, receivers are no longer attached: receiver 10 */
static void testAfterIocInit(void)
{
    testDiag("cavityRcvrInit after iocInit");
    static const char *refused =
        "cavityRcvrInit: ERROR -- iocInit has run; Rcvr 10 not attached\n";
    // Receiver 10 is used by no other test, so the null device, mutex and record checked at the
    // end can only mean that both refusals came before anything was created.
    ttTake();
    errlogTake();
    stdoutCaptureBegin();
    iocshCmd("cavityRcvrInit 10 port10 coreTestInit");
    std::string out = stdoutCaptureEnd();
    std::string log = errlogTake();
    testOk(log == refused && out.empty() && ttTake().empty(),
           "the command: '%s', init not called", esc(log).c_str());
    // The same refusal when called from code: the check is in effect for the function as well as
    // for the shell command, with the same text and -1 as result.
    int rv = cavityRcvrInit(10, (void *)"port10", ttInit);
    log = errlogTake();
    testOk(rv == -1 && log == refused && ttTake().empty(), "the function: %d, '%s'", rv,
           esc(log).c_str());
    testOk(!devBusMappedFind("Rcvr10") && !mtx[10] && !rcvrOf(10),
           "receiver 10: no device, mutex or record");
}

/* Receiver 9: every refused command leaves it as it was. */
static void testRefused(void)
{
    /* a bad or missing argument also prints the usage on standard output */
    static const struct { const char *cmd; const char *log; bool usage; } cmds[] = {
        { "cavityRcvrInit",
          "cavityRcvrInit -- need Rcvr number arg\n", true },
        { "cavityRcvrInit \"\" port0 coreTestInit",
          "cavityRcvrInit -- need Rcvr number arg\n", true },
        /* the number as typed, not as the shell's integer reads it (0) */
        { "cavityRcvrInit 4294967296 port0 coreTestInit",
          "cavityRcvrInit: ERROR -- Rcvr number 4294967296 out of range 0..23\n", true },
        { "cavityRcvrInit 0x0 port0 coreTestInit",
          "cavityRcvrInit: ERROR -- Rcvr number must be digits 0..23, not '0x0'\n", true },
        { "cavityRcvrInit \" 0\" port0 coreTestInit",
          "cavityRcvrInit: ERROR -- Rcvr number must be digits 0..23, not ' 0'\n", true },
        { "cavityRcvrInit 9",
          "cavityRcvrInit -- need I/O device arg\n", true },
        { "cavityRcvrInit 9 port9 noSuchInit",
          "cavityRcvrInit: Rcvr init function 'noSuchInit' not found!\n", true },
        { "cavityRcvrInit 9 port9",
          "cavityRcvrInit -- need Rcvr init func arg\n", true },
        { "cavityRcvrInit 24 port24 coreTestInit",
          "cavityRcvrInit: ERROR -- Rcvr number 24 out of range 0..23\n", true },
        { "cavityRcvrInit -1 portm1 coreTestInit",
          "cavityRcvrInit: ERROR -- Rcvr number must be digits 0..23, not '-1'\n", true },
        { "cavityRcvrInit 5 port5b coreTestInit",
          "cavityRcvrInit: ERROR -- Rcvr 5 is already attached\n"
          "cavityRcvrInit() FAILED for Rcvr 5\n", false },
        /* a port another receiver has: receiver 5 has port5 */
        { "cavityRcvrInit 9 port5 coreTestInit",
          "cavityRcvrInit: ERROR -- asyn port 'port5' is Rcvr 5's already; Rcvr 9 not attached\n"
          "cavityRcvrInit() FAILED for Rcvr 9\n", false },
        /* the UDP transport's port must be known to asyn; this one is not */
        { "cavityRcvrInit 9 port9 drvRcvrUdpInit",
          "cavityRcvrInit: ERROR -- asyn port 'port9' not found; Rcvr 9 not attached "
          "(create the port first, e.g. with drvAsynIPPortConfigure)\n", false },
    };
    // Calls to the function itself, without the command's argument parsing. For receiver 5 the
    // command logs a second line, "cavityRcvrInit() FAILED", and the function logs just the first.
    // The instance is unsigned, but the message shows it signed, so (unsigned int)-3 appears as
    // -3.
    static const struct {
        unsigned int instance;
        bool         withInit;
        const char  *log;
    } direct[] = {
        { 9, false, "cavityRcvrInit: ERROR -- no Rcvr init function for Rcvr 9\n" },
        { 24, true, "cavityRcvrInit: ERROR -- Rcvr number 24 out of range 0..23\n" },
        { (unsigned int)-3, true, "cavityRcvrInit: ERROR -- Rcvr number -3 out of range 0..23\n" },
        { 5, true, "cavityRcvrInit: ERROR -- Rcvr 5 is already attached\n" },
    };

    testDiag("cavityRcvrInit: refused commands");
    // Kept so that the end of the test can show that refusing a second attach did not replace the
    // record of receiver 5.
    RcvrData r5 = rcvrOf(5);
    // Marks that an attach would overwrite: it leaves Online at 0 or 1 and the debug flag at 0.
    // Finding 0x55 and 0x66 afterwards shows that no refused command got as far as resetting them.
    rcvrOnln[9] = 0x55;
    rcvrTraceSet(9, 0x66);
    ttTake();
    errlogTake();

    for (size_t k = 0; k < sizeof(cmds) / sizeof(cmds[0]); k++) {
        stdoutCaptureBegin();
        iocshCmd(cmds[k].cmd);
        std::string out = stdoutCaptureEnd();
        std::string log = errlogTake();
        testOk(log == cmds[k].log && ttTake().empty(),
               "'%s': '%s', init not called", cmds[k].cmd, esc(log).c_str());
        // rfind with position 0 can match only at the start, so it tests for a prefix. The usage
        // line must come first, and the other three texts may follow anywhere.
        bool usage = out.rfind("Usage: cavityRcvrInit <instance> <I/O device> <Rcvr init func>\n", 0) == 0 &&
                     out.find("0..23") != std::string::npos &&
                     out.find("drvRcvrUdpInit") != std::string::npos &&
                     out.find("before iocInit") != std::string::npos;
        // Where no usage is expected, standard output must be entirely empty, not just free of the
        // usage text.
        testOk(cmds[k].usage ? usage : out.empty(), "'%s': %s ('%s')", cmds[k].cmd,
               cmds[k].usage ? "the usage follows" : "no usage", esc(out.substr(0, 60)).c_str());
    }
    for (size_t k = 0; k < sizeof(direct) / sizeof(direct[0]); k++) {
        int rv = cavityRcvrInit(direct[k].instance, (void *)"portX",
                                direct[k].withInit ? ttInit : NULL);
        std::string log = errlogTake();
        testOk(rv == -1 && log == direct[k].log && ttTake().empty(),
               "cavityRcvrInit(%d, ...%s): %d, '%s'", (int)direct[k].instance,
               direct[k].withInit ? "" : ", NULL", rv, esc(log).c_str());
    }

    testOk(rcvrOnln[9] == 0x55 && rcvrSettingGet(&rcvrDbg[9]) == 0x66,
           "receiver 9: flags untouched");
    testOk(!devBusMappedFind("Rcvr9") && !devBusMappedFind("RcvrDbg9"), "receiver 9: no device");
    // Receiver 0 is checked because several refused arguments ("", 4294967296, 0x0 and \" 0\")
    // would attach it if they were read as the number 0.
    testOk(!devBusMappedFind("Rcvr0") && !rcvrOf(0), "receiver 0: nothing attached");
    testOk(!mtx[9] && !rcvrVarScan[9] && allZero(rcvrVar[9], sizeof(rcvrVar[9])),
           "receiver 9: no mutex, scan list or variable");
    testOk(rcvrOf(5) == r5 && r5 && strcmp((const char *)r5->io_dev, "port5") == 0 &&
           r5->ops_priv == devBusMappedFind("Rcvr5"), "receiver 5: its record is unchanged");

    /* nothing was left behind: receiver 9 still attaches */
    iocshCmd("cavityRcvrInit 9 port9 coreTestInit");
    std::string log = errlogTake();
    std::vector<TtCall> calls = ttTake();
    // Two calls are pass 0 and pass 1. A name, mutex or port claim left by a refused command would
    // make this attach fail.
    testOk(log.empty() && rcvrOf(9) != NULL && calls.size() == 2,
           "receiver 9 attaches after the refusals ('%s')", esc(log).c_str());
    // The records must differ, while the operations table is one and the same address for both.
    testOk(rcvrOf(5) != rcvrOf(9) && rcvrOf(5)->ops == rcvrOf(9)->ops,
           "records of their own, sharing one operations table");
}

static void testPass0Failure(void)
{
    testDiag("pass 0 fails");
    // Failing to read the version does not stop an attach. The version stays 0, rcvrGetFeatures
    // treats that as invalid and goes on as for 0x0045, which is why two warnings are expected.
    ttCfg[6].pass0Fail = true;
    ttTake();
    errlogTake();
    iocshCmd("cavityRcvrInit 6 port6 coreTestInit");
    std::string log = errlogTake();
    testOk(log == "WARNING: Failed to read Rcvr 6 FW version\n"
                  "WARNING: Rcvr invalid FW version 0x0000. Proceed assuming FW version 0x0045\n",
           "warnings: '%s'", esc(log).c_str());
    checkAttached(6, "port6", ttTake(), 0x0000, false);
    testOk(rcvrOf(6) && rcvrOf(6)->features == RCVR_FEAT_ALL, "attached with every feature");

    /* a failing pass 0 that stored a version: attaching goes on with it */
    ttCfg[7].pass0Fail   = true;
    // Pass 0 now reports failure but has stored 0x0050. That is a supported version, so only the
    // read warning is logged and the second one, about an invalid version, does not appear.
    ttCfg[7].pass0Writes = true;
    ttCfg[7].version     = 0x0050;
    iocshCmd("cavityRcvrInit 7 port7 coreTestInit");
    log = errlogTake();
    std::vector<TtCall> calls = ttTake();
    testOk(log == "WARNING: Failed to read Rcvr 7 FW version\n" && calls.size() == 2 &&
           calls[1].versIn == 0x0050,
           "the version left by a failed pass 0 is used: '%s'", esc(log).c_str());
}

/* A transport that sends the version request ahead of its reply: the
 * command attaches without the version, and the version is taken, and the
 * transport started, for all such receivers in a row later. */
static const RcvrTransportRec aheadTransport = { ttInit, 0, NULL, ttAsk };

/* The calls of the test transport, as text: "a11 1:11 0:12" is an ask of
 * receiver 11, its pass 1, then pass 0 of receiver 12 */
static std::string callText(const std::vector<TtCall> &calls)
{
    std::string t;
    // Register writes in the list are skipped without notice, so a comparison of this text says
    // nothing about them.
    for (const TtCall &c : calls) {
        if (c.kind == TT_ASK)
            t += " a" + std::to_string(c.instance);
        else if (c.kind == TT_INIT)
            t += " " + std::to_string(c.pass) + ":" + std::to_string(c.instance);
    }
    // Every entry was added with a leading blank, and the first one is cut off here. The empty
    // case is separate because substr(1) on an empty string throws.
    return t.empty() ? t : t.substr(1);
}

/* Whether receiver i's Online and version are as a version read left
 * them: answered with vers, or not */
static bool versionAsRead(unsigned int i, bool answered, uint16_t vers)
{
    // A version still awaited and a version that was never answered look the same here: Online 0,
    // version 0, READ/INVALID. A test that has to tell them apart must look at the calls or the
    // log.
    const DevGenVarRec &v = rcvrVar[i][RCVR_VAR_VERSION];
    return rcvrOnln[i] == (answered ? 1 : 0) && rcvrVers[i] == (answered ? vers : 0) &&
           v.stat == (answered ? NO_ALARM : READ_ALARM) &&
           v.sevr == (answered ? NO_ALARM : INVALID_ALARM);
}

// At the command such a receiver gets its ask and pass 1; pass 0, which takes the reply, and pass
// 2, which starts the transport, come later in attach order. Receivers 11 and 12 are left waiting
// by the loop, 14 triggers their completion, and 15 must stay waiting until iocInit.
static void testAhead(void)
{
    testDiag("attach ahead of the version: receivers 11 to 14");
    testOk(rcvrTransportRegister("coreTestAhead", &aheadTransport) != 0,
           "a transport with an ask registered");
    // Receiver 12 will turn out silent, but the command cannot know that yet: its calls and its
    // empty log are like those of receiver 11. Receiver 13's ask fails, so there is no reply to
    // wait for and pass 0 runs before pass 1, as in an ordinary attach.
    static const struct {
        unsigned int i;
        uint16_t     vers;
        bool         pass0Fail, askFail;
        const char  *calls;     /* at the command */
    } cases[] = {
        { 11, 0x0047, false, false, "a11 1:11" },
        { 12, 0x0046, true,  false, "a12 1:12" },
        { 13, 0x0048, false, true,  "a13 0:13 1:13" },   /* not sent: the version at once */
    };
    ttTake();
    errlogTake();
    for (const auto &c : cases) {
        ttCfg[c.i].version   = c.vers;
        ttCfg[c.i].pass0Fail = c.pass0Fail;
        ttCfg[c.i].askFail   = c.askFail;
        iocshCmd(("cavityRcvrInit " + std::to_string(c.i) + " port" + std::to_string(c.i) +
                  " coreTestAhead").c_str());
        std::string calls = callText(ttTake());
        std::string log   = errlogTake();
        RcvrData    r     = rcvrOf(c.i);
        testOk(calls == c.calls && log.empty(), "receiver %u: calls '%s', log '%s'", c.i,
               calls.c_str(), esc(log).c_str());
        // askFail doubles as "already answered": only receiver 13 has its version by now. The
        // others have every feature meanwhile, though nothing is known of their firmware.
        testOk(r && r->cb.rcvr_bpm_write == ttBpmWrite && r->features == RCVR_FEAT_ALL &&
                   versionAsRead(c.i, c.askFail, c.vers),
               "receiver %u: attached, callbacks installed, %s", c.i,
               c.askFail ? "the version read" : "Online 0 and the version in alarm until it comes");
    }

    /* the function attaches at once, after those the command left */
    int rv = cavityRcvrInit(14, (void *)"port14", ttInit);
    std::string calls = callText(ttTake());
    std::string log   = errlogTake();
    // Receiver 13 is missing from the list because it was completed at the command. The silent
    // receiver 12 still gets its pass 2, so a missing version does not keep its transport from
    // being started. Receiver 14 uses plain ttInit and goes through passes 0 and 1.
    testOk(rv == 0 && calls == "0:11 2:11 0:12 2:12 0:14 1:14",
           "cavityRcvrInit(): versions taken and transports started in attach order, "
           "then its own receiver ('%s')", calls.c_str());
    testOk(log == "WARNING: Failed to read Rcvr 12 FW version\n"
                  "WARNING: Rcvr invalid FW version 0x0000. Proceed assuming FW version 0x0045\n",
           "the silent one's warnings, as at an attach ('%s')", esc(log).c_str());
    testOk(versionAsRead(11, true, 0x0047) && versionAsRead(12, false, 0) &&
               versionAsRead(13, true, 0x0048) && versionAsRead(14, true, 0x0045),
           "Online and the version as read: 11 answered 0x%04x, 12 silent", rcvrVers[11]);

    /* receiver 15 is left for iocInit (testAheadAtIocInit) */
    ttCfg[15].version = 0x0049;
    iocshCmd("cavityRcvrInit 15 port15 coreTestAhead");
    calls = callText(ttTake());
    // Nothing may call cavityRcvrInit() successfully between here and iocInit, or receiver 15
    // would be completed early and testAheadAtIocInit would find no calls.
    testOk(calls == "a15 1:15" && !versionAsRead(15, true, 0x0049),
           "receiver 15 waits for its version ('%s')", calls.c_str());
}

static void testAheadAtIocInit(const std::vector<TtCall> &atInit)
{
    std::string calls = callText(atInit);
    // Pass 1 does not appear, since it ran at the command. What is left for iocInit is taking the
    // version and starting the transport.
    testOk(calls == "0:15 2:15" && versionAsRead(15, true, 0x0049),
           "iocInit took receiver 15's version first and started it ('%s')", calls.c_str());
}

#ifdef __GNUC__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
// The lookup has a function of its own so that the deprecation warning is switched off for this
// one call and not for the rest of the program.
static const iocshCmdDef *findCommand(const char *name)
{
    return iocshFindCommand(name);
}
#ifdef __GNUC__
#pragma GCC diagnostic pop
#endif

static void testCommandDefinition(void)
{
    testDiag("the shell command");
    const iocshCmdDef *cmd = findCommand("cavityRcvrInit");
    if (!cmd) {
        testFail("cavityRcvrInit is not registered");
        return;
    }
    const iocshFuncDef *def = cmd->pFuncDef;
    // The receiver number is declared as a string, not an integer. That lets the handler judge the
    // text as typed, which the refusals of "0x0" and 4294967296 depend on.
    testOk(def->nargs == 3 &&
           strcmp(def->arg[0]->name, "instance") == 0 && def->arg[0]->type == iocshArgString &&
           strcmp(def->arg[1]->name, "I/O device") == 0 && def->arg[1]->type == iocshArgString &&
           strcmp(def->arg[2]->name, "Rcvr init func") == 0 && def->arg[2]->type == iocshArgString,
           "arguments: instance, I/O device, Rcvr init func (strings)");

    /* the handler keeps its own copy of the I/O device string */
    char port[] = "port8";
    // One slot for each of the three declared arguments; the handler is called directly, so
    // nothing else checks their number.
    iocshArgBuf args[3];
    args[0].sval = (char *)"8";
    args[1].sval = port;
    args[2].sval = (char *)TEST_INIT;
    errlogTake();
    ttTake();
    // Called past the shell so that the argument buffer belongs to the test and can be overwritten
    // afterwards.
    cmd->func(args);
    // Same length as "port8", so it fits the array. A record that had kept the caller's pointer
    // would now read "XXXXX".
    strcpy(port, "XXXXX");
    RcvrData r = rcvrOf(8);
    std::vector<TtCall> calls = ttTake();
    testOk(r && r->io_dev != port && strcmp((const char *)r->io_dev, "port8") == 0 &&
           calls.size() == 2 && calls[1].io_dev == r->io_dev && errlogTake().empty(),
           "the record keeps 'port8' after the caller's buffer changed");

    /* help lists the arguments */
    remove("help.txt");
    // The shell redirects the output into a file in the current directory. An older copy is
    // removed first, since a help command that wrote nothing would otherwise pass on the text of
    // an earlier run.
    iocshCmd("help cavityRcvrInit > help.txt");
    std::string help = readFile("help.txt");
    testOk(help.find("cavityRcvrInit") != std::string::npos &&
           help.find("instance") != std::string::npos &&
           help.find("I/O device") != std::string::npos &&
           help.find("Rcvr init func") != std::string::npos,
           "help cavityRcvrInit names the arguments: %s", esc(help).c_str());
}

struct LockArg {
    RcvrData     r;
    epicsEventId done;
};

// Signals only after it has both taken and released the lock, so a lock that blocks shows up as a
// timeout in testLocks.
static void lockOther(void *arg)
{
    LockArg *a = (LockArg *)arg;
    rcvrLock(a->r);
    rcvrUnlock(a->r);
    epicsEventSignal(a->done);
}

// The state of a mutex is asked through mutexFreeForOthers and not from this thread: EPICS mutexes
// are recursive, so the owner could take its own lock again and would see it as free.
static void testLocks(void)
{
    testDiag("record lock");
    RcvrData r5 = rcvrOf(5), r6 = rcvrOf(6);
    if (!r5 || !r6) {
        testFail("receivers 5 and 6 are not attached");
        return;
    }
    DevBusMappedDev d5 = (DevBusMappedDev)r5->ops_priv;
    DevBusMappedDev d6 = (DevBusMappedDev)r6->ops_priv;

    testOk(mutexFreeForOthers(d5->mutex), "Rcvr5's mutex is free");
    rcvrLock(r5);
    testOk(!mutexFreeForOthers(d5->mutex), "rcvrLock takes Rcvr5's device mutex");
    testOk(mutexFreeForOthers(d6->mutex), "Rcvr6's mutex stays free");

    LockArg a = { r6, epicsEventMustCreate(epicsEventEmpty) };
    epicsThreadMustCreate("lockOther", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackSmall), lockOther, &a);
    // This thread still holds receiver 5 here, so a single lock shared by all receivers would
    // block the other thread. The limit of 10 s turns such a deadlock into a failed test.
    testOk(epicsEventWaitWithTimeout(a.done, 10.0) == epicsEventOK,
           "another thread locks receiver 6 meanwhile");
    rcvrUnlock(r5);
    testOk(mutexFreeForOthers(d5->mutex), "rcvrUnlock releases it");
    epicsEventDestroy(a.done);
}

/* ---------------------------------------------------------------------- */
/* Recovery, on receiver 2                                                 */

struct RecoverCase {
    const char  *what;
    RcvrFeatures features;
    // Bit k set means that register k has a value in the write cache, so 0xc008 is PLL registers
    // 3, 14 and 15.
    RcvrCacheMsk pllValid, bpmValid;
    bool         pllFail;
    // The BPM register whose write the test transport refuses; -1 for none. Register 0 is the CSR.
    int          bpmFailReg;
    bool         pass0Fail;
    uint16_t     versBack;      /* what pass 0 reads back; on record: 0x0045 */
    int          rv;
    const char  *calls;         /* ttFormatAll of the transport's calls */
    const char  *log;
    // Most table rows leave out this field and the next; aggregate initialisation then makes them
    // false and 0.
    bool         versUnread;    /* rcvrVers 0: never read; else 0x0045 */
    RcvrCacheMsk bpmWant;       /* BPM values set that did not reach it */
};

// The values name their register and origin: 0xa3 in a call is the cached value of BPM register 3,
// 0xb3 the wanted one, 0x30f the cached value of PLL register 15.
static void setRecoverCaches(RcvrData r)
{
    for (unsigned k = 0; k < RCVR_NUM_PLL_REGS; k++)
        r->regPllWrtCache[k] = 0x300 + k;
    for (unsigned k = 0; k < RCVR_NUM_BPM_REGS; k++) {
        r->regBpmWrtCache[k] = 0xa0 + k;
        r->regBpmWant[k]     = 0xb0 + k;
    }
}

static void testRecover(void)
{
    // The expected calls follow from the valid masks and the save masks. In the first case 0xc008
    // & 0xbffe leaves PLL registers 3 and 15, sent in one request of 2 x 4 = 8 bytes, and 0x000b &
    // 0x0e leaves BPM registers 1 and 3, written one by one. With everything cached, 14 PLL
    // registers make n56. An empty PLL request (n0) is still sent unless the PLL feature is
    // missing. The CSR comes last, and the first failure ends the sequence.
    static const RecoverCase cases[] = {
        { "PLL 3, 14, 15 and BPM 0, 1, 3 cached", RCVR_FEAT_ALL, 0xc008, 0x000b, false, -1, false, 0x0045, 0,
          "init2 pass 0\npll2 n8 3=0x303 15=0x30f\nbpm2 n2 1=0xa1\nbpm2 n2 3=0xa3\nbpm2 n2 0=0x24\n", "" },
        { "every register cached", RCVR_FEAT_ALL, 0xffff, 0x000f, false, -1, false, 0x0045, 0,
          "init2 pass 0\n"
          "pll2 n56 1=0x301 2=0x302 3=0x303 4=0x304 5=0x305 6=0x306 7=0x307 8=0x308 9=0x309"
          " 10=0x30a 11=0x30b 12=0x30c 13=0x30d 15=0x30f\n"
          "bpm2 n2 1=0xa1\nbpm2 n2 2=0xa2\nbpm2 n2 3=0xa3\nbpm2 n2 0=0x24\n", "" },
        { "no PLL feature", RCVR_FEAT_ALL & ~RCVR_FEAT_PLL, 0xffff, 0x0002, false, -1, false, 0x0045, 0,
          "init2 pass 0\nbpm2 n2 1=0xa1\nbpm2 n2 0=0x24\n", "" },
        { "nothing staged, PLL request fails", RCVR_FEAT_ALL, 0, 0x000e, true, -1, false, 0x0045, -1,
          "init2 pass 0\npll2 n0\n", "" },
        { "BPM register 1 fails", RCVR_FEAT_ALL, 0, 0x000a, false, 1, false, 0x0045, -1,
          "init2 pass 0\npll2 n0\nbpm2 n2 1=0xa1\n", "" },
        /* the receiver is not told its settings are back: not recovered */
        { "CSR write fails", RCVR_FEAT_ALL, 0, 0x0002, false, 0, false, 0x0045, -1,
          "init2 pass 0\npll2 n0\nbpm2 n2 1=0xa1\nbpm2 n2 0=0x24\n",
          "ERROR: Failed to write Rcvr 2 BPM CSR; cannot complete recovery\n" },
        /* the version first: nothing is written when it cannot be read */
        { "version cannot be read", RCVR_FEAT_ALL, 0, 0x0002, false, -1, true, 0x0045, -1,
          "init2 pass 0\n",
          "ERROR: Failed to get Rcvr 2 FW version; cannot complete recovery\n" },
        /* another supported version: the settings still go, FwVersion in alarm */
        { "version changed", RCVR_FEAT_ALL, 0, 0x0002, false, -1, false, 0x0046, 0,
          "init2 pass 0\npll2 n0\nbpm2 n2 1=0xa1\nbpm2 n2 0=0x24\n",
          "WARNING: Rcvr 2 firmware version changed from 0x0045 to 0x0046; "
          "restart the IOC to use the new version's features\n" },
        /* a version the IOC would not attach: nothing written */
        { "unsupported version", RCVR_FEAT_ALL, 0, 0x0002, false, -1, false, 0x0040, -1,
          "init2 pass 0\n",
          "WARNING: Rcvr 2 firmware version changed from 0x0045 to 0x0040; "
          "restart the IOC to use the new version's features\n"
          "ERROR: Rcvr 2 runs unsupported firmware version 0x0040; settings not restored\n" },
        { "version never read: the one read now", RCVR_FEAT_ALL, 0, 0, false, -1, false, 0x0046, 0,
          "init2 pass 0\npll2 n0\nbpm2 n2 0=0x24\n", "", true },
        { "BPM 3 set but not on the receiver: written, then cached", RCVR_FEAT_ALL, 0, 0x0002, false, -1,
          false, 0x0045, 0,
          "init2 pass 0\npll2 n0\nbpm2 n2 1=0xa1\nbpm2 n2 3=0xb3\nbpm2 n2 0=0x24\n", "", false,
          0x0008 },
        { "BPM 2 wanted over a cached value; its write fails", RCVR_FEAT_ALL, 0, 0x0004, false, 2, false,
          0x0045, -1, "init2 pass 0\npll2 n0\nbpm2 n2 2=0xb2\n", "", false, 0x0004 },
    };

    testDiag("outage recovery");
    ttCfg[2].version = 0x0045;
    iocshCmd("cavityRcvrInit 2 port2 coreTestInit");
    RcvrData r = rcvrOf(2);
    if (!r) {
        testFail("receiver 2 is not attached");
        return;
    }
    ttTake();
    errlogTake();
    // Filled once, not per case. A case that writes a wanted value moves it into the write cache,
    // so after "BPM 3 set but not on the receiver" register 3 holds 0xb3 instead of 0xa3. A case
    // added after it has to allow for that.
    setRecoverCaches(r);

    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        const RecoverCase &c = cases[k];
        r->features      = c.features;
        r->regPllValid   = c.pllValid;
        r->regBpmValid   = c.bpmValid;
        r->regBpmWantMsk = c.bpmWant;
        // Cleared so that the 1 checked below is known to come from this recovery. It is expected
        // in the failing cases too.
        r->regSysRead    = 0;
        rcvrVers[2]      = c.versUnread ? 0 : 0x0045;
        // The version the receiver was attached with, set together with rcvrVers. 0 in both stands
        // for a version that was never read, in which case the one read now is not a change.
        r->fwAttached    = c.versUnread ? 0 : 0x0045;
        // Cleared because the cases with another version leave it set, and it would then show up
        // in the next one.
        r->fwChanged     = 0;
        r->recoverFailures = 0;
        ttCfg[2].pllFail    = c.pllFail;
        ttCfg[2].bpmFailReg = c.bpmFailReg;
        ttCfg[2].pass0Fail  = c.pass0Fail;
        ttCfg[2].version    = c.versBack;

        // Reference time for a CSR write that is the very first call of a case; otherwise the
        // pause is measured from the call before it.
        double t0 = nowSeconds();
        rcvrLock(r);                  /* as the poll thread does */
        int rv = rcvrRecover(r);
        rcvrUnlock(r);
        std::vector<TtCall> calls = ttTake();
        std::string log = errlogTake();
        std::string got = ttFormatAll(calls);

        testOk(rv == c.rv && got == c.calls && log == c.log,
               "%s: result %d, log '%s'", c.what, rv, esc(log).c_str());
        if (got != c.calls)
            testDiag("calls: %s", esc(got).c_str());
        /* the version read is the one shown, in alarm when it changed */
        uint16_t versAfter = c.pass0Fail ? (c.versUnread ? 0 : 0x0045) : c.versBack;
        // A change needs two known versions: a failed read and a first read are both no change. An
        // unsupported version does count as one, although the recovery then fails.
        bool     changed = !c.pass0Fail && !c.versUnread && c.versBack != 0x0045;
        // The loop does not reset the entry's alarm, so the case that follows "unsupported
        // version" also checks that recovery takes the MAJOR alarm away again.
        testOk(r->fwChanged == (int)changed &&
                   rcvrVar[2][RCVR_VAR_VERSION].sevr == (changed ? MAJOR_ALARM : NO_ALARM),
               "%s: FwVersion %s", c.what, changed ? "in STATE/MAJOR alarm" : "without alarm");
        /* a wanted value written is the cached one from then on */
        RcvrCacheMsk written = c.rv == 0 ? c.bpmWant : 0;
        // The wanted bits move all together or not at all here, as no case wants more than one
        // register. For 0x0008 with result 0 the wanted mask drops to 0 and the valid mask gains
        // bit 3, 0x0002 becoming 0x000a. For 0x0004 with a failed write the bit stays wanted, to
        // be tried again.
        testOk(r->regSysRead == 1 && rcvrVers[2] == versAfter &&
                   r->regBpmWantMsk == (c.bpmWant & ~written) &&
                   (r->regBpmValid & written) == written &&
                   (!(written & 0x8) || r->regBpmWrtCache[3] == 0xb3),
               "%s: regSysRead 1, rcvrVers 0x%04x, BPM wanted 0x%x, valid 0x%x", c.what,
               rcvrVers[2], r->regBpmWantMsk, r->regBpmValid);

        /* the CSR write follows the one-second pause; without a CSR write
         * recovery ended before the pause */
        for (size_t n = 0; n < calls.size(); n++) {
            // Picks out the CSR write: a BPM call whose first register is 0. In a case without
            // such a call the pause is not checked at all.
            if (calls[n].kind == TT_BPM && calls[n].regs[0] == 0) {
                double before = n ? calls[n - 1].t : t0;
                // 0.9 s and not the full second leaves room for the resolution of the timer. There
                // is no upper limit, so a busy machine does not fail the test.
                testOk(calls[n].t - before >= 0.9,
                       "%s: %.2f s pause before the CSR write", c.what, calls[n].t - before);
            }
            if (calls[n].kind == TT_INIT)
                testOk(calls[n].pass == 0 && calls[n].device == NULL &&
                       calls[n].io_dev == r->io_dev,
                       "%s: version read with pass 0 on the record's I/O device", c.what);
        }
    }
    // Receiver 2 is used again by testRecoverTraces, which needs a transport without failures, an
    // unchanged version and the original cache contents, 0xa3 in BPM register 3 among them.
    ttCfg[2].pllFail    = false;
    ttCfg[2].bpmFailReg = -1;
    ttCfg[2].pass0Fail  = false;
    ttCfg[2].version    = 0x0045;
    r->features = RCVR_FEAT_ALL;
    r->regBpmWantMsk = 0;
    rcvrVers[2] = 0x0045;
    r->fwAttached = 0x0045;
    r->fwChanged = 0;
    rcvrVar[2][RCVR_VAR_VERSION].stat = NO_ALARM;
    rcvrVar[2][RCVR_VAR_VERSION].sevr = NO_ALARM;
    setRecoverCaches(r);
}

// Prints a line before passing the write on, so that the captured output shows where each write
// falls among the trace messages.
static int echoBpmWrite(const void *io_dev, unsigned int instance, unsigned int *reg,
                        unsigned int n, uint16_t *data)
{
    printf("[bpm write %u]\n", *reg);
    return ttBpmWrite(io_dev, instance, reg, n, data);
}

static int echoPllWrite(const void *io_dev, unsigned int instance, unsigned int *reg,
                        unsigned int n, uint32_t *data)
{
    printf("[pll write n%u]\n", n);
    return ttPllWrite(io_dev, instance, reg, n, data);
}

static void testRecoverTraces(void)
{
    testDiag("recovery traces");
    RcvrData r = rcvrOf(2);
    if (!r) {
        testFail("receiver 2 is not attached");
        return;
    }
    r->regPllValid = 0xc008;     /* 3, 14, 15 */
    r->regBpmValid = 0x000b;     /* 0, 1, 3 */
    // Replaced on the record of receiver 2 only; both callbacks are put back as soon as the traced
    // recovery is over.
    r->cb.rcvr_bpm_write = echoBpmWrite;
    r->cb.rcvr_pll_write = echoPllWrite;

    int rv = 0;
    std::string out = rcvrTraced(2, [&] {
        rcvrLock(r);
        rv = rcvrRecover(r);
        rcvrUnlock(r);
    });

    r->cb.rcvr_bpm_write = ttBpmWrite;
    r->cb.rcvr_pll_write = ttPllWrite;
    ttTake();
    // Each register's message comes before its write, and both PLL messages come before the single
    // PLL request. The CSR is the exception: its message follows the write. Registers 0 and 14 are
    // valid in the masks set above but are not restored, so they have no message of their own.
    bool ok = testOk(rv == 0 && out ==
           "rcvr_recover; recovering rcvr 2 from outage\n"
           "rcvr_recover; writing 0x00000303 to Rcvr2 PLL reg 3\n"
           "rcvr_recover; writing 0x0000030f to Rcvr2 PLL reg 15\n"
           "[pll write n8]\n"
           "rcvr_recover; writing 0x00a1 to Rcvr2 BPM reg 1\n"
           "[bpm write 1]\n"
           "rcvr_recover; writing 0x00a3 to Rcvr2 BPM reg 3\n"
           "[bpm write 3]\n"
           "[bpm write 0]\n"
           "drvGenericRcvrRecover; writing 0x0024 to Rcvr2 BPM CSR\n",
           "traces around the writes, in order");
    if (!ok)
        testDiag("result %d, trace: %s", rv, esc(out).c_str());

    /* no trace with the flag clear */
    stdoutCaptureBegin();
    // With nothing cached the recovery still reads the version and writes the CSR, so there is
    // something it could have traced. The plain callbacks print nothing, which leaves the output
    // empty unless a trace slips through.
    r->regPllValid = 0;
    r->regBpmValid = 0;
    rcvrLock(r);
    rcvrRecover(r);
    rcvrUnlock(r);
    out = stdoutCaptureEnd();
    ttTake();
    testOk(out.empty(), "no trace while rcvrDbg[2] is 0");
}

/* ---------------------------------------------------------------------- */
/* The variables as records see them                                       */

static void waitVal(const char *pv, long want)
{
    // The name is looked up first so that a missing record is reported as such at once, not after
    // 10 s of reading -1000.
    DBADDR addr;
    long   val = 0;

    if (dbNameToAddr(pv, &addr)) {
        testFail("no record %s", pv);
        return;
    }
    // The condition also stores what it read, so the message shows the last value seen when the
    // wait runs out.
    waitFor([&] { return (val = getLong(pv)) == want; }, 10.0);
    testOk(val == want, "%s reaches %ld (%ld)", pv, want, val);
}

static void testVariableRecords(void)
{
    // The values are chosen to expose a wrong type. The same bits 0xfffe read as -2 through
    // DBR_SHORT and as 65534 through DBR_USHORT, and 0x8001 as a signed short is -32768 + 1 =
    // -32767.
    static const struct { const char *pv; long val; } reads[] = {
        { "V5:Bpm0",    -2 },          /* DBR_SHORT */
        { "V5:Fpga8",   65534 },       /* DBR_USHORT */
        { "V5:Pll0",    0x12345678 },  /* DBR_LONG */
        { "V5:PllMon7", -32767 },      /* DBR_SHORT */
        { "V5:Onln",    1 },           /* DBR_CHAR */
        { "V5:Vers",    0x47 },
    };

    testDiag("RcvrVar5 through records");
    // The variables were registered with this mutex, so the caches are changed under it, as
    // records may be reading them now that the IOC runs.
    epicsMutexLock(mtx[5]);
    regBpmRdCache[5][0]  = 0xfffe;
    regFpgaCache[5][8]   = 0xfffe;
    regPllRdCache[5][0]  = 0x12345678;
    regPllMonCache[5][7] = 0x8001;
    rcvrOnln[5]          = 1;
    rcvrVers[5]          = 0x0047;
    epicsMutexUnlock(mtx[5]);

    for (size_t k = 0; k < sizeof(reads) / sizeof(reads[0]); k++) {
        // Changing a cache does not process any record. Writing PROC does, and the value is then
        // read back from the record itself.
        std::string proc = std::string(reads[k].pv) + ".PROC";
        testdbPutFieldOk(proc.c_str(), DBF_LONG, 1);
        testdbGetFieldEqual(reads[k].pv, DBF_LONG, reads[k].val);
    }

    /* the I/O Intr record follows the receiver's scan list */
    epicsMutexLock(mtx[5]);
    rcvrVers[5] = 0x0048;
    epicsMutexUnlock(mtx[5]);
    // This only queues the scan; the record is processed later by a callback thread, hence the
    // wait for the value instead of a direct comparison.
    scanIoRequest(rcvrVarScan[5]);
    waitVal("V5:VersIo", 0x48);
}

/* ---------------------------------------------------------------------- */
/* Attach failures that stop the IOC, each in a child process              */

static epicsEventId childStopped;
static bool         childFw;

// Registered with errlog and called with each message; it only wakes childWatch, which then does
// the probing from a thread that is not the stopped one.
static void childStopListener(void *, const char *message)
{
    if (strstr(message, "FATAL ERROR: rcvrDataCreate failed"))
        epicsEventSignal(childStopped);
}

/* After the stop for an unsupported version: what is left in place. */
static void childWatch(void *)
{
    static DevGenVarRec scratch[1];
    epicsEventMustWait(childStopped);
    DevBusMappedDev dev = devBusMappedFind("Rcvr3");
    // Tries the lock instead of waiting for it. Were the mutex still held by the suspended thread,
    // waiting would never end and the later findings would not be printed either.
    if (dev && epicsMutexTryLock(dev->mutex) == epicsMutexLockOK) {
        epicsMutexUnlock(dev->mutex);
        childListener(NULL, "[register device unlocked]\n");
    }
    if (dev && devBusMappedFind("RcvrDbg3") && !rcvrDataOfInstance(3))
        childListener(NULL, "[devices registered, no record]\n");
    // Nonzero means the name is already taken, which shows that the stopped attach left its
    // variables registered.
    if (devGenVarRegister("RcvrVar3", scratch, 1) != 0)
        childListener(NULL, "[variables registered]\n");
}

// Announces the pass before running it, so that the output shows how far an attach got before it
// stopped.
static int childInit(void *io_dev, unsigned int instance, uint16_t *fw_vers,
                     int pass, void *device)
{
    char buf[40];
    snprintf(buf, sizeof(buf), "[init pass %d]\n", pass);
    childSay(buf);
    return ttInit(io_dev, instance, fw_vers, pass, device);
}

// Sets up its own IOC, puts one obstacle in the way of receiver 3 and attaches it. The attach is
// expected never to come back, so "[RETURNED]" in the output means the stop did not happen. An
// unknown argument ends the child with status 2.
static int childMain(const char *what)
{
    static DevGenVarRec scratch[1];
    static char         flag;

    testdbPrepare();
    testdbReadDatabase("coreTestIoc.dbd", NULL, NULL);
    coreTestIoc_registerRecordDeviceDriver(pdbbase);
    childLogSetup();
    ttReset();

    if (strcmp(what, "stop-rcvr") == 0) {
        // Takes the name in advance, so that the attach's own registration of it is refused. The
        // next two cases do the same with the debug flag and the variables.
        devBusMappedRegister("Rcvr3", (volatile void *)1);
    } else if (strcmp(what, "stop-dbg") == 0) {
        devBusMappedRegister("RcvrDbg3", &flag);
    } else if (strcmp(what, "stop-var") == 0) {
        devGenVarRegister("RcvrVar3", scratch, 1);
    } else if (strcmp(what, "stop-fw") == 0) {
        ttCfg[3].version = 0x0030;
        // The event has to exist before the listener that signals it and the thread that waits on
        // it, and both have to be in place before the attach below suspends this thread.
        childStopped = epicsEventMustCreate(epicsEventEmpty);
        errlogAddListener(childStopListener, NULL);
        epicsThreadMustCreate("childWatch", epicsThreadPriorityMedium,
                              epicsThreadGetStackSize(epicsThreadStackMedium),
                              childWatch, NULL);
        childFw = true;
    } else if (strcmp(what, "stop-pass1") == 0) {
        ttCfg[3].pass1Fail = true;
    } else if (strcmp(what, "stop-fw-ahead") == 0) {
        /* attached by the command ahead of its version, which the next
         * attach takes first */
        static const RcvrTransportRec ahead = { childInit, 0, NULL, ttAsk };
        ttCfg[3].version = 0x0030;
        rcvrTransportRegister("childAhead", &ahead);
        childSay("[start]\n");
        iocshCmd("cavityRcvrInit 3 port3 childAhead");
        childSay("[attached]\n");
        // Attaching receiver 4 first completes receiver 3, whose refused version only comes to
        // light now. The stop therefore happens inside a call made for another receiver, and its
        // message still names receiver 3.
        cavityRcvrInit(4, (void *)"port4", childInit);
        childSay("[RETURNED]\n");
        return 0;
    } else {
        return 2;
    }
    childSay("[start]\n");
    cavityRcvrInit(3, (void *)"port3", childInit);
    childSay("[RETURNED]\n");
    return 0;
}

/* Whether the library's own threads may touch records now */
static bool recordsOpen(void)
{
    // A successful enter has to be matched by a leave. Without it this probe would itself hold up
    // the shutdown it is meant to observe.
    if (!rcvrRecordsEnter())
        return false;
    rcvrRecordsLeave();
    return true;
}

static epicsEventId shutdownDone;

// Runs in a thread of its own because the shutdown blocks until the test's thread has left the
// gate; called from that thread, it would never end.
static void shutdownThread(void *)
{
    testIocShutdownOk();
    epicsEventMustTrigger(shutdownDone);
}

/* The poll threads touch records only while the IOC runs: the gate that
 * iocPause and iocShutdown close (before 7.0.4 the shutdown's scan
 * threads, stopping, close it), and that a thread inside keeps the
 * shutdown from going past, records still processed, until it leaves.
 * Ends with the test IOC shut down and its database freed. */
static void testRecordGate(void)
{
    testOk(recordsOpen(), "record access: open while the IOC runs");
    iocPause();
    testOk(!recordsOpen(), "record access: closed by iocPause");
    iocRun();
    testOk(recordsOpen(), "record access: open again after iocRun");

    /* this thread is inside while the IOC shuts down */
    shutdownDone = epicsEventMustCreate(epicsEventEmpty);
    // Entered before the shutdown thread is created, so the shutdown is certain to find somebody
    // inside.
    testOk(rcvrRecordsEnter(), "record access: entered");
    epicsThreadMustCreate("coreShutdown", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackMedium), shutdownThread, NULL);
    testOk(waitFor([] { return !recordsOpen(); }, 10.0),
           "record access: the shutdown closed it for others");
    DBADDR addr;
    double before = -1, after = -1;
    if (dbNameToAddr("V5:Processed", &addr) == 0) {
        long n = 1;
        dbGetField(&addr, DBR_DOUBLE, &before, NULL, &n, NULL);
        // Has the record processed while the shutdown is held up; the rise of its value is the
        // proof that this still works.
        scanOnce(addr.precord);
        waitFor([&] {
            long m = 1;
            dbGetField(&addr, DBR_DOUBLE, &after, NULL, &m, NULL);
            return after > before;
        }, 10.0);
    }
    // The event is only tested, not waited for. It must not be signalled yet, since this thread
    // has not left the gate.
    testOk(after > before && epicsEventTryWait(shutdownDone) != epicsEventOK,
           "record access: while a thread is inside, records are processed and the shutdown "
           "waits (%g, then %g)", before, after);
    rcvrRecordsLeave();
    testOk(epicsEventWaitWithTimeout(shutdownDone, 30.0) == epicsEventOK,
           "record access: the shutdown ends once the thread left");
    testOk(!recordsOpen(), "record access: closed after the shutdown");
    epicsEventDestroy(shutdownDone);
    // Frees the database, so nothing in this process may use a record or a record address from
    // here on.
    testdbCleanup();
}

static void testStops(void)
{
    static const char *const SUSPENDED = "can't proceed, suspending";
    // The texts must appear in this order, with other output allowed between the strings of a
    // list. Pass 0 precedes every registration failure because the version is read before anything
    // is registered. In the last case "[attached]" stands between pass 1 and pass 0, as the
    // version is only taken by the next attach.
    static const struct {
        const char *arg;
        std::vector<std::string> want;     /* in this order */
    } cases[] = {
        { "stop-rcvr", { "[start]\n[init pass 0]\n",
                         "FATAL ERROR: Unable to register Rcvr Rcvr3 with bus mapped devsup\n"
                         "FATAL ERROR: Failed to attach Rcvr 3\n", SUSPENDED } },
        { "stop-dbg", { "[start]\n[init pass 0]\n",
                        "FATAL ERROR: Unable to register Rcvr 3 debug msg flag with bus mapped devsup\n"
                        "FATAL ERROR: Failed to attach Rcvr 3\n", SUSPENDED } },
        { "stop-var", { "[start]\n[init pass 0]\n",
                        "FATAL ERROR: devGenVarRegister failed\n"
                        "FATAL ERROR: Failed to attach Rcvr 3\n", SUSPENDED } },
        { "stop-fw", { "[start]\n[init pass 0]\n"
                       "ERROR: Rcvr unsupported firmware version 0x0030\n"
                       "FATAL ERROR: rcvrDataCreate failed\n", SUSPENDED } },
        { "stop-pass1", { "[start]\n[init pass 0]\n[init pass 1]\n"
                          "FATAL ERROR: Failed to init Rcvr 3\n", SUSPENDED } },
        { "stop-fw-ahead", { "[start]\n[init pass 1]\n[attached]\n[init pass 0]\n"
                             "ERROR: Rcvr unsupported firmware version 0x0030\n"
                             "FATAL ERROR: Failed to attach Rcvr 3\n", SUSPENDED } },
    };

    testDiag("attach failures stop through cantProceed");
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        // The strings the child's output is watched for. The unsupported-version case adds the
        // three lines of childWatch, which are printed only after the stop and would be missed if
        // the watching ended with the suspend message.
        std::vector<std::string> until = cases[k].want;
        bool fw = strcmp(cases[k].arg, "stop-fw") == 0;
        if (fw) {
            until.push_back("[register device unlocked]\n");
            until.push_back("[devices registered, no record]\n");
            until.push_back("[variables registered]\n");
        }
        ChildResult r = runChild(cases[k].arg, until, 20.0);
        testOk(inOrder(r.out, cases[k].want), "%s: messages in order", cases[k].arg);
        // A suspended thread keeps the child alive, so a child that ended by itself counts as a
        // failure just like one that printed "[RETURNED]".
        testOk(!r.exited && r.out.find("[RETURNED]") == std::string::npos,
               "%s: cavityRcvrInit did not return", cases[k].arg);
        if (fw) {
            testOk(r.out.find("[register device unlocked]") != std::string::npos,
                   "%s: the register device's mutex was released", cases[k].arg);
            testOk(r.out.find("[devices registered, no record]") != std::string::npos &&
                   r.out.find("[variables registered]") != std::string::npos,
                   "%s: devices and variables stay registered", cases[k].arg);
        }
        if (!inOrder(r.out, cases[k].want))
            testDiag("child output: %s", esc(r.out).c_str());
    }
}

/* ---------------------------------------------------------------------- */

int main(int argc, char *argv[])
{
    // Set when testStops starts this program again. The child prints no test results of its own;
    // its output is judged by the parent.
    if (argc > 1)
        return childMain(argv[1]);

    // 0 leaves the number of tests open, as it varies with the tables and with the calls each
    // recovery case makes.
    testPlan(0);

    testdbPrepare();
    testdbReadDatabase("coreTestIoc.dbd", NULL, NULL);
    coreTestIoc_registerRecordDeviceDriver(pdbbase);
    errlogCaptureStart();
    ttReset();
    testOk(rcvrInitRegister(TEST_INIT, ttInit) != 0, "test init function registered");

    testFeatures();
    testDataCreate();
    testRegistry();
    testAttach();
    testRefused();
    testPass0Failure();
    testCommandDefinition();
    testLocks();
    testRecover();
    testRecoverTraces();
    // Has to be the last of the attach tests, because it leaves receiver 15 waiting for iocInit.
    testAhead();

    testdbReadDatabase("rcvrCoreTest.db", NULL, "N=5");
    // Drops the calls made so far, so that those handed to testAheadAtIocInit come from iocInit
    // alone.
    ttTake();
    testIocInitOk();
    errlogTake();
    testAheadAtIocInit(ttTake());
    testVariableRecords();
    testAfterIocInit();
    // Shuts the IOC down and frees its database, so tests that need records belong before this
    // line. testStops can follow, as its children load a database of their own.
    testRecordGate();

    testStops();

    return testDone();
}
