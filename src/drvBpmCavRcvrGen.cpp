/* drvBpmCavRcvrGen.cpp - the receiver core: the per-receiver tables, the
 * receiver record (its creation, lookup and operations: lock, unlock and
 * outage recovery), the start-up command cavityRcvrInit that attaches a
 * receiver, the registry of transports and the IOC's start hooks.
 * See drvBpmCavRcvrGen.h.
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
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsString.h>
#include <epicsThread.h>
#include <errlog.h>
#include <initHooks.h>
#include <iocsh.h>
#include <registry.h>
#include <taskwd.h>
#include <epicsVersion.h>

#include <string>
#include <vector>

#include <devBusMapped.h>
#include <devGenVar.h>

#include <epicsExport.h>

#include "cavRcvrCompat.h"

#include "drvBpmCavRcvrGen.h"
#include "drvBpmCavRcvrStats.h"

#define RCVR_NAME_LEN   20        /* the device and variable names */
#define RCVR_CSR_RESTORED 0x0024  /* written to the BPM CSR after recovery */

#define RCVR_FW_VERS_ASSUMED 0x0045   /* what an invalid version is taken for */
#define RCVR_BPM_SAVE_DFLT   0x000e   /* BPM registers 1, 2 and 3 */
#define RCVR_PLL_SAVE_DFLT   0xbffe   /* PLL registers 1..13 and 15 */

/* The per-receiver tables (declared in drvBpmCavRcvrGen.h) */
uint16_t     regBpmRdCache[RCVR_MAX_INSTANCES][RCVR_NUM_BPM_REGS];
uint16_t     regFpgaCache[RCVR_MAX_INSTANCES][RCVR_NUM_FPGA_MON_REGS];
uint32_t     regPllRdCache[RCVR_MAX_INSTANCES][RCVR_NUM_PLL_REGS];
uint16_t     regPllMonCache[RCVR_MAX_INSTANCES][RCVR_NUM_PLL_MON_REGS];
uint16_t     rcvrVers[RCVR_MAX_INSTANCES];
char         rcvrOnln[RCVR_MAX_INSTANCES];
epicsInt32   rcvrCycle[RCVR_MAX_INSTANCES];
char         rcvrCycleOnln[RCVR_MAX_INSTANCES];
epicsInt32   rcvrCycleStat[RCVR_MAX_INSTANCES][RCVR_STAT_NUM_VARS];
RcvrSettingRec  rcvrDbg[RCVR_MAX_INSTANCES];
DevGenVarRec rcvrVar[RCVR_MAX_INSTANCES][RCVR_VAR_SLOTS];
IOSCANPVT    rcvrVarScan[RCVR_MAX_INSTANCES];
epicsMutexId mtx[RCVR_MAX_INSTANCES];

/* Set once the IOC runs */
int rcvrIocRunning;

/* Receivers for which cavityRcvrInit has started; a number is attached
 * once (epicsAtomic). */
static int rcvrAttached[RCVR_MAX_INSTANCES];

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

/* ---------------------------------------------------------------------- */
/* The receiver record                                                     */

int rcvrGetFeatures(unsigned int fw_vers, RcvrFeatures *f_p)
{
    if (fw_vers == 0x0000 || fw_vers == 0x00ff) {
        errlogPrintf("WARNING: Rcvr invalid FW version 0x%04x. Proceed assuming FW version 0x%04x\n",
                     fw_vers, RCVR_FW_VERS_ASSUMED);
    } else if (fw_vers < RCVR_FW_VERS_ASSUMED) {
        errlogPrintf("ERROR: Rcvr unsupported firmware version 0x%04x\n", fw_vers);
        return -1;
    }
    *f_p = RCVR_FEAT_ALL;
    return 0;
}

/* What the firmware's features make of a record */
static void rcvrDataFeaturesSet(RcvrData rcvrData, RcvrFeatures features)
{
    rcvrData->regPllSave = (features & RCVR_FEAT_PLL) ? RCVR_PLL_SAVE_DFLT : 0;
    rcvrData->features   = features;
}

RcvrData rcvrDataCreate(const void *io_device, uint16_t fw_vers,
                        unsigned int instance)
{
    RcvrFeatures features = 0;
    RcvrData     rcvrData;

    (void)instance;   /* the attach step sets it once the record is linked */

    if (rcvrGetFeatures(fw_vers, &features))
        return NULL;

    rcvrData = (RcvrData)calloc(1, sizeof(*rcvrData));
    if (!rcvrData) {
        errlogPrintf("rcvrDataCreate: ERROR -- no memory.\n");
        return NULL;
    }

    rcvrData->regBpmSave  = RCVR_BPM_SAVE_DFLT;
    rcvrDataFeaturesSet(rcvrData, features);
    rcvrData->regSysValid = 0;
    rcvrData->regSysRead  = 1;
    rcvrData->io_dev      = io_device;
    return rcvrData;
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

/* A version that the IOC would refuse at attach (rcvrGetFeatures), told
 * without its message */
static bool rcvrFirmwareUnsupported(uint16_t fw_vers)
{
    return fw_vers != 0x0000 && fw_vers != 0x00ff && fw_vers < RCVR_FW_VERS_ASSUMED;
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
    int             failed;

    if (rcvrTraceOn(instance))
        printf("rcvr_recover; recovering rcvr %u from outage\n", instance);

    rcvrData->regSysRead = 1;

    /* the firmware first: settings go to a receiver whose version changed
     * (they are the same registers in every supported version; it is
     * logged and FwVersion is in alarm), never to one that the IOC would
     * not attach */
    fw_vers = 0;
    if (rcvrData->rif((void *)rcvrData->io_dev, instance, &fw_vers, 0, NULL)) {
        errlogPrintf("ERROR: Failed to get Rcvr %u FW version; cannot complete recovery\n",
                     instance);
        return -1;
    }
    rcvrFirmwareNote(rcvrData, fw_vers);
    if (rcvrFirmwareUnsupported(fw_vers)) {
        if (rcvrData->recoverFailures == 0)
            errlogPrintf("ERROR: Rcvr %u runs unsupported firmware version 0x%04x; "
                         "settings not restored\n", instance, fw_vers);
        return -1;
    }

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

    /* what was set last: a value that did not reach the receiver before
     * the one that did, and then it did */
    for (i = 1; i < RCVR_NUM_BPM_REGS; i++) {
        uint32_t bit = 1u << i;
        bool     want = (rcvrData->regBpmWantMsk & bit) != 0;

        if (rcvrData->regBpmSave & (rcvrData->regBpmValid | rcvrData->regBpmWantMsk) & bit) {
            data = want ? rcvrData->regBpmWant[i] : rcvrData->regBpmWrtCache[i];
            if (rcvrTraceOn(instance))
                printf("rcvr_recover; writing 0x%04x to %s BPM reg %u\n",
                       data, rcvr->name, i);
            if (rcvrDevSupBpmWrite(rcvrData, &i, 2, &data))
                return -1;
            if (want) {
                rcvrCacheLock(rcvrData);
                rcvrData->regBpmWrtCache[i] = data;
                rcvrData->regBpmValid |= bit;
                rcvrData->regBpmWantMsk &= ~bit;
                rcvrCacheUnlock(rcvrData);
            }
        }
    }

    /* The receiver takes its settings in; the record lock stays held, so
     * record writes wait for the recovery to end. */
    epicsThreadSleep(1.0);

    /* the CSR tells the receiver its settings are back: a recovery whose
     * CSR write fails has not completed, and the receiver asks again */
    data = RCVR_CSR_RESTORED;
    csr  = 0;
    failed = rcvrDevSupBpmWrite(rcvrData, &csr, 2, &data);
    if (rcvrTraceOn(instance))
        printf("drvGenericRcvrRecover; writing 0x%04x to %s BPM CSR\n",
               data, rcvr->name);
    if (failed) {
        errlogPrintf("ERROR: Failed to write Rcvr %u BPM CSR; cannot complete recovery\n",
                     instance);
        return -1;
    }
    return 0;
}

int rcvrFirmwareNote(RcvrData rcvrData, uint16_t fw_vers)
{
    unsigned int instance = rcvrData->instance;
    DevGenVar    v = &rcvrVar[instance][RCVR_VAR_VERSION];
    uint16_t     was;
    int          changed;

    if (rcvrData->fwAttached == 0)
        rcvrData->fwAttached = fw_vers;
    was     = rcvrData->fwAttached;
    changed = fw_vers != was;
    rcvrCacheLock(rcvrData);
    rcvrVers[instance] = fw_vers;
    v->stat = changed ? STATE_ALARM : NO_ALARM;
    v->sevr = changed ? MAJOR_ALARM : NO_ALARM;
    rcvrCacheUnlock(rcvrData);
    if (changed && !rcvrData->fwChanged)
        errlogPrintf("WARNING: Rcvr %u firmware version changed from 0x%04x to 0x%04x; "
                     "restart the IOC to use the new version's features\n",
                     instance, was, fw_vers);
    else if (!changed && rcvrData->fwChanged)
        errlogPrintf("rcvrFirmwareNote: Rcvr %u reports firmware version 0x%04x again\n",
                     instance, fw_vers);
    rcvrData->fwChanged = changed;
    return changed;
}

static RcvrOpsRec rcvrOps = {
    rcvr_lock,
    rcvr_unlock,
    rcvr_recover
};

/* A recovery failed, or did not take: counted, logged once per episode
 * (until the receiver has its settings again), and the next one waits. */
static void rcvrRecoverFailed(RcvrData rcvrData, const char *port)
{
    double backoff = RCVR_RECOVER_BACKOFF_MIN;
    int    k;

    rcvrStatRecovered(rcvrData->instance, port, -1, rcvrData->recoverFailures == 0);
    for (k = 0; k < rcvrData->recoverFailures && backoff < RCVR_RECOVER_BACKOFF_MAX; k++)
        backoff *= 2.0;
    if (backoff > RCVR_RECOVER_BACKOFF_MAX)
        backoff = RCVR_RECOVER_BACKOFF_MAX;
    rcvrData->recoverFailures++;
    rcvrData->recoverNotBefore = epicsMonotonicGet() + (epicsUInt64)(backoff * 1e9);
}

RcvrSettingsState rcvrRecoverCheck(RcvrData rcvrData, int asks)
{
    const char  *port = (const char *)rcvrData->io_dev;
    unsigned int instance = rcvrData->instance;

    if (!rcvrData->ops->recover)
        return asks ? RCVR_SETTINGS_RESTORED : RCVR_SETTINGS_IN_PLACE;
    if (!asks) {
        /* the episode ends with the settings in place: also after a
         * recovery that failed for an answer lost on the way back */
        if (rcvrData->recoverUnconfirmed || rcvrData->recoverFailures)
            rcvrStatRecovered(instance, port, 0, 1);
        rcvrData->recoverUnconfirmed = 0;
        rcvrData->recoverFailures    = 0;
        return RCVR_SETTINGS_IN_PLACE;
    }
    if (rcvrData->recoverUnconfirmed) {
        /* it took every write and still asks: they did not take */
        rcvrData->recoverUnconfirmed = 0;
        if (rcvrData->recoverFailures == 0)
            errlogPrintf("ERROR: Rcvr %u still asks for its settings after they were restored; "
                         "cannot complete recovery\n", instance);
        rcvrRecoverFailed(rcvrData, port);
    }
    if (rcvrData->recoverFailures && epicsMonotonicGet() < rcvrData->recoverNotBefore)
        return RCVR_SETTINGS_LOST;

    rcvrStatRecovering(instance, port, rcvrData->recoverFailures == 0);
    if (rcvrRecover(rcvrData)) {
        rcvrRecoverFailed(rcvrData, port);
        return RCVR_SETTINGS_LOST;
    }
    rcvrData->recoverUnconfirmed = 1;
    return RCVR_SETTINGS_RESTORED;
}

/* ---------------------------------------------------------------------- */
/* Attaching a receiver                                                    */

static void rcvrAttachFailed(unsigned int instance)
{
    cantProceed("FATAL ERROR: Failed to attach Rcvr %u\n", instance);
}

/* Publishes receiver 'instance' (its devices and variables) and returns
 * its new record, linked both ways to the "Rcvr%i" device. */
static RcvrData rcvr_attach(unsigned int instance, void *io_device,
                            uint16_t fw_vers, int answered)
{
    char            name[RCVR_NAME_LEN];
    DevBusMappedDev rcvr, dbg;
    DevGenVar       v = rcvrVar[instance];
    RcvrData        rcvrData;
    int             k, g;

    rcvrOnln[instance] = answered ? 1 : 0;
    rcvrVers[instance] = answered ? fw_vers : 0;
    rcvrTraceSet(instance, 0);

    snprintf(name, sizeof(name), "Rcvr%u", instance);
    rcvr = devBusMappedRegister(name, (volatile void *)1);
    if (!rcvr) {
        errlogPrintf("FATAL ERROR: Unable to register Rcvr %s with bus mapped devsup\n",
                     name);
        rcvrAttachFailed(instance);
        return NULL;
    }

    snprintf(name, sizeof(name), "RcvrDbg%u", instance);
    if (!(dbg = devBusMappedRegister(name, &rcvrDbg[instance]))) {
        errlogPrintf("FATAL ERROR: Unable to register Rcvr %u debug msg flag with bus mapped devsup\n",
                     instance);
        rcvrAttachFailed(instance);
        return NULL;
    }
    rcvrSettingDevice(&rcvrDbg[instance], dbg->mutex);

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
    for (g = 0; g < RCVR_NUM_GROUPS; g++) {
        const RcvrGroupRec *grp = &rcvrGroups[g];

        for (k = 0; k < (int)grp->words; k++) {
            v[grp->firstVar + k].data_p = rcvrGroupReg(grp, instance, (unsigned int)k);
            v[grp->firstVar + k].dbr_t  = grp->dbrType;
        }
    }
    v[RCVR_VAR_ONLINE].data_p  = &rcvrOnln[instance];
    v[RCVR_VAR_ONLINE].dbr_t   = DBR_CHAR;
    v[RCVR_VAR_VERSION].data_p = &rcvrVers[instance];
    v[RCVR_VAR_CYCLE].data_p   = &rcvrCycle[instance];
    v[RCVR_VAR_CYCLE].dbr_t    = DBR_LONG;
    v[RCVR_VAR_CYCLE_ONLINE].data_p = &rcvrCycleOnln[instance];
    v[RCVR_VAR_CYCLE_ONLINE].dbr_t  = DBR_CHAR;
    for (k = 0; k < RCVR_STAT_NUM_VARS; k++) {
        v[RCVR_VAR_CYCLE_STAT + k].data_p = &rcvrCycleStat[instance][k];
        v[RCVR_VAR_CYCLE_STAT + k].dbr_t  = DBR_LONG;
    }
    if (answered) {     /* the version read at attach, until the poll reads one */
        v[RCVR_VAR_VERSION].stat = NO_ALARM;
        v[RCVR_VAR_VERSION].sevr = NO_ALARM;
    }

    if (devGenVarRegister(name, v, RCVR_NUM_VARS)) {
        errlogPrintf("FATAL ERROR: devGenVarRegister failed\n");
        rcvrAttachFailed(instance);
        return NULL;
    }

    rcvrData = rcvrDataCreate(io_device, fw_vers, instance);
    if (!rcvrData) {
        cantProceed("FATAL ERROR: rcvrDataCreate failed\n");
        return NULL;
    }
    rcvrData->ops      = &rcvrOps;
    rcvrData->instance = instance;
    rcvrData->fwAttached = answered ? fw_vers : 0;
    rcvrData->ops_priv = rcvr;
    rcvrLock(rcvrData);
    rcvr->udata = rcvrData;
    epicsAtomicSetPtrT((EpicsAtomicPtrT *)&rcvrRecords[instance], rcvrData);
    rcvrUnlock(rcvrData);

    return rcvrData;
}

/* ---------------------------------------------------------------------- */
/* Transports                                                              */

/* What the registrars told of each transport; filled at
 * registerRecordDeviceDriver, before any receiver is attached. */
#define RCVR_MAX_TRANSPORTS 8
static const RcvrTransportRec *rcvrTransports[RCVR_MAX_TRANSPORTS];
static int                     rcvrNumTransports;

/* The init-function registry: the address of rcvrInitRegister is the
 * registry id that keeps these names apart. */
int rcvrInitRegister(const char *name, RcvrInitFunc f)
{
    return registryAdd((void *)&rcvrInitRegister, name, (void *)f);
}

RcvrInitFunc rcvrInitFind(const char *name)
{
    return (RcvrInitFunc)registryFind((void *)&rcvrInitRegister, name);
}

int rcvrTransportRegister(const char *name, const RcvrTransportRec *t)
{
    if (!t || rcvrNumTransports >= RCVR_MAX_TRANSPORTS || !rcvrInitRegister(name, t->init))
        return 0;
    rcvrTransports[rcvrNumTransports++] = t;
    return 1;
}

/* What is known of the transport of an init function; null for an init
 * function registered on its own */
static const RcvrTransportRec *rcvrTransportOf(RcvrInitFunc f)
{
    int k;

    for (k = 0; k < rcvrNumTransports; k++)
        if (rcvrTransports[k]->init == f)
            return rcvrTransports[k];
    return NULL;
}

/* ---------------------------------------------------------------------- */
/* Attaching: the checks                                                   */

/* Two receivers on one port would be one receiver: the second's setpoints
 * would reach the first one's hardware. True (with the message) when a
 * receiver of the same transport has the I/O device named dev already. */
static bool rcvrPortRefused(RcvrInitFunc rcvr_init, const char *dev, unsigned int instance)
{
    unsigned int i;

    for (i = 0; dev && i < RCVR_MAX_INSTANCES; i++) {
        RcvrData other = rcvrDataOfInstance(i);
        if (other && other->rif == rcvr_init && other->io_dev &&
            strcmp((const char *)other->io_dev, dev) == 0) {
            errlogPrintf("cavityRcvrInit: ERROR -- asyn port '%s' is Rcvr %u's already; "
                         "Rcvr %u not attached\n", dev, i, instance);
            return true;
        }
    }
    return false;
}

/* What a refused attach is followed by in the start-up command */
typedef enum {
    RCVR_ATTACH_OK = 0,
    RCVR_ATTACH_USAGE,      /* a bad or missing argument: the usage */
    RCVR_ATTACH_REFUSED,    /* nothing more */
    RCVR_ATTACH_FAILED      /* "cavityRcvrInit() FAILED for Rcvr <n>" */
} RcvrAttachCheck;

/* Every check before a receiver is attached, for the start-up command
 * (shell: the device and the function's name as typed, *rcvr_init found
 * here) and for the function (the init function in *rcvr_init). Each
 * refusal writes its one message; the last check claims the number. */
static RcvrAttachCheck rcvrAttachChecks(int instance, const char *dev, const char *fname,
                                        bool shell, RcvrInitFunc *rcvr_init)
{
    const RcvrTransportRec *t;

    if (instance < 0 || instance >= RCVR_MAX_INSTANCES) {
        errlogPrintf("cavityRcvrInit: ERROR -- Rcvr number %i out of range 0..%i\n",
                     instance, RCVR_MAX_INSTANCES - 1);
        return RCVR_ATTACH_USAGE;
    }
    if (shell) {
        if (!dev) {
            errlogPrintf("cavityRcvrInit -- need I/O device arg\n");
            return RCVR_ATTACH_USAGE;
        }
        if (!fname) {
            errlogPrintf("cavityRcvrInit -- need Rcvr init func arg\n");
            return RCVR_ATTACH_USAGE;
        }
        if (!(*rcvr_init = rcvrInitFind(fname))) {
            errlogPrintf("cavityRcvrInit: Rcvr init function '%s' not found!\n", fname);
            return RCVR_ATTACH_USAGE;
        }
    } else if (!*rcvr_init) {
        errlogPrintf("cavityRcvrInit: ERROR -- no Rcvr init function for Rcvr %u\n",
                     (unsigned int)instance);
        return RCVR_ATTACH_REFUSED;
    }
    if (epicsAtomicGetIntT(&rcvrIocStarted)) {
        errlogPrintf("cavityRcvrInit: ERROR -- iocInit has run; Rcvr %i not attached\n",
                     instance);
        return RCVR_ATTACH_REFUSED;
    }
    t = rcvrTransportOf(*rcvr_init);
    /* the shell's devices are names, of any transport; the function's are
     * names for a transport that says so */
    if ((shell || (t && t->ownDevice)) &&
        rcvrPortRefused(*rcvr_init, dev, (unsigned int)instance))
        return RCVR_ATTACH_FAILED;
    if (shell && t && t->deviceCheck && t->deviceCheck(dev, instance))
        return RCVR_ATTACH_REFUSED;
    if (epicsAtomicCmpAndSwapIntT(&rcvrAttached[instance], 0, 1)) {
        errlogPrintf("cavityRcvrInit: ERROR -- Rcvr %u is already attached\n",
                     (unsigned int)instance);
        return RCVR_ATTACH_FAILED;
    }
    return RCVR_ATTACH_OK;
}

/* Receivers the start-up command attached ahead of their version: their
 * transport sent the version request, and rcvrAttachFinish takes the
 * replies and starts them, in the order they were attached. Only the
 * thread that runs the start-up script touches it. */
static unsigned int rcvrAhead[RCVR_MAX_INSTANCES];
static int          rcvrAheadCount;

/* Attaches receiver 'instance', whose number the checks have claimed. With
 * 'ahead' and a transport that can ask for the version without waiting,
 * the version is left to rcvrAttachFinish. */
static int rcvrAttach(unsigned int instance, void *io_device, RcvrInitFunc rcvr_init,
                      bool ahead)
{
    const RcvrTransportRec *t = rcvrTransportOf(rcvr_init);
    RcvrData rcvrData;
    uint16_t fw_vers;
    int      answered = 0;

    fw_vers = 0;
    ahead = ahead && t && t->ask && t->ask((const char *)io_device, (int)instance) == 0;
    if (!ahead) {
        answered = rcvr_init(io_device, instance, &fw_vers, 0, NULL) == 0;
        if (!answered)
            errlogPrintf("WARNING: Failed to read Rcvr %u FW version\n", instance);
    }

    /* a version to come is taken for the one that has every feature until
     * then: nothing reads the features before it comes */
    rcvrData = rcvr_attach(instance, io_device, ahead ? RCVR_FW_VERS_ASSUMED : fw_vers,
                           answered);
    if (!rcvrData)
        return -1;      /* not reached: attaching stops the IOC on failure */

    rcvrStatAttach(instance, (const char *)io_device);
    rcvrData->rif = rcvr_init;

    if (rcvr_init(io_device, instance, &fw_vers, 1, rcvrData->ops_priv)) {
        cantProceed("FATAL ERROR: Failed to init Rcvr %u\n", instance);
        return -1;
    }
    if (ahead)
        rcvrAhead[rcvrAheadCount++] = instance;
    return 0;
}

/* Takes the version of each receiver attached ahead of it and starts it:
 * what rcvrAttach does after pass 0, with the same messages and stops. The
 * first pass 0 waits for all the replies together. */
static void rcvrAttachFinish(void)
{
    unsigned int ahead[RCVR_MAX_INSTANCES];
    int          n = rcvrAheadCount, k;

    memcpy(ahead, rcvrAhead, sizeof(ahead));
    rcvrAheadCount = 0;
    for (k = 0; k < n; k++) {
        unsigned int instance = ahead[k];
        RcvrData     rcvrData = rcvrDataOfInstance(instance);
        void        *io_device = (void *)rcvrData->io_dev;
        RcvrFeatures features = 0;
        uint16_t     fw_vers = 0;
        int          answered;

        answered = rcvrData->rif(io_device, instance, &fw_vers, 0, NULL) == 0;
        if (!answered)
            errlogPrintf("WARNING: Failed to read Rcvr %u FW version\n", instance);
        if (rcvrGetFeatures(fw_vers, &features)) {
            rcvrAttachFailed(instance);
            return;
        }
        rcvrLock(rcvrData);
        rcvrDataFeaturesSet(rcvrData, features);
        rcvrCacheLock(rcvrData);
        rcvrOnln[instance] = answered ? 1 : 0;
        rcvrVers[instance] = answered ? fw_vers : 0;
        if (answered) {
            rcvrVar[instance][RCVR_VAR_VERSION].stat = NO_ALARM;
            rcvrVar[instance][RCVR_VAR_VERSION].sevr = NO_ALARM;
        }
        rcvrCacheUnlock(rcvrData);
        rcvrUnlock(rcvrData);

        if (rcvrData->rif(io_device, instance, &fw_vers, 2, rcvrData->ops_priv)) {
            cantProceed("FATAL ERROR: Failed to init Rcvr %u\n", instance);
            return;
        }
    }
}

int cavityRcvrInit(unsigned int instance, void *io_device,
                   RcvrInitFunc rcvr_init)
{
    if (rcvrAttachChecks((int)instance, (const char *)io_device, NULL, false, &rcvr_init))
        return -1;
    /* the function attaches at once: those the command left go first */
    rcvrAttachFinish();
    return rcvrAttach(instance, io_device, rcvr_init, false);
}

/* ---------------------------------------------------------------------- */
/* Records of receivers that were never attached                           */

/* The names the library registers for receiver n, longest prefix first:
 * variables "RcvrVar<n>" and "RcvrStat<n>" (devGenVar), devices "Rcvr<n>",
 * "RcvrAcc<n>", "RcvrPoll<n>", "RcvrDbg<n>" and "RcvrStat<n>" (devBusMapped).
 * A record names receiver n only with exactly that text: "01", "1 " or a
 * macro left unexpanded name no receiver. */
static const char *const rcvrNamePrefix[] = {
    "RcvrVar", "RcvrStat", "RcvrPoll", "RcvrAcc", "RcvrDbg", "Rcvr"
};

/* The receiver text of a "GenVar" or "BusAddress" link that names one of
 * the library's names ("01" for "#C0 S0 @Rcvr01,rcvrBpmReg(1)"), or ""
 * for a link that names nothing; false for a link that names something
 * else. */
static bool rcvrLinkSuffix(const char *link, bool busAddress, std::string *suffix)
{
    const char *name = link ? strchr(link, '@') : NULL;
    size_t      n, k;

    /* no name at all: a link base did not set (a macro left undefined),
     * which neither module can serve */
    n = 0;
    if (name) {
        name++;
        n = busAddress ? strcspn(name, ",") : strlen(name);
    }
    if (n == 0) {
        suffix->clear();
        return true;
    }
    for (k = 0; k < sizeof(rcvrNamePrefix) / sizeof(rcvrNamePrefix[0]); k++) {
        size_t p = strlen(rcvrNamePrefix[k]);
        if (n >= p && strncmp(name, rcvrNamePrefix[k], p) == 0) {
            suffix->assign(name + p, n - p);
            return true;
        }
    }
    return false;
}

/* The attached receiver whose number is written exactly as text, or -1. */
static int rcvrAttachedNamed(const std::string &text)
{
    char num[12];
    int  i;

    for (i = 0; i < RCVR_MAX_INSTANCES; i++) {
        snprintf(num, sizeof(num), "%d", i);
        if (text == num && rcvrDataOfInstance(i))
            return i;
    }
    return -1;
}

/* A receiver's text that names no attached receiver, as found in records */
typedef struct {
    std::string text;
    std::string first;      /* the first record found */
    unsigned    count;
} RcvrOrphans;

/* Takes a record off its device support: a soft record with a constant
 * link, never scanned, disabled (DISABLE alarm when something processes
 * it). Its device support then never sees it: the real devGenVar would
 * stop the IOC on an "I/O Intr" record of an unknown array, and each
 * module would report every one of its records. */
static void rcvrRecordDisable(DBENTRY *entry, const char *linkField)
{
    if (!dbFindField(entry, "DTYP"))
        dbPutString(entry, "Soft Channel");
    if (!dbFindField(entry, linkField))
        dbPutString(entry, "");
    if (!dbFindField(entry, "SCAN"))
        dbPutString(entry, "Passive");
    if (!dbFindField(entry, "DISS"))
        dbPutString(entry, "INVALID");
    if (!dbFindField(entry, "DISA"))
        dbPutString(entry, "1");
}

/* Before the records are initialised: every record whose link names a
 * receiver that is not attached is disabled, with one line per receiver
 * text, and each attached receiver that no record names gets one warning. */
static void rcvrCheckRecords(void)
{
    std::vector<RcvrOrphans> orphans;
    bool    named[RCVR_MAX_INSTANCES] = { false };
    DBENTRY entry;
    long    status;
    int     i;

    if (!pdbbase)
        return;
    dbInitEntry(pdbbase, &entry);
    for (status = dbFirstRecordType(&entry); !status; status = dbNextRecordType(&entry)) {
        for (status = dbFirstRecord(&entry); !status; status = dbNextRecord(&entry)) {
            const char *dtyp, *linkField;
            std::string link, text;
            bool        busAddress;
            size_t      k;

            if (dbIsAlias(&entry) || dbFindField(&entry, "DTYP"))
                continue;
            dtyp = dbGetString(&entry);
            if (!dtyp)
                continue;
            busAddress = strcmp(dtyp, "BusAddress") == 0;
            if (!busAddress && strcmp(dtyp, "GenVar") != 0)
                continue;
            linkField = "INP";
            if (dbFindField(&entry, linkField)) {
                linkField = "OUT";
                if (dbFindField(&entry, linkField))
                    continue;
            }
            link = dbGetString(&entry) ? dbGetString(&entry) : "";
            if (!rcvrLinkSuffix(link.c_str(), busAddress, &text))
                continue;
            i = rcvrAttachedNamed(text);
            if (i >= 0) {
                named[i] = true;
                continue;
            }
            for (k = 0; k < orphans.size() && orphans[k].text != text; k++)
                ;
            if (k == orphans.size())
                orphans.push_back(RcvrOrphans{ text, dbGetRecordName(&entry), 0 });
            orphans[k].count++;
            rcvrRecordDisable(&entry, linkField);
        }
    }
    dbFinishEntry(&entry);

    for (const RcvrOrphans &o : orphans) {
        if (o.text.empty())
            errlogPrintf("ERROR: %u records (%s, ...) have a \"GenVar\" or \"BusAddress\" link "
                         "that names nothing (N undefined?); records disabled\n",
                         o.count, o.first.c_str());
        else
            errlogPrintf("ERROR: %u records (%s, ...) name receiver \"%s\", which is not "
                         "attached; records disabled (N is the number given to "
                         "cavityRcvrInit, 0..%d)\n",
                         o.count, o.first.c_str(), o.text.c_str(), RCVR_MAX_INSTANCES - 1);
    }
    for (i = 0; i < RCVR_MAX_INSTANCES; i++) {
        RcvrData rcvrData = rcvrDataOfInstance(i);
        if (rcvrData && !named[i])
            errlogPrintf("WARNING: Rcvr %d (%s) is attached but no record names it "
                         "(its template not loaded? EPICS_DB_INCLUDE_PATH?)\n",
                         i, (const char *)rcvrData->io_dev);
    }
}

/* ---------------------------------------------------------------------- */
/* Record access from the library's own threads                            */

/* The poll threads run from attach to the end of the process, while a
 * test's iocShutdown frees the records, lock sets and scan lists. They
 * (and the callback threads that request a variable scan again) touch
 * those only inside this gate: open while
 * the IOC runs (and interruptAccept says so), and closed at the start of
 * iocPause and of iocShutdown, which then wait for the threads inside to
 * leave. Bases without a shutdown hook (before 7.0.4) stop their scan
 * threads first thing in a test's iocShutdown, after clearing
 * interruptAccept and before freeing anything: the first of them to leave
 * the task watchdog closes the gate. */
#if defined(VERSION_INT) && EPICS_VERSION_INT >= VERSION_INT(7, 0, 4, 0)
#define RCVR_SHUTDOWN_HOOK 1
#else
#define RCVR_SHUTDOWN_HOOK 0
#endif

typedef struct {
    epicsMutexId lock;
    epicsEventId idle;      /* the last thread left a closed gate */
    int          open;
    int          inside;    /* threads between enter and leave */
} RcvrRecordGate;

static RcvrRecordGate    rcvrGate;
static epicsThreadOnceId rcvrGateOnce = EPICS_THREAD_ONCE_INIT;

static void rcvrGateInit(void *unused)
{
    (void)unused;
    rcvrGate.lock = epicsMutexMustCreate();
    rcvrGate.idle = epicsEventMustCreate(epicsEventEmpty);
}

int rcvrRecordsEnter(void)
{
    int ok;

    epicsThreadOnce(&rcvrGateOnce, rcvrGateInit, NULL);
    epicsMutexMustLock(rcvrGate.lock);
    ok = rcvrGate.open && interruptAccept;
    if (ok)
        rcvrGate.inside++;
    epicsMutexUnlock(rcvrGate.lock);
    return ok;
}

void rcvrRecordsLeave(void)
{
    epicsMutexMustLock(rcvrGate.lock);
    if (--rcvrGate.inside == 0 && !rcvrGate.open)
        epicsEventSignal(rcvrGate.idle);
    epicsMutexUnlock(rcvrGate.lock);
}

static void rcvrGateSet(int open)
{
    epicsThreadOnce(&rcvrGateOnce, rcvrGateInit, NULL);
    epicsMutexMustLock(rcvrGate.lock);
    rcvrGate.open = open;
    while (!open && rcvrGate.inside > 0) {
        epicsMutexUnlock(rcvrGate.lock);
        epicsEventMustWait(rcvrGate.idle);
        epicsMutexMustLock(rcvrGate.lock);
    }
    epicsMutexUnlock(rcvrGate.lock);
}

#if !RCVR_SHUTDOWN_HOOK
/* A thread leaves the task watchdog while interruptAccept is clear: the
 * scan threads stopping in a test's iocShutdown (an iocPause has closed
 * the gate already) */
static void rcvrGateTaskGone(void *usr, epicsThreadId tid)
{
    (void)usr;
    (void)tid;
    if (!interruptAccept)
        rcvrGateSet(0);
}

static const taskwdMonitor rcvrGateMonitor = { NULL, NULL, rcvrGateTaskGone };
#endif

/* The core's hook is registered by the first registrar of the library's
 * .dbd, so it runs before the hooks of the other parts: rcvrIocRunning is
 * set and the gate open when theirs look at them. */
static void rcvrInitHook(initHookState state)
{
#if !RCVR_SHUTDOWN_HOOK
    static int watching;
#endif

    if (state == initHookAtIocBuild) {
        epicsAtomicSetIntT(&rcvrIocStarted, 1);
        rcvrAttachFinish();     /* before anything of the database is built */
    } else if (state == initHookAfterInitDevSup) {
        rcvrCheckRecords();
    } else if (state == initHookAfterIocRunning) {
        epicsAtomicSetIntT(&rcvrIocRunning, 1);
#if !RCVR_SHUTDOWN_HOOK
        if (!watching) {
            watching = 1;
            taskwdMonitorAdd(&rcvrGateMonitor, NULL);
        }
#endif
        rcvrGateSet(1);
    } else if (state == initHookAtIocPause) {
        rcvrGateSet(0);
    }
#if RCVR_SHUTDOWN_HOOK
    else if (state == initHookAtShutdown) {
        rcvrGateSet(0);
    }
#endif
}

/* ---------------------------------------------------------------------- */
/* Shell command                                                           */

/* What the command prints after a bad or missing argument (the IOC shell
 * of some bases shows only the argument names in its help). */
static const char rcvrInitUsage[] =
    "Usage: cavityRcvrInit <instance> <I/O device> <Rcvr init func>\n"
    "  instance        receiver number, 0..23, in decimal digits\n"
    "  I/O device      for UDP: the asyn port, made by drvAsynIPPortConfigure before\n"
    "  Rcvr init func  the transport's init function; for UDP: drvRcvrUdpInit\n"
    "Run it once per receiver, before iocInit. Example:\n"
    "  cavityRcvrInit 5 RCVR5 drvRcvrUdpInit\n";

/* The receiver number is taken as text: the shell's integer argument reads
 * "" and a missing argument as 0, "010" as 8, and wraps 4294967296 to 0. */
static const iocshArg rcvrInitArg0 = { "instance",       iocshArgString };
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

/* The receiver number as typed: decimal digits, 0 to 23, nothing else (no
 * sign, space, base prefix or suffix). false, with its message, for any
 * other text; a number of too many digits is not read past the range. */
static bool rcvrInstanceParse(const char *text, int *instance)
{
    const char *c;
    int         n = 0;

    if (!text || !*text) {
        errlogPrintf("cavityRcvrInit -- need Rcvr number arg\n");
        return false;
    }
    for (c = text; *c; c++) {
        if (*c < '0' || *c > '9') {
            errlogPrintf("cavityRcvrInit: ERROR -- Rcvr number must be digits 0..%i, not '%s'\n",
                         RCVR_MAX_INSTANCES - 1, text);
            return false;
        }
        if (n < RCVR_MAX_INSTANCES)
            n = n * 10 + (*c - '0');
    }
    if (n >= RCVR_MAX_INSTANCES) {
        errlogPrintf("cavityRcvrInit: ERROR -- Rcvr number %s out of range 0..%i\n",
                     text, RCVR_MAX_INSTANCES - 1);
        return false;
    }
    *instance = n;
    return true;
}

static void rcvrInitFunc(const iocshArgBuf *args)
{
    int          instance;
    const char  *io_dev   = args[1].sval;
    RcvrInitFunc rcvr_init = NULL;
    char        *dev;

    if (!rcvrInstanceParse(args[0].sval, &instance)) {
        rcvrInitShowUsage();
        return;
    }
    switch (rcvrAttachChecks(instance, io_dev, args[2].sval, true, &rcvr_init)) {
    case RCVR_ATTACH_OK:
        break;
    case RCVR_ATTACH_USAGE:
        rcvrInitShowUsage();
        return;
    case RCVR_ATTACH_REFUSED:
        return;
    case RCVR_ATTACH_FAILED:
        errlogPrintf("cavityRcvrInit() FAILED for Rcvr %i\n", instance);
        return;
    }

    /* The record keeps the device for the receiver's life; the shell's
     * argument buffer does not last that long. */
    dev = epicsStrDup(io_dev);
    if (rcvrAttach((unsigned int)instance, dev, rcvr_init, true)) {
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
