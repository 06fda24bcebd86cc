/* devGenVar.h - named arrays of generic variables for records to read.
 *
 * Stand-in for the devGenVar support module: the record, field and
 * function names are the module's own.
 *
 * A record with DTYP "GenVar" names an array and an element of it:
 *     field(INP, "#C<index> S0 @<name>")
 * The name is taken as written, blanks and all. It reads *data_p as dbr_t
 * under mtx, takes stat/sevr as its alarm, and with SCAN "I/O Intr" is
 * processed when *scan_p is requested. The sign of the value follows dbr_t
 * (DBR_SHORT 0xffff reads -1, DBR_USHORT 65535). ai goes through RVAL and
 * the record's conversion, whatever the type. Records ai, bi and longin
 * read; longout writes *data_p under mtx.
 */
#ifndef DEV_GEN_VAR_H
#define DEV_GEN_VAR_H

#include <string.h>

#include <epicsTypes.h>
#include <epicsMutex.h>
#include <epicsEvent.h>
#include <epicsTime.h>
#include <dbScan.h>
#include <dbCommon.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef epicsEventId DevGenVarEvt;
typedef epicsMutexId DevGenVarMtx;

typedef struct DevGenVarRec_ {
    IOSCANPVT     *scan_p;  /* I/O Intr list of the variable, or null */
    DevGenVarMtx   mtx;     /* guards *data_p, stat and sevr; may be null */
    DevGenVarEvt   evt;
    volatile void *data_p;  /* the value */
    unsigned       dbr_t;   /* DBR_CHAR ... DBR_DOUBLE (dbFldTypes.h): type of *data_p */
    epicsTimeStamp ts;
    epicsEnum16    stat, sevr;  /* alarm status and severity given to readers */
    dbCommon      *rec_p;
} DevGenVarRec, *DevGenVar;

/* Zero-fills n variables; a header inline, as in the real module. */
static __inline__ void devGenVarInit(DevGenVar p, int n)
{
    memset((void *)p, 0, n * sizeof(*p));
}

/* Publishes n variables under name (copied); 0 on success, non-zero with
 * a message when the name is taken. n == 0 registers nothing and is not an
 * error. The array stays the caller's and must outlive the IOC. */
epicsShareFunc long devGenVarRegister(const char *name, DevGenVar p, int n);

static __inline__ void devGenVarLock(DevGenVar p)
{
    if (p->mtx)
        epicsMutexMustLock(p->mtx);
}

static __inline__ void devGenVarUnlock(DevGenVar p)
{
    if (p->mtx)
        epicsMutexUnlock(p->mtx);
}

#ifdef __cplusplus
}
#endif

#endif /* DEV_GEN_VAR_H */
