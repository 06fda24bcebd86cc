/* devGenVar.h - named arrays of generic variables for records to read.
 *
 * Stand-in for the devGenVar support module: the record, field and
 * function names are the module's own.
 *
 * A record with DTYP "GenVar" names an array and an element of it:
 *     field(INP, "#C<index> S<flags> @<name>")
 * It reads *data_p as dbr_t under mtx, takes stat/sevr as its alarm, and
 * with SCAN "I/O Intr" is processed when *scan_p is requested. The sign
 * of the value follows dbr_t (DBR_SHORT 0xffff reads -1, DBR_USHORT 65535);
 * an ai takes integer types as RVAL (converted) and float types as VAL.
 * Records for ai, bi, longin and mbbi read; ao, bo, longout and mbbo write
 * *data_p under mtx.
 */
#ifndef DEV_GEN_VAR_H
#define DEV_GEN_VAR_H

#include <epicsTypes.h>
#include <epicsMutex.h>
#include <epicsEvent.h>
#include <epicsTime.h>
#include <epicsAssert.h>
#include <dbScan.h>
#include <dbCommon.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DevGenVarRec {
    IOSCANPVT     *scan_p;  /* I/O Intr list of the variable, or null */
    epicsMutexId   mtx;     /* guards *data_p, stat and sevr; may be null */
    epicsEventId   evt;
    volatile void *data_p;  /* the value */
    unsigned int   dbr_t;   /* DBR_CHAR ... DBR_DOUBLE (dbFldTypes.h): type of *data_p */
    epicsTimeStamp ts;
    epicsEnum16    stat;    /* alarm status and severity given to readers */
    epicsEnum16    sevr;
    dbCommon      *rec_p;
} DevGenVarRec, *DevGenVar;

/* Zero-fills n variables. */
epicsShareFunc void devGenVarInit(DevGenVar p, int n);

/* Publishes n variables under name (copied); 0 on success, non-zero with
 * a message when the name is taken. The array stays the caller's. */
epicsShareFunc int devGenVarRegister(const char *name, DevGenVar p, int n);

static inline void devGenVarLock(DevGenVar p)
{
    if (p->mtx) {
        epicsMutexLockStatus status = epicsMutexLock(p->mtx);
        assert(status == epicsMutexLockOK);
        (void)status;
    }
}

static inline void devGenVarUnlock(DevGenVar p)
{
    if (p->mtx)
        epicsMutexUnlock(p->mtx);
}

#ifdef __cplusplus
}
#endif

#endif /* DEV_GEN_VAR_H */
