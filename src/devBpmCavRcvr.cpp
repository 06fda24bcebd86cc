/* devBpmCavRcvr.cpp - register access of the cavity BPM receiver library:
 * the bus-mapped access methods, the setpoint bookkeeping, and the driver
 * table with its report and the register scan list.
 *
 * The receiver record and its tables are the core's (drvBpmCavRcvrGen.h);
 * this file reaches a receiver through them and writes to it through the
 * callbacks the transport installed in the record.
 *
 * The driver table devCavRcvr installs three bus-mapped access methods and
 * the register scan list:
 *   "rcvrBpmReg"  BPM registers 0..3: read from the write cache, written at once
 *   "rcvrPllReg"  PLL registers: 1..15 staged, 0 sent at once, a negative
 *                 register number sends everything staged in one request
 *   "rcvrSysReg"  the 22-byte system block as last read by the poll loop
 *   "rcvrFlag"    an on/off setting byte (RcvrAcc<n>, RcvrDbg<n>): 0 or 1
 *   "reg_io"      I/O scan requested after each system block read
 * Link forms (DTYP "BusAddress"):
 *   #C0 S0 @Rcvr<n>,rcvrBpmReg(<reg>)
 *   #C0 S0 @Rcvr<n>,rcvrPllReg(<write reg>,<read-back reg>)
 *   #C0 S0 @Rcvr<n>,rcvrSysReg(0,<offset>)[,reg_io]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <epicsAtomic.h>
#include <errlog.h>
#include <dbAccess.h>
#include <alarm.h>
#include <dbCommon.h>
#include <dbEvent.h>
#include <dbLock.h>
#include <dbScan.h>
#include <drvSup.h>
#include <initHooks.h>

#include <devBusMapped.h>
#include <devGenVar.h>

#include <epicsExport.h>

#include "drvBpmCavRcvrGen.h"
#include "devBpmCavRcvr.h"
#include "drvBpmCavRcvrStats.h"

/* "reg_io": set once by init, read by the poll threads (epicsAtomic) */
IOSCANPVT    rcvrRegScan;

IOSCANPVT rcvrRegScanList(void)
{
    return (IOSCANPVT)epicsAtomicGetPtrT((EpicsAtomicPtrT *)&rcvrRegScan);
}

/* ---------------------------------------------------------------------- */
/* Access methods                                                          */

/* devBusMapped calls a write method holding the mutex of the record's
 * device, which for "Rcvr<n>" is the record lock. The write methods take
 * the record lock again (rcvrLock) inside it, as every other writer of the
 * record does: the mutex is recursive (epicsMutex), so this nests. The read
 * methods take only the variable mutex (rcvrCacheLock). */

/* Set in a record's bus-mapped private data once its link was reported. */
#define RCVR_LINK_REPORTED ((void *)&rcvrBadLinkTag)
static const char rcvrBadLinkTag = 0;

/* The receiver record behind a record's link, or null when the link cannot
 * be served: a device that is not a receiver, or fewer numeric arguments
 * than the method reads. Each record is reported once. */
static RcvrData rcvrPvtData(DevBusMappedPvt pvt, dbCommon *prec,
                            int nargs, const char *method)
{
    DevBusMappedDev rcvr = pvt->dev;
    RcvrData        rcvrData = rcvrDataOfDevice(rcvr);
    const char     *name = prec ? prec->name : "?";
    int             report = pvt->udata != RCVR_LINK_REPORTED;

    if (!rcvrData) {
        if (report)
            errlogPrintf("ERROR: %s: device %s is not a cavity BPM receiver\n",
                         name, rcvr && rcvr->name ? rcvr->name : "(none)");
    } else if (pvt->nargs < nargs || !pvt->args) {
        if (report)
            errlogPrintf("ERROR: %s: %s needs %i numeric link argument(s) but has %i\n",
                         name, method, nargs, pvt->args ? pvt->nargs : 0);
    } else {
        return rcvrData;
    }
    pvt->udata = RCVR_LINK_REPORTED;
    return NULL;
}

/* ---------------------------------------------------------------------- */
/* Setpoints: which record writes each saved register, and which of them  */
/* did not reach the receiver                                              */

/* Slots: BPM registers 1..3 at their number, PLL registers 1..15 at
 * RCVR_SLOT_PLL + their number, the PLL send at RCVR_SLOT_SEND. */
#define RCVR_SLOT_PLL   RCVR_NUM_BPM_REGS
#define RCVR_SLOT_SEND  (RCVR_SLOT_PLL + RCVR_NUM_PLL_REGS)
#define RCVR_SLOTS      (RCVR_SLOT_SEND + 1)

/* The alarm of a setpoint whose register reads back another value */
#define RCVR_READBACK_STAT WRITE_ALARM
#define RCVR_READBACK_SEVR MAJOR_ALARM

typedef struct {
    dbCommon *rec[RCVR_SLOTS];  /* the first output record found for each */
    uint32_t  pending;          /* last write did not reach the receiver */
    uint32_t  resending;        /* ... and its record is queued to write it again */
    uint32_t  settled;          /* defined when first looked at: nothing to take */
    dbCommon *adopting;         /* processed to take the receiver's value */
    /* read-back check (rcvrSetpointsCheck) */
    unsigned long cycle;        /* read-back checks made */
    unsigned long wrote[RCVR_SLOTS]; /* the check that was next when it was set */
    uint32_t  suspect;          /* read back another value at the last check */
    uint32_t  differs;          /* ... at two checks in a row: in alarm */
    unsigned long episodes;     /* times a setpoint began to differ */
} RcvrSetpoints;

/* Every field, read or written, only holding the variable mutex of the
 * receiver (rcvrCacheLock): the one lock of the setpoint bookkeeping, a
 * leaf that every path may take (the record lock held or not), so that the
 * access-method reads never wait for the record lock */
static RcvrSetpoints rcvrSetpoints[RCVR_MAX_INSTANCES];

static bool rcvrIsOutput(const dbCommon *prec)
{
    const char *type = prec && prec->rdes ? prec->rdes->name : "";

    return strcmp(type, "longout") == 0 || strcmp(type, "ao") == 0 ||
           strcmp(type, "bo") == 0 || strcmp(type, "mbbo") == 0;
}

/* Takes the variable mutex */
static void rcvrSetpointNote(RcvrData rcvrData, int slot, dbCommon *prec)
{
    RcvrSetpoints *sp = &rcvrSetpoints[rcvrData->instance];

    if (slot <= 0 || slot >= RCVR_SLOTS || !rcvrIsOutput(prec))
        return;
    rcvrCacheLock(rcvrData);
    if (!sp->rec[slot])
        sp->rec[slot] = prec;
    rcvrCacheUnlock(rcvrData);
}

/* A value was set (or taken) for the slot: its read-back is checked only
 * from the second check on, once a whole cycle has read the register
 * after it. */
static void rcvrSetpointWrote(RcvrData rcvrData, int slot)
{
    RcvrSetpoints *sp = &rcvrSetpoints[rcvrData->instance];

    rcvrCacheLock(rcvrData);
    if (slot > 0 && slot < RCVR_SLOTS)
        sp->wrote[slot] = sp->cycle;
    rcvrCacheUnlock(rcvrData);
}

static void rcvrSetpointResult(RcvrData rcvrData, int slot, dbCommon *prec, int rval)
{
    RcvrSetpoints *sp = &rcvrSetpoints[rcvrData->instance];

    if (slot <= 0 || slot >= RCVR_SLOTS)
        return;
    rcvrSetpointNote(rcvrData, slot, prec);
    rcvrSetpointWrote(rcvrData, slot);
    rcvrCacheLock(rcvrData);
    if (sp->rec[slot] == prec) {
        if (rval)
            sp->pending |= 1u << slot;
        else
            sp->pending &= ~(1u << slot);
        sp->resending &= ~(1u << slot);
    }
    rcvrCacheUnlock(rcvrData);
}


/* A poll setting of the transport, as its pass 1 installed it in the
 * record; false before that (no poll thread). */
static bool rcvrPollSetting(const RcvrSettingRec *setting, int *value)
{
    if (!setting)
        return false;
    *value = rcvrSettingGet(setting);
    return true;
}

/* A record write is not sent to a polled receiver that the poll finds
 * offline (or that did not answer at attach): it would wait for the
 * time-out (at iocInit, for every pushed setting). It is kept, the
 * record shows the write alarm, and it is sent again when the receiver
 * answers (rcvrSetpointsResend). A receiver that is not polled gets it. */
static bool rcvrUnreachable(RcvrData rcvrData)
{
    int  polled = 0;
    bool offline;

    rcvrCacheLock(rcvrData);
    offline = rcvrOnln[rcvrData->instance] == 0;
    rcvrCacheUnlock(rcvrData);
    return offline && rcvrPollSetting(rcvrData->pollAccess, &polled) && polled;
}

/* Whether this write is the one that takes the receiver's own value */
static bool rcvrAdopting(RcvrData rcvrData, dbCommon *prec)
{
    bool adopting;

    rcvrCacheLock(rcvrData);
    adopting = prec && rcvrSetpoints[rcvrData->instance].adopting == prec;
    rcvrCacheUnlock(rcvrData);
    return adopting;
}

void rcvrSetpointsAdopt(RcvrData rcvrData)
{
    unsigned int   instance = rcvrData->instance;
    RcvrSetpoints *sp = &rcvrSetpoints[instance];
    epicsInt32     values[RCVR_SLOT_SEND];
    uint32_t       take = 0, settle = 0;
    int            slot;

    if (!rcvrRecordsEnter())
        return;
    /* which setpoints could take a value read: one look at the caches,
     * and at the bookkeeping under its lock */
    rcvrCacheLock(rcvrData);
    for (slot = 1; slot < RCVR_SLOT_SEND; slot++) {
        bool     bpm = slot < RCVR_SLOT_PLL;
        int      reg = bpm ? slot : slot - RCVR_SLOT_PLL;
        uint32_t set = bpm ? rcvrData->regBpmValid | rcvrData->regBpmWantMsk
                           : rcvrData->regPllValid;

        if (!sp->rec[slot] || reg == 0 || (sp->settled & (1u << slot)) ||
            !(bpm ? rcvrData->regBpmRead : rcvrData->regPllRead))
            continue;
        if (set & (1u << reg)) {
            settle |= 1u << slot;       /* set by a record: nothing to take */
            continue;
        }
        take |= 1u << slot;
        values[slot] = bpm ? (epicsInt32)regBpmRdCache[instance][reg]
                           : (epicsInt32)(regPllRdCache[instance][reg] & RCVR_PLL_VALUE_MAX);
    }
    rcvrCacheUnlock(rcvrData);

    for (slot = 1; slot < RCVR_SLOT_SEND; slot++) {
        dbCommon *prec;
        DBADDR    addr;
        char      name[PVNAME_STRINGSZ + 8];

        if (!(take & (1u << slot)))
            continue;
        rcvrCacheLock(rcvrData);
        prec = sp->rec[slot];
        rcvrCacheUnlock(rcvrData);
        snprintf(name, sizeof(name), "%s.VAL", prec->name);
        dbScanLock(prec);
        if (prec->udf && !prec->pact && dbNameToAddr(name, &addr) == 0 &&
            dbPut(&addr, DBR_LONG, &values[slot], 1) == 0) {
            rcvrCacheLock(rcvrData);
            sp->adopting = prec;
            rcvrCacheUnlock(rcvrData);
            dbProcess(prec);
            rcvrCacheLock(rcvrData);
            sp->adopting = NULL;
            rcvrCacheUnlock(rcvrData);
            if (rcvrTraceOn(instance))
                printf("%s takes the receiver's value 0x%x\n", prec->name,
                       (unsigned int)values[slot]);
        }
        dbScanUnlock(prec);
        settle |= 1u << slot;
    }
    if (settle) {
        rcvrCacheLock(rcvrData);
        sp->settled |= settle;
        rcvrCacheUnlock(rcvrData);
    }
    rcvrRecordsLeave();
}

/* Sets or clears the read-back alarm of a setpoint record: set unless the
 * record is in a worse alarm, cleared only when it is the record's alarm.
 * Takes the record's lock set; called with none of the library's locks. */
static void rcvrReadbackAlarm(dbCommon *prec, bool differs)
{
    bool changed = false;

    dbScanLock(prec);
    if (!prec->pact) {
        if (differs && prec->sevr < RCVR_READBACK_SEVR) {
            prec->stat = RCVR_READBACK_STAT;
            prec->sevr = RCVR_READBACK_SEVR;
            changed = true;
        } else if (!differs && prec->stat == RCVR_READBACK_STAT &&
                   prec->sevr == RCVR_READBACK_SEVR) {
            prec->stat = NO_ALARM;
            prec->sevr = NO_ALARM;
            changed = true;
        }
        if (changed)
            db_post_events(prec, NULL, DBE_VALUE | DBE_ALARM);
    }
    dbScanUnlock(prec);
}

void rcvrSetpointsCheck(RcvrData rcvrData, int bpmRead, int pllRead)
{
    unsigned int   instance = rcvrData->instance;
    RcvrSetpoints *sp = &rcvrSetpoints[instance];
    dbCommon      *recs[RCVR_SLOT_SEND];
    uint32_t       look = 0, differs = 0, began = 0, unsent;
    uint32_t       shown[RCVR_SLOT_SEND], held[RCVR_SLOT_SEND];
    int            slot;

    if (!rcvrRecordsEnter())
        return;
    rcvrCacheLock(rcvrData);
    unsent = sp->pending | sp->resending;
    for (slot = 1; slot < RCVR_SLOT_SEND; slot++) {
        bool bpm = slot < RCVR_SLOT_PLL;
        int  reg = bpm ? slot : slot - RCVR_SLOT_PLL;

        recs[slot] = sp->rec[slot];
        /* the CSR carries the receiver's status bits and PLL register 0
         * the chip's identity: neither reads back what was written */
        if (!recs[slot] || reg == 0 || !(bpm ? bpmRead : pllRead))
            continue;
        /* a value set since the check before the last one may not have
         * been read yet */
        if (sp->wrote[slot] == sp->cycle)
            continue;
        /* a write that did not reach the receiver shows its write alarm
         * until it is written again (rcvrSetpointsResend): what the
         * receiver holds meanwhile is the value before (a staged PLL
         * value, until its send went) */
        if ((unsent & (1u << slot)) || (!bpm && (unsent & (1u << RCVR_SLOT_SEND))))
            continue;
        if (bpm) {
            uint32_t bit = 1u << reg;
            if (rcvrData->regBpmWantMsk & bit)
                shown[slot] = rcvrData->regBpmWant[reg];
            else if (rcvrData->regBpmValid & bit)
                shown[slot] = rcvrData->regBpmWrtCache[reg];
            else
                continue;       /* nothing shown yet */
            held[slot] = regBpmRdCache[instance][reg];
        } else {
            if (!(rcvrData->regPllValid & (1u << reg)))
                continue;
            shown[slot] = rcvrData->regPllWrtCache[reg] & RCVR_PLL_VALUE_MAX;
            held[slot]  = regPllRdCache[instance][reg] & RCVR_PLL_VALUE_MAX;
        }
        look |= 1u << slot;
        if (shown[slot] != held[slot])
            differs |= 1u << slot;
    }
    /* a value that differs at two checks in a row (not one read taken
     * while the receiver was coming up) begins an episode, which lasts
     * until the read-back agrees; a slot not looked at keeps its state */
    {
        uint32_t twice = differs & sp->suspect;

        sp->suspect = (sp->suspect & ~look) | differs;
        differs = twice | (differs & sp->differs);
    }
    began = differs & ~sp->differs;
    sp->differs = (sp->differs & ~look) | differs;
    for (slot = 1; slot < RCVR_SLOT_SEND; slot++)
        if (began & (1u << slot))
            sp->episodes++;
    sp->cycle++;
    rcvrCacheUnlock(rcvrData);

    for (slot = 1; slot < RCVR_SLOT_SEND; slot++) {
        uint32_t bit = 1u << slot;

        if (!(look & bit))
            continue;
        if (began & bit)
            errlogPrintf("WARNING: %s: Rcvr %u %s register %d reads back 0x%x, not the 0x%x "
                         "the setpoint shows\n", recs[slot]->name, instance,
                         slot < RCVR_SLOT_PLL ? "BPM" : "PLL",
                         slot < RCVR_SLOT_PLL ? slot : slot - RCVR_SLOT_PLL,
                         (unsigned int)held[slot], (unsigned int)shown[slot]);
        rcvrReadbackAlarm(recs[slot], (differs & bit) != 0);
    }
    rcvrRecordsLeave();
}

unsigned long rcvrSetpointsDiffered(RcvrData rcvrData)
{
    unsigned long n;

    rcvrCacheLock(rcvrData);
    n = rcvrSetpoints[rcvrData->instance].episodes;
    rcvrCacheUnlock(rcvrData);
    return n;
}

void rcvrSetpointsResend(RcvrData rcvrData)
{
    RcvrSetpoints *sp = &rcvrSetpoints[rcvrData->instance];
    dbCommon      *recs[RCVR_SLOTS];
    uint32_t       pending;
    int            slot, k, n = 0;

    if (!rcvrRecordsEnter())
        return;
    rcvrCacheLock(rcvrData);
    pending = sp->pending;
    sp->pending = 0;
    for (slot = 1; slot < RCVR_SLOTS; slot++)
        if ((pending & (1u << slot)) && sp->rec[slot])
            recs[n++] = sp->rec[slot];
    sp->resending |= pending;
    rcvrCacheUnlock(rcvrData);
    /* BPM registers, staged PLL registers, then the send; each is
     * resending until its record has written (rcvrSetpointResult) */
    for (k = 0; k < n; k++)
        scanOnce(recs[k]);
    rcvrRecordsLeave();
}

static int rcvrReadBpmRegCache(DevBusMappedPvt pvt, epicsUInt32 *pvalue,
                               int idx, dbCommon *prec)
{
    RcvrData     rcvrData = rcvrPvtData(pvt, prec, 1, "rcvrBpmReg");
    unsigned int reg, instance;
    int          rval = -1;

    (void)idx;
    /* an output record whose register was never written starts at 0:
     * devBusMapped may take the value even when the read fails */
    *pvalue = 0;
    if (!rcvrData)
        return -1;
    reg      = (unsigned int)pvt->args[0];
    instance = rcvrData->instance;
    if (reg < RCVR_NUM_BPM_REGS)
        rcvrSetpointNote(rcvrData, (int)reg, prec);

    /* a cached value: never waits for an exchange */
    rcvrCacheLock(rcvrData);
    if (rcvrTraceOn(instance))
        printf("%s rcvrReadBpmReg; rcvr %s, register %i\n",
               prec->name, pvt->dev->name, (int)pvt->args[0]);
    if (reg < RCVR_NUM_BPM_REGS && (rcvrData->regBpmValid & (1u << reg))) {
        *pvalue = rcvrData->regBpmWrtCache[reg];
        rval = 0;
    }
    rcvrCacheUnlock(rcvrData);
    return rval;
}

static int rcvrWriteBpmReg(DevBusMappedPvt pvt, epicsUInt32 value,
                           int idx, dbCommon *prec)
{
    RcvrData     rcvrData = rcvrPvtData(pvt, prec, 1, "rcvrBpmReg");
    const char  *dname;
    unsigned int reg, instance;
    uint16_t     data = (uint16_t)value;
    bool         saved, adopt;
    int          rval;

    (void)idx;
    if (!rcvrData)
        return -1;
    reg      = (unsigned int)pvt->args[0];
    instance = rcvrData->instance;
    dname    = pvt->dev->name;

    rcvrLock(rcvrData);
    if (rcvrTraceOn(instance))
        printf("rcvrWriteBpmReg; writing to %s, register %i value %i value %i\n",
               dname, (int)reg, (int)data, (int)value);
    saved = reg > 0 && reg < RCVR_NUM_BPM_REGS;
    adopt = saved && rcvrAdopting(rcvrData, prec);
    if (adopt) {
        /* the receiver's own value: nothing to send, but it is what the
         * setpoint shows, so an outage recovery gives it back */
        rcvrCacheLock(rcvrData);
        rcvrData->regBpmWrtCache[reg] = data;
        rcvrData->regBpmValid |= 1u << reg;
        rcvrData->regBpmWantMsk &= ~(1u << reg);
        rcvrCacheUnlock(rcvrData);
        rcvrSetpointWrote(rcvrData, (int)reg);
        rcvrUnlock(rcvrData);
        return 0;
    }
    if (saved && rcvrUnreachable(rcvrData))
        rval = -1;
    else
        rval = rcvrDevSupBpmWrite(rcvrData, &reg, 2, &data);
    if (saved) {
        /* A saved register keeps what was set when it did not reach the
         * receiver: the outage recovery writes it, and the record is
         * processed again once the receiver answers. */
        rcvrCacheLock(rcvrData);
        if (rval) {
            rcvrData->regBpmWant[reg] = data;
            rcvrData->regBpmWantMsk |= 1u << reg;
        } else {
            rcvrData->regBpmWantMsk &= ~(1u << reg);
        }
        rcvrCacheUnlock(rcvrData);
        rcvrSetpointResult(rcvrData, (int)reg, prec, rval);
    }
    if (rval == 0 && reg < RCVR_NUM_BPM_REGS) {
        rcvrCacheLock(rcvrData);
        rcvrData->regBpmWrtCache[reg] = data;
        rcvrData->regBpmValid |= 1u << reg;
        rcvrCacheUnlock(rcvrData);
        if (rcvrTraceOn(instance))
            printf("rcvrWriteBpmReg; %s register %i contents cached to 0x%04x\n",
                   dname, (int)reg, rcvrData->regBpmWrtCache[reg]);
    }
    rcvrUnlock(rcvrData);
    return rval;
}

static int rcvrReadPllRegCache(DevBusMappedPvt pvt, epicsUInt32 *pvalue,
                               int idx, dbCommon *prec)
{
    RcvrData     rcvrData;
    long         reg;
    unsigned int instance;
    int          rval = -1;

    (void)idx;
    *pvalue = 0;   /* never staged: 0, as for the BPM registers */
    /* a negative read-back register: the record has no read-back */
    if (pvt->args && pvt->nargs >= 2 && pvt->args[1] < 0)
        return 0;
    if (!(rcvrData = rcvrPvtData(pvt, prec, 2, "rcvrPllReg")))
        return -1;
    reg      = pvt->args[1];
    instance = rcvrData->instance;
    if (pvt->args[0] > 0 && pvt->args[0] < RCVR_NUM_PLL_REGS)
        rcvrSetpointNote(rcvrData, RCVR_SLOT_PLL + (int)pvt->args[0], prec);

    rcvrCacheLock(rcvrData);
    if (rcvrTraceOn(instance))
        printf("%s rcvrReadPllReg; rcvr %s, register %i\n",
               prec->name, pvt->dev->name, (int)reg);
    if (reg < RCVR_NUM_PLL_REGS && (rcvrData->regPllValid & (1u << reg))) {
        *pvalue = rcvrData->regPllWrtCache[reg];
        rval = 0;
    }
    rcvrCacheUnlock(rcvrData);
    return rval;
}

static int rcvrWritePllReg(DevBusMappedPvt pvt, epicsUInt32 value,
                           int idx, dbCommon *prec)
{
    RcvrData     rcvrData = rcvrPvtData(pvt, prec, 1, "rcvrPllReg");
    const char  *dname;
    unsigned int regs[RCVR_NUM_PLL_REGS];
    uint32_t     data[RCVR_NUM_PLL_REGS];
    unsigned int n = 0, k, instance;
    long         reg;
    int          rval;

    (void)idx;
    if (!rcvrData)
        return -1;
    reg      = pvt->args[0];
    instance = rcvrData->instance;
    dname    = pvt->dev->name;

    /* The word on the wire is the register number over a 24-bit value: a
     * wider value would reach another register. */
    if (reg >= 0 && value > RCVR_PLL_VALUE_MAX) {
        errlogPrintf("ERROR: %s: PLL register %i value 0x%08x does not fit in 24 bits\n",
                     prec ? prec->name : dname, (int)reg, (unsigned int)value);
        return -1;
    }

    rcvrLock(rcvrData);
    if (reg >= RCVR_NUM_PLL_REGS) {
        rval = -1;
    } else if (reg > 0 && rcvrAdopting(rcvrData, prec)) {
        /* the receiver's own value: staged (a send writes what it holds)
         * so that an outage recovery gives back what the setpoint shows */
        rcvrCacheLock(rcvrData);
        rcvrData->regPllWrtCache[reg] = value;
        rcvrData->regPllValid |= 1u << reg;
        rcvrCacheUnlock(rcvrData);
        rcvrSetpointWrote(rcvrData, RCVR_SLOT_PLL + (int)reg);
        rval = 0;
    } else if (reg > 0) {
        /* staged: sent with the next negative-register write */
        rcvrCacheLock(rcvrData);
        rcvrData->regPllWrtCache[reg] = value;
        rcvrData->regPllValid |= 1u << reg;
        rcvrCacheUnlock(rcvrData);
        /* staged, but a receiver that is offline will not get it soon */
        rval = rcvrUnreachable(rcvrData) ? -1 : 0;
        rcvrSetpointResult(rcvrData, RCVR_SLOT_PLL + (int)reg, prec, rval);
        if (rcvrTraceOn(instance))
            printf("rcvrWritePllReg; %s register %i contents cached to 0x%08x\n",
                   dname, (int)reg, (unsigned int)value);
    } else {
        if (reg == 0) {
            regs[0] = 0;
            data[0] = value;
            n = 1;
        } else {
            for (k = 0; k < RCVR_NUM_PLL_REGS; k++) {
                if (rcvrData->regPllValid & (1u << k)) {
                    regs[n] = k;
                    data[n] = rcvrData->regPllWrtCache[k];
                    n++;
                }
            }
        }
        if (rcvrTraceOn(instance))
            printf("rcvrWritePllReg %s write data out:\n", dname);
        for (k = 0; k < n; k++) {
            if (rcvrTraceOn(instance))
                printf("reg %i data 0x%08x\n", (int)regs[k], (unsigned int)data[k]);
        }
        if (reg < 0 && rcvrUnreachable(rcvrData))
            rval = -1;
        else
            rval = rcvrDevSupPllWrite(rcvrData, regs, 4 * n, data);
        if (reg < 0)
            rcvrSetpointResult(rcvrData, RCVR_SLOT_SEND, prec, rval);
    }
    rcvrUnlock(rcvrData);
    return rval;
}

static int rcvrReadSysRegCache(DevBusMappedPvt pvt, epicsUInt32 *pvalue,
                               int idx, dbCommon *prec)
{
    RcvrData     rcvrData = rcvrPvtData(pvt, prec, 2, "rcvrSysReg");
    long         offs, pos;
    unsigned int instance;
    int          rval = -1;

    *pvalue = 0;
    if (!rcvrData)
        return -1;
    offs     = pvt->args[1];
    pos      = offs + idx;
    instance = rcvrData->instance;

    rcvrCacheLock(rcvrData);
    if (rcvrTraceOn(instance))
        printf("%s rcvrReadSysRegCache; rcvr %s, offset %i\n",
               prec->name, pvt->dev->name, (int)offs);
    if (rcvrData->regSysValid && pos >= 0 && pos < RCVR_SYS_BLOCK_SIZE) {
        *pvalue = rcvrData->regSysCache[pos];
        rval = 0;
    }
    rcvrCacheUnlock(rcvrData);
    return rval;
}

/* "rcvrFlag": an on/off setting byte of the library (a RcvrSettingRec at
 * the device's base address: RcvrAcc<n>, RcvrDbg<n>), for bo records. The
 * record reads the byte; a value other than 0 or 1 is refused (the byte
 * keeps its value, the record gets devBusMapped's write alarm) rather
 * than stored as its low byte. */
static RcvrSettingRec *rcvrFlagOf(DevBusMappedPvt pvt, dbCommon *prec)
{
    const char *name = pvt->dev && pvt->dev->name ? pvt->dev->name : "";

    if (strncmp(name, "RcvrAcc", 7) == 0 || strncmp(name, "RcvrDbg", 7) == 0)
        return (RcvrSettingRec *)pvt->dev->baseAddr;
    if (pvt->udata != RCVR_LINK_REPORTED)
        errlogPrintf("ERROR: %s: device %s is not an on/off setting of a cavity BPM receiver\n",
                     prec ? prec->name : "?", name[0] ? name : "(none)");
    pvt->udata = RCVR_LINK_REPORTED;
    return NULL;
}

static int rcvrReadFlag(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int idx, dbCommon *prec)
{
    RcvrSettingRec *s = rcvrFlagOf(pvt, prec);

    (void)idx;
    *pvalue = 0;
    if (!s)
        return -1;
    *pvalue = (epicsUInt32)(unsigned char)rcvrSettingGet(s);
    return 0;
}

static int rcvrWriteFlag(DevBusMappedPvt pvt, epicsUInt32 value, int idx, dbCommon *prec)
{
    RcvrSettingRec *s = rcvrFlagOf(pvt, prec);

    (void)idx;
    if (!s)
        return -1;
    if (value > 1) {
        errlogPrintf("ERROR: %s: %u is not 0 or 1; %s keeps %d\n", prec ? prec->name : "?",
                     (unsigned int)value, pvt->dev->name, rcvrSettingGet(s));
        return -1;
    }
    rcvrSettingSet(s, (int)value);
    return 0;
}

static DevBusMappedAccessRec rcvrFlagAccess = {
    rcvrReadFlag, rcvrWriteFlag
};

/* "rcvrPollDefaulted" (on RcvrAcc<n>): the template's PollDefaults wrote
 * its defaults, at init, because nothing restored the poll settings. The
 * receivers are named in one line once the IOC runs. Written by the PINI
 * processing of iocInit, read by the same thread at its end (epicsAtomic
 * all the same). */
static int rcvrPollDefaultedMask;

static int rcvrReadPollDefaulted(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int idx, dbCommon *prec)
{
    (void)pvt;
    (void)idx;
    (void)prec;
    *pvalue = 1;        /* what the record writes when it is processed */
    return 0;
}

static int rcvrWritePollDefaulted(DevBusMappedPvt pvt, epicsUInt32 value, int idx, dbCommon *prec)
{
    const char *name = pvt->dev && pvt->dev->name ? pvt->dev->name : "";
    int         n, old;

    (void)idx;
    if (strncmp(name, "RcvrAcc", 7) != 0 || (n = atoi(name + 7)) < 0 || n >= RCVR_MAX_INSTANCES) {
        rcvrFlagOf(pvt, prec);      /* reports the link */
        return -1;
    }
    if (value)
        do {
            old = epicsAtomicGetIntT(&rcvrPollDefaultedMask);
        } while (epicsAtomicCmpAndSwapIntT(&rcvrPollDefaultedMask, old, old | (1 << n)) != old);
    return 0;
}

static DevBusMappedAccessRec rcvrPollDefaultedAccess = {
    rcvrReadPollDefaulted, rcvrWritePollDefaulted
};

static void rcvrPollDefaultsHook(initHookState state)
{
    char line[RCVR_MAX_INSTANCES * 4 + 1] = "";
    int  mask, n;

    if (state != initHookAfterIocRunning ||
        !(mask = epicsAtomicGetIntT(&rcvrPollDefaultedMask)))
        return;
    epicsAtomicSetIntT(&rcvrPollDefaultedMask, 0);
    for (n = 0; n < RCVR_MAX_INSTANCES; n++)
        if (mask & (1 << n))
            snprintf(line + strlen(line), sizeof(line) - strlen(line), "%s%d",
                     line[0] ? ", " : "", n);
    errlogPrintf("rcvrPollDefaults: Rcvr %s had no saved poll settings; "
                 "polled with the template's defaults\n", line);
}

static DevBusMappedAccessRec rcvrBpmAccess = {
    rcvrReadBpmRegCache, rcvrWriteBpmReg
};
static DevBusMappedAccessRec rcvrPllAccess = {
    rcvrReadPllRegCache, rcvrWritePllReg
};
static DevBusMappedAccessRec rcvrSysAccess = {
    rcvrReadSysRegCache, NULL
};

/* ---------------------------------------------------------------------- */
/* Driver table                                                            */

/* Level 0: the banner. Level 1 and above: the module's version and one
 * line per attached receiver;
 * level 2 and above: its statistics too. */
static long report(int level)
{
    unsigned int i;

    errlogPrintf("Device Support for Communication with Cavity BPM Receiver\n");
    if (level < 1)
        return 0;
    printf("    version %s\n", CAVRCVR_VERSION);

    for (i = 0; i < RCVR_MAX_INSTANCES; i++) {
        RcvrData        rcvrData;
        int             onln, vers, access = 0, period = 0;
        bool            polled;

        if (!(rcvrData = rcvrDataOfInstance(i)))
            continue;
        rcvrCacheLock(rcvrData);
        onln = rcvrOnln[i];
        vers = rcvrVers[i];
        rcvrCacheUnlock(rcvrData);
        polled = rcvrPollSetting(rcvrData->pollAccess, &access) &&
                 rcvrPollSetting(rcvrData->pollPeriod, &period);
        printf("    Rcvr %2u: port %s, firmware 0x%04x, %s, ",
               i, (const char *)rcvrData->io_dev, vers,
               onln ? "online" : "OFFLINE");
        /* a byte written above 127 reads negative: the poll thread
         * takes that as the longest period */
        if (polled)
            printf("poll %s, period %i s, ", access ? "on" : "off",
                   period < 0 ? 127 : period);
        else
            printf("poll thread not started, ");
        printf("features 0x%02x, setpoint read-backs differed %lu time(s)\n",
               (unsigned int)rcvrData->features, rcvrSetpointsDiffered(rcvrData));
        if (level >= 2)
            rcvrStatReport(i);
    }
    return 0;
}

static long init(void)
{
    int status;

    if ((status = devBusMappedRegisterIO("rcvrBpmReg", &rcvrBpmAccess)) ||
        (status = devBusMappedRegisterIO("rcvrPllReg", &rcvrPllAccess)) ||
        (status = devBusMappedRegisterIO("rcvrSysReg", &rcvrSysAccess)) ||
        (status = devBusMappedRegisterIO("rcvrFlag", &rcvrFlagAccess)) ||
        (status = devBusMappedRegisterIO("rcvrPollDefaulted", &rcvrPollDefaultedAccess))) {
        errlogPrintf("ERROR during devBusMappedRegisterIO\n");
        return status;
    }

    /* Poll threads may already be running and read rcvrRegScan without a
     * lock: publish the list only once it is set up. */
    initHookRegister(rcvrPollDefaultsHook);

    IOSCANPVT scan;
    scanIoInit(&scan);
    epicsAtomicSetPtrT((EpicsAtomicPtrT *)&rcvrRegScan, scan);
    if ((status = devBusMappedRegisterIOScan("reg_io", scan))) {
        errlogPrintf("Failed to register I/O Intr scan list\n");
        return status;
    }
    return 0;
}

static long get_ioint_info(int cmd, dbCommon *prec, IOSCANPVT *iopvt)
{
    (void)cmd;
    (void)prec;
    *iopvt = rcvrRegScanList();
    return 0;
}

static struct {
    long   number;
    long (*report)(int level);
    long (*init)(void);
    long (*get_ioint_info)(int cmd, dbCommon *prec, IOSCANPVT *iopvt);
} devCavRcvr = {
    3,
    report,
    init,
    get_ioint_info
};

extern "C" {
epicsExportAddress(drvet, devCavRcvr);
}
