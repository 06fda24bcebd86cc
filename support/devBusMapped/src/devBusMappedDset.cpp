/* devBusMappedDset.cpp - DTYP "BusAddress" for ai, ao, bi, bo, longin,
 * longout, mbbi and mbbo.
 *
 * A record reads or writes one 32-bit value through its access method,
 * with idx 0 (these records are scalars):
 *   longin, longout      VAL
 *   ai, ao               RVAL, converted with ASLO/AOFF/LINR as usual
 *   bi, bo               RVAL, masked with MASK when MASK is set
 *   mbbi, mbbo           RVAL, masked with MASK (NOBT bits shifted by SHFT;
 *                        all 32 bits when NOBT is 0)
 * A method that fails (non-zero) puts the record into READ or WRITE alarm
 * with INVALID severity and leaves its value alone; its status is what the
 * record's processing returns, as with the real module.
 *
 * Writes hold the device's mutex; bo with MASK and mbbo read the register
 * and write it back with only their bits changed. Reads do not take it.
 *
 * Output records without PINI read their register at init and take what
 * the method stored, even when it failed; a failed read leaves them in
 * READ alarm, INVALID, until they are processed. The value is preset with
 * what the record holds (VAL for longout, RVAL for the others, bo's from
 * VAL and MASK), so a method that stores nothing leaves the record as it
 * was. With PINI the record keeps the VAL of the database for its first
 * processing to write out; only mbbo reads still, for RBV.
 *
 * A record with SCAN "I/O Intr" is processed when the scan list named in
 * its link is requested.
 */
#include <aiRecord.h>
#include <alarm.h>
#include <aoRecord.h>
#include <biRecord.h>
#include <boRecord.h>
#include <dbAccess.h>
#include <devSup.h>
#include <epicsMutex.h>
#include <errlog.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <mbbiRecord.h>
#include <mbboRecord.h>
#include <recGbl.h>

#include "devBusMappedPriv.h"

#include <epicsExport.h>
#include "cavRcvrCompat.h"

namespace {

/* The record types' own dset layouts: the common part, then the I/O
 * routine, then (ai and ao only) special_linconv. */
struct BusDset {
    typed_dset common;
    long (*io)(dbCommon *prec);
    long (*linconv)(dbCommon *prec, int after);
};

long busRead(dbCommon *prec, epicsUInt32 *pvalue)
{
    DevBusMappedPvt pvt = (DevBusMappedPvt)prec->dpvt;
    if (!pvt)
        return -1;
    int status = pvt->acc->rd(pvt, pvalue, 0, prec);
    if (status)
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
    return status;
}

/* Caller holds the device's mutex. */
long busWriteLocked(dbCommon *prec, epicsUInt32 value)
{
    DevBusMappedPvt pvt = (DevBusMappedPvt)prec->dpvt;
    int status = pvt->acc->wr(pvt, value, 0, prec);
    if (status)
        recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
    return status;
}

class DeviceLock {
public:
    explicit DeviceLock(DevBusMappedPvt pvt) : m_(pvt->dev->mutex) { epicsMutexMustLock(m_); }
    ~DeviceLock() { epicsMutexUnlock(m_); }
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;
private:
    epicsMutexId m_;
};

long busWrite(dbCommon *prec, epicsUInt32 value)
{
    DevBusMappedPvt pvt = (DevBusMappedPvt)prec->dpvt;
    if (!pvt)
        return -1;
    DeviceLock lock(pvt);
    return busWriteLocked(prec, value);
}

/* Writes only the 'mask' bits of 'value', keeping the others of the
 * register; *pread gets what was read. */
long busWriteBits(dbCommon *prec, epicsUInt32 value, epicsUInt32 mask,
                  epicsUInt32 *pread)
{
    DevBusMappedPvt pvt = (DevBusMappedPvt)prec->dpvt;
    if (!pvt)
        return -1;
    DeviceLock lock(pvt);
    epicsUInt32 old = *pread;
    long status = busRead(prec, &old);
    if (status)
        return status;
    *pread = old;
    return busWriteLocked(prec, (old & ~mask) | (value & mask));
}

/* The init-time read of an output record: *pvalue is what the method
 * stored, and a failure an alarm that shows once init is over. */
void initialRead(dbCommon *prec, epicsUInt32 *pvalue)
{
    DevBusMappedPvt pvt = (DevBusMappedPvt)prec->dpvt;
    if (!pvt->acc->rd || pvt->acc->rd(pvt, pvalue, 0, prec))
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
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

/* bi and bo: the MASK bits, or the whole value without MASK. */
epicsUInt32 bitMask(epicsUInt32 value, epicsUInt32 mask)
{
    return mask ? (value & mask) : value;
}

/* mbbi and mbbo: NOBT bits at SHFT, or all 32 bits without NOBT. */
void mbbMask(epicsUInt32 &mask, epicsUInt16 nobt, epicsUInt16 shft)
{
    if (nobt == 0)
        mask = 0xffffffff;
    mask <<= shft;
}

/* ai */
long init_ai(dbCommon *pcommon)
{
    aiRecord *prec = (aiRecord *)pcommon;
    return busMappedInitRecord(pcommon, &prec->inp, 0);
}
long read_ai(dbCommon *pcommon)
{
    aiRecord *prec = (aiRecord *)pcommon;
    epicsUInt32 v;
    long status = busRead(pcommon, &v);
    if (status)
        return status;
    prec->rval = (epicsInt32)v;
    return 0;
}

/* ao */
long init_ao(dbCommon *pcommon)
{
    aoRecord *prec = (aoRecord *)pcommon;
    long status = busMappedInitRecord(pcommon, &prec->out, 1);
    if (status)
        return status;
    if (prec->pini)
        return 2;   /* VAL as loaded, not converted from RVAL */
    epicsUInt32 v = (epicsUInt32)prec->rval;
    initialRead(pcommon, &v);
    prec->rval = (epicsInt32)v;
    recGblResetAlarms(prec);
    return 0;
}
long write_ao(dbCommon *pcommon)
{
    return busWrite(pcommon, (epicsUInt32)((aoRecord *)pcommon)->rval);
}

/* bi */
long init_bi(dbCommon *pcommon)
{
    biRecord *prec = (biRecord *)pcommon;
    long status = busMappedInitRecord(pcommon, &prec->inp, 0);
    if (status == 0)
        prec->udf = FALSE;   /* as the real module does */
    return status;
}
long read_bi(dbCommon *pcommon)
{
    biRecord *prec = (biRecord *)pcommon;
    epicsUInt32 v;
    long status = busRead(pcommon, &v);
    if (status)
        return status;
    prec->rval = bitMask(v, prec->mask);
    return 0;
}

/* bo */
long init_bo(dbCommon *pcommon)
{
    boRecord *prec = (boRecord *)pcommon;
    long status = busMappedInitRecord(pcommon, &prec->out, 1);
    if (status)
        return status;
    if (prec->pini)
        return 2;
    epicsUInt32 v = prec->mask ? (prec->val ? prec->mask : 0) : prec->val;
    initialRead(pcommon, &v);
    prec->rval = bitMask(v, prec->mask);
    recGblResetAlarms(prec);
    return 0;
}
long write_bo(dbCommon *pcommon)
{
    boRecord *prec = (boRecord *)pcommon;
    if (!prec->mask)
        return busWrite(pcommon, prec->rval);
    epicsUInt32 old = 0;
    return busWriteBits(pcommon, prec->rval, prec->mask, &old);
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
    if (status)
        return status;
    prec->val = (epicsInt32)v;
    return 0;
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
    epicsUInt32 v = (epicsUInt32)prec->val;
    initialRead(pcommon, &v);
    prec->val = (epicsInt32)v;
    recGblResetAlarms(prec);
    return 0;
}
long write_lo(dbCommon *pcommon)
{
    return busWrite(pcommon, (epicsUInt32)((longoutRecord *)pcommon)->val);
}

/* mbbi */
long init_mbbi(dbCommon *pcommon)
{
    mbbiRecord *prec = (mbbiRecord *)pcommon;
    long status = busMappedInitRecord(pcommon, &prec->inp, 0);
    if (status)
        return status;
    mbbMask(prec->mask, prec->nobt, prec->shft);
    return 0;
}
long read_mbbi(dbCommon *pcommon)
{
    mbbiRecord *prec = (mbbiRecord *)pcommon;
    epicsUInt32 v;
    long status = busRead(pcommon, &v);
    if (status)
        return status;
    prec->rval = v & prec->mask;
    return 0;
}

/* mbbo */
long init_mbbo(dbCommon *pcommon)
{
    mbboRecord *prec = (mbboRecord *)pcommon;
    long status = busMappedInitRecord(pcommon, &prec->out, 1);
    if (status)
        return status;
    mbbMask(prec->mask, prec->nobt, prec->shft);
    /* read even with PINI: RBV shows the register */
    epicsUInt32 v = prec->rval;
    initialRead(pcommon, &v);
    prec->rbv = v;
    prec->rval = v & prec->mask;
    if (prec->pini)
        return 2;
    recGblResetAlarms(prec);
    return 0;
}
long write_mbbo(dbCommon *pcommon)
{
    mbboRecord *prec = (mbboRecord *)pcommon;
    epicsUInt32 old = prec->rbv;
    long status = busWriteBits(pcommon, prec->rval, prec->mask, &old);
    prec->rbv = old;
    return status;
}

BusDset devAiBus   = { { 6, NULL, NULL, init_ai,   get_ioint_info }, read_ai,    NULL };
BusDset devAoBus   = { { 6, NULL, NULL, init_ao,   get_ioint_info }, write_ao,   NULL };
BusDset devBiBus   = { { 5, NULL, NULL, init_bi,   get_ioint_info }, read_bi,    NULL };
BusDset devBoBus   = { { 5, NULL, NULL, init_bo,   get_ioint_info }, write_bo,   NULL };
BusDset devLiBus   = { { 5, NULL, NULL, init_li,   get_ioint_info }, read_li,    NULL };
BusDset devLoBus   = { { 5, NULL, NULL, init_lo,   get_ioint_info }, write_lo,   NULL };
BusDset devMbbiBus = { { 5, NULL, NULL, init_mbbi, get_ioint_info }, read_mbbi,  NULL };
BusDset devMbboBus = { { 5, NULL, NULL, init_mbbo, get_ioint_info }, write_mbbo, NULL };

} // namespace

extern "C" {
epicsExportAddress(dset, devAiBus);
epicsExportAddress(dset, devAoBus);
epicsExportAddress(dset, devBiBus);
epicsExportAddress(dset, devBoBus);
epicsExportAddress(dset, devLiBus);
epicsExportAddress(dset, devLoBus);
epicsExportAddress(dset, devMbbiBus);
epicsExportAddress(dset, devMbboBus);
}
