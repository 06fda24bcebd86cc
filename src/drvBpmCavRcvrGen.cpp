/* drvBpmCavRcvrGen.cpp - the receiver core: the record operations (lock,
 * unlock and outage recovery), the start-up command cavityRcvrInit that
 * attaches a receiver, and the registry of transport init functions.
 *
 *   cavityRcvrInit <instance> <I/O device> <Rcvr init func>
 *   e.g. cavityRcvrInit 5 RCVR5 drvRcvrUdpInit
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cantProceed.h>
#include <alarm.h>
#include <dbAccess.h>
#include <dbCommon.h>
#include <dbFldTypes.h>
#include <dbStaticLib.h>
#include <dbScan.h>
#include <epicsAtomic.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsString.h>
#include <epicsThread.h>
#include <errlog.h>
#include <initHooks.h>
#include <iocsh.h>
#include <registry.h>

#include <asynDriver.h>
#include <devBusMapped.h>
#include <devGenVar.h>

#include <epicsExport.h>

#include "devBpmCavRcvr.h"
#include "drvBpmCavRcvrStats.h"
#include "drvBpmCavRcvrUdp.h"

#define RCVR_NAME_LEN   20        /* the device and variable names */
#define RCVR_CSR_RESTORED 0x0024  /* written to the BPM CSR after recovery */

/* Receivers for which cavityRcvrInit has started; a number is attached once. */
static char rcvrAttached[RCVR_MAX_INSTANCES];

/* Set when iocInit starts: receivers are attached before, never after. */
static int rcvrIocStarted;

/* The records of the attached receivers. A device is a receiver's only if
 * it is the one registered here: devBusMapped gives other devices a udata
 * that may hold anything. Set once, read by record processing threads. */
static RcvrData rcvrRecords[RCVR_MAX_INSTANCES];

RcvrData rcvrDataOfInstance(unsigned int instance)
{
    if (instance >= RCVR_MAX_INSTANCES)
        return NULL;
    return (RcvrData)epicsAtomicGetPtrT((EpicsAtomicPtrT *)&rcvrRecords[instance]);
}

RcvrData rcvrDataOfDevice(const void *device)
{
    unsigned int i;

    if (!device)
        return NULL;
    for (i = 0; i < RCVR_MAX_INSTANCES; i++) {
        RcvrData rcvrData = rcvrDataOfInstance(i);
        if (rcvrData && rcvrData->ops_priv == device)
            return rcvrData;
    }
    return NULL;
}

static inline int rcvrTraceOn(unsigned int instance)
{
    return __atomic_load_n(&rcvrDbg[instance], __ATOMIC_RELAXED) != 0;
}

/* ---------------------------------------------------------------------- */
/* Record operations                                                       */

static void rcvr_lock(RcvrData rcvrData)
{
    epicsMutexLock(((DevBusMappedDev)rcvrData->ops_priv)->mutex);
}

static void rcvr_unlock(RcvrData rcvrData)
{
    epicsMutexUnlock(((DevBusMappedDev)rcvrData->ops_priv)->mutex);
}

/* Writes the saved PLL and BPM registers back after an outage, then the
 * CSR, and checks that the receiver still runs the same firmware. Called by
 * the poll thread holding the record lock. */
static int rcvr_recover(RcvrData rcvrData)
{
    unsigned int    instance = rcvrData->instance;
    DevBusMappedDev rcvr = (DevBusMappedDev)rcvrData->ops_priv;
    unsigned int    regPll[RCVR_NUM_PLL_REGS];
    uint32_t        dataPll[RCVR_NUM_PLL_REGS];
    unsigned int    i, j, csr;
    uint16_t        data, fw_vers;

    if (rcvrTraceOn(instance))
        printf("rcvr_recover; recovering rcvr %u from outage\n", instance);

    rcvrData->regSysRead = 1;

    if (rcvrData->features & RCVR_FEAT_PLL) {
        j = 0;
        for (i = 0; i < RCVR_NUM_PLL_REGS; i++) {
            if (rcvrData->regPllSave & rcvrData->regPllValid & (1u << i)) {
                if (rcvrTraceOn(instance))
                    printf("rcvr_recover; writing 0x%08x to %s PLL reg %u\n",
                           (unsigned int)rcvrData->regPllWrtCache[i], rcvr->name, i);
                regPll[j]  = i;
                dataPll[j] = rcvrData->regPllWrtCache[i];
                j++;
            }
        }
        if (rcvrDevSupPllWrite(rcvrData, regPll, 4 * j, dataPll))
            return -1;
    }

    for (i = 1; i < RCVR_NUM_BPM_REGS; i++) {
        if (rcvrData->regBpmSave & rcvrData->regBpmValid & (1u << i)) {
            if (rcvrTraceOn(instance))
                printf("rcvr_recover; writing 0x%04x to %s BPM reg %u\n",
                       rcvrData->regBpmWrtCache[i], rcvr->name, i);
            if (rcvrDevSupBpmWrite(rcvrData, &i, 2, &rcvrData->regBpmWrtCache[i]))
                return -1;
        }
    }

    epicsThreadSleep(1.0);

    data = RCVR_CSR_RESTORED;
    csr  = 0;
    rcvrDevSupBpmWrite(rcvrData, &csr, 2, &data);
    if (rcvrTraceOn(instance))
        printf("drvGenericRcvrRecover; writing 0x%04x to %s BPM CSR\n",
               data, rcvr->name);

    fw_vers = 0;
    if (rcvrData->rif((void *)rcvrData->io_dev, instance, &fw_vers, 0, NULL)) {
        errlogPrintf("ERROR: Failed to get Rcvr %u FW version; cannot complete recovery\n",
                     instance);
        return -1;
    }
    if (fw_vers != rcvrVers[instance]) {
        errlogPrintf("ERROR: Rcvr %u FW version changed (or no Rcvr present) -- was 0x%04x but now is 0x%04x\n",
                     instance, rcvrVers[instance], fw_vers);
        return -1;
    }
    return 0;
}

static RcvrOpsRec rcvrOps = {
    rcvr_lock,
    rcvr_unlock,
    rcvr_recover
};

/* ---------------------------------------------------------------------- */
/* Attaching a receiver                                                    */

static void rcvrAttachFailed(unsigned int instance)
{
    cantProceed("FATAL ERROR: Failed to attach Rcvr %u\n", instance);
}

/* Publishes receiver 'instance' (its devices and variables) and returns
 * its new record, linked both ways to the "Rcvr%i" device. */
static RcvrData rcvr_attach(unsigned int instance, void *io_device,
                            uint16_t fw_vers)
{
    char            name[RCVR_NAME_LEN];
    DevBusMappedDev rcvr;
    DevGenVar       v = rcvrVar[instance];
    RcvrData        rcvrData;
    int             k;

    rcvrOnln[instance] = 1;
    __atomic_store_n(&rcvrDbg[instance], 0, __ATOMIC_RELAXED);

    snprintf(name, sizeof(name), "Rcvr%u", instance);
    rcvr = devBusMappedRegister(name, (volatile void *)1);
    if (!rcvr) {
        errlogPrintf("FATAL ERROR: Unable to register Rcvr %s with bus mapped devsup\n",
                     name);
        rcvrAttachFailed(instance);
        return NULL;
    }

    snprintf(name, sizeof(name), "RcvrDbg%u", instance);
    if (!devBusMappedRegister(name, &rcvrDbg[instance])) {
        errlogPrintf("FATAL ERROR: Unable to register Rcvr %u debug msg flag with bus mapped devsup\n",
                     instance);
        rcvrAttachFailed(instance);
        return NULL;
    }

    snprintf(name, sizeof(name), "RcvrVar%u", instance);
    mtx[instance] = epicsMutexMustCreate();

    devGenVarInit(v, RCVR_NUM_VARS);
    scanIoInit(&rcvrVarScan[instance]);

    /* Nothing has been read yet: every variable is in READ/INVALID alarm
     * until the poll loop first reads its group (Online: until the poll
     * loop's first exchange ends; the version: until the system block is
     * read). */
    for (k = 0; k < RCVR_NUM_VARS; k++) {
        v[k].scan_p = &rcvrVarScan[instance];
        v[k].mtx    = mtx[instance];
        v[k].dbr_t  = DBR_SHORT;
        v[k].stat   = READ_ALARM;
        v[k].sevr   = INVALID_ALARM;
    }
    for (k = 0; k < RCVR_NUM_BPM_REGS; k++)
        v[k].data_p = &regBpmRdCache[instance][k];
    for (k = 0; k < RCVR_NUM_FPGA_MON_REGS; k++) {
        v[4 + k].data_p = &regFpgaCache[instance][k];
        v[4 + k].dbr_t  = DBR_USHORT;
    }
    for (k = 0; k < RCVR_NUM_PLL_REGS; k++) {
        v[13 + k].data_p = &regPllRdCache[instance][k];
        v[13 + k].dbr_t  = DBR_LONG;
    }
    for (k = 0; k < RCVR_NUM_PLL_MON_REGS; k++)
        v[29 + k].data_p = &regPllMonCache[instance][k];
    v[37].data_p = &rcvrOnln[instance];
    v[37].dbr_t  = DBR_CHAR;
    v[38].data_p = &rcvrVers[instance];

    if (devGenVarRegister(name, v, RCVR_NUM_VARS)) {
        errlogPrintf("FATAL ERROR: devGenVarRegister failed\n");
        rcvrAttachFailed(instance);
        return NULL;
    }

    epicsMutexLock(rcvr->mutex);
    rcvrData = rcvrDataCreate(io_device, fw_vers, instance);
    if (!rcvrData) {
        epicsMutexUnlock(rcvr->mutex);
        cantProceed("FATAL ERROR: rcvrDataCreate failed\n");
        return NULL;
    }
    rcvrData->ops      = &rcvrOps;
    rcvr->udata        = rcvrData;
    rcvrData->instance = instance;
    rcvrData->ops_priv = rcvr;
    epicsAtomicSetPtrT((EpicsAtomicPtrT *)&rcvrRecords[instance], rcvrData);
    epicsMutexUnlock(rcvr->mutex);

    return rcvrData;
}

int cavityRcvrInit(unsigned int instance, void *io_device,
                   RcvrInitFunc rcvr_init)
{
    RcvrData rcvrData;
    uint16_t fw_vers;

    if (epicsAtomicGetIntT(&rcvrIocStarted)) {
        errlogPrintf("cavityRcvrInit: ERROR -- iocInit has run; Rcvr %i not attached\n",
                     (int)instance);
        return -1;
    }
    if (instance >= RCVR_MAX_INSTANCES) {
        errlogPrintf("cavityRcvrInit: ERROR -- Rcvr number %i out of range 0..%i\n",
                     (int)instance, RCVR_MAX_INSTANCES - 1);
        return -1;
    }
    if (!rcvr_init) {
        errlogPrintf("cavityRcvrInit: ERROR -- no Rcvr init function for Rcvr %u\n",
                     instance);
        return -1;
    }
    if (__atomic_exchange_n(&rcvrAttached[instance], 1, __ATOMIC_ACQ_REL)) {
        errlogPrintf("cavityRcvrInit: ERROR -- Rcvr %u is already attached\n",
                     instance);
        return -1;
    }

    fw_vers = 0;
    if (rcvr_init(io_device, instance, &fw_vers, 0, NULL))
        errlogPrintf("WARNING: Failed to read Rcvr %u FW version\n", instance);

    rcvrData = rcvr_attach(instance, io_device, fw_vers);
    if (!rcvrData)
        return -1;      /* not reached: attaching stops the IOC on failure */

    rcvrStatAttach(instance);
    rcvrData->rif = rcvr_init;

    if (rcvr_init(io_device, instance, &fw_vers, 1, rcvrData->ops_priv)) {
        cantProceed("FATAL ERROR: Failed to init Rcvr %u\n", instance);
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Records of receivers that were never attached                           */

/* The receiver number behind a generic-variable link "...@RcvrVar<n>" or
 * "...@RcvrStat<n>", or -1 when the link names some other array. */
static int rcvrVarLinkInstance(const char *link, bool *isRcvrVar)
{
    const char *name = link ? strchr(link, '@') : NULL;
    char       *end;
    long        n;

    *isRcvrVar = false;
    if (!name)
        return -1;
    if (strncmp(name + 1, "RcvrVar", 7) == 0)
        name += 8;
    else if (strncmp(name + 1, "RcvrStat", 8) == 0)
        name += 9;
    else
        return -1;
    *isRcvrVar = true;
    if (*name < '0' || *name > '9')
        return -1;
    n = strtol(name, &end, 10);
    if (*end != '\0' || n >= RCVR_MAX_INSTANCES)
        return -1;
    return (int)n;
}

/* Calls f on every "GenVar" record whose link names receiver variables
 * "RcvrVar<n>" or "RcvrStat<n>" that are not registered: receiver n was never attached (the
 * template loaded for it by mistake) or the name is not one of ours. */
static void rcvrForUnattachedVarRecords(void (*f)(DBENTRY *entry, const char *link))
{
    DBENTRY entry;
    long    status;

    if (!pdbbase)
        return;
    dbInitEntry(pdbbase, &entry);
    for (status = dbFirstRecordType(&entry); !status; status = dbNextRecordType(&entry)) {
        for (status = dbFirstRecord(&entry); !status; status = dbNextRecord(&entry)) {
            const char *dtyp;
            char        link[256];
            bool        isRcvrVar;
            int         instance;

            if (dbIsAlias(&entry) || dbFindField(&entry, "DTYP"))
                continue;
            dtyp = dbGetString(&entry);
            if (!dtyp || strcmp(dtyp, "GenVar") != 0)
                continue;
            if (dbFindField(&entry, "INP") && dbFindField(&entry, "OUT"))
                continue;
            snprintf(link, sizeof(link), "%s", dbGetString(&entry));
            instance = rcvrVarLinkInstance(link, &isRcvrVar);
            if (!isRcvrVar || (instance >= 0 && rcvrDataOfInstance(instance)))
                continue;
            f(&entry, link);
        }
    }
    dbFinishEntry(&entry);
}

/* Before records are initialised: devGenVar cannot scan a record whose
 * array is not registered (one version crashes in its get_ioint_info), so
 * such a record is taken off "I/O Intr" and reported. */
static void rcvrUnattachedVarReport(DBENTRY *entry, const char *link)
{
    const char *name = dbGetRecordName(entry);

    errlogPrintf("ERROR: %s: %s names no attached receiver; record disabled\n",
                 name, link);
    if (!dbFindField(entry, "SCAN") && strcmp(dbGetString(entry), "Passive") != 0)
        dbPutString(entry, "Passive");
}

/* Once records are initialised: never processed. */
static void rcvrUnattachedVarDisable(DBENTRY *entry, const char *link)
{
    (void)link;
    ((dbCommon *)entry->precnode->precord)->pact = TRUE;
}

static void rcvrInitHook(initHookState state)
{
    if (state == initHookAtIocBuild)
        epicsAtomicSetIntT(&rcvrIocStarted, 1);
    else if (state == initHookAfterInitDevSup)
        rcvrForUnattachedVarRecords(rcvrUnattachedVarReport);
    else if (state == initHookAfterInitDatabase)
        rcvrForUnattachedVarRecords(rcvrUnattachedVarDisable);
}

/* ---------------------------------------------------------------------- */
/* Init-function registry: the address of rcvrInitRegister is the registry
 * id that keeps these names apart. */

int rcvrInitRegister(const char *name, RcvrInitFunc f)
{
    return registryAdd((void *)&rcvrInitRegister, name, (void *)f);
}

RcvrInitFunc rcvrInitFind(const char *name)
{
    return (RcvrInitFunc)registryFind((void *)&rcvrInitRegister, name);
}

/* ---------------------------------------------------------------------- */
/* Shell command                                                           */

/* What the command prints after a bad or missing argument (the IOC shell
 * of some bases shows only the argument names in its help). */
static const char rcvrInitUsage[] =
    "Usage: cavityRcvrInit <instance> <I/O device> <Rcvr init func>\n"
    "  instance        receiver number, 0..23\n"
    "  I/O device      for UDP: the asyn port, made by drvAsynIPPortConfigure before\n"
    "  Rcvr init func  the transport's init function; for UDP: drvRcvrUdpInit\n"
    "Run it once per receiver, before iocInit. Example:\n"
    "  cavityRcvrInit 5 RCVR5 drvRcvrUdpInit\n";

static const iocshArg rcvrInitArg0 = { "instance",       iocshArgInt };
static const iocshArg rcvrInitArg1 = { "I/O device",     iocshArgString };
static const iocshArg rcvrInitArg2 = { "Rcvr init func", iocshArgString };

static const iocshArg * const rcvrInitArgs[] = {
    &rcvrInitArg0, &rcvrInitArg1, &rcvrInitArg2
};

static const iocshFuncDef rcvrInitFuncDef = {
    "cavityRcvrInit", 3, rcvrInitArgs
#ifdef IOCSHFUNCDEF_HAS_USAGE
    , rcvrInitUsage
#endif
};

static void rcvrInitShowUsage(void)
{
    errlogFlush();      /* the message first */
    epicsStdoutPrintf("%s", rcvrInitUsage);
}

/* Whether asyn knows a port of this name */
static bool rcvrAsynPortKnown(const char *port)
{
    asynUser  *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    asynStatus status;

    if (!pasynUser)
        return false;
    status = pasynManager->connectDevice(pasynUser, port, -1);
    if (status == asynSuccess)
        pasynManager->disconnect(pasynUser);
    pasynManager->freeAsynUser(pasynUser);
    return status == asynSuccess;
}

static void rcvrInitFunc(const iocshArgBuf *args)
{
    int          instance = args[0].ival;
    const char  *io_dev   = args[1].sval;
    const char  *fname    = args[2].sval;
    RcvrInitFunc rcvr_init;
    char        *dev;

    if (instance < 0 || instance >= RCVR_MAX_INSTANCES) {
        errlogPrintf("cavityRcvrInit: ERROR -- Rcvr number %i out of range 0..%i\n",
                     instance, RCVR_MAX_INSTANCES - 1);
        rcvrInitShowUsage();
        return;
    }
    if (!io_dev) {
        errlogPrintf("cavityRcvrInit -- need I/O device arg\n");
        rcvrInitShowUsage();
        return;
    }
    if (!fname) {
        errlogPrintf("cavityRcvrInit -- need Rcvr init func arg\n");
        rcvrInitShowUsage();
        return;
    }
    if (!(rcvr_init = rcvrInitFind(fname))) {
        errlogPrintf("cavityRcvrInit: Rcvr init function '%s' not found!\n", fname);
        rcvrInitShowUsage();
        return;
    }
    if (epicsAtomicGetIntT(&rcvrIocStarted)) {
        errlogPrintf("cavityRcvrInit: ERROR -- iocInit has run; Rcvr %i not attached\n",
                     instance);
        return;
    }
    /* The UDP transport reaches its receiver through an asyn port: one
     * that asyn does not know is a typing error or a port configured too
     * late, and would leave a receiver that never answers. */
    if (rcvr_init == drvRcvrUdpInit && !rcvrAsynPortKnown(io_dev)) {
        errlogPrintf("cavityRcvrInit: ERROR -- asyn port '%s' not found; Rcvr %i not attached "
                     "(create the port first, e.g. with drvAsynIPPortConfigure)\n",
                     io_dev, instance);
        return;
    }

    /* The record keeps the device for the receiver's life; the shell's
     * argument buffer does not last that long. */
    dev = epicsStrDup(io_dev);
    if (cavityRcvrInit((unsigned int)instance, dev, rcvr_init)) {
        errlogPrintf("cavityRcvrInit() FAILED for Rcvr %i\n", instance);
        free(dev);
    }
}

static void drvCavRcvrGenRegister(void)
{
    static int hooked;

    iocshRegister(&rcvrInitFuncDef, rcvrInitFunc);
    if (!hooked) {
        hooked = 1;
        initHookRegister(rcvrInitHook);
    }
}

extern "C" {
epicsExportRegistrar(drvCavRcvrGenRegister);
}
