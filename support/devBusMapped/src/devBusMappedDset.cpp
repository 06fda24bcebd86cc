/* devBusMappedDset.cpp - DTYP "BusAddress" for bo, longin and longout.
 *
 * A record reads or writes one 32-bit value through its access method,
 * with idx 0 (these records are scalars):
 *   longin, longout      VAL
 *   bo                   RVAL (a bo with MASK is refused)
 * A method that fails (non-zero) puts the record into READ or WRITE alarm
 * with INVALID severity; its status is what the record's processing
 * returns, as with the real module. A read takes what the method stored,
 * even when it failed: a method that stores nothing leaves a value nobody
 * should count on (the real module's is undefined), so methods store one.
 *
 * Writes hold the device's mutex, reads do not.
 *
 * Output records without PINI read their register at init and take what
 * the method stored; a failed read leaves them in READ alarm, INVALID,
 * until they are processed. With PINI the record keeps the VAL of the
 * database for its first processing to write out.
 *
 * A record with SCAN "I/O Intr" is processed when the scan list named in
 * its link is requested.
 */
#include <alarm.h>
#include <boRecord.h>
#include <dbAccess.h>
#include <devSup.h>
#include <epicsMutex.h>
#include <errlog.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <recGbl.h>

#include "devBusMappedPriv.h"

#include <epicsExport.h>
#include "cavRcvrCompat.h"

namespace {

/* The record types' own dset layout: the common part, then the I/O
 * routine. */
struct BusDset {
    typed_dset common;
    long (*io)(dbCommon *prec);
};

/* What a read gives when the method stores nothing. */
const epicsUInt32 unsetValue = 0xdeadbeef;

long busRead(dbCommon *prec, epicsUInt32 *pvalue)
{
    DevBusMappedPvt pvt = (DevBusMappedPvt)prec->dpvt;
    if (!pvt)
        return -1;
    *pvalue = unsetValue;
    int status = pvt->acc->rd(pvt, pvalue, 0, prec);
    if (status)
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
    return status;
}

long busWrite(dbCommon *prec, epicsUInt32 value)
{
    DevBusMappedPvt pvt = (DevBusMappedPvt)prec->dpvt;
    if (!pvt)
        return -1;
    epicsMutexMustLock(pvt->dev->mutex);
    int status = pvt->acc->wr(pvt, value, 0, prec);
    epicsMutexUnlock(pvt->dev->mutex);
    if (status)
        recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
    return status;
}

/* The init-time read of an output record: what the method stored, and a
 * failure an alarm that shows once init is over. */
epicsUInt32 initialRead(dbCommon *prec)
{
    DevBusMappedPvt pvt = (DevBusMappedPvt)prec->dpvt;
    epicsUInt32 v = unsetValue;
    if (!pvt->acc->rd || pvt->acc->rd(pvt, &v, 0, prec))
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
    return v;
}

long get_ioint_info(int, dbCommon *prec, IOSCANPVT *pscan)
{
    DevBusMappedPvt pvt = (DevBusMappedPvt)prec->dpvt;
    if (!pvt)
        return -1;
    if (!pvt->scan) {
        errlogPrintf("devBusMapped: %s: SCAN \"I/O Intr\" needs a scan list in the link\n",
                     prec->name);
        return -1;
    }
    *pscan = pvt->scan;
    return 0;
}

/* bo */
long init_bo(dbCommon *pcommon)
{
    boRecord *prec = (boRecord *)pcommon;
    if (prec->mask) {
        errlogPrintf("devBusMapped: %s: MASK is not supported\n", prec->name);
        prec->pact = TRUE;
        return S_db_badField;
    }
    long status = busMappedInitRecord(pcommon, &prec->out, 1);
    if (status)
        return status;
    if (prec->pini)
        return 2;   /* VAL as loaded */
    prec->rval = initialRead(pcommon);
    recGblResetAlarms(prec);
    return 0;
}
long write_bo(dbCommon *pcommon)
{
    return busWrite(pcommon, ((boRecord *)pcommon)->rval);
}

/* longin */
long init_li(dbCommon *pcommon)
{
    longinRecord *prec = (longinRecord *)pcommon;
    return busMappedInitRecord(pcommon, &prec->inp, 0);
}
long read_li(dbCommon *pcommon)
{
    longinRecord *prec = (longinRecord *)pcommon;
    epicsUInt32 v;
    long status = busRead(pcommon, &v);
    if (prec->dpvt)
        prec->val = (epicsInt32)v;
    return status;
}

/* longout */
long init_lo(dbCommon *pcommon)
{
    longoutRecord *prec = (longoutRecord *)pcommon;
    long status = busMappedInitRecord(pcommon, &prec->out, 1);
    if (status)
        return status;
    if (prec->pini)
        return 0;
    prec->val = (epicsInt32)initialRead(pcommon);
    recGblResetAlarms(prec);
    return 0;
}
long write_lo(dbCommon *pcommon)
{
    return busWrite(pcommon, (epicsUInt32)((longoutRecord *)pcommon)->val);
}

BusDset devBoBus = { { 5, NULL, NULL, init_bo, get_ioint_info }, write_bo };
BusDset devLiBus = { { 5, NULL, NULL, init_li, get_ioint_info }, read_li };
BusDset devLoBus = { { 5, NULL, NULL, init_lo, get_ioint_info }, write_lo };

} // namespace

extern "C" {
epicsExportAddress(dset, devBoBus);
epicsExportAddress(dset, devLiBus);
epicsExportAddress(dset, devLoBus);
}
