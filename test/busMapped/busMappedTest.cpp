/* busMappedTest.cpp - devBusMapped with records.
 *
 * The device "Mem" is registered once the registrars have run and before
 * the database is loaded, like an st.cmd command would; the access methods
 * "probe", "ronly" and "failing" and the scan list "tick" are registered by
 * the test's driver table during iocInit, before records are initialised.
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
#include <dbScan.h>
#include <dbUnitTest.h>
#include <drvSup.h>
#include <epicsEndian.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <testMain.h>

#include <devBusMapped.h>

#include "testCapture.h"
#include "testWait.h"

#include <epicsExport.h>

// Exercises devBusMapped by processing records whose links address a 64-byte array used as the
// device's registers, then comparing record fields with the array's bytes. MAIN presets some
// registers, loads the database and captures the log of iocInit, from which testBadLinks reads the
// refusals; the other test functions work on the running IOC. They share the array, the probe that
// keeps what a user method was last called with, and the tick scan list. Their order matters:
// testInitRead has to see the value user:out took at init before testUserMethods writes to that
// record.
extern "C" int busMappedTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

// Each test has its own offsets, which must not overlap: 0-7 hold the read pattern, 16-23 take the
// built-in writes, 35 serves "addr", 49 bo, 54-58 the init and PINI records, 60-61 the I/O Intr
// scan. The alignment makes offsets such as mem + 1 reliably unaligned for 16 and 32 bits.
alignas(8) epicsUInt8 mem[64];

/* ---------------------------------------------------------------------- */
/* The test's access methods                                               */

struct ProbeCall {
    // Counts calls since the last reset; a test assigns a fresh ProbeCall first, because reads at
    // init and in earlier tests go through the same methods.
    int               calls = 0;
    DevBusMappedPvt   pvt = NULL;
    dbCommon         *prec = NULL;
    int               idx = -1;
    int               nargs = -1;
    bool              argsNull = false;
    // A copy of the arguments, so that it can be compared after the call as one vector.
    std::vector<long> args;
    bool              mutexFree = false;
    epicsUInt32       written = 0;
};
ProbeCall probe;

void probeRecord(DevBusMappedPvt pvt, int idx, dbCommon *prec)
{
    probe.calls++;
    probe.pvt = pvt;
    probe.prec = prec;
    probe.idx = idx;
    probe.nargs = pvt->nargs;
    probe.argsNull = pvt->args == NULL;
    // With args NULL both ends of the range are NULL, which leaves the vector empty instead of
    // reading through the pointer.
    probe.args.assign(pvt->args, pvt->args + (pvt->args ? pvt->nargs : 0));
    // The device mutex can be taken again by its holder, so a try from this thread would succeed
    // even while the caller holds it; the question has to be asked for other threads.
    probe.mutexFree = mutexFreeForOthers(pvt->dev->mutex);
}

/* Reads 1000 + the number of link arguments. */
int probeRd(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int idx, dbCommon *prec)
{
    probeRecord(pvt, idx, prec);
    *pvalue = 1000 + pvt->nargs;
    return 0;
}

int probeWr(DevBusMappedPvt pvt, epicsUInt32 value, int idx, dbCommon *prec)
{
    probeRecord(pvt, idx, prec);
    probe.written = value;
    return 0;
}

// The two failures return different nonzero values, -1 and 1, so that testUserMethods can tell
// which status reached the put.
int failRd(DevBusMappedPvt, epicsUInt32 *, int, dbCommon *) { return -1; }
int failWr(DevBusMappedPvt, epicsUInt32, int, dbCommon *) { return 1; }

DevBusMappedAccessRec probeAccess = { probeRd, probeWr };
// Has no write method: "user:ronly" reads through it, and "bad:ro" is the output record that names
// it.
DevBusMappedAccessRec ronlyAccess = { probeRd, NULL };
DevBusMappedAccessRec failAccess = { failRd, failWr };

/* ---------------------------------------------------------------------- */
/* The test's driver table                                                 */

IOSCANPVT    tickScan;
epicsEventId tickDone;
// Starts at -1, so a driver init that never ran fails the check in MAIN just as a refused
// registration does.
int          drvStatus[4] = { -1, -1, -1, -1 };

// Runs in a callback thread once the scan's records are processed, and wakes testIoIntr.
void tickComplete(void *, IOSCANPVT, int)
{
    epicsEventMustTrigger(tickDone);
}

long busTestDrvInit()
{
    // Has to come first: it creates the scan list that the next call and the "tick" registration
    // receive by value.
    scanIoInit(&tickScan);
    scanIoSetComplete(tickScan, tickComplete, NULL);
    drvStatus[0] = devBusMappedRegisterIO("probe", &probeAccess);
    drvStatus[1] = devBusMappedRegisterIO("ronly", &ronlyAccess);
    drvStatus[2] = devBusMappedRegisterIO("failing", &failAccess);
    drvStatus[3] = devBusMappedRegisterIOScan("tick", tickScan);
    return 0;
}

// The 2 counts the entries that follow: no report function, then the init function that iocInit
// calls.
drvet busTestDrv = { 2, NULL, (DRVSUPFUN)busTestDrvInit };

} // namespace

extern "C" {
epicsExportAddress(drvet, busTestDrv);
}

namespace {

/* ---------------------------------------------------------------------- */

void process(const char *pv)
{
    // A put to PROC processes the record before it returns, unless PACT is set, so the caller can
    // check the result at once. The put is a test point of its own.
    std::string proc = std::string(pv) + ".PROC";
    testdbPutFieldOk(proc.c_str(), DBR_LONG, 1);
}

bool mentions(const std::vector<std::string> &log, const std::string &what)
{
    for (const std::string &l : log)
        if (l.find(what) != std::string::npos)
            return true;
    return false;
}

epicsUInt32 native16(const epicsUInt8 *p)
{
    epicsUInt16 v;
    // Copying the bytes keeps the host's byte order and works at any address; 81 82 gives 0x8281
    // on a little-endian host and 0x8182 on a big-endian one.
    memcpy(&v, p, sizeof(v));
    return v;
}

epicsUInt32 native32(const epicsUInt8 *p)
{
    epicsUInt32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void testRegistration()
{
    testDiag("Registering devices, methods and scan lists");

    char buf[20] = "Scratch";
    epicsUInt32 word;
    DevBusMappedDev dev = devBusMappedRegister(buf, &word);
    // Changes the caller's buffer after registering: a module that kept the pointer would now find
    // the device under "Overwritten".
    strcpy(buf, "Overwritten");
    testOk(dev != NULL, "a new device is registered");
    if (!dev)
        return;
    testOk(devBusMappedFind("Scratch") == dev && devBusMappedFind("Overwritten") == NULL,
           "the device is found under the name it was registered with");
    testOk(dev->name != buf && strcmp(dev->name, "Scratch") == 0,
           "the device keeps its own copy of the name");
    testOk(dev->mutex != NULL && dev->baseAddr == &word,
           "it has a mutex and the base address");
    testOk(epicsMutexLock(dev->mutex) == epicsMutexLockOK &&
           epicsMutexLock(dev->mutex) == epicsMutexLockOK,
           "its mutex can be taken again by the thread that holds it");
    // Two unlocks balance the two locks above; with one missing, other threads would stay shut out
    // of the device.
    epicsMutexUnlock(dev->mutex);
    epicsMutexUnlock(dev->mutex);

    errlogCaptureStart();
    DevBusMappedDev again = devBusMappedRegister("Scratch", &word);
    // Even the same access record is refused, so the name alone decides; "probe" and "tick" were
    // taken during driver init.
    int ioAgain = devBusMappedRegisterIO("probe", &probeAccess);
    int scanAgain = devBusMappedRegisterIOScan("tick", tickScan);
    std::vector<std::string> log = errlogTakeMessages();
    // Finding the first device again shows that the refused call did not replace it.
    testOk(again == NULL && devBusMappedFind("Scratch") == dev,
           "a second device of the same name is refused");
    testOk(ioAgain != 0, "a second method of the same name is refused");
    testOk(scanAgain != 0, "a second scan list of the same name is refused");
    testOk(devBusMappedFind("NoSuchDev") == NULL, "an unknown device is not found");

#ifdef STANDIN_DEVBUSMAPPED
    testOk(hasMessage(log, "devBusMappedRegister: device \"Scratch\" is already registered\n") &&
           hasMessage(log, "devBusMappedRegisterIO: method \"probe\" is already registered\n") &&
           hasMessage(log, "devBusMappedRegisterIOScan: scan list \"tick\" is already registered\n"),
           "each refusal names what was taken");
    errlogCaptureStart();
    int builtinAgain = devBusMappedRegisterIO("m16", &probeAccess);
    log = errlogTakeMessages();
    testOk(builtinAgain != 0 && hasMessage(log, "devBusMappedRegisterIO: method \"m16\" is already registered\n"),
           "the names of the built-in methods are taken");
#else
    testSkip(2, "stand-in only: the real module refuses silently "
                "and lets a method take a built-in's name");
#endif
}

struct BuiltinCase {
    const char *method;
    epicsUInt32 read;        /* what it reads from 81 82 83 84 */
    epicsUInt8  written[4];  /* what writing 0x11223344 leaves in EE EE EE EE */
};

void testBuiltins()
{
    testDiag("Built-in methods: width, sign and byte order");

    // Every byte has its top bit set, so a sign extension shows: le16s reads 81 82 as 0x8281 and
    // gives 0xffff8281, while m8 gives plain 0x81.
    const epicsUInt8 bytes[4] = { 0x81, 0x82, 0x83, 0x84 };
    const epicsUInt32 word = 0x11223344;
    epicsUInt8 n16[4] = { 0xee, 0xee, 0xee, 0xee }, n32[4];
    // Keeps the low half, 0x3344, which lands as 44 33 or 33 44 depending on the host; the native
    // methods' expected bytes are therefore computed, while the le and be ones are fixed.
    epicsUInt16 w16 = (epicsUInt16)word;
    memcpy(n16, &w16, 2);
    memcpy(n32, &word, 4);
    epicsUInt32 r16 = native16(bytes), r32 = native32(bytes);

    const BuiltinCase cases[] = {
        { "m8",    0x81,       { 0x44, 0xee, 0xee, 0xee } },
        { "m16",   r16,        { n16[0], n16[1], 0xee, 0xee } },
        { "le16s", 0xffff8281, { 0x44, 0x33, 0xee, 0xee } },
        { "m32",   r32,        { n32[0], n32[1], n32[2], n32[3] } },
        { "be32",  0x81828384, { 0x11, 0x22, 0x33, 0x44 } },
    };

    // Fills offsets 0-7 with 81 to 88, so any misplaced offset gives a different value.
    for (epicsUInt8 k = 0; k < 8; k++)
        mem[k] = 0x81 + k;
    for (const BuiltinCase &c : cases) {
        std::string rd = std::string("rd:") + c.method;
        process(rd.c_str());
        // The cast makes the expected value signed like the DBR_LONG field: 0x81828384 compares as
        // a negative number.
        testdbGetFieldEqual(rd.c_str(), DBR_LONG, (int)(epicsInt32)c.read);

        std::string wr = std::string("wr:") + c.method;
        // Fills more than the widest write, so that mem[20] still being 0xee shows nothing went
        // past four bytes.
        memset(mem + 16, 0xee, 8);
        testdbPutFieldOk(wr.c_str(), DBR_LONG, (int)word);
        testOk(memcmp(mem + 16, c.written, 4) == 0 && mem[20] == 0xee,
               "%s writes %02x %02x %02x %02x", c.method,
               mem[16], mem[17], mem[18], mem[19]);
    }

    testDiag("Unaligned registers and card/shift addressing");
    process("rd:m32u");
    testdbGetFieldEqual("rd:m32u", DBR_LONG, (int)(epicsInt32)native32(mem + 1));
    process("rd:le16su");
    // 0xffff8584 comes from bytes 84 85, which sit at offsets 3 and 4, an odd address.
    testdbGetFieldEqual("rd:le16su", DBR_LONG, (int)0xffff8584);
    mem[35] = 0x5a;
    process("addr");
    testdbGetFieldEqual("addr", DBR_LONG, 0x5a);

    testDiag("A link without a method reads be32");
    process("rd:default");
    // 0x85868788 is offsets 4 to 7, most significant byte first.
    testdbGetFieldEqual("rd:default", DBR_LONG, (int)0x85868788);
}

void testBo()
{
    testDiag("bo writes RVAL");
    const int vals[] = { 1, 0, 1 };
    for (int v : vals) {
        // 0xee is neither 0 nor 1, so a write that did not happen shows for both values.
        mem[49] = 0xee;
        testdbPutFieldOk("bo", DBR_LONG, v);
        testOk(mem[49] == v, "bo %d writes %d (0x%02x)", v, v, mem[49]);
    }
}

void testInitRead()
{
    testDiag("Output records take their register's value at init");
    // MAIN put 12 34 at offsets 54 and 55, so 0x1234 means a big-endian read on any host.
    testdbGetFieldEqual("init:lo", DBR_LONG, 0x1234);
    testdbGetFieldEqual("init:bo", DBR_LONG, 1);
    testdbGetFieldEqual("init:lo.SEVR", DBR_LONG, NO_ALARM);
    // 1000 plus one link argument: the init read of an output record goes through the user's read
    // method too.
    testdbGetFieldEqual("user:out", DBR_LONG, 1001);

    testDiag("A failed init read leaves a READ alarm");
    testdbGetFieldEqual("init:fail.STAT", DBR_LONG, READ_ALARM);
    testdbGetFieldEqual("init:fail.SEVR", DBR_LONG, INVALID_ALARM);

    testDiag("With PINI the VAL of the database is written, not the register read");
    testdbGetFieldEqual("pini:lo", DBR_LONG, 9);
    // Had the register been read instead, VAL would be 0x33, which is 51, and not 9.
    testOk(mem[57] == 9, "longout wrote its VAL 9 (register 0x%02x)", mem[57]);
    testdbGetFieldEqual("pini:bo", DBR_LONG, 1);
    // The register is what decides here: 0x44 read back could also have made VAL 1, but would not
    // have left a 1 in the register.
    testOk(mem[58] == 1, "bo wrote its VAL 1 (register 0x%02x)", mem[58]);
}

void testUserMethods()
{
    testDiag("User methods get the link's arguments and the record");

    DevBusMappedDev memDev = devBusMappedFind("Mem");
    dbCommon *args = testdbRecordPtr("user:args");
    // Clears what the init reads left, so that calls == 1 counts this processing alone.
    probe = ProbeCall();
    process("user:args");
    // 1000 plus the four link arguments.
    testdbGetFieldEqual("user:args", DBR_LONG, 1004);
    testOk(probe.calls == 1 && probe.prec == args && probe.idx == 0,
           "the read method is called once with the record and idx 0");
    testOk(probe.pvt == (DevBusMappedPvt)args->dpvt && probe.pvt->prec == args &&
           probe.pvt->dev == memDev && probe.pvt->acc == &probeAccess,
           "the private record names the record, the device and the method");
    testOk(probe.nargs == 4 && probe.args == std::vector<long>({ 1, -2, 16, -0x7fffffff }),
           "the arguments arrive in order as signed numbers (nargs %d)", probe.nargs);
    // Works out to mem + 10: card 1 shifted by 3 is 8, plus offset 2.
    testOk(probe.pvt->addr == (volatile void *)(mem + (1 << 3) + 2),
           "the address is base + (card << shift) + offset");
    testOk(probe.mutexFree, "the method is called without the device mutex held");

    probe = ProbeCall();
    process("user:none");
    testOk(probe.nargs == 0 && probe.argsNull, "a link without arguments gives nargs 0, args null");
    testdbGetFieldEqual("user:none", DBR_LONG, 1000);

    probe = ProbeCall();
    testdbPutFieldOk("user:out", DBR_LONG, -5);
    // One call in all shows that writing does not read the register back first; -5 arrives as
    // 0xfffffffb.
    testOk(probe.calls == 1 && probe.written == (epicsUInt32)-5 && probe.idx == 0 &&
           probe.args == std::vector<long>({ -16 }),
           "the write method gets the value, idx 0 and the arguments");
    // Unlike the read above: a write method must not wait for another thread that needs the device
    // mutex.
    testOk(!probe.mutexFree, "the write method is called with the device mutex held");

    process("user:ronly");
    testdbGetFieldEqual("user:ronly", DBR_LONG, 1000);

    testDiag("Failing methods raise READ and WRITE alarms");
    /* The method's status also reaches whoever made the record process. */
    testdbPutFieldFail(-1, "fail:li.VAL", DBR_LONG, 5);
    testdbPutFieldFail(-1, "fail:li.PROC", DBR_LONG, 1);
    testdbGetFieldEqual("fail:li.STAT", DBR_LONG, READ_ALARM);
    testdbGetFieldEqual("fail:li.SEVR", DBR_LONG, INVALID_ALARM);
    testdbPutFieldFail(1, "fail:lo", DBR_LONG, 9);
    testdbGetFieldEqual("fail:lo.STAT", DBR_LONG, WRITE_ALARM);
    testdbGetFieldEqual("fail:lo.SEVR", DBR_LONG, INVALID_ALARM);
}

void testIoIntr()
{
    testDiag("I/O Intr records are processed by their scan list");
    // Set after iocInit, so 42 can reach intr:li only through a scan that runs now.
    mem[60] = 42;
    mem[61] = 1;
    testOk(scanIoRequest(tickScan) != 0, "the scan list has records to process");
    // The records are processed in another thread; checking them before the completion event would
    // race with it. The timeout keeps a lost scan from hanging the test.
    testOk(epicsEventWaitWithTimeout(tickDone, 10.0) == epicsEventWaitOK,
           "the scan completes");
    testdbGetFieldEqual("intr:li", DBR_LONG, 42);
    testdbGetFieldEqual("intr:user", DBR_LONG, 1001);
}

void testBadLinks(const std::vector<std::string> &log)
{
    testDiag("Bad links are refused at init, naming the record");
    /* refused by both modules */
    const char *const refused[] = { "bad:offset", "bad:dev" };
    for (const char *rec : refused) {
        testOk(mentions(log, rec), "%s: a message names the record", rec);
        // A refused record is left with PACT set, which makes later processing skip it.
        testdbGetFieldEqual((std::string(rec) + ".PACT").c_str(), DBR_LONG, 1);
    }
    /* A refused record is never processed: its value stays. */
    process("bad:dev");
    testdbGetFieldEqual("bad:dev", DBR_LONG, 0);

#ifdef STANDIN_DEVBUSMAPPED
    const struct { const char *rec; const char *reason; } cases[] = {
        { "bad:offset",   "cannot parse link \"@Mem+,m8\"" },
        { "bad:args",     "cannot parse link \"@Mem,probe(1,x)\"" },
        { "bad:empty",    "cannot parse link \"@Mem,probe()\"" },
        { "bad:tail",     "cannot parse link \"@Mem,m8,tick,more\"" },
        { "bad:dev",      "unknown device \"NoSuchDev\"" },
        { "bad:method",   "unknown method \"m64\"" },
        { "bad:scan",     "unknown scan list \"nosuch\"" },
        { "bad:intr",     "SCAN \"I/O Intr\" needs a scan list in the link" },
        { "bad:ro",       "method \"ronly\" cannot write" },
        { "bad:shift",    "shift 64 is out of range" },
        { "bad:mask",     "MASK is not supported" },
    };
    for (auto &c : cases) {
        std::string text = std::string("devBusMapped: ") + c.rec + ": " + c.reason + "\n";
        testOk(hasMessage(log, text), "%s: %s", c.rec, c.reason);
    }
    // The records of the table above except bad:offset and bad:dev, whose PACT was already
    // checked.
    const char *const ownRefusals[] = { "bad:args", "bad:empty", "bad:method", "bad:tail",
                                        "bad:scan", "bad:intr", "bad:ro", "bad:shift",
                                        "bad:mask" };
    for (const char *rec : ownRefusals)
        testdbGetFieldEqual((std::string(rec) + ".PACT").c_str(), DBR_LONG, 1);
    // The put stores the value, but with PACT set the record is not processed, so the missing
    // write method is not called.
    testdbPutFieldOk("bad:ro", DBR_LONG, 3);
#else
    // 21 is the 11 messages, the 9 PACT checks and the put to bad:ro.
    testSkip(21, "stand-in only: its wording, and links the real module takes "
                 "(a write through a read-only method crashes it)");
#endif
}

} // namespace

MAIN(busMappedTest)
{
    testPlan(0);
    // Must exist before iocInit, since the scan's completion callback triggers it.
    tickDone = epicsEventMustCreate(epicsEventEmpty);

    /* Registers whose values the output records take at init */
    mem[54] = 0x12;
    mem[55] = 0x34;
    mem[56] = 1;

    mem[57] = 0x33;   /* PINI records must not take these */
    mem[58] = 0x44;


    testdbPrepare();
    testdbReadDatabase("busMappedTestIoc.dbd", NULL, NULL);
    busMappedTestIoc_registerRecordDeviceDriver(pdbbase);
    // Has to precede iocInit, where the records' links look the device up by name.
    testOk(devBusMappedRegister("Mem", mem) != NULL, "device Mem registered after the registrar, before iocInit");
    testdbReadDatabase("busMappedTest.db", NULL, NULL);

    // Captures around iocInit because the refusals of bad links are printed there and testBadLinks
    // needs them.
    errlogCaptureStart();
    testIocInitOk();
    std::vector<std::string> initLog = errlogTakeMessages();

    testOk(drvStatus[0] == 0 && drvStatus[1] == 0 && drvStatus[2] == 0 && drvStatus[3] == 0,
           "methods and the scan list registered during driver init");
    bool quiet = true;
    // init:fail does fail its read, as its READ alarm shows later, yet no message may name it.
    for (const std::string &l : initLog)
        quiet = quiet && l.find("init:fail") == std::string::npos;
    testOk(quiet, "a failing read at init is silent");

    testBadLinks(initLog);
    testRegistration();
    testBuiltins();
    testBo();
    testInitRead();
    testUserMethods();
    testIoIntr();

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
