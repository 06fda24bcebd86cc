/* devGenVarDset.cpp - DTYP "GenVar" for ai, bi, longin and longout.
 *
 *   field(INP, "#C<index> S0 @<name>")
 *
 * The card number is the index of the variable in the array registered
 * under <name>, the name taken exactly as written. The S number must be 0
 * (no flags), and bi takes no MASK. The variable is read or written as its
 * dbr_t (DBR_CHAR ... DBR_DOUBLE from dbFldTypes.h; the sign follows the
 * type, a float read as RVAL is cut toward zero) while its mtx is held,
 * when it has one:
 *   longin, longout      VAL
 *   ai                   RVAL, and the record's conversion
 *   bi                   RVAL
 * A read also takes the variable's stat/sevr as the record's alarm (when
 * sevr is not zero) and, with TSE -2, its ts as the record's time. A
 * longout without PINI takes the variable's value at init; with PINI it
 * keeps the VAL of the database for its first processing to write.
 *
 * With SCAN "I/O Intr" a record is processed when *scan_p is requested.
 */
#include <stdarg.h>
#include <string.h>

#include <aiRecord.h>
#include <alarm.h>
#include <biRecord.h>
#include <compilerDependencies.h>
#include <dbAccess.h>
#include <dbFldTypes.h>
#include <devSup.h>
#include <epicsStdio.h>
#include <epicsTime.h>
#include <errlog.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <menuScan.h>
#include <recGbl.h>

#include "devGenVarPriv.h"

#include <epicsExport.h>
#include "cavRcvrCompat.h"

namespace {

struct GenVarDset {
    typed_dset common;
    long (*io)(dbCommon *prec);
    long (*linconv)(dbCommon *prec, int after);   /* ai only; null here */
};

bool typeSupported(unsigned int t)
{
    switch (t) {
    case DBR_CHAR: case DBR_UCHAR: case DBR_SHORT: case DBR_USHORT:
    case DBR_LONG: case DBR_ULONG: case DBR_FLOAT: case DBR_DOUBLE:
        return true;
    default:
        return false;
    }
}

/* The variable as an integer, a float cut toward zero. Caller holds the
 * variable's lock. */
epicsInt64 load(DevGenVar v)
{
    volatile void *p = v->data_p;
    switch (v->dbr_t) {
    case DBR_CHAR:   return *(volatile epicsInt8 *)p;
    case DBR_UCHAR:  return *(volatile epicsUInt8 *)p;
    case DBR_SHORT:  return *(volatile epicsInt16 *)p;
    case DBR_USHORT: return *(volatile epicsUInt16 *)p;
    case DBR_LONG:   return *(volatile epicsInt32 *)p;
    case DBR_ULONG:  return *(volatile epicsUInt32 *)p;
    case DBR_FLOAT:  return (epicsInt64)*(volatile epicsFloat32 *)p;
    default:         return (epicsInt64)*(volatile epicsFloat64 *)p;
    }
}

/* Caller holds the variable's lock. */
void store(DevGenVar v, epicsInt32 x)
{
    volatile void *p = v->data_p;
    switch (v->dbr_t) {
    case DBR_CHAR:   *(volatile epicsInt8 *)p    = (epicsInt8)x;    break;
    case DBR_UCHAR:  *(volatile epicsUInt8 *)p   = (epicsUInt8)x;   break;
    case DBR_SHORT:  *(volatile epicsInt16 *)p   = (epicsInt16)x;   break;
    case DBR_USHORT: *(volatile epicsUInt16 *)p  = (epicsUInt16)x;  break;
    case DBR_LONG:   *(volatile epicsInt32 *)p   = x;               break;
    case DBR_ULONG:  *(volatile epicsUInt32 *)p  = (epicsUInt32)x;  break;
    case DBR_FLOAT:  *(volatile epicsFloat32 *)p = (epicsFloat32)x; break;
    default:         *(volatile epicsFloat64 *)p = x;               break;
    }
}

long refuse(dbCommon *prec, const char *fmt, ...) EPICS_PRINTF_STYLE(2, 3);

long refuse(dbCommon *prec, const char *fmt, ...)
{
    char reason[256];
    va_list ap;
    va_start(ap, fmt);
    epicsVsnprintf(reason, sizeof(reason), fmt, ap);
    va_end(ap);
    errlogPrintf("devGenVar: %s: %s\n", prec->name, reason);
    /* Never processed: the record keeps PACT set. */
    prec->pact = TRUE;
    return S_db_badField;
}

long initCommon(dbCommon *prec, const DBLINK *plink)
{
    prec->dpvt = NULL;
    if (plink->type != VME_IO)
        return refuse(prec, "the link is not a VME_IO link");

    /* no trimming: the real module looks the name up as it is */
    const char *name = plink->value.vmeio.parm ? plink->value.vmeio.parm : "";
    if (!*name)
        return refuse(prec, "bad variable name \"%s\"", name);

    DevGenVar first;
    int n, idx = plink->value.vmeio.card;
    if (!genVarFind(name, &first, &n))
        return refuse(prec, "unknown variables \"%s\"", name);
    if (idx < 0 || idx >= n)
        return refuse(prec, "index %d out of range: \"%s\" has %d variables",
                      idx, name, n);
    DevGenVar v = first + idx;
    if (!typeSupported(v->dbr_t))
        return refuse(prec, "variable %d of \"%s\" has unsupported type %u",
                      idx, name, v->dbr_t);
    if (!v->data_p)
        return refuse(prec, "variable %d of \"%s\" has no data", idx, name);
    if (plink->value.vmeio.signal != 0)
        return refuse(prec, "flags S%d are not supported", plink->value.vmeio.signal);
    if (prec->scan == menuScanI_O_Intr && !v->scan_p)
        return refuse(prec, "SCAN \"I/O Intr\" but variable %d of \"%s\" has no scan list",
                      idx, name);
    prec->dpvt = v;
    return 0;
}

/* Reads the record's variable with its alarm and time; false when the
 * record has none. */
bool readVar(dbCommon *prec, epicsInt64 &x)
{
    DevGenVar v = (DevGenVar)prec->dpvt;
    if (!v)
        return false;
    devGenVarLock(v);
    x = load(v);
    epicsEnum16 stat = v->stat, sevr = v->sevr;
    epicsTimeStamp ts = v->ts;
    devGenVarUnlock(v);
    if (sevr)
        recGblSetSevr(prec, stat, sevr);
    if (prec->tse == epicsTimeEventDeviceTime)
        prec->time = ts;
    return true;
}

/* The value at init of an output record, without alarm. */
epicsInt64 initialValue(dbCommon *prec)
{
    DevGenVar v = (DevGenVar)prec->dpvt;
    devGenVarLock(v);
    epicsInt64 x = load(v);
    devGenVarUnlock(v);
    return x;
}

long writeVar(dbCommon *prec, epicsInt32 x)
{
    DevGenVar v = (DevGenVar)prec->dpvt;
    if (!v)
        return -1;
    devGenVarLock(v);
    store(v, x);
    devGenVarUnlock(v);
    return 0;
}

long get_ioint_info(int, dbCommon *prec, IOSCANPVT *pscan)
{
    DevGenVar v = (DevGenVar)prec->dpvt;
    if (!v) {
        /* refused at init; iocInit then leaves it out of the I/O Intr scans */
        errlogPrintf("devGenVar: %s: SCAN \"I/O Intr\" on a refused link: not scanned\n",
                     prec->name);
        prec->pact = TRUE;
        return -1;
    }
    if (!v->scan_p || !*v->scan_p) {
        errlogPrintf("devGenVar: %s: SCAN \"I/O Intr\" but the variable has no scan list\n",
                     prec->name);
        return -1;
    }
    *pscan = *v->scan_p;
    return 0;
}

/* ai: RVAL, for the record to convert */
long init_ai(dbCommon *pcommon)
{
    return initCommon(pcommon, &((aiRecord *)pcommon)->inp);
}
long read_ai(dbCommon *pcommon)
{
    aiRecord *prec = (aiRecord *)pcommon;
    epicsInt64 x;
    if (!readVar(pcommon, x))
        return -1;
    prec->rval = (epicsInt32)x;
    return 0;
}

/* bi */
long init_bi(dbCommon *pcommon)
{
    biRecord *prec = (biRecord *)pcommon;
    if (prec->mask)
        return refuse(pcommon, "MASK is not supported");
    return initCommon(pcommon, &prec->inp);
}
long read_bi(dbCommon *pcommon)
{
    biRecord *prec = (biRecord *)pcommon;
    epicsInt64 x;
    if (!readVar(pcommon, x))
        return -1;
    prec->rval = (epicsUInt32)x;
    return 0;
}

/* longin */
long init_li(dbCommon *pcommon)
{
    return initCommon(pcommon, &((longinRecord *)pcommon)->inp);
}
long read_li(dbCommon *pcommon)
{
    longinRecord *prec = (longinRecord *)pcommon;
    epicsInt64 x;
    if (!readVar(pcommon, x))
        return -1;
    prec->val = (epicsInt32)x;
    return 0;
}

/* longout */
long init_lo(dbCommon *pcommon)
{
    longoutRecord *prec = (longoutRecord *)pcommon;
    long status = initCommon(pcommon, &prec->out);
    if (status)
        return status;
    prec->udf = FALSE;
    if (!prec->pini)
        prec->val = (epicsInt32)initialValue(pcommon);
    return 0;
}
long write_lo(dbCommon *pcommon)
{
    return writeVar(pcommon, ((longoutRecord *)pcommon)->val);
}

GenVarDset devAiGenVar = { { 6, NULL, NULL, init_ai, get_ioint_info }, read_ai,  NULL };
GenVarDset devBiGenVar = { { 5, NULL, NULL, init_bi, get_ioint_info }, read_bi,  NULL };
GenVarDset devLiGenVar = { { 5, NULL, NULL, init_li, get_ioint_info }, read_li,  NULL };
GenVarDset devLoGenVar = { { 5, NULL, NULL, init_lo, get_ioint_info }, write_lo, NULL };

} // namespace

extern "C" {
epicsExportAddress(dset, devAiGenVar);
epicsExportAddress(dset, devBiGenVar);
epicsExportAddress(dset, devLiGenVar);
epicsExportAddress(dset, devLoGenVar);
}
