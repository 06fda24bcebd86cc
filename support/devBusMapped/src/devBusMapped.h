/* devBusMapped.h - named bus-mapped devices, access methods and scan lists.
 *
 * Stand-in for the devBusMapped support module: the record, field and
 * function names are the module's own, so code written against it builds
 * unchanged against the real module.
 *
 * A record with DTYP "BusAddress" names a device, an optional offset, an
 * access method with optional numeric arguments and an optional scan list:
 *     field(INP, "#C<card> S<shift> @<device>[+<offset>],<method>[(<arg>{,<arg>})][,<scan>]")
 * The register address is baseAddr + (card << shift) + offset.
 */
#ifndef DEV_BUS_MAPPED_H
#define DEV_BUS_MAPPED_H

#include <epicsTypes.h>
#include <epicsMutex.h>
#include <dbScan.h>
#include <dbCommon.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A named device. 'mutex' is recursive and private to the device. */
typedef struct DevBusMappedDevRec_ {
    volatile void *baseAddr;
    epicsMutexId   mutex;
    void          *udata;   /* for the device's owner */
    const char    *name;    /* the device's own copy */
} DevBusMappedDevRec, *DevBusMappedDev;

typedef struct DevBusMappedPvtRec_ *DevBusMappedPvt;

/* Access methods. 'idx' is the element index (0 for scalar records).
 * Return 0 on success, non-zero on failure (the record then gets an alarm). */
typedef int (*DevBusMappedRead)(DevBusMappedPvt pvt, epicsUInt32 *pvalue,
                                int idx, dbCommon *prec);
typedef int (*DevBusMappedWrite)(DevBusMappedPvt pvt, epicsUInt32 value,
                                 int idx, dbCommon *prec);

typedef struct DevBusMappedAccessRec {
    DevBusMappedRead  rd;
    DevBusMappedWrite wr;   /* may be null: read-only */
} DevBusMappedAccessRec, *DevBusMappedAccess;

/* Per-record private data handed to the access methods. */
typedef struct DevBusMappedPvtRec_ {
    dbCommon          *prec;
    DevBusMappedAccess acc;
    DevBusMappedDev    dev;
    IOSCANPVT          scan;
    void              *udata;
    long              *args;   /* numeric link arguments; null when none */
    int                nargs;
    volatile void     *addr;   /* baseAddr + (card << shift) + offset */
} DevBusMappedPvtRec;

/* Registers a device; null when the name is taken or memory runs out.
 * The name is copied. */
epicsShareFunc DevBusMappedDev devBusMappedRegister(const char *name,
                                                    volatile void *baseAddress);
epicsShareFunc DevBusMappedDev devBusMappedFind(const char *name);

/* Register a named access method / I/O scan list; 0 on success. */
epicsShareFunc int devBusMappedRegisterIO(const char *name,
                                          DevBusMappedAccess acc);
epicsShareFunc int devBusMappedRegisterIOScan(const char *name,
                                              IOSCANPVT scan);

#ifdef __cplusplus
}
#endif

#endif /* DEV_BUS_MAPPED_H */
