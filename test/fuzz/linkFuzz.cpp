/* linkFuzz.cpp - fuzz target over the record links of the bus-mapped and
 * generic-variable device supports ("BusAddress", "GenVar"), with the
 * receiver library's access methods behind them.
 *
 *   input := flags card(2, big-endian) shift(2, big-endian) text
 *   flags := bit 0: an output record (longout), else an input (longin)
 *            bit 1: SCAN "I/O Intr"
 *            bit 2: DTYP "GenVar", else "BusAddress"
 *            bit 3: process the record once if its link was taken
 *   text  := the link's parameter, the part after '@' (up to a NUL)
 *
 * The records "FUZZ:in" (longin) and "FUZZ:out" (longout) are made in a
 * database of base.dbd, devBusMapped.dbd and devGenVar.dbd (no iocInit:
 * the real devGenVar finds its record's field there), put back as they
 * were made before each input, and initialised through their device
 * support's init_record, as iocInit does. Receiver 0 is attached (its devices "Rcvr0", "RcvrDbg0" and
 * its variables "RcvrVar0") with a transport that answers every write at
 * once, the library's access methods and scan list "reg_io" are registered
 * by its driver table, and a device "FuzzMem" maps a small buffer. A link
 * that is taken is processed (bit 3) only where that cannot reach outside
 * the memory behind it: the library's methods, or a built-in method on
 * FuzzMem or RcvrDbg0 at an address inside it; where it points is found
 * with devBusVmeLinkInit. A refused link must leave a message naming the
 * record and a taken one private data. On the stand-ins, which promise
 * more, a refused link must also leave no private data, a taken one no
 * message, and I/O Intr needs a scan list. (The modules keep every
 * record's private data for the life of the process, so a long run grows
 * by it.)
 *
 * It only uses the modules' public API, so it also builds and runs on the
 * real ones.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <dbAccess.h>
#include <dbCommon.h>
#include <dbStaticLib.h>
#include <devSup.h>
#include <drvSup.h>
#include <epicsAtomic.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <errlog.h>
#include <link.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <menuScan.h>

#include <devBusMapped.h>
#include <devGenVar.h>

#include "devBpmCavRcvr.h"
#include "cavRcvrCompat.h"

extern "C" const char *const fuzzCorpusName = "link";

extern "C" {
extern dset  *pvar_dset_devLiBus, *pvar_dset_devLoBus;
extern dset  *pvar_dset_devLiGenVar, *pvar_dset_devLoGenVar;
extern drvet *pvar_drvet_devCavRcvr;
int linkFuzzIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);
}

namespace {

struct IoDset {
    typed_dset common;
    long (*io)(dbCommon *prec);
};

alignas(8) volatile uint8_t fuzzMem[64];
DevBusMappedDev fuzzMemDev, dbgDev, rcvrDev;
DevBusMappedAccess libMethods[3];   /* rcvrBpmReg, rcvrPllReg, rcvrSysReg */

/* The database's records, and each as it was made. */
longinRecord  *inRec, inMade;
longoutRecord *outRec, outMade;

/* The error log as the listener saw it. A marker message, waited for,
 * ends what belongs to one input (errlogFlush would wait 0.2 s each time). */
epicsMutexId logLock;
epicsEventId markSeen;
std::string &logText = *new std::string;   /* outlives the listener */
int          markWant;    /* epicsAtomic */

const char MARK[] = "linkFuzz mark ";

void logListener(void *, const char *message)
{
    if (strncmp(message, MARK, sizeof(MARK) - 1) == 0) {
        if ((unsigned)strtoul(message + sizeof(MARK) - 1, NULL, 10) ==
            (unsigned)epicsAtomicGetIntT(&markWant))
            epicsEventSignal(markSeen);
        return;
    }
    epicsMutexLock(logLock);
    logText += message;
    epicsMutexUnlock(logLock);
}

std::string logTake()
{
    unsigned n = (unsigned)epicsAtomicIncrIntT(&markWant);
    errlogPrintf("%s%u\n", MARK, n);
    if (epicsEventWaitWithTimeout(markSeen, 30.0) != epicsEventOK) {
        fprintf(stderr, "linkFuzz: the error log does not move\n");
        abort();
    }
    epicsMutexLock(logLock);
    std::string s;
    s.swap(logText);
    epicsMutexUnlock(logLock);
    return s;
}

[[noreturn]] void fail(const char *what, const char *text)
{
    fprintf(stderr, "linkFuzz: %s (link \"@%s\")\n", what, text);
    fflush(stderr);
    abort();
}

int okWrite(const void *, unsigned int, unsigned int *, unsigned int, uint16_t *)
{
    return 0;
}

int okPllWrite(const void *, unsigned int, unsigned int *, unsigned int, uint32_t *)
{
    return 0;
}

template <class Rec>
Rec *makeDbRecord(const char *type, const char *name, Rec &made)
{
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    if (dbFindRecordType(&e, type) || dbCreateRecord(&e, name) || dbFindRecord(&e, name))
        fail("cannot make a record", name);
    Rec *prec = (Rec *)e.precnode->precord;
    dbFinishEntry(&e);
    made = *prec;
    return prec;
}

/* Where a "BusAddress" link points, as devBusVmeLinkInit sees it; false
 * when the link is refused. */
bool linkTarget(const char *text, short card, short shift, DevBusMappedPvtRec &pvt)
{
    longinRecord rec;
    memset(&rec, 0, sizeof(rec));
    strcpy(rec.name, "FUZZ:probe");
    std::string parm = text;
    rec.inp.type = VME_IO;
    rec.inp.value.vmeio.card = card;
    rec.inp.value.vmeio.signal = shift;
    rec.inp.value.vmeio.parm = &parm[0];
    memset(&pvt, 0, sizeof(pvt));
    if (devBusVmeLinkInit(&rec.inp, &pvt, (dbCommon *)&rec))
        return false;
    free(pvt.args);   /* malloc'd by both modules; not needed here */
    pvt.args = NULL;
    pvt.prec = NULL;
    return true;
}

DevBusMappedAccess methodOf(const char *link)
{
    DevBusMappedPvtRec pvt;
    return linkTarget(link, 0, 0, pvt) ? pvt.acc : NULL;
}

int fuzzInit(void *, unsigned int, uint16_t *fw_vers, int pass, void *device)
{
    if (pass == 0) {
        *fw_vers = 0x0045;
        return 0;
    }
    RcvrData r = (RcvrData)((DevBusMappedDev)device)->udata;
    rcvrLock(r);
    r->cb.rcvr_bpm_write = okWrite;
    r->cb.rcvr_pll_write = okPllWrite;
    rcvrUnlock(r);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    eltc(0);
    /* runs devBusMapped's registrar, as an IOC's st.cmd would */
    if (dbReadDatabase(&pdbbase, LINKFUZZ_DBD, NULL, NULL) ||
        linkFuzzIoc_registerRecordDeviceDriver(pdbbase))
        fail("cannot load " LINKFUZZ_DBD, "");
    inRec = makeDbRecord("longin", "FUZZ:in", inMade);
    outRec = makeDbRecord("longout", "FUZZ:out", outMade);
    logLock = epicsMutexMustCreate();
    markSeen = epicsEventMustCreate(epicsEventEmpty);
    errlogAddListener(logListener, NULL);
    if (cavityRcvrInit(0, (void *)"none", fuzzInit))
        fail("cannot attach receiver 0", "");
    if (pvar_drvet_devCavRcvr->init())
        fail("driver init failed", "");
    fuzzMemDev = devBusMappedRegister("FuzzMem", fuzzMem);
    dbgDev = devBusMappedFind("RcvrDbg0");
    rcvrDev = devBusMappedFind("Rcvr0");
    if (!fuzzMemDev || !dbgDev || !rcvrDev)
        fail("devices missing", "");
    const char *const methods[] = { "Rcvr0,rcvrBpmReg", "Rcvr0,rcvrPllReg", "Rcvr0,rcvrSysReg" };
    for (int k = 0; k < 3; k++) {
        if (!(libMethods[k] = methodOf(methods[k])))
            fail("the library's method is missing", methods[k]);
    }
    logTake();
    return 0;
}

namespace {

/* The record of the kind the flags ask for, as it was made, with the
 * fuzzed link. */
dbCommon *makeRecord(bool output, unsigned flags, short card, short shift,
                     std::string &parm)
{
    dbCommon *prec;
    DBLINK *plink;
    if (output) {
        *outRec = outMade;
        prec = (dbCommon *)outRec;
        plink = &outRec->out;
    } else {
        *inRec = inMade;
        prec = (dbCommon *)inRec;
        plink = &inRec->inp;
    }
    prec->scan = (flags & 2) ? menuScanI_O_Intr : menuScanPassive;
    plink->type = VME_IO;
    plink->value.vmeio.card = card;
    plink->value.vmeio.signal = shift;
    plink->value.vmeio.parm = &parm[0];
    return prec;
}

/* Whether accessing the record's register stays inside the memory behind
 * it: a method of the library, or a built-in one on FuzzMem or RcvrDbg0
 * at an address inside them. */
bool safeToAccess(DevBusMappedPvt pvt)
{
    for (DevBusMappedAccess m : libMethods)
        if (pvt->acc == m)
            return true;
    uintptr_t a = (uintptr_t)pvt->addr;
    for (DevBusMappedDev d : { fuzzMemDev, dbgDev }) {
        uintptr_t b = (uintptr_t)d->baseAddr;
        size_t room = d == fuzzMemDev ? sizeof(fuzzMem) : RCVR_MAX_INSTANCES;
        if (pvt->dev == d && a >= b && a - b + 4 <= room)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    unsigned flags = data[0];
    short    card = (short)((data[1] << 8) | data[2]);
    short    shift = (short)((data[3] << 8) | data[4]);
    std::string text((const char *)data + 5, size - 5);
    text = text.c_str();            /* up to a NUL */
    std::string parm = text;

    bool output = flags & 1, genVar = flags & 4;
    IoDset *ds;
    if (genVar)
        ds = (IoDset *)(output ? pvar_dset_devLoGenVar : pvar_dset_devLiGenVar);
    else
        ds = (IoDset *)(output ? pvar_dset_devLoBus : pvar_dset_devLiBus);

    if (!genVar && output) {
        /* An output record reads its register at init: find out first
         * where the link points. */
        DevBusMappedPvtRec target;
        bool taken = linkTarget(text.c_str(), card, shift, target);
        logTake();
        if (taken && !safeToAccess(&target))
            return 0;
    }

    dbCommon *prec = makeRecord(output, flags, card, shift, parm);
    long st = ds->common.init_record(prec);
    std::string log = logTake();

#if defined(STANDIN_DEVBUSMAPPED) && defined(STANDIN_DEVGENVAR)
    const bool standin = true;
#elif defined(STANDIN_DEVBUSMAPPED)
    const bool standin = !genVar;
#elif defined(STANDIN_DEVGENVAR)
    const bool standin = genVar;
#else
    const bool standin = false;
#endif
    if (st) {
        if (log.find(prec->name) == std::string::npos)
            fail("refused without a message naming the record", text.c_str());
        if (standin && prec->dpvt)
            fail("refused, but private data left", text.c_str());
        if (standin && log.find(std::string(genVar ? "devGenVar: " : "devBusMapped: ") +
                                prec->name + ": ") != 0)
            fail("refused without the stand-in's message", text.c_str());
        return 0;
    }
    if (!prec->dpvt)
        fail("taken without private data", text.c_str());
    if (standin && !log.empty() && !(output && !genVar))
        fail("taken with a message", text.c_str());

    if (standin && prec->scan == menuScanI_O_Intr) {
        IOSCANPVT scan = NULL;
        if (ds->common.get_ioint_info(0, prec, &scan) || !scan)
            fail("I/O Intr taken without a scan list", text.c_str());
    }

    if ((flags & 8) && (genVar || safeToAccess((DevBusMappedPvt)prec->dpvt)))
        ds->io(prec);
    logTake();
    memset(rcvrDbg, 0, sizeof(rcvrDbg));   /* a write may have switched traces on */
    return 0;
}
