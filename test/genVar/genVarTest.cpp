/* genVarTest.cpp - devGenVar with records.
 *
 * The arrays "Vars" (20 variables) and "Other" (one) are registered before
 * the database is loaded, the way the receiver support registers its
 * variables from st.cmd.
 *
 * Built on the real module as well: points of the stand-in's own behaviour
 * (its messages, what it refuses that the real one takes or crashes on)
 * are skipped there.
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
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <testMain.h>

#include <devGenVar.h>

#include "testCapture.h"

// Drives records bound to arrays of variables through an IOC in one process and checks values,
// alarms, writes, I/O Intr scanning and refused links. The main routine creates the mutex, event
// and scan list, fills the arrays and registers them, then loads the database and starts the IOC,
// capturing the messages of that start for the bad-link checks. After that the tests run in a
// fixed order on shared variables: a read test expects starting values that the alarm and write
// tests later change. Test code takes the common mutex whenever it touches a variable while the
// IOC runs.
extern "C" int genVarTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

const int NVARS = 20;

// The alarm test edits an element after the IOC has started and expects the record to follow, so
// records work on this array itself, not on a copy. It has to outlive the running IOC.
DevGenVarRec vars[NVARS];
DevGenVarRec other[1];
// One mutex serves all of "Vars", so holding it blocks a record on any of them.
epicsMutexId varMtx;
IOSCANPVT    varScan;
epicsEventId scanDone;

/* The variables' data, by index */
epicsUInt16  d0 = 0xffff;      /* DBR_SHORT */
epicsUInt16  d1 = 0xffff;      /* DBR_USHORT */
// The same bits 0xff sit in d2 and d3, so only dbr_t can make one read as -1 and the other as 255.
epicsUInt8   d2 = 0xff;        /* DBR_CHAR */
epicsUInt8   d3 = 0xff;        /* DBR_UCHAR */
epicsInt32   d4 = -5;          /* DBR_LONG */
epicsUInt32  d5 = 70000;       /* DBR_ULONG */
epicsFloat32 d6 = 2.5f;        /* DBR_FLOAT */
epicsFloat64 d7 = -1.25;       /* DBR_DOUBLE */
epicsInt16   d8 = 4;           /* DBR_SHORT */
epicsUInt8   d9 = 0x16;        /* DBR_UCHAR */
epicsInt16   d10 = 123;        /* DBR_SHORT, longout */
epicsFloat64 d11 = 3.0;        /* DBR_DOUBLE, no record of its own */
epicsUInt8   d12 = 0;          /* DBR_UCHAR, no record of its own */
epicsUInt32  d13 = 0x101;      /* DBR_ULONG, no record of its own */
epicsInt32   d14 = 1;          /* DBR_ENUM: not a supported type */
epicsInt32   d16 = 1;          /* no scan list */
epicsInt32   d17 = 0;          /* I/O Intr */
epicsFloat64 d18 = 0.75;       /* DBR_DOUBLE, no record of its own */
epicsInt32   d19 = 50;         /* DBR_LONG, longout with PINI */
epicsInt32   otherData = 31;

// Sets four members and leaves the rest alone, so stat and sevr keep the zeros from devGenVarInit,
// which must run first. The mutex handle is copied by value and must already exist, whereas scan_p
// holds the address of varScan.
void setVar(int k, volatile void *data, unsigned int type)
{
    vars[k].data_p = data;
    vars[k].dbr_t = type;
    vars[k].mtx = varMtx;
    vars[k].scan_p = &varScan;
}

void setupVars()
{
    devGenVarInit(vars, NVARS);
    setVar(0, &d0, DBR_SHORT);
    setVar(1, &d1, DBR_USHORT);
    setVar(2, &d2, DBR_CHAR);
    setVar(3, &d3, DBR_UCHAR);
    setVar(4, &d4, DBR_LONG);
    setVar(5, &d5, DBR_ULONG);
    setVar(6, &d6, DBR_FLOAT);
    setVar(7, &d7, DBR_DOUBLE);
    setVar(8, &d8, DBR_SHORT);
    setVar(9, &d9, DBR_UCHAR);
    setVar(10, &d10, DBR_SHORT);
    setVar(11, &d11, DBR_DOUBLE);
    setVar(12, &d12, DBR_UCHAR);
    setVar(13, &d13, DBR_ULONG);
    // Variables 14, 15 and 16 are each unusable in one way: an unsupported type, a null data
    // pointer and, once scan_p is cleared below, no scan list. The bad-link records point at them.
    setVar(14, &d14, DBR_ENUM);
    setVar(15, NULL, DBR_LONG);
    setVar(16, &d16, DBR_LONG);
    vars[16].scan_p = NULL;
    setVar(17, &d17, DBR_LONG);
    setVar(18, &d18, DBR_DOUBLE);
    setVar(19, &d19, DBR_LONG);

    devGenVarInit(other, 1);
    other[0].data_p = &otherData;
    other[0].dbr_t = DBR_LONG;     /* no mutex */
}

/* ---------------------------------------------------------------------- */

void process(const char *pv)
{
    // A put to PROC processes the record in the calling thread, so a value can be checked straight
    // afterwards. A record whose PACT is already 1 is not processed, though the put still
    // succeeds.
    testdbPutFieldOk((std::string(pv) + ".PROC").c_str(), DBR_LONG, 1);
}

// Runs in a callback thread once the records of a scan request have been processed, hence an event
// to hand the news to the test thread.
void scanComplete(void *, IOSCANPVT, int)
{
    epicsEventMustTrigger(scanDone);
}

void testRegistration()
{
    testDiag("Registering and clearing variables");

    // Three elements but only two initialised: the third keeps its 0xaa bytes and shows an
    // overrun.
    DevGenVarRec scratch[3];
    memset(scratch, 0xaa, sizeof(scratch));
    devGenVarInit(scratch, 2);
    const epicsUInt8 *b = (const epicsUInt8 *)scratch;
    bool zero = true, kept = true;
    for (size_t k = 0; k < 2 * sizeof(DevGenVarRec); k++)
        zero = zero && b[k] == 0;
    for (size_t k = 2 * sizeof(DevGenVarRec); k < sizeof(scratch); k++)
        kept = kept && b[k] == 0xaa;
    testOk(zero && kept, "devGenVarInit zero-fills exactly n variables");

    errlogCaptureStart();
    long again = devGenVarRegister("Vars", scratch, 2);
    std::vector<std::string> log = errlogTakeMessages();
    testOk(again != 0 && !log.empty(), "a second array of the same name is refused with a message");
#ifdef STANDIN_DEVGENVAR
    testOk(hasMessage(log, "devGenVarRegister: \"Vars\" is already registered\n"),
           "the message names the array");
#else
    testSkip(1, "stand-in only: its wording");
#endif
    testOk(devGenVarRegister("Nothing", scratch, 0) == 0, "registering no variables is not an error");
}

void testReads()
{
    testDiag("Reads by type: the sign follows dbr_t");
    const struct { const char *pv; int val; } longs[] = {
        { "li:short", -1 }, { "li:ushort", 65535 }, { "li:char", -1 }, { "li:uchar", 255 },
        { "li:long", -5 }, { "li:ulong", 70000 }, { "other:li", 31 },
    };
    for (auto &c : longs) {
        process(c.pv);
        testdbGetFieldEqual(c.pv, DBR_LONG, c.val);
    }

    testDiag("ai through RVAL and the conversion (a float cut toward zero)");
    // The fraction has to be lost before scaling: 2.5 becomes RVAL 2 and then 20.0, where a kept
    // fraction would give 25.0. Likewise -1.25 gives -1.0, not -2.0, which rules out rounding
    // down.
    const struct { const char *pv; double val; } doubles[] = {
        { "ai:float", 20.0 }, { "ai:double", -1.0 }, { "ai:short", 2.0 },
    };
    for (auto &c : doubles) {
        process(c.pv);
        testdbGetFieldEqual(c.pv, DBR_DOUBLE, c.val);
    }
    testdbGetFieldEqual("ai:short.RVAL", DBR_LONG, 4);

    testDiag("bi through RVAL");
    // RVAL keeps the whole 0x16, while VAL is 1 because the raw value is nonzero.
    process("bi");
    testdbGetFieldEqual("bi", DBR_LONG, 1);
    testdbGetFieldEqual("bi.RVAL", DBR_LONG, 0x16);
}

void testAlarms()
{
    testDiag("The variable's stat and sevr become the record's alarm");
    epicsMutexMustLock(varMtx);
    vars[4].stat = READ_ALARM;
    vars[4].sevr = INVALID_ALARM;
    // The new value must arrive even with INVALID severity. This replaces the -5 that testReads
    // expects, so that test has to come earlier.
    d4 = 17;
    epicsMutexUnlock(varMtx);
    process("li:long");
    testdbGetFieldEqual("li:long", DBR_LONG, 17);
    testdbGetFieldEqual("li:long.STAT", DBR_LONG, READ_ALARM);
    testdbGetFieldEqual("li:long.SEVR", DBR_LONG, INVALID_ALARM);

    epicsMutexMustLock(varMtx);
    vars[4].stat = HIGH_ALARM;
    vars[4].sevr = MINOR_ALARM;
    epicsMutexUnlock(varMtx);
    process("li:long");
    testdbGetFieldEqual("li:long.STAT", DBR_LONG, HIGH_ALARM);
    testdbGetFieldEqual("li:long.SEVR", DBR_LONG, MINOR_ALARM);

    epicsMutexMustLock(varMtx);
    // With NO_ALARM as severity, a stat of READ_ALARM alone must not put the record in alarm.
    vars[4].stat = READ_ALARM;
    vars[4].sevr = NO_ALARM;
    epicsMutexUnlock(varMtx);
    process("li:long");
    testdbGetFieldEqual("li:long.SEVR", DBR_LONG, NO_ALARM);
}

void testWrites()
{
    testDiag("longout: the value at init, and writes as dbr_t");
    testdbGetFieldEqual("lo", DBR_LONG, 123);
    testdbPutFieldOk("lo", DBR_LONG, -3);
    epicsMutexMustLock(varMtx);
    // Copied under the mutex, so the check and its message use one consistent value.
    epicsInt16 v10 = d10;
    epicsMutexUnlock(varMtx);
    testOk(v10 == -3, "longout writes a DBR_SHORT (%d)", v10);

    testDiag("With PINI an output record writes the VAL of the database");
    testdbGetFieldEqual("pini:lo", DBR_LONG, 8);
    epicsMutexMustLock(varMtx);
    epicsInt32 v19 = d19;
    epicsMutexUnlock(varMtx);
    testOk(v19 == 8, "longout wrote 8 over the variable's 50 (%d)", (int)v19);
}

void testIoIntr()
{
    testDiag("I/O Intr: processed through *scan_p, reading under mtx");

    /* While the test holds the variables' mutex the record cannot read. */
    epicsMutexMustLock(varMtx);
    d17 = 99;
    // A nonzero result means at least one callback was queued; zero would mean that no record is
    // on the list.
    testOk(scanIoRequest(varScan) != 0, "the scan list has records to process");
    // This wait is meant to time out: the scan cannot complete while the record is blocked on the
    // mutex held here.
    bool early = epicsEventWaitWithTimeout(scanDone, 0.2) == epicsEventWaitOK;
    epicsMutexUnlock(varMtx);
    testOk(!early, "the record waits for the variable's mutex");
    // If the event came early, the first wait has already consumed it, so the second is skipped
    // rather than left to run for 10 seconds.
    testOk(early || epicsEventWaitWithTimeout(scanDone, 10.0) == epicsEventWaitOK,
           "the scan completes once the mutex is free");
    testdbGetFieldEqual("intr:li", DBR_LONG, 99);
}

// Looks for a substring, so it does not depend on the wording of either module.
bool mentions(const std::vector<std::string> &log, const std::string &what)
{
    for (const std::string &l : log)
        if (l.find(what) != std::string::npos)
            return true;
    return false;
}

void testBadLinks(const std::vector<std::string> &log)
{
    testDiag("Bad links are refused at init, naming the record");
    /* refused by both modules; names are not trimmed */
    const char *const refused[] = { "bad:index", "bad:name", "bad:empty", "bad:blank" };
    for (const char *rec : refused) {
        testOk(mentions(log, rec), "%s: a message names the record", rec);
        testdbGetFieldEqual((std::string(rec) + ".PACT").c_str(), DBR_LONG, 1);
    }
    // PACT is 1, so this put does not process the record and VAL stays 0.
    process("bad:name");
    testdbGetFieldEqual("bad:name", DBR_LONG, 0);

#ifdef STANDIN_DEVGENVAR
    // Built at run time because the message contains the numeric value of DBR_ENUM.
    char badType[80];
    snprintf(badType, sizeof(badType), "variable 14 of \"Vars\" has unsupported type %u",
             (unsigned)DBR_ENUM);
    const struct { const char *rec; const char *reason; } cases[] = {
        { "bad:index", "index 20 out of range: \"Vars\" has 20 variables" },
        { "bad:name",  "unknown variables \"NoVars\"" },
        { "bad:type",  badType },
        { "bad:data",  "variable 15 of \"Vars\" has no data" },
        { "bad:scan",  "SCAN \"I/O Intr\" but variable 16 of \"Vars\" has no scan list" },
        { "bad:empty", "bad variable name \"\"" },
        { "bad:blank", "unknown variables \" Vars\"" },
        { "bad:intrname", "unknown variables \"NoVars\"" },
        { "bad:intrname", "SCAN \"I/O Intr\" on a refused link: not scanned" },
        { "bad:flags", "flags S1 are not supported" },
        { "bad:mask",  "MASK is not supported" },
    };
    for (auto &c : cases) {
        // Compares the full text, for example "devGenVar: bad:index: index 20 out of range: ...";
        // with 20 variables the last valid index is 19.
        std::string text = std::string("devGenVar: ") + c.rec + ": " + c.reason + "\n";
        testOk(hasMessage(log, text), "%s: %s", c.rec, c.reason);
    }
    for (const char *rec : { "bad:type", "bad:data", "bad:scan", "bad:intrname",
                             "bad:flags", "bad:mask" })
        testdbGetFieldEqual((std::string(rec) + ".PACT").c_str(), DBR_LONG, 1);
    testdbGetFieldEqual("bad:intrname.SCAN", DBR_LONG, 0);   /* left Passive */
    process("bad:type");
    testdbGetFieldEqual("bad:type", DBR_LONG, 0);
#else
    testSkip(19, "stand-in only: its wording, and links the real module takes or crashes on");
#endif
}

} // namespace

MAIN(genVarTest)
{
    // No fixed plan, as the number of checks depends on STANDIN_DEVGENVAR.
    testPlan(0);
    // Must precede setupVars, which copies this handle into the variables.
    varMtx = epicsMutexMustCreate();
    scanDone = epicsEventMustCreate(epicsEventEmpty);
    scanIoInit(&varScan);
    scanIoSetComplete(varScan, scanComplete, NULL);
    setupVars();

    char name[20] = "Other";
    testOk(devGenVarRegister("Vars", vars, NVARS) == 0, "Vars registered");
    testOk(devGenVarRegister(name, other, 1) == 0, "Other registered");
    strcpy(name, "Overwritten");   /* the registry keeps its own copy */

    testdbPrepare();
    testdbReadDatabase("genVarTestIoc.dbd", NULL, NULL);
    genVarTestIoc_registerRecordDeviceDriver(pdbbase);
    testdbReadDatabase("genVarTest.db", NULL, NULL);
#ifdef STANDIN_DEVGENVAR
    testdbReadDatabase("genVarStandin.db", NULL, NULL);
#endif

    // Capture starts just before iocInit, so the log holds what record initialisation reports. It
    // is taken before testRegistration starts a capture of its own.
    errlogCaptureStart();
    testIocInitOk();
    std::vector<std::string> initLog = errlogTakeMessages();

    testBadLinks(initLog);
    testRegistration();
    testReads();
    testAlarms();
    testWrites();
    testIoIntr();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
