/* devGenVarDset.cpp - DTYP "GenVar" for ai, ao, bi, bo, longin, longout,
 * mbbi and mbbo.
 *
 *   field(INP, "#C<index> S<flags> @<name>")
 *
 * The card number is the index of the variable in the array registered
 * under <name>, the name taken exactly as written. Of the S number only
 * flag 1 is used: ai and ao then take VAL without conversion. The variable
 * is read or written as its dbr_t (DBR_CHAR ... DBR_DOUBLE from
 * dbFldTypes.h; the sign follows the type, a float read as RVAL is cut
 * toward zero) while its mtx is held, when it has one:
 *   longin, longout      VAL
 *   ai, ao               RVAL, and the record's conversion; VAL with flag 1
 *   bi, bo               RVAL, masked with MASK when MASK is set; bo with
 *                        MASK changes only those bits of the variable
 *   mbbi, mbbo           RVAL, masked with MASK (NOBT bits at SHFT; all 32
 *                        bits when NOBT is 0); mbbo changes only those bits
 * A read also takes the variable's stat/sevr as the record's alarm (when
 * sevr is not zero) and, with TSE -2, its ts as the record's time. Output
 * records without PINI take the variable's value at init; with PINI they
 * keep the VAL of the database for their first processing to write.
 *
 * With SCAN "I/O Intr" a record is processed when *scan_p is requested.
 */
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include <aiRecord.h>
#include <alarm.h>
#include <aoRecord.h>
#include <biRecord.h>
#include <boRecord.h>
#include <compilerDependencies.h>
#include <dbAccess.h>
#include <dbFldTypes.h>
#include <devSup.h>
#include <epicsStdio.h>
#include <epicsTime.h>
#include <errlog.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <mbbiRecord.h>
#include <mbboRecord.h>
#include <menuScan.h>
#include <recGbl.h>

#include "devGenVarPriv.h"

#include <epicsExport.h>
#include "cavRcvrCompat.h"

namespace {

struct GenVarDset {
    typed_dset common;
    long (*io)(dbCommon *prec);
    long (*linconv)(dbCommon *prec, int after);
};

struct Value {
    bool        isFloat;
    epicsInt64  i;
    double      d;
    epicsInt64  asInt() const { return isFloat ? (epicsInt64)d : i; }
    double      asDouble() const { return isFloat ? d : (double)i; }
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

bool isFloatType(unsigned int t)
{
    return t == DBR_FLOAT || t == DBR_DOUBLE;
}

/* Caller holds the variable's lock. */
Value load(DevGenVar v)
{
    volatile void *p = v->data_p;
    Value r = { isFloatType(v->dbr_t), 0, 0.0 };
    switch (v->dbr_t) {
    case DBR_CHAR:   r.i = *(volatile epicsInt8 *)p;    break;
    case DBR_UCHAR:  r.i = *(volatile epicsUInt8 *)p;   break;
    case DBR_SHORT:  r.i = *(volatile epicsInt16 *)p;   break;
    case DBR_USHORT: r.i = *(volatile epicsUInt16 *)p;  break;
    case DBR_LONG:   r.i = *(volatile epicsInt32 *)p;   break;
    case DBR_ULONG:  r.i = *(volatile epicsUInt32 *)p;  break;
    case DBR_FLOAT:  r.d = *(volatile epicsFloat32 *)p; break;
    case DBR_DOUBLE: r.d = *(volatile epicsFloat64 *)p; break;
    }
    return r;
}

/* Caller holds the variable's lock. */
void store(DevGenVar v, const Value &x)
{
    volatile void *p = v->data_p;
    switch (v->dbr_t) {
    case DBR_CHAR:   *(volatile epicsInt8 *)p    = (epicsInt8)x.asInt();      break;
    case DBR_UCHAR:  *(volatile epicsUInt8 *)p   = (epicsUInt8)x.asInt();     break;
    case DBR_SHORT:  *(volatile epicsInt16 *)p   = (epicsInt16)x.asInt();     break;
    case DBR_USHORT: *(volatile epicsUInt16 *)p  = (epicsUInt16)x.asInt();    break;
    case DBR_LONG:   *(volatile epicsInt32 *)p   = (epicsInt32)x.asInt();     break;
    case DBR_ULONG:  *(volatile epicsUInt32 *)p  = (epicsUInt32)x.asInt();    break;
    case DBR_FLOAT:  *(volatile epicsFloat32 *)p = (epicsFloat32)x.asDouble(); break;
    case DBR_DOUBLE: *(volatile epicsFloat64 *)p = x.asDouble();              break;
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
    if (prec->scan == menuScanI_O_Intr && !v->scan_p)
        return refuse(prec, "SCAN \"I/O Intr\" but variable %d of \"%s\" has no scan list",
                      idx, name);
    prec->dpvt = v;
    return 0;
}

/* Flag 1 of the link's S number: ai and ao take VAL as it is. */
bool noConversion(const DBLINK *plink)
{
    return plink->value.vmeio.signal & 1;
}

/* Reads the record's variable with its alarm and time; false when the
 * record has none. */
bool readVar(dbCommon *prec, Value &x)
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
Value initialValue(dbCommon *prec)
{
    DevGenVar v = (DevGenVar)prec->dpvt;
    devGenVarLock(v);
    Value x = load(v);
    devGenVarUnlock(v);
    return x;
}

long writeVar(dbCommon *prec, const Value &x)
{
    DevGenVar v = (DevGenVar)prec->dpvt;
    if (!v)
        return -1;
    devGenVarLock(v);
    store(v, x);
    devGenVarUnlock(v);
    return 0;
}

Value intValue(epicsInt64 i)  { Value x = { false, i, 0.0 }; return x; }
Value floatValue(double d)    { Value x = { true, 0, d }; return x; }

/* Changes only the 'mask' bits of the variable, in one hold of its lock;
 * 'old' gets the value it had. */
long writeBits(dbCommon *prec, epicsUInt32 value, epicsUInt32 mask, epicsUInt32 &old)
{
    DevGenVar v = (DevGenVar)prec->dpvt;
    if (!v)
        return -1;
    devGenVarLock(v);
    old = (epicsUInt32)load(v).asInt();
    store(v, intValue((old & ~mask) | (value & mask)));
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

void mbbMask(epicsUInt32 &mask, epicsUInt16 nobt, epicsUInt16 shft)
{
    if (nobt == 0)
        mask = 0xffffffff;
    mask <<= shft;
}

epicsUInt32 bitMask(epicsUInt32 value, epicsUInt32 mask)
{
    return mask ? (value & mask) : value;
}

/* ai: RVAL, for the record to convert (0), or with flag 1 VAL as it is (2). */
long analogIn(aiRecord *prec, const Value &x)
{
    if (!noConversion(&prec->inp)) {
        prec->rval = (epicsInt32)x.asInt();
        return 0;
    }
    prec->val = x.asDouble();
    prec->udf = isnan(prec->val);
    return 2;
}

/* ai */
long init_ai(dbCommon *pcommon)
{
    return initCommon(pcommon, &((aiRecord *)pcommon)->inp);
}
long read_ai(dbCommon *pcommon)
{
    aiRecord *prec = (aiRecord *)pcommon;
    Value x;
    if (!readVar(pcommon, x))
        return -1;
    return analogIn(prec, x);
}

/* ao */
long init_ao(dbCommon *pcommon)
{
    aoRecord *prec = (aoRecord *)pcommon;
    long status = initCommon(pcommon, &prec->out);
    if (status)
        return status;
    prec->udf = FALSE;
    if (prec->pini)
        return 2;   /* VAL as loaded, not converted from RVAL */
    Value x = initialValue(pcommon);
    if (!noConversion(&prec->out)) {
        prec->rval = (epicsInt32)x.asInt();
        return 0;
    }
    prec->val = x.asDouble();
    return 2;
}
long write_ao(dbCommon *pcommon)
{
    aoRecord *prec = (aoRecord *)pcommon;
    return writeVar(pcommon, noConversion(&prec->out) ? floatValue(prec->val)
                                                      : intValue(prec->rval));
}

/* bi */
long init_bi(dbCommon *pcommon)
{
    return initCommon(pcommon, &((biRecord *)pcommon)->inp);
}
long read_bi(dbCommon *pcommon)
{
    biRecord *prec = (biRecord *)pcommon;
    Value x;
    if (!readVar(pcommon, x))
        return -1;
    prec->rval = bitMask((epicsUInt32)x.asInt(), prec->mask);
    return 0;
}

/* bo */
long init_bo(dbCommon *pcommon)
{
    boRecord *prec = (boRecord *)pcommon;
    long status = initCommon(pcommon, &prec->out);
    if (status)
        return status;
    prec->udf = FALSE;
    if (prec->pini)
        return 2;
    prec->rval = bitMask((epicsUInt32)initialValue(pcommon).asInt(), prec->mask);
    return 0;
}
long write_bo(dbCommon *pcommon)
{
    boRecord *prec = (boRecord *)pcommon;
    if (!prec->mask)
        return writeVar(pcommon, intValue(prec->rval));
    epicsUInt32 old;
    return writeBits(pcommon, prec->rval, prec->mask, old);
}

/* longin */
long init_li(dbCommon *pcommon)
{
    return initCommon(pcommon, &((longinRecord *)pcommon)->inp);
}
long read_li(dbCommon *pcommon)
{
    longinRecord *prec = (longinRecord *)pcommon;
    Value x;
    if (!readVar(pcommon, x))
        return -1;
    prec->val = (epicsInt32)x.asInt();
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
        prec->val = (epicsInt32)initialValue(pcommon).asInt();
    return 0;
}
long write_lo(dbCommon *pcommon)
{
    return writeVar(pcommon, intValue(((longoutRecord *)pcommon)->val));
}

/* mbbi */
long init_mbbi(dbCommon *pcommon)
{
    mbbiRecord *prec = (mbbiRecord *)pcommon;
    long status = initCommon(pcommon, &prec->inp);
    if (status)
        return status;
    mbbMask(prec->mask, prec->nobt, prec->shft);
    return 0;
}
long read_mbbi(dbCommon *pcommon)
{
    mbbiRecord *prec = (mbbiRecord *)pcommon;
    Value x;
    if (!readVar(pcommon, x))
        return -1;
    prec->rval = (epicsUInt32)x.asInt() & prec->mask;
    return 0;
}

/* mbbo */
long init_mbbo(dbCommon *pcommon)
{
    mbboRecord *prec = (mbboRecord *)pcommon;
    long status = initCommon(pcommon, &prec->out);
    if (status)
        return status;
    prec->udf = FALSE;
    mbbMask(prec->mask, prec->nobt, prec->shft);
    if (prec->pini)
        return 2;
    prec->rval = (epicsUInt32)initialValue(pcommon).asInt() & prec->mask;
    prec->rbv = prec->rval;
    return 0;
}
long write_mbbo(dbCommon *pcommon)
{
    mbboRecord *prec = (mbboRecord *)pcommon;
    epicsUInt32 old;
    long status = writeBits(pcommon, prec->rval, prec->mask, old);
    if (status == 0)
        prec->rbv = old;
    return status;
}

GenVarDset devAiGenVar   = { { 6, NULL, NULL, init_ai,   get_ioint_info }, read_ai,    NULL };
GenVarDset devAoGenVar   = { { 6, NULL, NULL, init_ao,   get_ioint_info }, write_ao,   NULL };
GenVarDset devBiGenVar   = { { 5, NULL, NULL, init_bi,   get_ioint_info }, read_bi,    NULL };
GenVarDset devBoGenVar   = { { 5, NULL, NULL, init_bo,   get_ioint_info }, write_bo,   NULL };
GenVarDset devLiGenVar   = { { 5, NULL, NULL, init_li,   get_ioint_info }, read_li,    NULL };
GenVarDset devLoGenVar   = { { 5, NULL, NULL, init_lo,   get_ioint_info }, write_lo,   NULL };
GenVarDset devMbbiGenVar = { { 5, NULL, NULL, init_mbbi, get_ioint_info }, read_mbbi,  NULL };
GenVarDset devMbboGenVar = { { 5, NULL, NULL, init_mbbo, get_ioint_info }, write_mbbo, NULL };

} // namespace

extern "C" {
epicsExportAddress(dset, devAiGenVar);
epicsExportAddress(dset, devAoGenVar);
epicsExportAddress(dset, devBiGenVar);
epicsExportAddress(dset, devBoGenVar);
epicsExportAddress(dset, devLiGenVar);
epicsExportAddress(dset, devLoGenVar);
epicsExportAddress(dset, devMbbiGenVar);
epicsExportAddress(dset, devMbboGenVar);
}
