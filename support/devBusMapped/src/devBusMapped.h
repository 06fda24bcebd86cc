/* devBusMapped.h - named bus-mapped devices, access methods and scan lists.
 *
 * Stand-in for the devBusMapped support module: the record, field and
 * function names are the module's own, so code written against it builds
 * unchanged against the real module.
 *
 * A record with DTYP "BusAddress" names a device, an optional offset, an
 * access method with optional numeric arguments and an optional scan list:
 *     field(INP, "#C<card> S<shift> @<device>[+<offset>],<method>[(<arg>{,<arg>})][,<scan>]")
 * The register address is baseAddr + (card << shift) + offset. Offset and
 * arguments are decimal or 0x hex; arguments are signed.
 *
 * Built-in methods: m8, m16, m32 (native byte order), be8, be16, be32,
 * le16, le32, and m8s, m16s, be8s, be16s, le16s, which sign-extend. They
 * take the device's mutex around the access. Methods registered with
 * devBusMappedRegisterIO are called without that mutex held; a method that
 * needs it takes it itself.
 *
 * A link that does not parse or names an unknown device, method or scan
 * list is reported at record init with the record's name, and the record
 * is never processed.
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

/* Access methods. 'idx' is the element index: always 0 for the ai, ao, bi,
 * bo, longin, longout, mbbi and mbbo records of the "BusAddress" support.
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

/* Registers a device with a new (recursive) mutex and null udata; null,
 * with a message, when the name is taken or memory runs out. The name is
 * copied. Devices may be registered at any time; records find them when
 * they are initialised. */
epicsShareFunc DevBusMappedDev devBusMappedRegister(const char *name,
                                                    volatile void *baseAddress);
epicsShareFunc DevBusMappedDev devBusMappedFind(const char *name);

/* Register a named access method / I/O scan list; 0 on success, non-zero
 * with a message when the name is taken. The name is copied; 'acc' must
 * stay valid. Register them before records are initialised (for instance
 * from a driver table's init). */
epicsShareFunc int devBusMappedRegisterIO(const char *name,
                                          DevBusMappedAccess acc);
epicsShareFunc int devBusMappedRegisterIOScan(const char *name,
                                              IOSCANPVT scan);

#ifdef __cplusplus
}
#endif

#endif /* DEV_BUS_MAPPED_H */
