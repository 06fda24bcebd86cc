/* devBusMapped.h - named bus-mapped devices, access methods and scan lists.
 *
 * Stand-in for the devBusMapped support module: the record, field and
 * function names are the module's own, so code written against it builds
 * unchanged against the real module.
 *
 * A record with DTYP "BusAddress" names a device, an optional offset, an
 * access method with optional numeric arguments and an optional scan list:
 *     field(INP, "#C<card> S<shift> @<device>[+<offset>][,<method>[(<arg>{,<arg>})][,<scan>]]")
 * The register address is baseAddr + (card << shift) + offset. Offset and
 * arguments are decimal or 0x hex; arguments are signed. Without a method
 * the register is read and written as be32.
 *
 * Built-in methods: m8, m16, m32 (native byte order), be32, and le16s
 * (little endian, sign-extended). They access the memory holding the
 * device's mutex. Records of types bo, longin and longout take these
 * links; they write holding the device's mutex, and read without it (a
 * method that needs it for reads takes it itself).
 *
 * A link that does not parse or names an unknown device, method or scan
 * list is reported at record init with the record's name, and the record
 * is never processed.
 */
#ifndef DEV_BUS_MAPPED_H
#define DEV_BUS_MAPPED_H

#include <epicsTypes.h>
#include <epicsMutex.h>
#include <epicsTime.h>
#include <dbScan.h>
#include <dbCommon.h>
#include <link.h>
#include <recGbl.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DevBusMappedPvtRec_ *DevBusMappedPvt;
typedef struct DevBusMappedAccessRec_ *DevBusMappedAccess;

/* Access methods. 'idx' is the element index: always 0 for the records of
 * the "BusAddress" support.
 * Return 0 on success, non-zero on failure (the record then gets an alarm). */
typedef int (*DevBusMappedRead)(DevBusMappedPvt pvt, epicsUInt32 *pvalue,
                                int idx, dbCommon *prec);
typedef int (*DevBusMappedWrite)(DevBusMappedPvt pvt, epicsUInt32 value,
                                 int idx, dbCommon *prec);

typedef struct DevBusMappedAccessRec_ {
    DevBusMappedRead  rd;
    DevBusMappedWrite wr;   /* may be null: read-only */
} DevBusMappedAccessRec;

/* A named device. 'mutex' is recursive; the records' writes hold it. */
typedef struct DevBusMappedDevRec_ {
    volatile void *baseAddr;
    epicsMutexId   mutex;
    void          *udata;   /* for the device's owner; not set by the registry */
    const char    *name;    /* the registry's copy */
} DevBusMappedDevRec, *DevBusMappedDev;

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

/* Parses the VME_IO link 'l' of 'prec' into 'pvt'. With a null 'pvt' one
 * is allocated and becomes prec->dpvt; a caller's 'pvt' is only filled in.
 * 0 on success; otherwise non-zero, the reason is logged naming the record
 * and PACT is set so the record is never processed. */
epicsShareFunc unsigned long devBusVmeLinkInit(DBLINK *l, DevBusMappedPvt pvt,
                                               dbCommon *prec);

/* The registrar devBusMappedInit (devBusMapped.dbd) must have run before
 * any of these; a call that comes earlier stops the IOC with a message.
 *
 * devBusMappedRegister registers a device with a new recursive mutex; null,
 * with a message, when the name is taken or memory runs out. The name is
 * copied. Records find devices when they are initialised. */
epicsShareFunc DevBusMappedDev devBusMappedRegister(const char *name,
                                                    volatile void *baseAddress);
epicsShareFunc DevBusMappedDev devBusMappedFind(const char *name);

/* Register a named access method / I/O scan list; 0 on success, non-zero
 * with a message when the name is taken. The name is copied; 'acc' must
 * stay valid. Register them before records are initialised (for instance
 * from a driver table's init). */
epicsShareFunc int devBusMappedRegisterIO(const char *name,
                                          DevBusMappedAccess accessMethods);
epicsShareFunc int devBusMappedRegisterIOScan(const char *name,
                                              IOSCANPVT scan);

#ifdef __cplusplus
}
#endif

#endif /* DEV_BUS_MAPPED_H */
