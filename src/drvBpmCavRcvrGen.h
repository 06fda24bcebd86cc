/* drvBpmCavRcvrGen.h - the receiver core, at the bottom of the library:
 * the receiver record and its operations, the register groups of a
 * receiver and the variables they are published as, the per-receiver
 * tables, the function types and registration of a transport, attaching,
 * and the flags of the IOC's start.
 *
 * Register access (devBpmCavRcvr.h) and the UDP transport
 * (drvBpmCavRcvrUdp.h) build on this header; it includes neither. What the
 * core must reach above it, it reaches through the record's function
 * tables: the transport's init function and write callbacks.
 */
#ifndef DRV_BPM_CAV_RCVR_GEN_H
#define DRV_BPM_CAV_RCVR_GEN_H

#include <stdint.h>
#include <string.h>

#include <dbFldTypes.h>
#include <dbScan.h>
#include <epicsAtomic.h>
#include <epicsMutex.h>
#include <epicsTypes.h>
#include <shareLib.h>

#include <devGenVar.h>

#include "drvBpmCavRcvrLimits.h"
#include "drvBpmCavRcvrStats.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* The receiver's registers                                                */

#define RCVR_NUM_BPM_REGS      4
#define RCVR_NUM_FPGA_MON_REGS 9
#define RCVR_NUM_PLL_REGS      16
#define RCVR_NUM_PLL_MON_REGS  8
#define RCVR_SYS_BLOCK_SIZE    22
#define RCVR_PLL_VALUE_MAX     0xFFFFFF  /* a PLL register holds 24 bits */

/* Requests of the receiver's protocol (the header's type byte): the
 * writes, and the read of each register group and of the system block */
#define RCVR_MSG_BPM_WRITE      1
#define RCVR_MSG_PLL_WRITE      2
#define RCVR_MSG_BPM_READ       65
#define RCVR_MSG_PLL_READ       66
#define RCVR_MSG_FPGA_MON_READ  99
#define RCVR_MSG_SYS_READ       100
#define RCVR_MSG_PLL_MON_READ   102

/* Firmware features */
typedef uint32_t RcvrFeatures;
#define RCVR_FEAT_PLL       0x01  /* PLL registers */
#define RCVR_FEAT_PLL_MON   0x02  /* PLL monitoring registers */
#define RCVR_FEAT_FPGA_MON  0x04  /* FPGA monitoring registers */
#define RCVR_FEAT_ALL       0x1f  /* what every supported firmware has */

/* The variables of a receiver, one row of rcvrVar: each register group's
 * registers in the order of the table below, then Online and the firmware
 * version; then, as the poll thread published them at the end of its last
 * cycle, the count of cycles, Online and the statistics (in the order of
 * "RcvrStat<n>"). The record template's GenVar links
 * ("#C<k> S0 @RcvrVar$(N)") index this row. */
#define RCVR_VAR_BPM       0
#define RCVR_VAR_FPGA_MON  (RCVR_VAR_BPM + RCVR_NUM_BPM_REGS)
#define RCVR_VAR_PLL       (RCVR_VAR_FPGA_MON + RCVR_NUM_FPGA_MON_REGS)
#define RCVR_VAR_PLL_MON   (RCVR_VAR_PLL + RCVR_NUM_PLL_REGS)
#define RCVR_VAR_ONLINE    (RCVR_VAR_PLL_MON + RCVR_NUM_PLL_MON_REGS)
#define RCVR_VAR_VERSION   (RCVR_VAR_ONLINE + 1)
#define RCVR_VAR_CYCLE     (RCVR_VAR_VERSION + 1)
#define RCVR_VAR_CYCLE_ONLINE (RCVR_VAR_CYCLE + 1)
#define RCVR_VAR_CYCLE_STAT (RCVR_VAR_CYCLE_ONLINE + 1)
#define RCVR_NUM_VARS      (RCVR_VAR_CYCLE_STAT + RCVR_STAT_NUM_VARS)   /* 50 */
#define RCVR_VAR_SLOTS     500  /* variable slots in a row of rcvrVar */

/* Register mask: bit n stands for register n */
typedef uint32_t RcvrCacheMsk;

/* Per-receiver tables, row i for receiver i. The variable mutex mtx[i]
 * (taken as rcvrCacheLock) guards row i of the read caches, rcvrOnln,
 * rcvrVers, rcvrCycle, rcvrCycleOnln, rcvrCycleStat and the alarm fields
 * of rcvrVar[i]. */
epicsShareExtern uint16_t     regBpmRdCache[RCVR_MAX_INSTANCES][RCVR_NUM_BPM_REGS];
epicsShareExtern uint16_t     regFpgaCache[RCVR_MAX_INSTANCES][RCVR_NUM_FPGA_MON_REGS];
epicsShareExtern uint32_t     regPllRdCache[RCVR_MAX_INSTANCES][RCVR_NUM_PLL_REGS];
epicsShareExtern uint16_t     regPllMonCache[RCVR_MAX_INSTANCES][RCVR_NUM_PLL_MON_REGS];
epicsShareExtern uint16_t     rcvrVers[RCVR_MAX_INSTANCES];
epicsShareExtern char         rcvrOnln[RCVR_MAX_INSTANCES];
epicsShareExtern epicsInt32   rcvrCycle[RCVR_MAX_INSTANCES];
epicsShareExtern char         rcvrCycleOnln[RCVR_MAX_INSTANCES];
epicsShareExtern epicsInt32   rcvrCycleStat[RCVR_MAX_INSTANCES][RCVR_STAT_NUM_VARS];
epicsShareExtern DevGenVarRec rcvrVar[RCVR_MAX_INSTANCES][RCVR_VAR_SLOTS];
epicsShareExtern IOSCANPVT    rcvrVarScan[RCVR_MAX_INSTANCES];
epicsShareExtern epicsMutexId mtx[RCVR_MAX_INSTANCES];

/* The register groups the poll loop reads, in the order it reads them and
 * their variables follow each other. Each is read with one request of
 * 'type' whose reply carries 'words' registers of 'width' bytes each
 * (big-endian), stored into row i of 'cache' (an array
 * [RCVR_MAX_INSTANCES][words] of width-byte registers) and published as
 * variables firstVar .. firstVar + words - 1 of type 'dbrType'. A group
 * with a 'feature' bit is read only from firmware that has it. */
typedef enum RcvrGroupId_ {
    RCVR_GROUP_BPM = 0,
    RCVR_GROUP_FPGA_MON,
    RCVR_GROUP_PLL,
    RCVR_GROUP_PLL_MON,
    RCVR_NUM_GROUPS
} RcvrGroupId;

typedef struct RcvrGroupRec_ {
    uint8_t      type;          /* RCVR_MSG_*_READ */
    unsigned int words;
    unsigned int width;         /* 2 or 4 */
    unsigned int firstVar;      /* RCVR_VAR_* */
    short        dbrType;       /* DBR_* of its variables */
    void        *cache;
    RcvrFeatures feature;       /* 0: every firmware */
    const char  *failTrace;     /* debug trace of a failed read: port name */
} RcvrGroupRec;

static const RcvrGroupRec rcvrGroups[RCVR_NUM_GROUPS] = {
    { RCVR_MSG_BPM_READ, RCVR_NUM_BPM_REGS, 2, RCVR_VAR_BPM, DBR_SHORT,
      regBpmRdCache, 0, "Failed to read %s bpm registers\n" },
    { RCVR_MSG_FPGA_MON_READ, RCVR_NUM_FPGA_MON_REGS, 2, RCVR_VAR_FPGA_MON, DBR_USHORT,
      regFpgaCache, RCVR_FEAT_FPGA_MON, "Failed to read rcvr %s FPGA monitoring registers\n" },
    { RCVR_MSG_PLL_READ, RCVR_NUM_PLL_REGS, 4, RCVR_VAR_PLL, DBR_LONG,
      regPllRdCache, RCVR_FEAT_PLL, "Failed to read %s PLL registers\n" },
    { RCVR_MSG_PLL_MON_READ, RCVR_NUM_PLL_MON_REGS, 2, RCVR_VAR_PLL_MON, DBR_SHORT,
      regPllMonCache, RCVR_FEAT_PLL_MON, "Failed to read %s PLL monitoring registers\n" },
};

/* Register k of group g in receiver i's row of the group's read cache */
static inline void *rcvrGroupReg(const RcvrGroupRec *g, unsigned int i, unsigned int k)
{
    return (uint8_t *)g->cache + ((size_t)i * g->words + k) * g->width;
}

/* The largest group, in bytes: a reply buffer for any of them */
#define RCVR_GROUP_BYTES_MAX (RCVR_NUM_PLL_REGS * 4)

/* ---------------------------------------------------------------------- */
/* Settings bytes                                                          */

/* A setting that records write through devBusMapped's built-in method m8,
 * which stores one byte at the device's base address with a plain write
 * while it holds the device's mutex (the debug flags here; the poll
 * settings of the transport). The byte comes first, so that the base
 * address is the setting's own. Once the device exists
 * (rcvrSettingDevice), the library reads and writes the byte only under
 * that same mutex, which is then the setting's lock: a leaf, nothing is
 * taken inside it, and recursive, so an access method that devBusMapped
 * calls with it held may take it again. Before, only the shell thread that
 * attaches the receiver touches the setting. */
typedef struct RcvrSettingRec_ {
    signed char  value;
    epicsMutexId lock;          /* epicsAtomic: the device's mutex, or null */
} RcvrSettingRec;

static inline epicsMutexId rcvrSettingLock(const RcvrSettingRec *s)
{
    epicsMutexId lock = (epicsMutexId)epicsAtomicGetPtrT((const EpicsAtomicPtrT *)&s->lock);

    if (lock)
        epicsMutexMustLock(lock);
    return lock;
}

static inline int rcvrSettingGet(const RcvrSettingRec *s)
{
    epicsMutexId lock = rcvrSettingLock(s);
    int          value = s->value;

    if (lock)
        epicsMutexUnlock(lock);
    return value;
}

static inline void rcvrSettingSet(RcvrSettingRec *s, int value)
{
    epicsMutexId lock = rcvrSettingLock(s);

    s->value = (signed char)value;
    if (lock)
        epicsMutexUnlock(lock);
}

/* From now on s is the byte of the bus-mapped device whose mutex is
 * 'deviceMutex' (its DevBusMappedDev's mutex) */
static inline void rcvrSettingDevice(RcvrSettingRec *s, epicsMutexId deviceMutex)
{
    epicsAtomicSetPtrT((EpicsAtomicPtrT *)&s->lock, (EpicsAtomicPtrT)deviceMutex);
}

/* Debug traces of receiver i: the device "RcvrDbg<i>" over rcvrDbg[i] */
epicsShareExtern RcvrSettingRec rcvrDbg[RCVR_MAX_INSTANCES];

static inline int rcvrTraceOn(unsigned int instance)
{
    return instance < RCVR_MAX_INSTANCES && rcvrSettingGet(&rcvrDbg[instance]) != 0;
}

static inline void rcvrTraceSet(unsigned int instance, int on)
{
    if (instance < RCVR_MAX_INSTANCES)
        rcvrSettingSet(&rcvrDbg[instance], on);
}

/* ---------------------------------------------------------------------- */
/* The receiver record                                                     */

/* Transport init function.
 * pass 0: reads the firmware version into *fw_vers (host order); device null.
 * pass 1: device is the receiver's "Rcvr%i" bus-mapped device; installs the
 *         write callbacks under the record lock and starts the transport,
 *         unless the version was asked for ahead (RcvrTransportRec's ask)
 *         and is still to come.
 * pass 2: only after such an ask, once pass 0 has taken the version: starts
 *         the transport.
 * Returns 0 on success. */
typedef int (*RcvrInitFunc)(void *io_dev, unsigned int instance,
                            uint16_t *fw_vers, int pass, void *device);

/* Writes *data_out to BPM register *reg; data_out_n is in bytes (2).
 * Returns 0 on success. */
typedef int (*RcvrBpmWriteFunc)(const void *io_dev, unsigned int instance,
                                unsigned int *reg, unsigned int data_out_n,
                                uint16_t *data_out);

/* Writes data_out[k] to PLL register reg[k] for k < data_out_n/4 in one
 * request; data_out_n may be 0. Returns 0 on success. */
typedef int (*RcvrPllWriteFunc)(const void *io_dev, unsigned int instance,
                                unsigned int *reg, unsigned int data_out_n,
                                uint32_t *data_out);

typedef struct RcvrDevSupIoRec_ {
    RcvrBpmWriteFunc rcvr_bpm_write;
    RcvrPllWriteFunc rcvr_pll_write;
} RcvrDevSupIoRec;

typedef struct RcvrDataRec_ *RcvrData;

typedef struct RcvrOpsRec_ {
    void (*lock)(RcvrData rcvrData);
    void (*unlock)(RcvrData rcvrData);
    int  (*recover)(RcvrData rcvrData);
} RcvrOpsRec, *RcvrOps;

/* One per attached receiver; never freed. The record lock guards the
 * record and the exchanges that write to the receiver (record writes, a
 * recovery); the transport keeps its own reads apart from them. The write
 * caches, their masks and regSysCache/regSysValid are changed holding the
 * record lock and the receiver's variable mutex (rcvrCacheLock), so that
 * record reads of them take only the variable mutex, which is never held
 * across an exchange. */
typedef struct RcvrDataRec_ {
    const void      *io_dev;        /* transport handle: the asyn port name */
    RcvrDevSupIoRec  cb;            /* installed by the transport's pass 1 */
    unsigned int     instance;
    uint16_t         regBpmWrtCache[RCVR_NUM_BPM_REGS];
    uint32_t         regPllWrtCache[RCVR_NUM_PLL_REGS];
    uint8_t          regSysCache[RCVR_SYS_BLOCK_SIZE];
    RcvrCacheMsk     regBpmValid;   /* written with success */
    RcvrCacheMsk     regBpmSave;    /* restored after an outage */
    uint16_t         regBpmWant[RCVR_NUM_BPM_REGS]; /* set, not yet on the receiver */
    RcvrCacheMsk     regBpmWantMsk; /* regBpmWant holds a value (saved registers only) */
    RcvrCacheMsk     regPllValid;   /* staged */
    RcvrCacheMsk     regPllSave;    /* restored after an outage */
    int              regBpmRead;    /* the poll has read the BPM registers */
    int              regPllRead;    /* the poll has read the PLL registers */
    int              regSysRead;    /* system block due to be read */
    int              regSysValid;   /* regSysCache holds a reading */
    void            *ops_priv;      /* the "Rcvr%i" DevBusMappedDev */
    RcvrOps          ops;
    RcvrFeatures     features;
    RcvrInitFunc     rif;
    /* the transport's poll settings (non-zero: polled; seconds between
     * cycles), set once by its pass 1 under the record lock before its
     * poll thread starts; null: no poll thread */
    const RcvrSettingRec *pollAccess;
    const RcvrSettingRec *pollPeriod;
    /* outage recovery (rcvrRecoverCheck), on the poll thread under the
     * record lock */
    int              recoverUnconfirmed; /* settings written: the next BPM read tells */
    int              recoverFailures;    /* failed recoveries since it last had its settings */
    epicsUInt64      recoverNotBefore;   /* epicsMonotonicGet(): no recovery before */
    /* firmware (rcvrFirmwareNote), under the record lock */
    uint16_t         fwAttached;    /* the version the IOC runs with; 0: none read yet */
    int              fwChanged;     /* the receiver now reports another version */
} RcvrDataRec;

/* Record operations: all other code reaches a record through these.
 * The record lock is the recursive mutex of the receiver's bus-mapped
 * device "Rcvr<n>", which devBusMapped itself holds around every record
 * write to that device: the access methods take it again inside, which
 * only a recursive mutex allows. */
static inline void rcvrLock(RcvrData rcvrData)
{
    rcvrData->ops->lock(rcvrData);
}

static inline void rcvrUnlock(RcvrData rcvrData)
{
    rcvrData->ops->unlock(rcvrData);
}

static inline int rcvrRecover(RcvrData rcvrData)
{
    return rcvrData->ops->recover ? rcvrData->ops->recover(rcvrData) : 0;
}

/* The variable mutex of the receiver: readers of the caches take it alone,
 * writers inside the record lock; nothing is locked inside it. */
static inline void rcvrCacheLock(RcvrData rcvrData)
{
    epicsMutexMustLock(mtx[rcvrData->instance]);
}

static inline void rcvrCacheUnlock(RcvrData rcvrData)
{
    epicsMutexUnlock(mtx[rcvrData->instance]);
}

/* The write operations take no lock: callers hold the record lock.
 * Without installed callbacks they fail and call nothing. */
static inline int rcvrDevSupBpmWrite(RcvrData rcvrData, unsigned int *reg,
                                     unsigned int data_out_n,
                                     uint16_t *data_out)
{
    if (!rcvrData->cb.rcvr_bpm_write)
        return -1;
    return rcvrData->cb.rcvr_bpm_write(rcvrData->io_dev, rcvrData->instance,
                                       reg, data_out_n, data_out);
}

static inline int rcvrDevSupPllWrite(RcvrData rcvrData, unsigned int *reg,
                                     unsigned int data_out_n,
                                     uint32_t *data_out)
{
    if (!rcvrData->cb.rcvr_pll_write)
        return -1;
    return rcvrData->cb.rcvr_pll_write(rcvrData->io_dev, rcvrData->instance,
                                       reg, data_out_n, data_out);
}

/* The features of a firmware version; -1 for one that is not supported. */
epicsShareFunc int rcvrGetFeatures(unsigned int fw_vers, RcvrFeatures *f_p);
/* A new record (not yet linked to a receiver); null when the version is
 * not supported or there is no memory. */
epicsShareFunc RcvrData rcvrDataCreate(const void *io_device, uint16_t fw_vers,
                                       unsigned int instance);

/* The record of an attached receiver, by its "Rcvr%i" device or by number;
 * null for any other device (whatever its udata holds) and for a number
 * not attached. */
epicsShareFunc RcvrData rcvrDataOfDevice(const void *device);
epicsShareFunc RcvrData rcvrDataOfInstance(unsigned int instance);

/* What the receiver's CSR said at a BPM read that got its reply ('asks':
 * it asks for its settings), and the outage recovery that calls for, with
 * its events in the IOC log and its counts. A recovery counts as done when
 * the next BPM read finds the receiver no longer asking; one that failed,
 * or after which it still asks, is made again only after a back-off that
 * doubles from RCVR_RECOVER_BACKOFF_MIN to RCVR_RECOVER_BACKOFF_MAX seconds.
 * Called by the transport's poll thread holding the record lock. */
typedef enum {
    RCVR_SETTINGS_IN_PLACE = 0, /* it does not ask */
    RCVR_SETTINGS_RESTORED,     /* it asked, and they were written just now */
    RCVR_SETTINGS_LOST          /* it asks, and they could not be written (yet) */
} RcvrSettingsState;

#define RCVR_RECOVER_BACKOFF_MIN 2.0
#define RCVR_RECOVER_BACKOFF_MAX 60.0

epicsShareFunc RcvrSettingsState rcvrRecoverCheck(RcvrData rcvrData, int asks);

/* A firmware version the receiver reported (a system block read by the
 * poll, or a recovery's version read): stored as the version variable;
 * one that differs from the version the IOC attached the receiver with
 * puts the variable in STATE/MAJOR alarm, with one warning that the IOC
 * must be restarted for the new version's features, until it reports the
 * attached version again. The first version read of a receiver that was
 * silent at attach is the attached one. 1 when it differs. Called holding
 * the record lock. */
epicsShareFunc int rcvrFirmwareNote(RcvrData rcvrData, uint16_t fw_vers);

/* ---------------------------------------------------------------------- */
/* Transports and attaching                                                */

/* A transport as the attach step knows it: its init function and what its
 * I/O devices are. */
typedef struct RcvrTransportRec_ {
    RcvrInitFunc init;
    /* non-zero: the I/O device is a name (a string) that a receiver has to
     * itself, and cavityRcvrInit refuses a second receiver on it */
    int          ownDevice;
    /* the start-up command's check of the I/O device it was given, or
     * null: 0 when the device can be used; otherwise it has written why
     * receiver 'instance' is not attached */
    int        (*deviceCheck)(const char *io_dev, int instance);
    /* or null: sends the version request of receiver 'instance' at once and
     * returns without its reply, 0 when it went. The start-up command then
     * attaches the receiver without its version and goes on; the core
     * calls pass 0, which takes the reply, and pass 2 later, when iocInit
     * starts (or at the next cavityRcvrInit() call), for all such receivers
     * in a row, so that their waits overlap. */
    int        (*ask)(const char *io_dev, int instance);
} RcvrTransportRec;

/* Registers an init function under its name (the start-up command's
 * third argument); 0 when the name is taken. */
epicsShareFunc int rcvrInitRegister(const char *name, RcvrInitFunc f);
epicsShareFunc RcvrInitFunc rcvrInitFind(const char *name);
/* The same with what the attach step is to know of the transport; called
 * by the transport's registrar. 't' must stay. */
epicsShareFunc int rcvrTransportRegister(const char *name, const RcvrTransportRec *t);

epicsShareFunc int cavityRcvrInit(unsigned int instance, void *io_device,
                                  RcvrInitFunc rcvr_init);

/* Set once the IOC runs (initHookAfterIocRunning), before any hook the
 * library's other parts register looks at it. */
epicsShareExtern int rcvrIocRunning;   /* epicsAtomic */

/* Record access (records, their lock sets, scanOnce, scanIoRequest) from
 * the library's own threads: 1 while the IOC runs, and rcvrRecordsLeave()
 * must follow; 0 before iocInit has ended and from the start of iocPause
 * or iocShutdown on, which wait for the threads inside to leave, so that
 * nothing touches a record a test's iocShutdown frees. */
epicsShareFunc int  rcvrRecordsEnter(void);
epicsShareFunc void rcvrRecordsLeave(void);

#ifdef __cplusplus
}
#endif

#endif /* DRV_BPM_CAV_RCVR_GEN_H */
