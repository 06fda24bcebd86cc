/* devBpmCavRcvr.h - private header of the cavity BPM receiver library.
 *
 * The receiver record and its operations, the function types of a
 * transport, the firmware feature bits, the inline record operations and
 * the per-receiver tables shared by the library's sources.
 */
#ifndef DEV_BPM_CAV_RCVR_H
#define DEV_BPM_CAV_RCVR_H

#include <stdint.h>

#include <epicsMutex.h>
#include <dbScan.h>
#include <shareLib.h>

#include <devGenVar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RCVR_MAX_INSTANCES 24   /* receivers 0..23 */
#define RCVR_NUM_VARS      39   /* published variables per receiver */
#define RCVR_VAR_SLOTS     500  /* variable slots in a row of rcvrVar */

#define RCVR_NUM_BPM_REGS      4
#define RCVR_NUM_FPGA_MON_REGS 9
#define RCVR_NUM_PLL_REGS      16
#define RCVR_NUM_PLL_MON_REGS  8
#define RCVR_SYS_BLOCK_SIZE    22
#define RCVR_PLL_VALUE_MAX     0xFFFFFF  /* a PLL register holds 24 bits */

/* Firmware features */
typedef uint32_t RcvrFeatures;
#define RCVR_FEAT_PLL       0x01  /* PLL registers */
#define RCVR_FEAT_PLL_MON   0x02  /* PLL monitoring registers */
#define RCVR_FEAT_FPGA_MON  0x04  /* FPGA monitoring registers */

/* Register mask: bit n stands for register n */
typedef uint32_t RcvrCacheMsk;

/* Transport init function.
 * pass 0: reads the firmware version into *fw_vers (host order); device null.
 * pass 1: device is the receiver's "Rcvr%i" bus-mapped device; installs the
 *         write callbacks under the record lock and starts the transport.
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
 * recovery); the transport keeps its own reads apart from them. The write caches, their
 * masks and regSysCache/regSysValid are changed holding the record lock
 * and the receiver's variable mutex mtx[instance] (see rcvrCacheLock), so
 * that record reads of them take only the variable mutex, which is never
 * held across an exchange. */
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
} RcvrDataRec;

/* Record operations: all other code reaches a record through these. */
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

/* Per-receiver tables, row i for receiver i. The variable mutex mtx[i]
 * guards row i of the read caches, rcvrOnln, rcvrVers and the alarm fields
 * of rcvrVar[i]. */
epicsShareExtern uint16_t     regBpmRdCache[RCVR_MAX_INSTANCES][RCVR_NUM_BPM_REGS];
epicsShareExtern uint16_t     regFpgaCache[RCVR_MAX_INSTANCES][RCVR_NUM_FPGA_MON_REGS];
epicsShareExtern uint32_t     regPllRdCache[RCVR_MAX_INSTANCES][RCVR_NUM_PLL_REGS];
epicsShareExtern uint16_t     regPllMonCache[RCVR_MAX_INSTANCES][RCVR_NUM_PLL_MON_REGS];
epicsShareExtern uint16_t     rcvrVers[RCVR_MAX_INSTANCES];
epicsShareExtern char         rcvrOnln[RCVR_MAX_INSTANCES];
epicsShareExtern char         rcvrDbg[RCVR_MAX_INSTANCES];
epicsShareExtern DevGenVarRec rcvrVar[RCVR_MAX_INSTANCES][RCVR_VAR_SLOTS];
epicsShareExtern IOSCANPVT    rcvrVarScan[RCVR_MAX_INSTANCES];
epicsShareExtern epicsMutexId mtx[RCVR_MAX_INSTANCES];
epicsShareExtern IOSCANPVT    rcvrRegScan;   /* "reg_io", all receivers */

/* The short lock of the caches: readers take it alone, writers take it
 * inside the record lock. */
static inline void rcvrCacheLock(RcvrData rcvrData)
{
    epicsMutexMustLock(mtx[rcvrData->instance]);
}

static inline void rcvrCacheUnlock(RcvrData rcvrData)
{
    epicsMutexUnlock(mtx[rcvrData->instance]);
}

/* devBpmCavRcvr.cpp */
epicsShareFunc int rcvrGetFeatures(unsigned int fw_vers, RcvrFeatures *f_p);
epicsShareFunc RcvrData rcvrDataCreate(const void *io_device, uint16_t fw_vers,
                                       unsigned int instance);

/* drvBpmCavRcvrGen.cpp */
epicsShareFunc int cavityRcvrInit(unsigned int instance, void *io_device,
                                  RcvrInitFunc rcvr_init);
epicsShareFunc int rcvrInitRegister(const char *name, RcvrInitFunc f);
epicsShareFunc RcvrInitFunc rcvrInitFind(const char *name);

/* Setpoints (devBpmCavRcvr.cpp), called by the poll thread with no lock
 * held once a cycle has read the receiver. A setpoint that no one has set
 * since the IOC started takes the receiver's own value (from the IOC's
 * start on); setpoints whose last write did not reach the receiver are
 * processed again once the receiver answers with its settings in place. */
epicsShareFunc void rcvrSetpointsAdopt(RcvrData rcvrData);
epicsShareFunc void rcvrSetpointsResend(RcvrData rcvrData);
/* Set once the IOC runs (drvBpmCavRcvrUdp.cpp) */
epicsShareExtern int rcvrIocRunning;

/* The record of an attached receiver, by its "Rcvr%i" device or by number;
 * null for any other device (whatever its udata holds) and for a number
 * not attached. */
RcvrData rcvrDataOfDevice(const void *device);
RcvrData rcvrDataOfInstance(unsigned int instance);

#ifdef __cplusplus
}
#endif

#endif /* DEV_BPM_CAV_RCVR_H */
